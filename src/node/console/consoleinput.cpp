#include "node/console/consoleinput.h"

#include "ledger/terminalwriter.h"
#include "node/console/lineeditor.h"

#include <cerrno>
#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace {

// What the signal handler needs to give the terminal back: written before
// the handlers are installed and only read by them.
struct termios g_savedTerminal;
volatile sig_atomic_t g_rawFd = -1;

extern "C" void restoreTerminalAndDie(int signal) {
    if (g_rawFd >= 0) tcsetattr(g_rawFd, TCSANOW, &g_savedTerminal);
    // End the process by the signal's own default action, as it would have
    // ended without this handler.
    struct sigaction def {};
    def.sa_handler = SIG_DFL;
    sigemptyset(&def.sa_mask);
    sigaction(signal, &def, nullptr);
    raise(signal);
}

// Raw mode for one line: set up by the constructor, undone by the
// destructor, with SIGINT and SIGTERM restoring the terminal meanwhile.
class RawMode {
public:
    explicit RawMode(int fd) : fd_(fd) {
        if (tcgetattr(fd, &g_savedTerminal) != 0) return;
        g_rawFd = fd;
        struct sigaction restore {};
        restore.sa_handler = restoreTerminalAndDie;
        sigemptyset(&restore.sa_mask);
        sigaction(SIGINT, &restore, &oldInt_);
        sigaction(SIGTERM, &restore, &oldTerm_);

        struct termios raw = g_savedTerminal;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &raw);
    }
    ~RawMode() {
        if (g_rawFd < 0) return;
        tcsetattr(fd_, TCSANOW, &g_savedTerminal);
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        g_rawFd = -1;
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    int fd_;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

}  // namespace

CConsoleInput::CConsoleInput(int fd, std::ostream& echo) : fd_(fd), echo_(echo), terminal_(isatty(fd) == 1) {}

bool CConsoleInput::nextByte(unsigned char& byte) {
    if (start_ == end_) {
        if (ended_) return false;
        ssize_t n;
        do {
            n = read(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
    }
    byte = static_cast<unsigned char>(buffer_[start_++]);
    return true;
}

std::string CConsoleInput::readPlainLine() {
    std::string line;
    unsigned char byte;
    while (nextByte(byte) && byte != '\n') line += static_cast<char>(byte);
    return line;
}

std::string CConsoleInput::readEditedLine(const std::string& remembered) {
    RawMode raw(fd_);
    CLineEditor editor(remembered);
    std::string echo;
    unsigned char byte;
    while (nextByte(byte)) {
        echo.clear();
        const bool done = editor.feed(byte, echo);
        if (!echo.empty()) echo_ << echo << std::flush;
        if (done) break;
    }
    return editor.line();
}

std::string CConsoleInput::readCommandLine(std::string& lastCommand) {
    echo_ << std::flush;
    std::string line = terminal_ ? readEditedLine(lastCommand) : readPlainLine();
    CTerminalWriter::consoleInputTaken();
    if (!line.empty()) lastCommand = line;
    return line;
}

std::string CConsoleInput::readAnswer() {
    echo_ << std::flush;
    while (!ended_ || start_ != end_) {
        // On a terminal the answer is edited like a command line (nothing is
        // recalled), so that the screen knows what has been typed.
        const std::string line = terminal_ ? readEditedLine(std::string()) : readPlainLine();
        CTerminalWriter::consoleInputTaken();
        const std::string::size_type first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const std::string::size_type last = line.find_first_of(" \t\r", first);
        return line.substr(first, last == std::string::npos ? std::string::npos : last - first);
    }
    return std::string();
}
