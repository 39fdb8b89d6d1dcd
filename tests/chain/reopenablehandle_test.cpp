// The handle that outlives its database: readers on other threads go on
// through reopens and always read what the database holds; a reopen waits
// for a reader's iterator, and gives up after its wait while the iterator
// lives or when the reopening thread itself reads.
#include "chain/store/reopenablehandle.h"

#include <gtest/gtest.h>

#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/workdir.h"

namespace {

using reopenablehandle::Handle;

// These tests hold one Handle over a real LevelDB directory and swap the database under it while
// this thread or others read. The factory handed to reopen() opens the same directory again, so
// values put before a swap must be found after it. Atomic flags order the threads: a reader
// signals that it holds an iterator before the timed reopen begins, and the stop or release flag
// is set before the threads are joined. The fatal assertions come before any thread starts, as an
// early return with a thread still joinable would end the process.
class ReopenableHandleTest : public ::testing::Test {
protected:
    // LevelDB locks its directory while a database is open, so this can succeed only once the
    // previous database is closed. When opening fails, the expectation is recorded and a null
    // pointer is returned.
    leveldb::DB* open() {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* db = nullptr;
        EXPECT_TRUE(leveldb::DB::Open(options, dir_.path() + "/db", &db).ok());
        return db;
    }
    // A fixture member outlives the locals of a test body, so the directory is there for as long
    // as the test's Handle.
    testsupport::TempDir dir_{"varnel-reopenable"};
};

TEST_F(ReopenableHandleTest, ReadersGoOnThroughReopensAndReadWhatIsStored) {
    Handle handle(open());
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(handle.Put(leveldb::WriteOptions(), "k" + std::to_string(i), std::to_string(i)).ok());
    std::atomic<bool> stop{false};
    // Readers only count mismatches here; the test thread checks the totals after the joins.
    std::atomic<int> wrong{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                std::string value;
                // The shared counter plus the thread's number spreads the readers over the keys:
                // count 99 in thread 3 gives 102 % 100, key k2.
                const int i = (reads.fetch_add(1) + t) % 100;
                if (!handle.Get(leveldb::ReadOptions(), "k" + std::to_string(i), &value).ok() ||
                    value != std::to_string(i))
                    ++wrong;
                // The iterator dies at the end of each pass. Held across passes, it would keep
                // every reopen waiting.
                std::unique_ptr<leveldb::Iterator> it(handle.NewIterator(leveldb::ReadOptions()));
                int seen = 0;
                for (it->SeekToFirst(); it->Valid(); it->Next()) ++seen;
                // A scan cut short by an error also ends with Valid() false, so the status is
                // checked besides the count.
                if (seen != 100 || !it->status().ok()) ++wrong;
            }
        });
    int reopened = 0;
    for (int round = 0; round < 20; ++round) {
        // The comparison adds 1 for a success and 0 for any other result, so 20 rounds must give
        // 20.
        reopened +=
            handle.reopen([this] { return open(); }, std::chrono::seconds(5)) == Handle::reopen_result::reopened;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(reopened, 20);
    EXPECT_EQ(wrong.load(), 0);
    // More reads than reopens shows that the readers were really at work during the rounds.
    EXPECT_GT(reads.load(), 20);
}

TEST_F(ReopenableHandleTest, AReopenWaitsForAnIteratorAndGivesUpAfterItsWait) {
    Handle handle(open());
    ASSERT_TRUE(handle.Put(leveldb::WriteOptions(), "k", "v").ok());
    {
        // This thread's own iterator: the reopen would wait on itself.
        std::unique_ptr<leveldb::Iterator> mine(handle.NewIterator(leveldb::ReadOptions()));
        // Only the result is checked here, not how soon it comes.
        EXPECT_EQ(handle.reopen([this] { return open(); }, std::chrono::seconds(5)), Handle::reopen_result::busy);
    }
    std::atomic<bool> holding{false}, release{false};
    std::thread reader([&] {
        std::unique_ptr<leveldb::Iterator> it(handle.NewIterator(leveldb::ReadOptions()));
        // Set only once the iterator exists, so the timed reopen below surely meets a reader.
        holding.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handle.reopen([this] { return open(); }, std::chrono::milliseconds(200)), Handle::reopen_result::busy);
    // The steady clock is not moved by changes of system time, so a shorter span would mean that
    // the reopen gave up early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    std::string value;
    EXPECT_TRUE(handle.Get(leveldb::ReadOptions(), "k", &value).ok()) << "nothing changed";
    // Released during the wait: the reopen goes ahead.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // One flag does both: it ends the reader, which destroys its iterator, and so lets the
        // reopen proceed about 100 ms into its 5 seconds.
        release.store(true);
    });
    EXPECT_EQ(handle.reopen([this] { return open(); }, std::chrono::seconds(5)), Handle::reopen_result::reopened);
    reader.join();
    later.join();
    EXPECT_TRUE(handle.Get(leveldb::ReadOptions(), "k", &value).ok());
    EXPECT_EQ(value, "v");
}

TEST_F(ReopenableHandleTest, WithoutADatabaseEveryCallFailsUntilAReopenSucceeds) {
    Handle handle(open());
    ASSERT_TRUE(handle.Put(leveldb::WriteOptions(), "k", "v").ok());
    EXPECT_EQ(handle.reopen([] { return static_cast<leveldb::DB*>(nullptr); }, std::chrono::seconds(1)),
              Handle::reopen_result::failed);
    // After a failed factory the handle does not fall back to the old database; it holds none.
    EXPECT_FALSE(handle.holdsDatabase());
    std::string value;
    EXPECT_TRUE(handle.Get(leveldb::ReadOptions(), "k", &value).IsIOError());
    EXPECT_TRUE(handle.Put(leveldb::WriteOptions(), "k", "w").IsIOError());
    // Even without a database the iterator is a real object that can be moved and asked for its
    // status, so callers need no null check.
    std::unique_ptr<leveldb::Iterator> it(handle.NewIterator(leveldb::ReadOptions()));
    it->SeekToFirst();
    EXPECT_FALSE(it->Valid());
    EXPECT_TRUE(it->status().IsIOError());
    // An iterator of this thread can make its own reopen busy, so it is dropped first.
    it.reset();
    EXPECT_EQ(handle.reopen([this] { return open(); }, std::chrono::seconds(1)), Handle::reopen_result::reopened);
    EXPECT_TRUE(handle.Get(leveldb::ReadOptions(), "k", &value).ok());
    // Still the first value: the refused Put of "w" was not kept for later.
    EXPECT_EQ(value, "v");
}

}  // namespace
