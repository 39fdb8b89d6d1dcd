// The stop's wait for the API's background jobs: it returns as soon as no
// job runs, and when a job still runs after the bound (a job body that
// never ends), the process leaves through _exit(0) after writing "Done ".
// That path runs in a forked child, whose output and exit are checked.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "http/api/job_routes.h"
#include "node/jobwait.h"
#include "support/chainfixture.h"

using namespace http::server3;

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

TEST(JobWait, ReturnsOnceJobsEnd) {
    std::ostringstream out;
    auto start = clock_type::now();
    CJobWait::finishAfterJobs(out, milliseconds(5000));
    EXPECT_LT(clock_type::now() - start, milliseconds(1000));

    // A job that ends 200 ms into the wait (its body, a sync without
    // peers, run late on a thread of the test's).
    chaintest::ScopedStoreDir dir("varnel-jobwait");
    std::function<void()> body;
    job_seams::set_thread_starter([&body](std::function<void()> b) {
        body = std::move(b);
        return true;
    });
    ASSERT_EQ(start_sync_peers().status, reply::ok);
    job_seams::set_thread_starter(nullptr);
    ASSERT_TRUE(sync_job_running());
    std::thread late([&body] {
        std::this_thread::sleep_for(milliseconds(200));
        body();
    });
    start = clock_type::now();
    CJobWait::finishAfterJobs(out, milliseconds(10000));
    const auto took = clock_type::now() - start;
    late.join();
    EXPECT_FALSE(sync_job_running());
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_TRUE(out.str().empty());
}

// Reads what the child writes until it closes the pipe or the deadline.
std::string readAll(int fd, clock_type::time_point deadline) {
    std::string text;
    char buffer[256];
    while (clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(JobWait, StuckJobLeavesThroughExitWithinTheBound) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const auto start = clock_type::now();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        // A job whose body never runs keeps its flag set: a job that ignores
        // the stop.
        job_seams::set_thread_starter([](std::function<void()>) { return true; });
        if (start_chain_recovery().status != reply::ok) _exit(2);
        CJobWait::finishAfterJobs(std::cout, milliseconds(300));
        _exit(3);  // not reached: the wait must leave the process
    }
    close(fds[1]);
    const std::string out = readAll(fds[0], start + std::chrono::seconds(20));
    close(fds[0]);
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) == 0 && clock_type::now() < start + std::chrono::seconds(20))
        std::this_thread::sleep_for(milliseconds(10));
    const auto took = clock_type::now() - start;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "Done \n");
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
