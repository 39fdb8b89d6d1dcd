#include "chain/settlememory.h"

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

// After a C library header, which tells whether the library is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bestchain {

// A rebuild that read the whole store frees the parsed copy of every block
// at once, millions of small chunks scattered between what it keeps. glibc
// puts such frees on one unsorted list and sorts at most 10,000 of them per
// later allocation that the bins cannot serve, so the first block stored
// after a start would spend tens of milliseconds sorting them. They are
// sorted here instead, by enough such allocations to take every free chunk,
// while the rebuild that read the whole chain is still the one paying.
void settleFreedMemory() {
#if defined(__GLIBC__)
    constexpr std::size_t kSortedPerAllocation = 10000;
    // Larger than any chunk a freed block leaves, below the threshold at
    // which a free consolidates the heap and returns memory.
    constexpr std::size_t kProbeBytes = 48 * 1024;
    const std::size_t freeChunks = mallinfo2().ordblks;
    for (std::size_t sorted = 0; sorted <= freeChunks; sorted += kSortedPerAllocation) {
        void* probe = std::malloc(kProbeBytes);
        if (probe == nullptr) break;
        // Touched, so that the allocation is not elided.
        static_cast<volatile char*>(probe)[0] = 0;
        std::free(probe);
    }
#endif
}

namespace {

// The freeing thread's queue. Made once and never destroyed: the thread
// outlives every static, and whatever is still queued at exit is left to
// the system with the rest of the process.
struct ReleaseQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> work;
    bool threadless = false;  // the thread could not be started: releases run in place
};

ReleaseQueue& releaseQueue() {
    static ReleaseQueue* const queue = [] {
        auto* q = new ReleaseQueue();
        try {
            std::thread([q] {
                std::unique_lock<std::mutex> lock(q->mutex);
                while (true) {
                    q->ready.wait(lock, [q] { return !q->work.empty(); });
                    std::function<void()> next = std::move(q->work.front());
                    q->work.pop_front();
                    lock.unlock();
                    next();
                    next = nullptr;  // what it held is freed here, outside the lock
                    lock.lock();
                }
            }).detach();
        } catch (const std::system_error&) {
            q->threadless = true;
        }
        return q;
    }();
    return *queue;
}

}  // namespace

void releaseAside(std::function<void()> release) {
    ReleaseQueue& q = releaseQueue();
    if (q.threadless) {
        release();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.work.push_back(std::move(release));
    }
    q.ready.notify_one();
}

}  // namespace bestchain
