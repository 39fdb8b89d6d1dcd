// Chain navigation over a real store: the step of every chain walk with its
// index sources and fallback, the last connected block, the listing of
// stored blocks, and the child index that answers the fallback, checked
// against the plain listing on random stores.
#include <gtest/gtest.h>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chain/store/blockdb.h"
#include "support/chainfixture.h"

namespace {

using namespace chaintest;

// Checks how CBlockDB finds the next block, the last connected block and the list of stored
// blocks, on stores written key by key. The helpers build blocks and put them under chosen keys,
// so each index entry can be present, stale or absent on its own. A step tries the next: and
// next_block_ entries, accepts a block only if it links back, and otherwise asks the index of
// stored children. That index must follow writes, deletions and reopens, which the last tests
// check with threads running and against a slow reference.
std::string text(const Block& b) { return CFunctions().blockJSON(b); }

// A block that is never signed: navigation reads numbers, links, hashes and
// record counts only.
Block plainBlock(std::int64_t number, const Block* parent, const std::string& hash, int records = 1) {
    Block b;
    b.network = "testnet";
    b.number = number;
    b.time = std::to_string(number * 15);
    b.previous_block_id = parent ? parent->number : -1;
    b.previous_block_hash = parent ? parent->hash : "";
    b.hash = hash;
    for (int i = 0; i < records; ++i) {
        Record r;
        r.typ = CFunctions::VOTE;
        r.sndkey = "02AA";
        r.hash = hash + "-r" + std::to_string(i);
        b.records.push_back(r);
    }
    return b;
}

// Stores a block under its hash only, or also as canonical.
void storeBlock(const Block& b, bool canonical = true) {
    // No next: or next_block_ entry is written here; a test that wants one adds it itself. A
    // canonical block is stored in full twice, and its b_ key sorts before its block: key, so a
    // listing meets that copy first.
    KeyValues puts{{"block:" + b.hash, text(b)}};
    if (canonical) {
        puts.push_back({"canonical:" + std::to_string(b.number), b.hash});
        puts.push_back({"b_" + std::to_string(b.number), text(b)});
    }
    writeRaw(puts);
}

class NavigationTest : public ChainStoreTest {};

TEST_F(NavigationTest, WalksThroughEveryIndexSource) {
    struct Case {
        const char* name;
        bool byHash, byNumber;
    };
    for (const Case& c : std::vector<Case>{{"next: entries only", true, false},
                                           {"next_block_ entries only", false, true},
                                           {"both indexes", true, true},
                                           {"no index: the stored children", false, false}}) {
        SCOPED_TRACE(c.name);
        // Each case needs a store of its own: links left by an earlier case would answer in place
        // of the source under test.
        ScopedStoreDir scope;
        Block b10 = plainBlock(10, nullptr, "h10");
        Block b25 = plainBlock(25, &b10, "h25");
        Block b40 = plainBlock(40, &b25, "h40");
        for (const Block* b : {&b10, &b25, &b40}) storeBlock(*b);
        KeyValues links{{"chain:first_block", "10"}, {"chain:latest_block", "40"}};
        if (c.byHash) links.insert(links.end(), {{"next:h10", "h25"}, {"next:h25", "h40"}});
        if (c.byNumber) links.insert(links.end(), {{"next_block_10", "25"}, {"next_block_25", "40"}});
        writeRaw(links);

        CBlockDB db;
        EXPECT_EQ(db.getNextBlock(b10).hash, "h25");
        EXPECT_EQ(db.getNextBlock(b25).hash, "h40");
        EXPECT_EQ(db.getNextBlock(b40).number, -1);
        EXPECT_EQ(db.getNextBlockId(10), c.byHash || c.byNumber ? 25 : -1);  // the number index has no fallback
        EXPECT_EQ(db.getNextBlockId(40), -1);
        EXPECT_EQ(db.getConnectedLatestBlockId(), 40);
        EXPECT_EQ(storeDump()["chain:connected_latest"], "40");
    }
}

TEST_F(NavigationTest, StaleEntriesFallBackToTheStoredChild) {
    Block parent = plainBlock(10, nullptr, "p");
    Block child = plainBlock(20, &parent, "c");
    Block stranger = plainBlock(30, nullptr, "x");  // does not link to parent
    storeBlock(parent);
    // Stored as canonical, so both the hash x and the number 30 lead to a real block. Only the
    // link check can turn down a stale entry that names it.
    storeBlock(stranger);
    writeRaw({{"next:p", "x"}});
    CBlockDB db;
    EXPECT_EQ(db.getNextBlockByHash(parent).number, -1) << "never the block a stale entry names";
    EXPECT_EQ(db.getNextBlock(parent).number, -1);

    // The lookups above found no child, so this write must reach the child index for the next
    // lookup to see it.
    storeBlock(child, false);  // stored later, under its hash only
    EXPECT_EQ(db.getNextBlockByHash(parent).hash, "c");
    writeRaw({{"next_block_10", "30"}});
    EXPECT_EQ(db.getNextBlock(parent).hash, "c");
    // getNextBlockId returns the indexed number unchecked.
    EXPECT_EQ(db.getNextBlockId(10), 30);
}

TEST_F(NavigationTest, ChildrenWithoutIndexesArePickedByTheVariantRule) {
    Block parent = plainBlock(10, nullptr, "p");
    storeBlock(parent);
    CBlockDB db;
    // c2 is stored first and has the lower number, so c1 can win only by its smaller hash.
    storeBlock(plainBlock(20, &parent, "c2", 2), false);
    storeBlock(plainBlock(21, &parent, "c1", 2), false);
    EXPECT_EQ(db.getNextBlockByHash(parent).hash, "c1") << "equal counts: the smaller hash";
    // c3 has the largest hash of the three but three records against two: the count is compared
    // before the hash.
    storeBlock(plainBlock(22, &parent, "c3", 3), false);
    EXPECT_EQ(db.getNextBlockByHash(parent).hash, "c3") << "more records";
    EXPECT_EQ(db.getNextBlock(parent).hash, "c3");
}

TEST_F(NavigationTest, SameNumberOtherHashIsNeverAChild) {
    Block parent = plainBlock(10, nullptr, "p");
    Block twin = plainBlock(10, nullptr, "q");
    Block impostor = plainBlock(20, &twin, "i");  // names number 10 but the twin's hash
    storeBlock(parent);
    storeBlock(impostor);
    // Both entries name the impostor, and it is among the stored blocks too. Its previous number
    // 10 fits the parent but its previous hash q is not p, so a step must refuse it from every
    // source.
    writeRaw({{"next:p", "i"}, {"next_block_10", "20"}});
    CBlockDB db;
    EXPECT_EQ(db.getNextBlockByHash(parent).number, -1);
    EXPECT_EQ(db.getNextBlock(parent).number, -1);
    EXPECT_EQ(db.getNextBlockId(10), 20);
}

TEST_F(NavigationTest, NextBlockIdConsultsTheHashIndexBelowOne) {
    Block parent = plainBlock(10, nullptr, "p");
    Block child = plainBlock(20, &parent, "c");
    storeBlock(parent);
    storeBlock(child);
    CBlockDB db;
    struct Case {
        std::string value;
        std::int64_t expected;
    };
    // A parsed number above zero is returned as it stands, so 77 comes back though no block 77 is
    // stored. The other values make the call follow next:p to c and return its number, 20.
    for (const Case& c : std::vector<Case>{{"77", 77}, {"0", 20}, {"-4", 20}, {"abc", 20}, {"", 20}}) {
        SCOPED_TRACE("next_block_10='" + c.value + "'");
        writeRaw({{"next_block_10", c.value}, {"next:p", "c"}});
        EXPECT_EQ(db.getNextBlockId(10), c.expected);
    }
    // With no usable hash entry the parsed 0 is the answer, not the -1 that a number without
    // entries gets.
    writeRaw({{"next_block_10", "0"}, {"next:p", "nothing"}});
    EXPECT_EQ(db.getNextBlockId(10), 0);
}

TEST_F(NavigationTest, ConnectedLatestWithAMissingFirstBlock) {
    CBlockDB db;
    db.setFirstBlockId(10);
    EXPECT_EQ(db.getConnectedLatestBlockId(), -1);
    EXPECT_EQ(storeDump()["chain:connected_latest"], "-1");
}

TEST_F(NavigationTest, ConnectedLatestStopsWhereTheChainBreaks) {
    std::vector<Block> chain = putChain({10, 11, 13, 20});
    Block orphan = makeChainBlock(30, nullptr, testKey(0), testKey(0), testKey(1), 9);
    putBlock(orphan);  // canonical and tip, but linked to nothing
    CBlockDB db;
    // The tip and the last connected block differ here: the walk goes 10, 11, 13, 20 and ends
    // there, because block 30 names no parent.
    EXPECT_EQ(db.getLatestBlockId(), 30);
    EXPECT_EQ(db.getConnectedLatestBlockId(), 20);
}

TEST_F(NavigationTest, StoredBlocksListEachHashOnceInKeyOrder) {
    Block b9 = plainBlock(9, nullptr, "h9");
    Block b10 = plainBlock(10, &b9, "h10");
    Block a = plainBlock(3, nullptr, "ha");
    Block b = plainBlock(4, nullptr, "hb");
    Block bCopy = b;
    bCopy.signature = "from-b_";  // same hash, another text: the first copy wins
    Block zero = plainBlock(0, nullptr, "h0");
    // One bf_ value can hold several block texts back to back. This one adds ha, repeats hb and
    // carries a block numbered 0, which the listing leaves out. The bz key has none of the listed
    // prefixes.
    writeRaw({{"block:h9", text(b9)},
              {"block:h10", text(b10)},
              {"block:hb", text(b)},
              {"b_9", text(b9)},
              {"b_10", text(b10)},
              {"b_4", text(bCopy)},
              {"bf_x", text(a) + text(b) + text(zero)},
              {"bz", text(plainBlock(50, nullptr, "not-listed"))}});
    std::vector<std::string> hashes;
    std::vector<Block> listed = CBlockDB().getStoredBlocks();
    for (const Block& x : listed) hashes.push_back(x.hash);
    // Keys sort as bytes: b_10 gives h10, b_4 gives hb, b_9 gives h9, then bf_x adds only ha. The
    // block: keys come last and repeat hashes already seen.
    EXPECT_EQ(hashes, (std::vector<std::string>{"h10", "hb", "h9", "ha"}));
    EXPECT_EQ(listed[1].signature, "from-b_");
}

TEST_F(NavigationTest, ChildIndexFollowsWritesAndReopens) {
    Block parent = plainBlock(10, nullptr, "p");
    storeBlock(parent);
    CBlockDB db;
    EXPECT_EQ(db.getNextBlock(parent).number, -1);  // builds the index

    Block child = plainBlock(20, &parent, "c");
    storeBlock(child, false);
    EXPECT_EQ(db.getNextBlock(parent).hash, "c");

    // The first copy decides: a b_ copy naming another parent hides the
    // block: copy that links.
    Block forged = child;
    forged.previous_block_hash = "elsewhere";
    writeRaw({{"b_20", text(forged)}});
    EXPECT_EQ(db.getNextBlockByHash(parent).number, -1);
    // With the first copy gone the block: copy decides again, so the index must still be able to
    // find it.
    writeRaw({}, {"b_20"});
    EXPECT_EQ(db.getNextBlockByHash(parent).hash, "c");

    writeRaw({}, {"block:c"});
    EXPECT_EQ(db.getNextBlockByHash(parent).number, -1);

    // The child is the second text in the value, so a write must index every block in it, not just
    // the first.
    writeRaw({{"bf_1", text(plainBlock(5, nullptr, "o")) + text(child)}});
    EXPECT_EQ(db.getNextBlockByHash(parent).hash, "c");
    CBlockDB::closeDatabase();
    EXPECT_EQ(db.getNextBlockByHash(parent).hash, "c") << "rebuilt from the store after a reopen";
    captureStdout([&] { db.DeleteAll(); });
    EXPECT_EQ(db.getNextBlockByHash(parent).number, -1);
}

// Writers and walkers at once: the walkers only ever see linked chains,
// and afterwards the child index answers for the final store.
TEST_F(NavigationTest, WalkersDuringWrites) {
    Block genesis = plainBlock(10, nullptr, "g0");
    storeBlock(genesis);
    writeRaw({{"chain:first_block", "10"}, {"chain:latest_block", "10"}});
    std::atomic<bool> done{false};
    std::atomic<int> badSteps{0};
    std::thread writer([&] {
        Block tip = genesis;
        for (int i = 1; i <= 300; ++i) {
            Block next = plainBlock(tip.number + 1 + i % 2, &tip, "g" + std::to_string(i));
            PutOptions o;
            o.link = i % 3 != 0;  // some steps only the child index finds
            putBlock(next, o);
            // Every tenth step adds a second child of the same parent, without records. At i = 30
            // there is no link entry either, so the child index must choose g30, with one record,
            // over v30.
            if (i % 10 == 0)
                putBlock(plainBlock(tip.number + 1, &tip, "v" + std::to_string(i), 0), {false, false, false, false});
            tip = next;
        }
        done = true;
    });
    std::vector<std::thread> walkers;
    for (int w = 0; w < 3; ++w)
        walkers.emplace_back([&] {
            CBlockDB db;
            for (int round = 0; round < 200 && !done; ++round) {
                Block current = db.getBlock(10);
                // A missing block has number -1, which ends the walk. The limit of 400 exceeds the
                // 301 blocks of the finished chain, so it stops only a walk that goes in circles.
                for (int steps = 0; current.number > 0 && steps < 400; ++steps) {
                    Block next = db.getNextBlock(current);
                    if (next.number > 0 && !CBlockDB::childConnectsToParent(next, current)) ++badSteps;
                    current = next;
                }
            }
        });
    writer.join();
    for (std::thread& t : walkers) t.join();
    EXPECT_EQ(badSteps.load(), 0);
    CBlockDB db;
    // To reach the tip the walk must cross the 100 steps stored without links, those where i is
    // divisible by 3.
    EXPECT_EQ(db.getConnectedLatestBlockId(), db.getLatestBlockId());
    EXPECT_EQ(db.getNextBlockByHash(db.getBlock(db.getLatestBlockId())).number, -1);
}

// The fallback as the plain listing gives it: every stored block that links
// back, the preferred one.
Block referenceNextByHash(leveldb::DB* handle, const std::vector<Block>& listed, const Block& parent) {
    if (parent.number <= 0 || parent.hash.empty()) return Block();
    CBlockDB db;
    std::string value;
    // An entry counts only if its block links back. A missing or stale one passes the search on,
    // first to the number index, then to the listing.
    if (CBlockDB::readKey(handle, "next:" + parent.hash, value)) {
        Block child = db.getBlockByHash(value);
        if (CBlockDB::childConnectsToParent(child, parent)) return child;
    }
    std::int64_t number = 0;
    if (CBlockDB::readKey(handle, "next_block_" + std::to_string(parent.number), value) &&
        CBlockDB::parseLongValue(value, number) && number > 0) {
        Block child = db.getBlock(number);
        if (child.number > 0 && CBlockDB::childConnectsToParent(child, parent)) return child;
    }
    // Starts as an empty block, over which the first linking child must be preferred. Without such
    // a child it is returned unchanged and means none.
    Block best;
    for (const Block& b : listed)
        if (CBlockDB::childConnectsToParent(b, parent) && CBlockDB::preferBlockVariant(b, best)) best = b;
    return best;
}

TEST_F(NavigationTest, ChildIndexAnswersLikeTheListingOnRandomStores) {
    std::mt19937 rng(20240611);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

    // A random family of blocks, plus copies that claim another parent or
    // number under the same hash.
    std::vector<Block> pool;
    for (int i = 0; i < 36; ++i) {
        const Block* parent = pool.empty() || pick(6) == 0 ? nullptr : &pool[pick(pool.size())];
        std::int64_t number = (parent ? parent->number : 0) + 1 + static_cast<std::int64_t>(pick(4));
        // A child needs a higher number than its parent, so this block names a real parent and
        // still does not count as its child.
        if (pick(8) == 0 && parent) number = parent->number;  // breaks the link rule
        pool.push_back(plainBlock(number, parent, "h" + std::to_string(rng() % 100000), static_cast<int>(pick(3))));
    }
    std::vector<Block> copies = pool;
    for (int i = 0; i < 12; ++i) {
        Block forged = pool[pick(pool.size())];
        // About half of the copies take a pool block's hash as their parent but keep the old
        // parent number. The rest get 0 to 3 records, which can change the variant choice.
        if (pick(2))
            forged.previous_block_hash = pool[pick(pool.size())].hash;
        else
            forged.records.resize(pick(4));
        copies.push_back(forged);
    }

    std::set<std::string> written;
    for (int step = 0; step < 400; ++step) {
        const Block& b = copies[pick(copies.size())];
        switch (pick(9)) {
            case 0:
            case 1:
            case 2:
                writeRaw({{"block:" + b.hash, text(b)}});
                written.insert("block:" + b.hash);
                break;
            case 3: {
                std::string key = "b_" + std::to_string(pick(3) ? b.number : static_cast<std::int64_t>(pick(40)));
                writeRaw({{key, text(b)}});
                written.insert(key);
                break;
            }
            case 4: {
                std::string key = "bf_" + std::to_string(pick(4));
                writeRaw({{key, text(b) + text(copies[pick(copies.size())])}});
                written.insert(key);
                break;
            }
            case 5:
                if (!written.empty()) {
                    auto at = written.begin();
                    std::advance(at, static_cast<long>(pick(written.size())));
                    writeRaw({}, {*at});
                    written.erase(at);
                }
                break;
            case 6:
                writeRaw({{"next:" + pool[pick(pool.size())].hash, b.hash},
                          {"next_block_" + std::to_string(pool[pick(pool.size())].number), std::to_string(b.number)}});
                break;
            case 7: {
                // Several changes of one key in one batch.
                leveldb::WriteBatch batch;
                std::string key = "block:" + b.hash;
                // LevelDB applies a batch in order, so only the text of b remains. The text put
                // first may carry another hash, and the index must not keep that block.
                batch.Put(key, text(copies[pick(copies.size())]));
                batch.Delete(key);
                batch.Put(key, text(b));
                ASSERT_TRUE(CBlockDB::commitBatch(CBlockDB::getDatabase(), batch));
                written.insert(key);
                break;
            }
            default:
                if (pick(6) == 0) {
                    // The next lookup builds the index from the store, or the
                    // best-chain rebuild's full read makes it.
                    const bool rebuild = pick(2) == 0;
                    if (rebuild) writeRaw({{CBlockDB::chainMetaKey("first_block"), std::to_string(pool[0].number)}});
                    CBlockDB::closeDatabase();
                    if (rebuild) captureStdout([] { CBlockDB().rebuildBestChainIndex(); });
                }
                break;
        }
        CBlockDB db;
        // Fetched after the step, because a step may have closed the store and left an older
        // handle invalid.
        leveldb::DB* handle = CBlockDB::getDatabase();
        std::vector<Block> listed = db.getStoredBlocks();
        for (const Block& parent : copies) {
            Block got = db.getNextBlockByHash(parent);
            Block want = referenceNextByHash(handle, listed, parent);
            ASSERT_EQ(got.number, want.number) << "step " << step << " parent " << parent.hash;
            // Equal numbers are not enough: copies of one hash can differ in parent or records,
            // and the full text shows which one was chosen.
            ASSERT_EQ(text(got), text(want)) << "step " << step << " parent " << parent.hash;
        }
    }
}

}  // namespace
