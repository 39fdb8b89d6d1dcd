#include "ledger/terminalwriter.h"

#include "ledger/threadsafety.h"

#include <cstring>
#include <iostream>
#include <locale>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Erases the line the cursor is on and puts the cursor at its start.
const char* const kClearLine = "\r\x1b[K";
// Moves the cursor one line up.
const char* const kLineUp = "\x1b[A";

// Off a terminal: the line that is open now, ended by the next line end.
enum class open_line { none, status, console };

// What is on screen below the last whole line, and the lock that orders
// every write.
struct screen {
    CMutex lock;                                                        // also held across every write
    const CTerminalWriter::targets* chosen GUARDED_BY(lock) = nullptr;  // set by tests; null: the standard streams
    std::string status GUARDED_BY(lock);                                // the status line's text
    bool hasStatus GUARDED_BY(lock) = false;                            // a status line is open
    std::string console GUARDED_BY(lock);                               // the console's open line as it shows
    bool consoleShown GUARDED_BY(lock) = false;            // off a terminal: that line is written, not cut off
    bool consoleAnswered GUARDED_BY(lock) = false;         // off a terminal: that line was answered while shown
    open_line pending GUARDED_BY(lock) = open_line::none;  // off a terminal: the open line
};

screen& theScreen() {
    static screen s;
    return s;
}

CTerminalWriter::targets current(const screen& s) REQUIRES(s.lock) {
    if (s.chosen != nullptr) return *s.chosen;
    struct stat out {};
    struct stat err {};
    const bool shared = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                        out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    return {&std::cout, &std::cerr, isatty(STDOUT_FILENO) == 1, shared};
}

void emit(std::ostream* to, const std::string& text) {
    if (!text.empty()) *to << text << std::flush;
}

// On a terminal: takes the open lines off the screen; the cursor is then at
// the start of the topmost of them.
std::string clearBottom(const screen& s) REQUIRES(s.lock) {
    std::string bytes;
    if (!s.console.empty()) bytes += kClearLine;
    if (s.hasStatus) {
        if (!s.console.empty()) bytes += kLineUp;
        bytes += kClearLine;
    }
    return bytes;
}

// On a terminal: draws the open lines again, the console's last, with the
// cursor at its end.
std::string drawBottom(const screen& s) REQUIRES(s.lock) {
    std::string bytes;
    if (s.hasStatus) bytes += "\r" + s.status;
    if (!s.console.empty()) {
        if (s.hasStatus) bytes += "\n";
        bytes += s.console;
    }
    return bytes;
}

// Off a terminal: ends the open line, if there is one. A console line that
// its input has answered is done: the console's next text begins a line of
// its own instead of writing it again.
std::string endOpenLine(screen& s) REQUIRES(s.lock) {
    if (s.pending == open_line::none) return std::string();
    if (s.pending == open_line::console) {
        s.consoleShown = false;
        if (s.consoleAnswered) s.console.clear();
        s.consoleAnswered = false;
    }
    s.pending = open_line::none;
    return "\n";
}

}  // namespace

void CTerminalWriter::writeLines(target where, const std::string& text) {
    if (text.empty()) return;
    const std::string lines = text.back() == '\n' ? text : text + "\n";
    screen& s = theScreen();
    CLockGuard guard(s.lock);
    const targets t = current(s);
    std::ostream* to = where == target::out ? t.out : t.err;
    if (where == target::err && !t.shared) {
        emit(to, lines);
    } else if (t.terminal && to == t.out) {
        emit(t.out, clearBottom(s) + lines + drawBottom(s));
    } else if (t.terminal) {
        emit(t.out, clearBottom(s));
        emit(to, lines);
        emit(t.out, drawBottom(s));
    } else {
        emit(t.out, endOpenLine(s));
        emit(to, lines);
    }
}

void CTerminalWriter::showStatus(const std::string& text) {
    screen& s = theScreen();
    CLockGuard guard(s.lock);
    const targets t = current(s);
    if (t.terminal) {
        std::string bytes = clearBottom(s);
        s.status = text;
        s.hasStatus = true;
        emit(t.out, bytes + drawBottom(s));
        return;
    }
    s.status = text;
    s.hasStatus = true;
    // Frames follow each other on one line, which is begun on a line of its
    // own when another was open.
    const std::string bytes = s.pending == open_line::status ? std::string() : endOpenLine(s);
    emit(t.out, bytes + "\r" + text);
    s.pending = open_line::status;
}

void CTerminalWriter::endStatus() {
    screen& s = theScreen();
    CLockGuard guard(s.lock);
    if (!s.hasStatus) return;
    const targets t = current(s);
    if (t.terminal) {
        std::string bytes = clearBottom(s) + "\r" + s.status + "\n";
        s.hasStatus = false;
        emit(t.out, bytes + drawBottom(s));
        return;
    }
    s.hasStatus = false;
    if (s.pending == open_line::status) emit(t.out, endOpenLine(s));
}

void CTerminalWriter::writeConsole(const std::string& text) {
    if (text.empty()) return;
    screen& s = theScreen();
    CLockGuard guard(s.lock);
    const targets t = current(s);
    // The lines the text completes, and the open line it leaves.
    std::vector<std::string> completed;
    std::string line = s.console;
    for (char c : text) {
        if (c == '\n') {
            completed.push_back(line);
            line.clear();
        } else if (c == '\b') {
            if (!line.empty()) line.pop_back();
        } else {
            line += c;
        }
    }
    if (t.terminal) {
        if (!s.hasStatus) {
            // The cursor is at the end of the console's line.
            emit(t.out, text);
            s.console = line;
            return;
        }
        std::string bytes = clearBottom(s);
        for (const std::string& done : completed) bytes += done + "\n";
        s.console = line;
        emit(t.out, bytes + drawBottom(s));
        return;
    }
    std::string bytes;
    if (s.pending == open_line::status) bytes += endOpenLine(s);
    // A line cut off by another thread's text is written again, whole.
    if (!s.console.empty() && !s.consoleShown) bytes += s.console;
    s.console = line;
    s.consoleShown = !line.empty();
    s.consoleAnswered = false;
    s.pending = line.empty() ? open_line::none : open_line::console;
    emit(t.out, bytes + text);
}

void CTerminalWriter::consoleInputTaken() {
    screen& s = theScreen();
    CLockGuard guard(s.lock);
    // On a terminal the editor's echo ends the line. Off one, a prompt still
    // open goes on with what the command writes; if another thread's text
    // ends it first, the prompt is not written a second time.
    if (!current(s).terminal && s.pending == open_line::console) s.consoleAnswered = true;
}

void CTerminalWriter::endConsole() {
    screen& s = theScreen();
    CLockGuard guard(s.lock);
    if (s.console.empty()) return;
    const targets t = current(s);
    if (t.terminal) {
        std::string bytes = s.hasStatus ? clearBottom(s) + s.console + "\n" : std::string("\n");
        s.console.clear();
        emit(t.out, bytes + drawBottom(s));
        return;
    }
    if (s.pending == open_line::console) emit(t.out, endOpenLine(s));
    s.console.clear();
    s.consoleShown = false;
}

void CTerminalWriter::setTargets(const targets* t) {
    screen& s = theScreen();
    CLockGuard guard(s.lock);
    s.chosen = t;
    s.status.clear();
    s.hasStatus = false;
    s.console.clear();
    s.consoleShown = false;
    s.consoleAnswered = false;
    s.pending = open_line::none;
}

CTerminalWriter::stream::stream(kind k) : std::ostream(nullptr), buffer_(k) {
    rdbuf(&buffer_);
    // Numbers as the standard streams write them, whatever the global locale.
    imbue(std::locale::classic());
}

CTerminalWriter::stream::~stream() { buffer_.handOn(true); }

void CTerminalWriter::stream::buffer::handOn(bool all) {
    std::string::size_type end = text_.size();
    if (!all) {
        const std::string::size_type last = text_.rfind('\n');
        end = last == std::string::npos ? 0 : last + 1;
    }
    if (end == 0) return;
    const std::string part = text_.substr(0, end);
    text_.erase(0, end);
    switch (kind_) {
        case kind::console: writeConsole(part); break;
        case kind::out: writeLines(target::out, part); break;
        case kind::err: writeLines(target::err, part); break;
    }
}

CTerminalWriter::stream::buffer::int_type CTerminalWriter::stream::buffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    text_ += traits_type::to_char_type(c);
    if (traits_type::to_char_type(c) == '\n') handOn(false);
    return c;
}

std::streamsize CTerminalWriter::stream::buffer::xsputn(const char* s, std::streamsize n) {
    text_.append(s, static_cast<std::size_t>(n));
    if (std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr) handOn(false);
    return n;
}

int CTerminalWriter::stream::buffer::sync() {
    handOn(kind_ == kind::console);
    return 0;
}
