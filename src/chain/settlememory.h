// The allocator workarounds of the best-chain rebuild: after a rebuild that
// read the whole store, the heap's freed chunks are sorted at once, so that
// the next allocations do not pay for it a few thousand at a time; and what
// a rebuild on the tip drops (the keys and values of the journal it took,
// the blocks it held) is freed on a thread of its own, so that the sync
// thread does not spend its time on tens of thousands of small frees.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace bestchain {

// Sorts the allocator's unsorted free chunks (glibc); does nothing
// elsewhere. Allocates and frees one probe chunk per 10,000 free chunks.
void settleFreedMemory();

// Runs release on the one freeing thread (started on first use), after
// every release handed over before it; release must touch nothing but what
// it owns.
void releaseAside(std::function<void()> release);

// Destroys garbage, which no one else refers to any longer, on the freeing
// thread.
template <class T>
void freeAside(T&& garbage) {
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(garbage));
    releaseAside([held]() mutable { held.reset(); });
}

}  // namespace bestchain
