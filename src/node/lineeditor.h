// The console's line editor: turns the bytes a terminal in raw mode sends
// into one command line and the text to echo back. It is a pure state
// machine that never touches the terminal, so each key can be tested alone.
//
// Keys: line feed or carriage return ends the line (echoing a line end);
// delete (127) and backspace (8) remove the last character ("\b \b");
// escape takes the next two bytes, and cursor up ("[A") replaces the line
// with the remembered command when there is one; every other printable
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
    // Removes the last character from the line and from the screen.
    void eraseOne(std::string& echo);

    std::string remembered_;  // what cursor up recalls
    std::string line_;        // the line being edited
    int escapePending_ = 0;   // bytes of an escape sequence still to take
    char escapeFirst_ = 0;    // the first of them
};
