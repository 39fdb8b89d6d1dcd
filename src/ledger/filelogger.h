// The yearly log file "varnel_YYYY.log" in the working directory, to which the
// block store and the block builder write their decisions. Callers end their
// own lines; every message is appended whole and unchanged.
#pragma once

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
};
