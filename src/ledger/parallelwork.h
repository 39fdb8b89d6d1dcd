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

}  // namespace parallelwork
