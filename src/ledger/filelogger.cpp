#include "ledger/filelogger.h"

#include "ledger/fileio.h"

#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Serialises the appends of this process; O_APPEND with one write() per
// message keeps messages from different processes whole as well.
std::mutex& loggerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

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
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    fileio::writeAll(fd, message);
    ::close(fd);
}
