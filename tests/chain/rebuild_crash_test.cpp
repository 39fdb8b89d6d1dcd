// Best-chain rebuilds killed at random moments: a child process stores valid
// blocks through block storage, on the tip and on side branches that outgrow
// it (and now and then a longer branch made by a non-member, which the
// connected-chain rules refuse), and rebuilds the best chain in a loop. It is
// killed with SIGKILL twenty times. After each kill the store must read back
// consistent, two rebuilds must agree and change nothing the second time, and
// the tip must be the end of the longest valid branch among the stored
// blocks, computed here from the blocks themselves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/chaincaches.h"
#include "chain/chainvalidator.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "support/chainfixture.h"
#include "support/childtest.h"

namespace {

using namespace chaintest;

// The chain's creator K (its only member) and a key that never joins.
constexpr int kMember = 0;
constexpr int kStranger = 1;

std::string report(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& p : problems) text += p + "\n";
    return text;
}

// The reorganisation record is written whole with the indexes it goes with:
// all six keys or none, naming stored blocks of the numbers it gives.
std::vector<std::string> reorgRecordProblems() {
    std::vector<std::string> problems;
    const auto dump = storeDump();
    int present = 0;
    for (const char* name : {"previous_block", "previous_hash", "new_block", "new_hash", "time", "reason"})
        present += dump.count(CBlockDB::reorgMetaKey(name)) ? 1 : 0;
    if (present == 0) return problems;
    if (present != 6) problems.push_back("the reorganisation record is partly written");
    CBlockDB db;
    const CBlockDB::reorg_info info = db.getLastReorgInfo();
    if (db.getBlockByHash(info.previous_hash).number != info.previous_block)
        problems.push_back("the record's previous tip is not stored");
    if (db.getBlockByHash(info.new_hash).number != info.new_block)
        problems.push_back("the record's new tip is not stored");
    if (info.reason != "best chain index rebuilt") problems.push_back("the record's reason is '" + info.reason + "'");
    return problems;
}

// The walk from the first block along the next-block links reaches the tip.
// (checkStoreInvariants walks only when it found nothing else, and the
// number entries that block storage leaves are filtered out after it.)
std::vector<std::string> walkProblems() {
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::string tipHash = db.getLatestBlockHash();
    if (first < 0 || db.getLatestBlockId() < 0) return {};
    Block current = db.getBlock(first);
    std::int64_t last = current.number;
    for (std::size_t steps = 0; current.number > 0 && current.hash != tipHash && steps < 1000000; ++steps) {
        last = current.number;
        current = db.getNextBlock(current);
    }
    if (current.hash == tipHash) return {};
    return {"the walk from the first block stops after " + std::to_string(last) + ", not at the tip " +
            std::to_string(db.getLatestBlockId())};
}

// Runs only as the child of KilledRebuildsLeaveTheLongestValidChain.
TEST(RebuildCrashChild, Run) {
    const char* dir = std::getenv("VARNEL_REBUILD_CRASH_DIR");
    const char* fd = std::getenv("VARNEL_REBUILD_CRASH_READY_FD");
    const char* roundText = std::getenv("VARNEL_REBUILD_CRASH_ROUND");
    const char* baseText = std::getenv("VARNEL_REBUILD_CRASH_BASE");
    if (dir == nullptr || fd == nullptr || roundText == nullptr || baseText == nullptr)
        GTEST_SKIP() << "runs only as a child process";
    ASSERT_EQ(chdir(dir), 0);
    const int ready = std::atoi(fd);
    const int round = std::atoi(roundText);
    const std::int64_t base = std::atoll(baseText);
    std::mt19937 rng(static_cast<unsigned>(round) * 104729u + 17u);
    const TestKey& member = testKey(kMember);
    const TestKey& stranger = testKey(kStranger);

    // Some rounds are killed while the store opens and recovers.
    if (round % 4 == 0) (void)!write(ready, "r", 1);
    CBlockDB db;
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);

    // Every stored block by hash, to pick fork points from.
    std::unordered_map<std::string, Block> known;
    for (Block& b : db.getStoredBlocks()) known.emplace(b.hash, std::move(b));

    // Record times unique across rounds, so no record repeats another.
    std::int64_t serial = 1000000000LL + static_cast<std::int64_t>(round) * 1000000LL;
    auto reward = [&](const TestKey& creator) {
        return makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, serial++);
    };

    // The genesis: K joins itself. A kill between storing it and setting the
    // first block number is repaired by the next round.
    Block genesis;
    for (const auto& [hash, b] : known)
        if (b.number == base && b.previous_block_id < 1) genesis = b;
    if (genesis.number <= 0) {
        genesis =
            makeBlock(base, nullptr, member,
                      {makeRecord(CFunctions::JOIN_NETWORK, member, "", 0, 0, 0, base * 15, "kay"), reward(member)});
        ASSERT_TRUE(db.AddBlock(genesis));
        known.emplace(genesis.hash, genesis);
    }
    if (db.getFirstBlockId() < 0) db.setFirstBlockId(base);
    if (round % 4 != 0) (void)!write(ready, "r", 1);

    const std::int64_t ceiling = CSelector::getCurrentTimeBlock();
    auto store = [&](const Block& b) {
        EXPECT_TRUE(db.AddBlock(b)) << "block " << b.number << " refused";
        known.emplace(b.hash, b);
    };
    auto tipBlock = [&]() {
        Block tip = db.getBlockByHash(db.getLatestBlockHash());
        return tip.number > 0 ? tip : genesis;
    };
    // The ancestor `depth` blocks below b (the genesis at most).
    auto ancestor = [&](Block b, int depth) {
        for (int i = 0; i < depth && b.previous_block_id > 0; ++i) {
            auto parent = known.find(b.previous_block_hash);
            if (parent == known.end()) break;
            b = parent->second;
        }
        return b;
    };
    auto gap = [&]() { return static_cast<std::int64_t>(1 + rng() % 2); };

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
        Block tip = tipBlock();
        if (tip.number + 12 > ceiling) break;  // keep every block behind the clock
        const unsigned action = rng() % 20;
        if (action < 11) {
            // On the tip: the full storage rules apply and the tip moves.
            store(makeBlock(tip.number + gap(), &tip, member, {reward(member)}));
        } else if (action < 17) {
            // A valid side branch one block longer than the tip's line above
            // its fork point.
            const int depth = 1 + static_cast<int>(rng() % 3);
            Block parent = ancestor(tip, depth);
            for (int k = 0; k <= depth; ++k) {
                Block b = makeBlock(parent.number + gap(), &parent, member, {reward(member)});
                store(b);
                parent = b;
            }
        } else if (action < 19) {
            // A longer branch whose first block a non-member made: never
            // valid, also where K builds on it. Block storage refuses it, so
            // it is put under its hashes alone, as an older program that
            // checked only integrity off the tip left such branches.
            const int depth = 1 + static_cast<int>(rng() % 3);
            Block parent = ancestor(tip, depth);
            for (int k = 0; k <= depth + 1; ++k) {
                const TestKey& creator = k == 0 || rng() % 2 == 0 ? stranger : member;
                Block b = makeBlock(parent.number + gap(), &parent, creator, {reward(creator)});
                EXPECT_FALSE(db.AddBlock(b)) << "a block on a stranger's branch was stored";
                PutOptions o;
                o.canonical = false;
                o.link = false;
                o.tip = false;
                EXPECT_TRUE(putBlock(b, o));
                known.emplace(b.hash, b);
                parent = b;
            }
        }
        // Mostly rebuild, sometimes leave the work to the next rebuild.
        if (action >= 11 || rng() % 3 == 0) db.rebuildBestChainIndex();
        (void)!write(ready, "p", 1);  // one step done
    }
}

// What the stored blocks say, independently of the rebuild: whether each
// block is valid (K made it and every block down to the first), its length
// from the first block, and the end of the longest valid branch.
struct Oracle {
    std::unordered_map<std::string, Block> byHash;
    std::unordered_map<std::string, std::int64_t> depth;  // valid blocks only
    std::int64_t bestLength = 0;
    std::int64_t bestTipNumber = -1;
    std::size_t strangerBlocks = 0;

    explicit Oracle(std::int64_t first) {
        CBlockDB db;
        std::vector<Block> blocks = db.getStoredBlocks();
        std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.number < b.number; });
        const std::string& member = testKey(kMember).pub;
        for (const Block& b : blocks) {
            byHash.emplace(b.hash, b);
            if (b.creator_key != member) ++strangerBlocks;
            std::int64_t length = 0;
            if (b.creator_key == member) {
                if (b.number == first && b.previous_block_id < 1 && b.previous_block_hash.empty()) {
                    length = 1;
                } else {
                    auto parent = byHash.find(b.previous_block_hash);
                    auto parentDepth = depth.find(b.previous_block_hash);
                    if (parent != byHash.end() && parentDepth != depth.end() &&
                        parent->second.number == b.previous_block_id && parent->second.number < b.number)
                        length = parentDepth->second + 1;
                }
            }
            if (length == 0) continue;
            depth[b.hash] = length;
            if (length > bestLength || (length == bestLength && b.number > bestTipNumber)) {
                bestLength = length;
                bestTipNumber = b.number;
            }
        }
    }

    // The blocks from the first one up to hash, by previous hashes.
    std::vector<Block> line(const std::string& hash) const {
        std::vector<Block> out;
        for (auto at = byHash.find(hash); at != byHash.end() && out.size() <= byHash.size();
             at = byHash.find(at->second.previous_block_hash))
            out.push_back(at->second);
        std::reverse(out.begin(), out.end());
        return out;
    }
};

void clearProcessCaches() {
    CBlockDB::closeDatabase();
    clearChainCaches();
}

class RebuildCrashTest : public ChainStoreTest {};

TEST_F(RebuildCrashTest, KilledRebuildsLeaveTheLongestValidChain) {
    const std::int64_t base = CSelector::getCurrentTimeBlock() - 20000;
    std::mt19937 rng(90210);
    std::string previousTip;
    int switches = 0;
    std::size_t storedBlocks = 0, strangerBlocks = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        clearProcessCaches();
        const testsupport::ChildTest child =
            testsupport::startChildTest("RebuildCrashChild.Run",
                                        {{"VARNEL_REBUILD_CRASH_DIR", dir()},
                                         {"VARNEL_REBUILD_CRASH_ROUND", std::to_string(round)},
                                         {"VARNEL_REBUILD_CRASH_BASE", std::to_string(base)}},
                                        "VARNEL_REBUILD_CRASH_READY_FD");
        ASSERT_GE(child.pid, 0);
        // The kill comes a random number of steps into the loop (more in the
        // first rounds, so that the store grows whatever the machine's
        // load), plus a random part of a step.
        auto readByte = [&](char& byte) { return testsupport::readChildByte(child, byte); };
        char byte = 0;
        const bool ready = readByte(byte) && byte == 'r';
        const unsigned steps = ready ? (round < 3 ? 40u : rng() % 12u) : 0u;
        bool stepping = true;
        for (unsigned done = 0; stepping && done < steps; ++done) stepping = readByte(byte) && byte == 'p';
        if (ready) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        const int status = testsupport::killChildTest(child);
        close(child.readyFd);  // only now: a write to a closed pipe would end the child at a step's end
        ASSERT_NE(status, -1);
        ASSERT_TRUE(ready) << "the child did not start";
        ASSERT_TRUE(stepping) << "the child stopped stepping";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;

        // The store as the kill left it. Block storage writes the number
        // index of a block's parent number when it is empty, also when the
        // parent is not that number's canonical block; such an entry is
        // passed over by the walk and removed by the next rebuild.
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        std::vector<std::string> problems = checkStoreInvariants();
        problems.erase(std::remove_if(problems.begin(), problems.end(),
                                      [](const std::string& p) {
                                          return p.rfind("next_block_", 0) == 0 &&
                                                 p.find(": canonical blocks do not link") != std::string::npos;
                                      }),
                       problems.end());
        for (std::string& p : reorgRecordProblems()) problems.push_back(p);
        for (std::string& p : walkProblems()) problems.push_back(p);
        ASSERT_TRUE(problems.empty()) << "after the kill:\n" << report(problems);
        CBlockDB db;
        const std::int64_t first = db.getFirstBlockId();
        if (first < 0) {
            // Killed before the first block number was set: nothing to build.
            auto before = storeDump();
            EXPECT_EQ(db.rebuildBestChainIndex(), -1);
            EXPECT_EQ(storeDump(), before);
            continue;
        }

        // Two rebuilds, each from a freshly opened store with no cached state.
        const std::int64_t tip1 = db.rebuildBestChainIndex();
        const std::string hash1 = db.getLatestBlockHash();
        clearProcessCaches();
        const auto afterFirst = storeDump();
        const std::int64_t tip2 = db.rebuildBestChainIndex();
        EXPECT_EQ(tip2, tip1);
        EXPECT_EQ(db.getLatestBlockHash(), hash1);
        EXPECT_TRUE(storeDump() == afterFirst) << "the second rebuild changed the store";
        problems = checkStoreInvariants();
        for (std::string& p : reorgRecordProblems()) problems.push_back(p);
        ASSERT_TRUE(problems.empty()) << "after the rebuilds:\n" << report(problems);

        // The tip ends the longest valid branch, and the next-block walk from
        // the first block is that branch.
        Oracle oracle(first);
        storedBlocks = oracle.byHash.size();
        strangerBlocks = oracle.strangerBlocks;
        ASSERT_GT(oracle.bestLength, 0);
        auto tipDepth = oracle.depth.find(hash1);
        ASSERT_NE(tipDepth, oracle.depth.end()) << "the tip " << tip1 << " is not on a valid branch";
        EXPECT_EQ(tipDepth->second, oracle.bestLength);
        EXPECT_EQ(tip1, oracle.bestTipNumber);
        const std::vector<Block> line = oracle.line(hash1);
        ASSERT_EQ(static_cast<std::int64_t>(line.size()), tipDepth->second);
        std::string reason;
        EXPECT_TRUE(CChainValidator::validateConnectedChain(line, reason)) << reason;
        Block walk = db.getBlock(first);
        for (std::size_t i = 0; i < line.size(); ++i) {
            ASSERT_EQ(walk.hash, line[i].hash) << "walk step " << i;
            walk = db.getNextBlock(walk);
        }

        if (!previousTip.empty()) {
            bool onLine = false;
            for (const Block& b : line) onLine = onLine || b.hash == previousTip;
            if (!onLine) ++switches;
        }
        previousTip = hash1;
    }
    // The rounds did what they are for.
    EXPECT_GT(storedBlocks, 150u) << "the writers made progress";
    EXPECT_GT(strangerBlocks, 0u) << "invalid branches were stored";
    EXPECT_GT(switches, 0) << "a rebuild moved the tip to another branch";
}

}  // namespace
