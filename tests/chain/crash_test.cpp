// A writer killed at random moments: a child process stores blocks with
// their indexes, moves the tip and admits, lists and drains mempool records
// in a loop; it is killed with SIGKILL twenty times, and after each kill the
// store must read back with every index consistent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/mempool.h"
#include "ledger/networktime.h"
#include "support/chainfixture.h"
#include "support/childtest.h"

namespace {

using namespace chaintest;

// Runs only as the child of KilledWritersLeaveAConsistentStore.
TEST(CrashChild, Run) {
    const char* dir = std::getenv("VARNEL_CRASH_DIR");
    const char* fd = std::getenv("VARNEL_CRASH_READY_FD");
    const char* roundText = std::getenv("VARNEL_CRASH_ROUND");
    if (dir == nullptr || fd == nullptr || roundText == nullptr) GTEST_SKIP() << "runs only as a child process";
    ASSERT_EQ(chdir(dir), 0);
    const int ready = std::atoi(fd);
    const int round = std::atoi(roundText);
    std::mt19937 rng(static_cast<unsigned>(round) * 7919u + 1u);

    // Some rounds are killed while the store opens and recovers.
    if (round % 4 == 0) (void)!write(ready, "r", 1);
    CBlockDB db;
    CMempool pool;
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);

    const TestKey& voter = testKey(2);
    // Records signed before the loop, so that the loop spends its time in
    // the store rather than in signing; blocks are hashed but not signed,
    // which the store does not check.
    std::vector<Record> records;
    const std::int64_t base = CNetworkTime::getEpoch() + static_cast<std::int64_t>(round) * 1000;
    for (int i = 0; i < 60; ++i) {
        records.push_back(makeRecord(CFunctions::VOTE, voter, "", 0, 0.01, 0, base + i));
        CMempool::recordRefusal(records.back());  // fills the verification cache
    }
    if (round % 4 != 0) (void)!write(ready, "r", 1);

    CFunctions functions;
    auto block = [&](std::int64_t number, const Block* parent, const std::string& creator, int salt) {
        Block b;
        b.network = "testnet";
        b.number = number;
        b.time = std::to_string(number * 15 + salt);
        b.previous_block_id = parent ? parent->number : -1;
        b.previous_block_hash = parent ? parent->hash : "";
        b.creator_key = creator;
        // Now and then a block takes a pending record, which the next listing prunes.
        Record r = records[static_cast<std::size_t>(salt) * 7 % records.size()];
        if (salt % 5 != 0) r.hash = "synthetic-" + std::to_string(number) + "-" + std::to_string(salt);
        b.records.push_back(r);
        b.records_merkle_root = functions.getRecordsMerkleRoot(b.records);
        b.hash = functions.getBlockHash(b);
        return b;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < deadline; ++i) {
        std::int64_t tip = db.getLatestBlockId();
        Block parent = tip > 0 ? db.getBlock(tip) : Block();
        const bool first = parent.number <= 0;
        std::int64_t number = first ? 10 : parent.number + 1 + static_cast<std::int64_t>(rng() % 3);
        Block next = block(number, first ? nullptr : &parent, testKey(0).pub, i);
        PutOptions options;
        options.first = first;
        if (rng() % 3 == 0) {
            // The tip moves in a write of its own.
            options.tip = false;
            putBlock(next, options);
            db.setLatestBlockId(number);
            if (first) db.setFirstBlockId(number);
        } else {
            putBlock(next, options);
        }
        if (!first && rng() % 4 == 0) {
            // A same-number variant stored beside the canonical block.
            PutOptions side;
            side.canonical = side.link = side.tip = false;
            putBlock(block(number, &parent, testKey(1).pub, i + 7), side);
        }
        pool.addToQueue(records[static_cast<std::size_t>(i) % records.size()]);
        if (i % 13 == 3) pool.peekQueueRecords();
        if (i % 17 == 5) pool.parseQueueRecords();
    }
}

class CrashTest : public ChainStoreTest {};

TEST_F(CrashTest, KilledWritersLeaveAConsistentStore) {
    std::mt19937 rng(424242);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CBlockDB::closeDatabase();
        const testsupport::ChildTest child = testsupport::startChildTest(
            "CrashChild.Run", {{"VARNEL_CRASH_DIR", dir()}, {"VARNEL_CRASH_ROUND", std::to_string(round)}},
            "VARNEL_CRASH_READY_FD");
        ASSERT_GE(child.pid, 0);
        char byte = 0;
        const bool started = testsupport::readChildByte(child, byte) && byte == 'r';
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        const int status = testsupport::killChildTest(child);
        close(child.readyFd);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(started) << "the child did not start";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;

        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        std::vector<std::string> problems = checkStoreInvariants();
        std::string report;
        for (const std::string& p : problems) report += p + "\n";
        EXPECT_TRUE(problems.empty()) << report;
        CMempool().peekQueueRecords();
        EXPECT_TRUE(checkStoreInvariants().empty());
    }
    CBlockDB db;
    EXPECT_GT(db.getLatestBlockId(), 10) << "the writers made progress";
    // The tip is reachable from the first block. The walk may go one block
    // further: the tip moves in a write of its own after the block and its
    // links, and the last kill may fall between the two.
    const std::int64_t connected = db.getConnectedLatestBlockId();
    EXPECT_GE(connected, db.getLatestBlockId());
    EXPECT_EQ(db.getBlock(connected).number, connected);
    EXPECT_NE(storeDump().count("mempool:next_sequence"), 0u);
}

}  // namespace
