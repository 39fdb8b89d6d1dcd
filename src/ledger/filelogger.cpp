#include "ledger/filelogger.h"

#include "ledger/atomicfile.h"
#include "ledger/fileio.h"

#include <atomic>
#include <cstring>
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
    // The file's two parts are copied by the kernel; only the few bytes
    // where the cut falls are read here.
    const int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return true;
    struct stat file;
    if (::fstat(in, &file) != 0) {
        ::close(in);
        return true;
    }
    const std::size_t size = static_cast<std::size_t>(file.st_size);
    const std::uint64_t keep = bound / 2 > incoming ? bound / 2 - incoming : 0;
    std::size_t cut = size > keep ? size - keep : 0;
    if (cut > 0) {
        // The kept part begins with a whole line: after the first line end
        // at or past the byte before the cut, else nothing is kept.
        std::size_t at = cut - 1;
        cut = size;
        char buffer[4096];
        while (at < size) {
            const ssize_t got = ::pread(in, buffer, sizeof buffer, static_cast<off_t>(at));
            if (got <= 0) break;
            const void* end = std::memchr(buffer, '\n', static_cast<std::size_t>(got));
            if (end != nullptr) {
                cut = at + static_cast<std::size_t>(static_cast<const char*>(end) - buffer) + 1;
                break;
            }
            at += static_cast<std::size_t>(got);
        }
    }
    if (CAtomicFile::copy(name + ".old", in, 0, cut, 0644))
        CAtomicFile::copy(name, in, static_cast<off_t>(cut), size - cut, 0644);
    ::close(in);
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
