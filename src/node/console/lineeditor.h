// The console's line editor: turns the bytes a terminal in raw mode sends
// into one command line and the text to echo back. It is a pure state
// machine that never touches the terminal, so each key can be tested alone.
//
// Keys: line feed or carriage return ends the line (echoing a line end);
// delete (127) and backspace (8) remove the last character ("\b \b");
// cursor up ("ESC [ A", or "ESC O A" from a terminal in application mode)
// replaces the line with the remembered command when there is one; every
// other escape sequence is taken whole and dropped: "ESC [" with parameter
// bytes (digits, ";") up to its final byte ("~" or a letter), "ESC O" and
// one byte, and "ESC" with any other printable byte. Every other printable
// ASCII byte is appended and echoed; other control bytes are ignored.
#pragma once

#include <string>

class CLineEditor {
public:
    // remembered: the command cursor up recalls; empty for none.
    explicit CLineEditor(std::string remembered = std::string()) : remembered_(std::move(remembered)) {}

    // Takes one byte and appends what the terminal should show to echo.
    // True when the byte ended the line.
    bool feed(unsigned char byte, std::string& echo);

    // The line as edited so far.
    const std::string& line() const { return line_; }

private:
    // Where the editor is inside an escape sequence.
    enum class escape_state {
        none,     // not in one
        started,  // after ESC
        control,  // after "ESC [": parameter bytes up to the final byte
        shift,    // after "ESC O": one byte
    };

    // Removes the last character from the line and from the screen.
    void eraseOne(std::string& echo);
    // Cursor up: the remembered command replaces the line.
    void recall(std::string& echo);
    // Takes one byte of an escape sequence; false when the byte is not part
    // of it (the sequence was cut short) and is to be read as a key.
    bool feedEscape(unsigned char byte, std::string& echo);

    std::string remembered_;                    // what cursor up recalls
    std::string line_;                          // the line being edited
    escape_state escape_ = escape_state::none;  // inside an escape sequence
    std::string parameters_;                    // an "ESC [" sequence's parameter bytes so far
};
