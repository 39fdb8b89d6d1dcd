// When a process's background work ended: the CPU time of every thread but
// the calling one (once the caller has stopped writing, leveldb's
// background compaction), followed until it has been quiet for a second.
// The benchmarks that time a sync until its store is idle use it, as a
// node's first sync is timed until the node is idle.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace backgroundquiet {

using Clock = std::chrono::steady_clock;

// CPU time of every thread of the process but the calling one, in seconds.
inline double otherThreadsSeconds() {
    auto seconds = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    rusage all{}, self{};
    getrusage(RUSAGE_SELF, &all);
    getrusage(RUSAGE_THREAD, &self);
    return seconds(all) - seconds(self);
}

// Waits until the other threads have been quiet for a second and returns
// when they were last busy (more than a fifth of a core over 10 ms), or
// `from` when they were quiet from there on.
inline Clock::time_point lastBusy(Clock::time_point from) {
    constexpr auto kStep = std::chrono::milliseconds(10);
    constexpr double kBusySeconds = 0.002;
    Clock::time_point busy = from;
    double cpu = otherThreadsSeconds();
    while (Clock::now() - busy < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(kStep);
        const double now = otherThreadsSeconds();
        if (now - cpu > kBusySeconds) busy = Clock::now();
        cpu = now;
    }
    return busy;
}

}  // namespace backgroundquiet
