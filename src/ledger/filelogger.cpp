#include "ledger/filelogger.h"

#include "ledger/atomicfile.h"
#include "ledger/fileio.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serialises the appends of this process; O_APPEND with one write() per
// message keeps messages from different processes whole as well.
std::mutex& loggerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::atomic<std::uint64_t> g_sizeBound{CFileLogger::DEFAULT_SIZE_BOUND};

// Makes room for `incoming` more bytes in the log file `name`, open as fd,
// when they would take it past the bound: the older part of the file, up to
// a line end, goes to name + ".old" (replacing it) and the file keeps the
// newest lines that fill at most half the bound with the message. Both are
// written whole before either replaces what was there. Under the logger's
// lock. True when it tried to rewrite the file, so that fd may no longer
// name it.
bool keepWithinBound(const std::string& name, int fd, std::size_t incoming) {
    struct stat st;
    const std::uint64_t bound = g_sizeBound.load();
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) + incoming <= bound) return false;
    std::string text;
    if (fileio::readWhole(name.c_str(), text) != fileio::ReadResult::Read) return true;
    const std::uint64_t keep = bound / 2 > incoming ? bound / 2 - incoming : 0;
    std::size_t cut = text.size() > keep ? text.size() - keep : 0;
    if (cut > 0) {
        // The kept part begins with a whole line.
        const std::size_t lineEnd = text.find('\n', cut - 1);
        cut = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
    }
    const std::string_view whole(text);
    if (CAtomicFile::write(name + ".old", whole.substr(0, cut), 0644))
        CAtomicFile::write(name, whole.substr(cut), 0644);
    return true;
}

}  // namespace

void CFileLogger::setSizeBound(std::uint64_t bytes) { g_sizeBound.store(bytes < 1024 ? 1024 : bytes); }

std::uint64_t CFileLogger::sizeBound() { return g_sizeBound.load(); }

std::string CFileLogger::logFileName(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr)
        local.tm_year = 70;  // unreachable for real clocks; keeps the name well formed
    return "varnel_" + std::to_string(local.tm_year + 1900) + ".log";
}

std::string CFileLogger::currentLogFileName() { return logFileName(std::time(nullptr)); }

void CFileLogger::clearLog() { (void)currentLogFileName(); }

void CFileLogger::log(const std::string& message) {
    std::lock_guard<std::mutex> lock(loggerMutex());
    const std::string name = currentLogFileName();
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (keepWithinBound(name, fd, message.size())) {
        ::close(fd);
        fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
    }
    fileio::writeAll(fd, message);
    ::close(fd);
}
