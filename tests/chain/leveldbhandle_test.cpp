// The shared open of a process-wide leveldb handle: one open however many
// callers race for it, the slot left empty (and the open tried again) after
// a failure, the failure report with its advice when another holder has
// the database's lock, and table files read without being mapped.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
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

// The table files open for reading in this process.
int openTableFiles() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.size() > 4 && target.compare(target.size() - 4, 4, ".ldb") == 0) ++count;
    }
    return count;
}

// Table files are read, not mapped: after every value of a store written to
// tables has been read back (the reads a start-up makes), the process maps
// none of its files, and every value reads back as written, a missing key
// as missing. With no descriptor left to hold, each read opens its file:
// the same answers, and no table file stays open.
TEST(LevelDbHandle, TablesAreReadWithoutMappingThem) {
    for (const long held : {1000L, 0L}) {
        SCOPED_TRACE(held);
        testsupport::ScopedWorkDir dir("varnel-leveldbhandle", true);
        const long before = leveldbhandle::setHeldTableDescriptors(held);
        leveldb::Options options = creating();
        options.max_file_size = 256 << 10;  // several tables
        std::unique_ptr<leveldb::DB> db(leveldbhandle::openReporting(options, "./tables", kAdvice));
        ASSERT_NE(db, nullptr);
        auto value = [](int i) {  // hardly compressible, so the tables stay many
            std::mt19937 bits(static_cast<unsigned>(i));
            std::string v(300 + i % 700, ' ');
            for (char& c : v) c = static_cast<char>('!' + bits() % 90);
            return v;
        };
        for (int i = 0; i < 20000; ++i)
            ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "key" + std::to_string(i), value(i)).ok());
        db->CompactRange(nullptr, nullptr);  // everything into table files
        leveldb::ReadOptions reads;
        reads.fill_cache = false;
        for (int i = 0; i < 20000; i += 7) {
            std::string got;
            ASSERT_TRUE(db->Get(reads, "key" + std::to_string(i), &got).ok()) << i;
            ASSERT_EQ(got, value(i)) << i;
        }
        std::string got;
        EXPECT_TRUE(db->Get(reads, "key-missing", &got).IsNotFound());
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(reads));
        int count = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) ++count;
        EXPECT_TRUE(it->status().ok());
        EXPECT_EQ(count, 20000);
        const std::string maps = testsupport::slurp("/proc/self/maps");
        EXPECT_EQ(maps.find(".ldb"), std::string::npos) << "a table file is mapped";
        if (held == 0)
            EXPECT_EQ(openTableFiles(), 0);
        else
            EXPECT_GT(openTableFiles(), 1);
        it.reset();
        db.reset();
        // Every descriptor this store took is back: the former budget stands again.
        EXPECT_EQ(leveldbhandle::setHeldTableDescriptors(before), held);
    }
}
