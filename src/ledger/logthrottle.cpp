/*
 * Decides under one mutex whether a log line is due, and hands it to CFileLogger only after that
 * mutex is released. log passes the thread's source to admit, which keeps a time window per pair;
 * logOnce asks admitOnce, which pairs a set for lookup with a deque for age. Set and deque must
 * change together, or the bound would drop the wrong pair.
 */
#include "ledger/logthrottle.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "ledger/filelogger.h"
#include "ledger/networktime.h"
#include "ledger/threadsafety.h"

namespace {

// One (source, message) pair: when its window began and what it skipped.
struct window_state {
    std::int64_t started = 0;
    std::uint64_t skipped = 0;
};

CMutex g_mutex;
std::map<std::pair<std::string, std::string>, window_state> g_windows GUARDED_BY(g_mutex);  // at most max_keys
thread_local std::string t_source;  // the thread's source, or empty

// The (subject, message) pairs logOnce met, oldest first; at most max_keys.
std::set<std::pair<std::string, std::string>> g_once GUARDED_BY(g_mutex);
// The same pairs in the order they came.
std::deque<std::pair<std::string, std::string>> g_onceOrder GUARDED_BY(g_mutex);

void forgetOldest() REQUIRES(g_mutex) {
    auto oldest = g_windows.begin();
    // The map is ordered by key, not age, hence the full scan; the skipped count of the erased
    // window is lost with it.
    for (auto it = g_windows.begin(); it != g_windows.end(); ++it)
        if (it->second.started < oldest->second.started) oldest = it;
    if (oldest != g_windows.end()) g_windows.erase(oldest);
}

}  // namespace

CLogThrottle::source_scope::source_scope(std::string source) : previous_(std::move(t_source)) {
    t_source = std::move(source);
}

CLogThrottle::source_scope::~source_scope() { t_source = std::move(previous_); }

std::string CLogThrottle::admit(const std::string& source, const std::string& message, std::int64_t now) {
    if (source.empty()) return message;
    CLockGuard lock(g_mutex);
    const auto key = std::make_pair(source, message);
    auto it = g_windows.find(key);
    // A window begun at 100 skips repeats at 110 and 159; at 160 the line is written with "2 more"
    // and a new window begins. A clock set back before the start also ends the window, so a line
    // is not held back until time catches up.
    if (it != g_windows.end() && now - it->second.started < window_seconds && now >= it->second.started) {
        it->second.skipped += 1;
        return std::string();
    }
    std::string text = message;
    if (it != g_windows.end() && it->second.skipped > 0)
        text += "  (" + std::to_string(it->second.skipped) + " more from " + source +
                " were not logged in the last minute)\n";
    if (it == g_windows.end()) {
        if (g_windows.size() >= max_keys) forgetOldest();
        it = g_windows.emplace(key, window_state()).first;
    }
    it->second = window_state{now, 0};
    return text;
}

void CLogThrottle::log(const std::string& message) {
    const std::string text = admit(t_source, message, CNetworkTime::getLocalEpoch());
    if (!text.empty()) CFileLogger::log(text);
}

bool CLogThrottle::admitOnce(const std::string& subject, const std::string& message) {
    CLockGuard lock(g_mutex);
    auto pair = std::make_pair(subject, message);
    // A repeated pair keeps its place in the deque, so age counts from first arrival, not last
    // use.
    if (!g_once.insert(pair).second) return false;
    g_onceOrder.push_back(std::move(pair));
    if (g_onceOrder.size() > max_keys) {
        g_once.erase(g_onceOrder.front());
        g_onceOrder.pop_front();
    }
    return true;
}

void CLogThrottle::logOnce(const std::string& subject, const std::string& message) {
    if (admitOnce(subject, message)) CFileLogger::log(message);
}

void CLogThrottle::reset() {
    CLockGuard lock(g_mutex);
    g_windows.clear();
    g_once.clear();
    g_onceOrder.clear();
}
