#include "node/console/lineeditor.h"

namespace {

constexpr unsigned char kEscape = 27;
constexpr unsigned char kDelete = 127;
constexpr unsigned char kBackspace = 8;

bool printable(unsigned char byte) { return byte >= 32 && byte < 127; }

// The bytes that may stand between "ESC [" and the final byte: parameters
// (digits, ";", "?" and the like) and intermediates (blank to "/").
bool parameterByte(unsigned char byte) { return byte >= 0x20 && byte <= 0x3f; }

// A final byte of an "ESC [" sequence: "@" to "~", so every letter and "~".
bool finalByte(unsigned char byte) { return byte >= 0x40 && byte <= 0x7e; }

}  // namespace

void CLineEditor::eraseOne(std::string& echo) {
    line_.pop_back();
    echo += "\b \b";
}

void CLineEditor::recall(std::string& echo) {
    if (remembered_.empty()) return;
    while (!line_.empty()) eraseOne(echo);
    line_ = remembered_;
    echo += line_;
}

bool CLineEditor::feedEscape(unsigned char byte, std::string& echo) {
    switch (escape_) {
        case escape_state::started:
            if (byte == '[') {
                escape_ = escape_state::control;
                parameters_.clear();
                return true;
            }
            if (byte == 'O') {
                escape_ = escape_state::shift;
                return true;
            }
            escape_ = escape_state::none;
            // ESC and a printable byte (Alt and a key) are dropped together;
            // a control byte after a lone ESC is a key of its own.
            return printable(byte);
        case escape_state::control:
            if (parameterByte(byte)) {
                parameters_ += static_cast<char>(byte);
                return true;
            }
            escape_ = escape_state::none;
            if (!finalByte(byte)) return false;
            if (byte == 'A' && parameters_.empty()) recall(echo);
            return true;
        case escape_state::shift:
            escape_ = escape_state::none;
            if (!printable(byte)) return false;
            if (byte == 'A') recall(echo);
            return true;
        case escape_state::none: break;
    }
    return false;
}

bool CLineEditor::feed(unsigned char byte, std::string& echo) {
    if (escape_ != escape_state::none && feedEscape(byte, echo)) return false;

    if (byte == '\n' || byte == '\r') {
        echo += "\n";
        return true;
    }
    if (byte == kDelete || byte == kBackspace) {
        if (!line_.empty()) eraseOne(echo);
        return false;
    }
    if (byte == kEscape) {
        escape_ = escape_state::started;
        return false;
    }
    if (printable(byte)) {
        line_ += static_cast<char>(byte);
        echo += static_cast<char>(byte);
    }
    return false;
}
