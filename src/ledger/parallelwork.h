// Pure work over a range of indexes on every hardware thread.
//
// For work whose items do not depend on one another (parsing stored texts,
// formatting lines) and whose results the caller then takes in its own
// order: the order of the calls is not the order of the indexes, so nothing
// that decides a verdict may depend on it.
#pragma once

#include <cstddef>
#include <functional>

namespace parallelwork {

// The machine's hardware threads (at least 1), asked of the system once:
// the library reads the count from the system on every call.
unsigned hardwareThreads();

// Calls work(i) once for every i below count, on up to hardwareThreads()
// threads (the caller's among them, fewer when a thread cannot be started),
// and returns when every call has returned. Small ranges stay on the
// caller's thread. work must not throw.
void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& work);

// Work in two steps over the indexes below count, `chunk` of them at a time
// so that what the first step holds stays within one chunk: prepare(i, slot)
// for every index of the chunk as forEachIndex calls it, then take(i, slot)
// for each of them in order on the caller's thread. slot is the index's
// place in its chunk (below chunk), for results kept per chunk. Stops once
// take returns false; returns whether every index was taken.
bool forEachIndexInChunks(std::size_t count, std::size_t chunk,
                          const std::function<void(std::size_t index, std::size_t slot)>& prepare,
                          const std::function<bool(std::size_t index, std::size_t slot)>& take);

}  // namespace parallelwork
