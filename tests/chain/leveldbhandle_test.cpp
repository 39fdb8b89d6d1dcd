// The shared open of a process-wide leveldb handle: one open however many
// callers race for it, the slot left empty (and the open tried again) after
// a failure, and the failure report with its advice when another holder has
// the database's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <leveldb/db.h>

#include "chain/store/leveldbhandle.h"
#include "support/workdir.h"

namespace {

constexpr char kAdvice[] = "Someone else holds it.";

leveldb::Options creating() {
    leveldb::Options options;
    options.create_if_missing = true;
    return options;
}

TEST(LevelDbHandle, RacingCallersShareOneOpen) {
    testsupport::ScopedWorkDir dir("varnel-leveldbhandle", true);
    std::atomic<leveldb::DB*> slot{nullptr};
    std::mutex openMutex;
    std::atomic<int> opens{0};
    const auto open = [&] {
        ++opens;
        return leveldbhandle::openReporting(creating(), "./shared", kAdvice);
    };
    std::vector<leveldb::DB*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = leveldbhandle::openOnce(slot, openMutex, open); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(opens.load(), 1);
    ASSERT_NE(seen[0], nullptr);
    for (leveldb::DB* handle : seen) EXPECT_EQ(handle, seen[0]);
    EXPECT_EQ(slot.load(), seen[0]);
    delete slot.exchange(nullptr);
}

TEST(LevelDbHandle, AFailedOpenIsTriedAgain) {
    testsupport::ScopedWorkDir dir("varnel-leveldbhandle", true);
    testsupport::spit("blocked", "a file where the database would go");
    std::atomic<leveldb::DB*> slot{nullptr};
    std::mutex openMutex;
    int opens = 0;
    std::string path = "./blocked";
    const auto open = [&] {
        ++opens;
        return leveldbhandle::openReporting(creating(), path, kAdvice);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(leveldbhandle::openOnce(slot, openMutex, open), nullptr);
    EXPECT_EQ(leveldbhandle::openOnce(slot, openMutex, open), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(slot.load(), nullptr);
    EXPECT_NE(err.find("Unable to open/create database './blocked'\n"), std::string::npos) << err;
    // The advice goes with a status that names the LOCK file, whatever the
    // reason leveldb gives.
    EXPECT_EQ(err.find(kAdvice) != std::string::npos, err.find("LOCK") != std::string::npos) << err;

    path = "./free";
    leveldb::DB* handle = leveldbhandle::openOnce(slot, openMutex, open);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(leveldbhandle::openOnce(slot, openMutex, open), handle);
    EXPECT_EQ(opens, 3);
    delete slot.exchange(nullptr);
}

TEST(LevelDbHandle, AHeldLockGetsTheAdvice) {
    testsupport::ScopedWorkDir dir("varnel-leveldbhandle", true);
    std::unique_ptr<leveldb::DB> holder(leveldbhandle::openReporting(creating(), "./held", kAdvice));
    ASSERT_NE(holder, nullptr);
    struct Case {
        std::string advice;
        bool shown;
    };
    for (const Case& c : {Case{kAdvice, true}, Case{std::string(), false}}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(leveldbhandle::openReporting(creating(), "./held", c.advice), nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string opening = "Unable to open/create database './held'\n";
        ASSERT_NE(err.find(opening), std::string::npos) << err;
        const std::size_t statusEnd = err.find('\n', err.find(opening) + opening.size());
        ASSERT_NE(statusEnd, std::string::npos) << err;
        EXPECT_NE(err.find("LOCK"), std::string::npos) << err;
        EXPECT_EQ(err.substr(statusEnd + 1), c.shown ? std::string(kAdvice) + "\n" : std::string()) << err;
    }
}

}  // namespace
