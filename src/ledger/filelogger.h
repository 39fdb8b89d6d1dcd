// The yearly log file "varnel_YYYY.log" in the working directory, to which the
// block store and the block builder write their decisions. Callers end their
// own lines; every message is appended whole and unchanged.
//
// The file cannot fill the disk: when a message would take it past its
// bound (64 MiB unless the operator's "log_limit_kib:" line of
// "settings.dat" names another), its older half, cut at a line end, first
// replaces the one file of the same name with ".old" after it, and the file
// keeps the newer half under its own name. A message longer than the bound
// would still be written whole; the node's longest, a block's text, is
// shorter than the least bound the settings allow.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class CFileLogger {
public:
    // Appends message to the current local year's log file, creating it when
    // missing. A file that cannot be opened loses the message silently.
    static void log(const std::string& message);
    // Computes the current log file name and leaves the file as it is: the log
    // keeps its contents across restarts.
    static void clearLog();

    // "varnel_" + the local year of when + ".log".
    static std::string logFileName(std::time_t when);
    // The log file name for the present moment.
    static std::string currentLogFileName();

    // The bound by default: 64 MiB.
    static constexpr std::uint64_t DEFAULT_SIZE_BOUND = 64ull << 20;
    // Sets the bound (at least 1 KiB); start-up sets it from the settings
    // (CSettingsFile::logSizeBound).
    static void setSizeBound(std::uint64_t bytes);
    static std::uint64_t sizeBound();
};
