/*
 * Edits one command line byte by byte, with escapePending_ carrying a half-read escape sequence
 * between feed calls.
 */
#include "node/lineeditor.h"

namespace {

constexpr unsigned char kEscape = 27;
constexpr unsigned char kDelete = 127;
constexpr unsigned char kBackspace = 8;

}  // namespace

void CLineEditor::eraseOne(std::string& echo) {
    line_.pop_back();
    echo += "\b \b";
}

bool CLineEditor::feed(unsigned char byte, std::string& echo) {
    // Counts down 2, 1, 0: for cursor up, '[' is kept here and 'A' is judged on the next call.
    if (escapePending_ == 2) {
        escapeFirst_ = static_cast<char>(byte);
        escapePending_ = 1;
        return false;
    }
    if (escapePending_ == 1) {
        escapePending_ = 0;
        if (escapeFirst_ == '[' && byte == 'A' && !remembered_.empty()) {
            while (!line_.empty()) eraseOne(echo);
            line_ = remembered_;
            echo += line_;
        }
        return false;
    }

    if (byte == '\n' || byte == '\r') {
        echo += "\n";
        // line_ keeps its text, so further bytes would extend the ended line.
        return true;
    }
    if (byte == kDelete || byte == kBackspace) {
        if (!line_.empty()) eraseOne(echo);
        return false;
    }
    if (byte == kEscape) {
        escapePending_ = 2;
        return false;
    }
    // Bytes from 128 up are dropped too, so each typed character is one byte and one column, as
    // eraseOne assumes.
    if (byte >= 32 && byte < 127) {
        line_ += static_cast<char>(byte);
        echo += static_cast<char>(byte);
    }
    return false;
}
