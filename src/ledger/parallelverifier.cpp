#include "ledger/parallelverifier.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ledger/ecdsacrypto.h"
#include "ledger/parallelwork.h"
#include "ledger/threadsafety.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace {

using check = CParallelVerifier::signature_check;

std::atomic<bool> g_enabled{true};

// The totals behind CParallelVerifier::totals().
std::atomic<std::uint64_t> g_checkedTotal{0};
std::atomic<std::uint64_t> g_busyNanoseconds{0};

// How far below the node's other threads the helpers run.
constexpr int kNiceIncrement = 10;

// Lowers the calling thread's scheduling priority; the rest of the node
// keeps its own.
void lowerThisThreadsPriority() {
#if defined(__linux__)
    // On Linux the nice value belongs to each thread.
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) nice = 0;
    (void)setpriority(PRIO_PROCESS, tid, nice + kNiceIncrement > 19 ? 19 : nice + kNiceIncrement);
#elif defined(__APPLE__)
    (void)pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

// One warm-up: the triples and the shared cursor that hands them out.
struct Job {
    explicit Job(std::vector<check> c, const std::atomic<bool>* s) : checks(std::move(c)), stop(s) {}
    const std::vector<check> checks;
    const std::atomic<bool>* const stop;
    std::thread::id poster;                         // the thread that posted it to run in the background
    std::chrono::steady_clock::time_point started;  // when it took the threads
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> passed{0};
    std::atomic<std::size_t> verified{0};  // triples that took curve work (not known to the cache)
};

// Takes triples from the job one at a time until none is left (or the job
// is stopped, or `most` were taken); successes enter the cache inside
// VerifyMessageCompressed.
void work(Job& job, std::size_t most = SIZE_MAX) {
    CECDSACrypto crypto;
    for (std::size_t taken = 0; taken < most; ++taken) {
        if (job.stop && job.stop->load(std::memory_order_relaxed)) return;
        const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.checks.size()) return;
        const check& c = job.checks[i];
        bool curveWork = false;
        if (crypto.VerifyMessageCompressed(c.message, c.signature, c.publicKey, &curveWork))
            job.passed.fetch_add(1, std::memory_order_relaxed);
        if (curveWork) job.verified.fetch_add(1, std::memory_order_relaxed);
    }
}

// Adds a job that has left the threads to the totals.
void account(const Job& job) {
    g_checkedTotal.fetch_add(job.verified.load(std::memory_order_relaxed), std::memory_order_relaxed);
    const auto busy = std::chrono::steady_clock::now() - job.started;
    g_busyNanoseconds.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count()),
        std::memory_order_relaxed);
}

// The helper threads, started on first use and kept for the life of the
// process (never destroyed, so a late caller at exit finds them intact).
// One job at a time.
class Pool {
public:
    explicit Pool(unsigned helpers) {
        for (unsigned i = 0; i < helpers; ++i) std::thread([this] { helperLoop(); }).detach();
    }

    // Runs the job on the helpers and the calling thread and returns once no
    // thread works on it any more; false, with nothing done, when another
    // caller's job holds the pool. A job posted before is finished first,
    // with the caller's help.
    bool run(const std::shared_ptr<Job>& job) {
        if (!take(job)) return false;
        work(*job);
        CUniqueLock lock(mutex_);
        // No helper joins the job after this; those in it finish their triple.
        job_.reset();
        idle_.wait(lock.native(), [this]() REQUIRES(mutex_) { return active_ == 0; });
        busy_ = false;
        account(*job);
        return true;
    }

    // Hands the job to the helpers alone and returns at once; the last
    // helper to leave it frees the pool. False as for run().
    bool post(const std::shared_ptr<Job>& job) { return take(job, true); }

    // Takes at most `most` triples of the posted job that holds the pool,
    // when the calling thread posted it; false, with nothing done, when no
    // such job runs.
    bool helpPosted(std::size_t most) {
        std::shared_ptr<Job> job;
        {
            CLockGuard lock(mutex_);
            if (!busy_ || !posted_ || !job_ || job_->poster != std::this_thread::get_id()) return false;
            job = job_;
        }
        work(*job, most);
        return true;
    }

    // A posted job holds the pool.
    bool postedRunning() {
        CLockGuard lock(mutex_);
        return busy_ && posted_;
    }

    // A posted job holds the pool and has triples that no thread took yet.
    bool postedWithTriplesLeft() {
        CLockGuard lock(mutex_);
        return busy_ && posted_ && job_ && job_->next.load(std::memory_order_relaxed) < job_->checks.size();
    }

private:
    // Makes the job the pool's: waits for (and helps) a posted job, gives
    // way to one that a caller runs.
    bool take(const std::shared_ptr<Job>& job, bool posted = false) {
        CUniqueLock lock(mutex_);
        while (busy_) {
            if (!posted_) return false;
            std::shared_ptr<Job> earlier = job_;
            lock.unlock();
            if (earlier) work(*earlier);
            lock.lock();
            idle_.wait(lock.native(), [this]() REQUIRES(mutex_) { return !busy_ || !posted_; });
        }
        busy_ = true;
        posted_ = posted;
        job->started = std::chrono::steady_clock::now();
        job_ = job;
        ++generation_;
        lock.unlock();
        wake_.notify_all();
        return true;
    }

    void helperLoop() {
        lowerThisThreadsPriority();
        std::uint64_t seen = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                CUniqueLock lock(mutex_);
                wake_.wait(lock.native(), [&]() REQUIRES(mutex_) { return job_ && generation_ != seen; });
                seen = generation_;
                job = job_;
                ++active_;
            }
            work(*job);
            {
                CLockGuard lock(mutex_);
                --active_;
                // A posted job is done once its triples are all handed out and
                // no helper is in it any more.
                if (posted_ && job_ == job && active_ == 0) {
                    account(*job);
                    job_.reset();
                    busy_ = false;
                    posted_ = false;
                }
            }
            idle_.notify_all();
        }
    }

    CMutex mutex_;
    bool busy_ GUARDED_BY(mutex_) = false;    // a job holds the pool
    bool posted_ GUARDED_BY(mutex_) = false;  // that job was posted: the helpers free the pool
    std::shared_ptr<Job> job_ GUARDED_BY(mutex_);
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // counts jobs, so a helper takes each once
    unsigned active_ GUARDED_BY(mutex_) = 0;           // helpers inside work()
    std::condition_variable wake_;                     // a job was posted
    std::condition_variable idle_;                     // a helper left a job, or the pool was freed
};

Pool& pool() {
    static Pool* p = new Pool(CParallelVerifier::threadCount() - 1);
    return *p;
}

}  // namespace

unsigned CParallelVerifier::threadCount() { return parallelwork::hardwareThreads(); }

void CParallelVerifier::setEnabled(bool enabled) { g_enabled.store(enabled); }
bool CParallelVerifier::enabled() { return g_enabled.load(); }

std::size_t CParallelVerifier::warm(std::vector<check> checks, const std::atomic<bool>* stop) {
    if (!enabled() || checks.empty()) return 0;
    auto job = std::make_shared<Job>(std::move(checks), stop);
    if (job->checks.size() < MIN_PARALLEL_CHECKS || threadCount() == 1) {
        work(*job);
    } else if (!pool().run(job)) {
        return 0;
    }
    return job->passed.load();
}

bool CParallelVerifier::warmInBackground(std::vector<check> checks) {
    if (!enabled() || checks.empty()) return false;
    auto job = std::make_shared<Job>(std::move(checks), nullptr);
    if (threadCount() == 1) {
        work(*job);
        return true;
    }
    job->poster = std::this_thread::get_id();
    return pool().post(job);
}

CParallelVerifier::usage CParallelVerifier::totals() {
    usage u;
    u.checks = g_checkedTotal.load(std::memory_order_relaxed);
    u.seconds = static_cast<double>(g_busyNanoseconds.load(std::memory_order_relaxed)) / 1e9;
    return u;
}

bool CParallelVerifier::warmingInBackground() { return threadCount() > 1 && pool().postedRunning(); }

void CParallelVerifier::addBlockChecks(const CFunctions::block_structure& block, std::vector<check>& out) {
    if (!block.signature.empty() && !block.creator_key.empty())
        out.push_back({block.hash, block.signature, block.creator_key});
    for (const auto& r : block.records)
        if (!r.sig.empty() && !r.sndkey.empty()) out.push_back({r.hash, r.sig, r.sndkey});
}

std::size_t CParallelVerifier::warmBlock(const CFunctions::block_structure& block) {
    std::vector<check> checks;
    addBlockChecks(block, checks);
    return warm(std::move(checks));
}

void CParallelVerifier::readyBlock(const CFunctions::block_structure& block) {
    if (!enabled() || threadCount() == 1) return;
    // With no background warm-up that has triples left to take part in,
    // only a block of many records is warmed here: any other needs no look
    // into the cache.
    if (block.records.size() < MANY_RECORDS && !pool().postedWithTriplesLeft()) return;
    // The block's last triple: the helpers take a block's triples in order.
    const CFunctions::record_structure* lastSigned = nullptr;
    for (const auto& r : block.records)
        if (!r.sig.empty() && !r.sndkey.empty()) lastSigned = &r;
    const bool passed = lastSigned != nullptr
                            ? CECDSACrypto::isCachedValid(lastSigned->hash, lastSigned->sig, lastSigned->sndkey)
                            : block.signature.empty() || block.creator_key.empty() ||
                                  CECDSACrypto::isCachedValid(block.hash, block.signature, block.creator_key);
    // As many triples as the block has: those the helpers have not taken
    // yet begin at or before the block's own.
    if (passed || pool().helpPosted(1 + block.records.size())) return;
    // A foreground warm-up would first finish another thread's posted one.
    if (block.records.size() >= MANY_RECORDS && !warmingInBackground()) warmBlock(block);
}

CParallelVerifier::lookahead::lookahead(const std::vector<CFunctions::block_structure>& blocks,
                                        const std::atomic<bool>* stop)
    : count_(blocks.size()),
      blockAt_([&blocks](std::size_t i) -> const CFunctions::block_structure& { return blocks[i]; }),
      stop_(stop) {}

CParallelVerifier::lookahead::lookahead(std::size_t count, block_at blockAt)
    : count_(count), blockAt_(std::move(blockAt)) {}

std::size_t CParallelVerifier::lookahead::chunkFrom(std::size_t index, std::vector<check>& checks) const {
    std::size_t end = index;
    while (end < count_ && checks.size() < CHUNK_CHECKS) addBlockChecks(blockAt_(end++), checks);
    return end;
}

void CParallelVerifier::lookahead::reach(std::size_t index) {
    if (index < warmedUntil_ || index >= count_ || !enabled()) return;
    if (index >= aheadUntil_) {
        // Nothing from here on is warmed or warming (the first call, or a
        // warm-up that gave way): this chunk on every core, now.
        std::vector<check> checks;
        aheadUntil_ = chunkFrom(index, checks);
        warm(std::move(checks), stop_);
    }
    // The chunk up to aheadUntil_ is warmed or warming; the next one goes to
    // the helpers while the pass works through it. Posting it first
    // finishes the one before, with this thread's help. A warm-up that may
    // outlive the caller cannot watch the caller's stop flag: with one, every
    // chunk is warmed in the foreground.
    warmedUntil_ = aheadUntil_;
    if (aheadUntil_ >= count_ || stop_ != nullptr) return;
    std::vector<check> checks;
    const std::size_t end = chunkFrom(aheadUntil_, checks);
    if (warmInBackground(std::move(checks))) aheadUntil_ = end;
}
