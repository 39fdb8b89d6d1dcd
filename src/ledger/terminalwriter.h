// The one writer of what the node shows on its terminal. Every thread (the
// console, start-up, the block builder, the store's diagnostics) writes
// through it under one lock, so a line is always written whole and no line
// holds a piece of another thread's text.
//
// Besides whole lines it keeps two open lines at the bottom: the status
// line, which is rewritten in place (the block builder's spinner), and the
// console's line (its prompt and what the user has typed so far, or a line
// the console has begun). On a terminal both stay at the bottom, the status
// line above the console's: another thread's lines are written above them,
// which are then drawn again below, as line editors do. Anywhere else (a
// pipe, a file) nothing can be taken back: an open line is ended with a line
// end before another thread's text, status frames follow each other after
// "\r" on a line of their own, and a console line cut off is written again,
// whole, when the console goes on with it.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

class CTerminalWriter {
public:
    // Where a whole line goes.
    enum class target { out, err };

    // Writes whole lines to standard output or standard error; a text that
    // does not end with a line end is given one. Empty text writes nothing.
    static void writeLines(target where, const std::string& text);
    // Shows text as the status line (on standard output, after "\r"),
    // replacing the one shown before.
    static void showStatus(const std::string& text);
    // Ends the status line with a line end: its last text stays as a line.
    static void endStatus();
    // The console's own output, which may end inside a line (a prompt); a
    // "\b" takes back the character before it, as the line editor's echo
    // does.
    static void writeConsole(const std::string& text);
    // The console has read a line of its input (a command or an answer).
    // Off a terminal the input is not echoed, so the open prompt goes on
    // with what the command writes; once another thread's text has ended
    // that prompt, the console's next text begins a new line and the prompt
    // is not written again: one prompt per command.
    static void consoleInputTaken();
    // The console has ended: a line it left open is ended with a line end.
    static void endConsole();

    // Where the writer's bytes go, for tests; the standard streams, with
    // terminal and shared set from file descriptors 1 and 2, unless set.
    struct targets {
        std::ostream* out;  // standard output
        std::ostream* err;  // standard error
        bool terminal;      // out is a terminal: open lines are redrawn
        bool shared;        // err shows on the same screen or file as out
    };
    // Sends everything to t from now on; null restores the standard streams.
    static void setTargets(const targets* t);

    // An output stream over the writer: the console's kind hands its text on
    // at every line end and flush; the other kinds hand on whole lines only,
    // at their line ends (and what is left when the stream is destroyed).
    // One stream is used by one thread.
    enum class kind { console, out, err };
    class stream : public std::ostream {
    public:
        explicit stream(kind k);
        ~stream() override;
        stream(const stream&) = delete;
        stream& operator=(const stream&) = delete;

    private:
        class buffer : public std::streambuf {
        public:
            explicit buffer(kind k) : kind_(k) {}
            // Hands on what is complete: whole lines, or everything when
            // flushing the console's kind (or at the end).
            void handOn(bool all);

        protected:
            int_type overflow(int_type c) override;
            std::streamsize xsputn(const char* s, std::streamsize n) override;
            int sync() override;

        private:
            kind kind_;
            std::string text_;  // written and not yet handed on
        };
        buffer buffer_;
    };
};
