/*
 * Bounds the wait for background jobs, then flushes by hand, because _exit writes out no buffered
 * output.
 */
#include "node/jobwait.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "http/api/job_routes.h"

void CJobWait::finishAfterJobs(std::ostream& out, std::chrono::milliseconds limit) {
    if (http::server3::wait_for_jobs(limit)) return;
    out << "Done \n" << std::flush;
    std::cout << std::flush;
    std::fflush(nullptr);
    _exit(0);
}
