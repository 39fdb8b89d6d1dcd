// The rate of log lines a remote party can cause: once per (source, line) a
// minute, the count of the lines left out, no limit without a source, the
// bound on remembered pairs, and the thread's source scope.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ledger/filelogger.h"
#include "ledger/logthrottle.h"
#include "support/workdir.h"

namespace {

const std::string kLine = "Reject block: parent block is missing.\n";

class LogThrottleTest : public ::testing::Test {
protected:
    void SetUp() override { CLogThrottle::reset(); }
    void TearDown() override { CLogThrottle::reset(); }
};

TEST_F(LogThrottleTest, OncePerSourceAndLineAMinuteWithTheCountSkipped) {
    const std::int64_t t = 1800000000;
    EXPECT_EQ(CLogThrottle::admit("http://p", kLine, t), kLine);
    for (int i = 0; i < 99; ++i) EXPECT_EQ(CLogThrottle::admit("http://p", kLine, t + i % 60), "") << i;
    // Another line of the same source, and the same line of another source,
    // have windows of their own.
    EXPECT_EQ(CLogThrottle::admit("http://p", "Reject block: too many records.\n", t + 1),
              "Reject block: too many records.\n");
    EXPECT_EQ(CLogThrottle::admit("192.0.2.7", kLine, t + 1), kLine);
    // A minute after the window began, the line again with the count.
    EXPECT_EQ(CLogThrottle::admit("http://p", kLine, t + 60),
              kLine + "  (99 more from http://p were not logged in the last minute)\n");
    EXPECT_EQ(CLogThrottle::admit("http://p", kLine, t + 61), "");
    EXPECT_EQ(CLogThrottle::admit("http://p", kLine, t + 120),
              kLine + "  (1 more from http://p were not logged in the last minute)\n");
    EXPECT_EQ(CLogThrottle::admit("http://p", kLine, t + 180), kLine) << "nothing skipped: no count";
    // A clock that went back starts a new window instead of muting the pair.
    EXPECT_EQ(CLogThrottle::admit("http://p", kLine, t), kLine);
    // Without a source every line is written.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CLogThrottle::admit("", kLine, t), kLine);
}

TEST_F(LogThrottleTest, RemembersABoundedNumberOfPairs) {
    const std::int64_t t = 1800000000;
    for (std::size_t i = 0; i <= CLogThrottle::max_keys; ++i)
        ASSERT_EQ(CLogThrottle::admit("s" + std::to_string(i), kLine, t + static_cast<std::int64_t>(i % 2)), kLine);
    // The oldest pair (s0) was forgotten to make room; a recent one was kept.
    EXPECT_EQ(CLogThrottle::admit("s0", kLine, t + 2), kLine);
    EXPECT_EQ(CLogThrottle::admit("s1", kLine, t + 2), "");
}

TEST_F(LogThrottleTest, ALineOncePerSubjectWithinABound) {
    const std::string fyi = "FYI block hash allready exists... \n";
    EXPECT_TRUE(CLogThrottle::admitOnce("h1", fyi));
    EXPECT_FALSE(CLogThrottle::admitOnce("h1", fyi));
    EXPECT_TRUE(CLogThrottle::admitOnce("h2", fyi));
    EXPECT_TRUE(CLogThrottle::admitOnce("h1", kLine)) << "another line of the same subject";
    // Past the bound the oldest pair is forgotten, and only it.
    for (std::size_t i = 0; i < CLogThrottle::max_keys; ++i)
        ASSERT_TRUE(CLogThrottle::admitOnce("s" + std::to_string(i), fyi));
    EXPECT_TRUE(CLogThrottle::admitOnce("h1", fyi));
    EXPECT_FALSE(CLogThrottle::admitOnce("s" + std::to_string(CLogThrottle::max_keys - 1), fyi));

    testsupport::ScopedWorkDir dir("varnel-logonce");
    CLogThrottle::reset();
    for (int i = 0; i < 5; ++i) CLogThrottle::logOnce("h3", fyi);
    std::ifstream in(CFileLogger::currentLogFileName());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log, fyi);
}

TEST_F(LogThrottleTest, TheThreadsSourceGoesToTheLog) {
    testsupport::ScopedWorkDir dir("varnel-logthrottle");
    {
        const CLogThrottle::source_scope peer("http://hostile");
        for (int i = 0; i < 1000; ++i) CLogThrottle::log(kLine);
        {
            // Scopes nest; another thread has a source of its own (none).
            const CLogThrottle::source_scope inner("http://other");
            CLogThrottle::log(kLine);
            std::thread([] { CLogThrottle::log("local line\n"); }).join();
        }
        CLogThrottle::log(kLine);
    }
    CLogThrottle::log("after the scope\n");
    CLogThrottle::log("after the scope\n");
    EXPECT_EQ(testsupport::slurp(CFileLogger::currentLogFileName()),
              kLine + kLine + "local line\n" + "after the scope\n" + "after the scope\n");
}

}  // namespace
