// The one reader of the console's input. Command lines and the answers to a
// command's prompts all come through it, from one buffer, so input piped from
// a file or another program is taken line by line and nothing is lost
// between a command and its prompts.
//
// On a terminal, a command line or an answer is read with the terminal in
// raw mode (canonical input and echo off) through the line editor, whose
// echo goes to the console's output; the terminal's settings are restored
// when the line ends, and also when SIGINT or SIGTERM arrives meanwhile,
// before the signal ends the process as it would have. Anywhere else a line
// is the input up to the next line feed.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

class CConsoleInput {
public:
    // Reads from fd (not owned) and echoes the editor's output to echo, the
    // console's output.
    explicit CConsoleInput(int fd, std::ostream& echo);
    CConsoleInput(const CConsoleInput&) = delete;
    CConsoleInput& operator=(const CConsoleInput&) = delete;

    // One command line, without its line end. On a terminal, cursor up
    // recalls lastCommand. A non-empty line becomes lastCommand. At the end
    // of input the line read so far is returned (possibly empty) and ended()
    // turns true.
    std::string readCommandLine(std::string& lastCommand);

    // A prompt's answer: the first word (blanks and tabs separate words) of
    // the next line that holds one; the rest of that line is dropped. Empty
    // at the end of input.
    std::string readAnswer();

    // True once the end of input (or a read error) was met.
    bool ended() const { return ended_; }

    // Whether the input is a terminal (raw-mode editing).
    bool isTerminal() const { return terminal_; }

    // The console's output, where the echo goes.
    std::ostream& output() const { return echo_; }

private:
    // The next byte from the buffer, refilled from fd; false at the end.
    bool nextByte(unsigned char& byte);
    // The input up to the next line feed (not included).
    std::string readPlainLine();
    // The line editor over the terminal in raw mode.
    std::string readEditedLine(const std::string& remembered);

    int fd_;                 // the input, not owned
    std::ostream& echo_;     // where the editor's echo goes
    bool terminal_;          // fd is a terminal
    bool ended_ = false;     // end of input or a read error met
    char buffer_[4096];      // bytes read ahead from fd
    std::size_t start_ = 0;  // next unread byte in buffer_
    std::size_t end_ = 0;    // one past the last byte read into buffer_
};
