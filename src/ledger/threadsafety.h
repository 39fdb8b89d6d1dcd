// Locks that clang's thread-safety analysis can follow. CMutex and
// CRecursiveMutex are std::mutex and std::recursive_mutex declared as
// capabilities, CLockGuard is the scoped lock the analysis understands, and
// the macros below name, beside a lock or a function, what the prose beside
// it promises: which data a lock guards (GUARDED_BY), which lock every caller
// holds (REQUIRES), which lock a function takes and so must not be called
// under (EXCLUDES), and the order locks are taken in (ACQUIRED_BEFORE,
// ACQUIRED_AFTER). A build with clang and -Wthread-safety
// -Wthread-safety-beta (VARNEL_THREAD_SAFETY, scripts/thread-safety.sh)
// then fails on an access without its lock, a call without the lock its
// caller must hold, or two locks taken against their order within one
// function. With any other compiler the macros expand to nothing and the
// wrappers cost nothing.
//
// The analysis knows no recursion: a recursive mutex is checked like any
// other within one function (taking it twice there is a warning), while a
// call to a function that takes it again under the caller's hold is fine.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VARNEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VARNEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VARNEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VARNEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VARNEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VARNEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VARNEL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)

// A standard mutex (std::mutex or std::recursive_mutex) as a capability.
template <class StdMutex>
class CAPABILITY("mutex") CBasicMutex {
public:
    CBasicMutex() = default;
    CBasicMutex(const CBasicMutex&) = delete;
    CBasicMutex& operator=(const CBasicMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // The standard mutex inside, for CUniqueLock alone.
    StdMutex& native() { return mutex_; }

private:
    StdMutex mutex_;
};

using CMutex = CBasicMutex<std::mutex>;
using CRecursiveMutex = CBasicMutex<std::recursive_mutex>;

// Holds a CMutex or CRecursiveMutex from its construction to its end (or to
// unlock()). The adopting form takes over a lock the caller holds already,
// as after a successful try_lock().
template <class Mutex>
class SCOPED_CAPABILITY CLockGuard {
public:
    explicit CLockGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    CLockGuard(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
    ~CLockGuard() RELEASE() {
        if (held_) mutex_.unlock();
    }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

    // Lets go before the end of the scope.
    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

// Holds a CMutex as CLockGuard does, for a scope in which a
// std::condition_variable waits on it: wait(lock.native(), ...) lets the
// mutex go and takes it again before it returns, so to the analysis the lock
// is held throughout. The analysis does not carry the lock into a lambda, so
// a wait's predicate is marked as needing it ([this]() REQUIRES(mutex_) {...}):
// its body is then checked as the wait runs it, under the lock.
class SCOPED_CAPABILITY CUniqueLock {
public:
    explicit CUniqueLock(CMutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~CUniqueLock() RELEASE() {}
    CUniqueLock(const CUniqueLock&) = delete;
    CUniqueLock& operator=(const CUniqueLock&) = delete;

    // Lets go, and takes the mutex again.
    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

    // What std::condition_variable waits on.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};
