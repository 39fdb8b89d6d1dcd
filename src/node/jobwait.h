// The last step of the node's stop: waiting for the API's background jobs
// (peer sync, chain recovery, chain reset) that may still run on their
// detached threads.
//
// It runs after the API server is stopped and joined, so no job can start
// any more, and after the peer client's stop, which makes every pull and
// push give up within about a second. A job that still runs after the wait
// would use the store, the ledger caches and the registry while static
// destructors tear them down, so the process then leaves through _exit
// without running them; the store reads back consistent after a stop at any
// point, since every write is one atomic batch.
#pragma once

#include <chrono>
#include <ostream>

class CJobWait {
public:
    // How long the stop waits for a running job.
    static constexpr std::chrono::milliseconds kJobWait{15000};

    // Waits up to limit for both job flags to clear and returns when they
    // do. When a job still runs after that, writes "Done \n" to out, flushes
    // out and standard output and ends the process with _exit(0).
    static void finishAfterJobs(std::ostream& out, std::chrono::milliseconds limit = kJobWait);
};
