// Log lines that a remote party can cause, held to a rate: a line written
// on behalf of a source (a peer's URL or a client's address) is appended to
// the log at most once per (source, line) a minute, and the next one that is
// written says how many like it were left out in between. So a peer that
// sends refused blocks without end costs the log a few lines a minute
// instead of kilobytes a second.
//
// The source is the calling thread's: the code that works for a peer sets it
// for a scope (`source_scope`), and code below it that logs such lines (the
// block store's refusals) calls `log`, which writes at once when no source
// is set.
//
// A line that every offer of the same thing repeats (a block this node holds
// already, offered again by each push or gossip) is written once per thing
// instead (`logOnce`): the first time it comes with that subject among the
// last subjects remembered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CLogThrottle {
public:
    // The window per (source, line), and the pairs remembered: past the
    // bound the oldest window is forgotten, so memory stays bounded whatever
    // the sources.
    static constexpr std::int64_t window_seconds = 60;
    static constexpr std::size_t max_keys = 4096;

    // Sets the calling thread's source for its lifetime, restoring the one
    // before (scopes nest).
    class source_scope {
    public:
        explicit source_scope(std::string source);
        ~source_scope();
        source_scope(const source_scope&) = delete;
        source_scope& operator=(const source_scope&) = delete;

    private:
        std::string previous_;
    };

    // Appends message to the log file: at once without a source, else when
    // it is the first of its (source, message) pair in the window. A line
    // written after skipped ones is followed by "  (N more from SOURCE were
    // not logged in the last minute)\n".
    static void log(const std::string& message);

    // The decision of log for one message at local Unix second now: the text
    // to append, empty when the message is left out (tests).
    static std::string admit(const std::string& source, const std::string& message, std::int64_t now);
    // Appends message to the log file the first time it comes with subject
    // (a block's hash) among the last max_keys (subject, message) pairs met;
    // past the bound the oldest pair is forgotten.
    static void logOnce(const std::string& subject, const std::string& message);
    // The decision of logOnce: true when the pair is new (tests).
    static bool admitOnce(const std::string& subject, const std::string& message);

    // Forgets every pair, of both kinds (tests).
    static void reset();
};
