// Block storage: every refusal line of the log with the store unchanged,
// the size and count edges, repeated and same-number blocks, the canonical
// choice, index repair, tip advance, the variant counter and concurrent
// stores; and lists of blocks stored at once, against the same blocks
// stored one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "chain/store/blockdb.h"
#include "chain/chaincaches.h"
#include "chain/chainvalidator.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/store/storekeys.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/parallelverifier.h"
#include "ledger/networktime.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

using T = CFunctions::transaction_types;
using Dump = std::map<std::string, std::string>;

Record bareRecord(T typ, int serial) { return unsignedRecord(typ, "", "", 0, 0, "", 1500000000 + serial); }

// The keys whose values differ between two dumps (added, removed or changed).
std::set<std::string> changedKeys(const Dump& before, const Dump& after) {
    std::set<std::string> keys;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end() || it->second != v) keys.insert(k);
    }
    for (const auto& [k, v] : after)
        if (!before.count(k)) keys.insert(k);
    return keys;
}

std::string storedLines(const Block& b) {
    return "AddBlock to levelDB: \n     key: block:" + b.hash + "\n     val: " + CFunctions().blockJSON(b) + "\n";
}

class AddBlockTest : public PinnedClockTest {
protected:
    // G, then two blocks with K's reward: the tip holds one record.
    void buildBase() {
        chain.start(now - 50);
        chain.extend({chain.reward()});
        chain.extend({chain.reward()});
    }
    std::string value(const std::string& key) {
        Dump d = storeDump();
        auto it = d.find(key);
        return it == d.end() ? std::string("<none>") : it->second;
    }

    CBlockDB db;
    ValidChain chain;
    const TestKey& K = testKey(0);
    const TestKey& L = testKey(1);
};

}  // namespace

// ---------------------------------------------------------------------------
// Refusals

TEST_F(AddBlockTest, EveryRefusalLineLeavesTheStoreUnchanged) {
    buildBase();
    const Block tip = chain.tip();
    auto records = [](int count, int from) {
        std::vector<Record> rs;
        for (int i = 0; i < count; ++i) rs.push_back(bareRecord(CFunctions::PERIOD_SUMMARY, from + i));
        return rs;
    };
    auto withPrevious = [&](std::int64_t previous) {
        Block b = chain.next({chain.reward()});
        b.previous_block_id = previous;  // not part of the hash
        return b;
    };
    const std::string configured =
        "genesis_block=" + std::to_string(chain.blocks[0].number) + "\ngenesis_hash=" + chain.blocks[0].hash + "\n";
    struct Row {
        std::string name;
        std::function<Block()> make;
        std::string line;
        std::string config = {};
    };
    const std::string rb = "Reject block: ";
    const std::vector<Row> rows = {
        {"previous number equal to the number", [&] { return chain.child(tip, tip.number, {}); },
         rb + "previous block id is not before block number.\n"},
        {"previous number above the number", [&] { return withPrevious(tip.number + 5); },
         rb + "previous block id is not before block number.\n"},
        {"previous number first, before the record count",
         [&] { return chain.child(tip, tip.number, records(1001, 0)); },
         rb + "previous block id is not before block number.\n"},
        {"a genesis other than the configured one", [&] { return chain.makeGenesis(now - 20); },
         rb + "genesis block does not match varnel.conf.\n", configured},
        {"previous number 0 is checked as a genesis", [&] { return withPrevious(0); },
         rb + "genesis block does not match varnel.conf.\n", configured},
        {"1001 records", [&] { return chain.next(records(1001, 0)); }, rb + "too many records.\n"},
        {"1001 records, one oversized",
         [&] {
             std::vector<Record> rs = records(1001, 0);
             rs[0].value = std::string(300, 'v');
             return chain.next(rs);
         },
         rb + "too many records.\n"},
        {"1000 records pass the count", [&] { return chain.next(records(1000, 0)); },
         rb + "serialized block is too large.\n"},
        {"value of 257 bytes",
         [&] { return chain.next({chain.record(CFunctions::VOTE, K, "", 0, 0, 0, "", std::string(257, 'v'))}); },
         rb + "oversized record.\n"},
        {"control byte in a record name",
         [&] { return chain.next({chain.record(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "a\tb")}); },
         rb + "oversized record.\n"},
        {"records are checked in order",
         [&] {
             Record big = chain.record(CFunctions::VOTE, K, "", 0, 0, 0, "", std::string(300, 'v'));
             Record r = chain.reward();
             return chain.next({r, r, big});
         },
         rb + "duplicate record hash.\n"},
        {"one record twice",
         [&] {
             Record r = chain.reward();
             return chain.next({chain.reward(), r, r});
         },
         rb + "duplicate record hash.\n"},
        {"one record twice among many",
         [&] {
             std::vector<Record> rs = records(40, 0);
             rs[39] = rs[17];
             return chain.next(rs);
         },
         rb + "duplicate record hash.\n"},
        {"records without hash are no duplicates",
         [&] {
             Record a = chain.reward(), b = chain.reward();
             a.hash.clear();
             b.hash.clear();
             return chain.next({a, b});
         },
         rb + "record hash mismatch.\n"},
        {"the validator's reason", [&] { return chain.next({}, 1, &L); },
         rb + "block creator is not selected for this slot.\n"},
        {"the validator's future rule", [&] { return chain.child(tip, now + 3, {chain.reward()}); },
         rb + "block number is in the future.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.config.empty()) writeConfigFile(row.config);
        Block b = row.make();
        const Dump before = storeDump();
        LogTail log;
        EXPECT_FALSE(db.AddBlock(b));
        EXPECT_EQ(log.text(), row.line);
        EXPECT_EQ(storeDump(), before);
        std::remove("varnel.conf");
    }
}

// A block of many records has its signatures checked on every core before
// the rules judge it; the verdicts and refusal lines stay those of the
// serial checks.
TEST_F(AddBlockTest, ManyRecordsSameVerdictWithAndWithoutTheParallelVerifier) {
    buildBase();
    auto manyRecords = [&] {
        std::vector<Record> records{chain.reward()};
        for (int i = 0; i < 24; ++i) records.push_back(chain.record(CFunctions::HEART_BEAT, K));
        return records;
    };
    std::vector<Record> badRecord = manyRecords();
    badRecord[17].sig = chain.record(CFunctions::HEART_BEAT, K).sig;
    Block badBlock = chain.next(manyRecords());
    badBlock.signature = chain.next({chain.reward()}).signature;
    struct Row {
        const char* name;
        Block block;
        std::string line;
        // Proven signatures left in the cache: with the parallel verifier
        // every good one of the block, serially those up to the bad one.
        size_t cachedParallel, cachedSerial;
    };
    const Row rows[] = {
        {"a bad record signature", chain.next(badRecord), "Reject block: record signature is invalid.\n", 25, 18},
        {"a bad block signature", badBlock, "Reject block: block signature is invalid.\n", 0, 0},
    };
    for (bool parallel : {true, false}) {
        CParallelVerifier::setEnabled(parallel);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (parallel ? ", parallel" : ", serial"));
            CECDSACrypto::clearVerifyCache();
            LogTail log;
            const Dump before = storeDump();
            EXPECT_FALSE(db.AddBlock(row.block));
            EXPECT_EQ(log.text(), row.line);
            EXPECT_EQ(storeDump(), before);
            EXPECT_EQ(CECDSACrypto::cachedVerifications(), parallel ? row.cachedParallel : row.cachedSerial);
        }
        // A good block of as many records is stored either way.
        CECDSACrypto::clearVerifyCache();
        const Block good = chain.next(manyRecords());
        EXPECT_TRUE(chain.add(good)) << parallel;
        EXPECT_EQ(db.getLatestBlockId(), good.number) << parallel;
    }
    CParallelVerifier::setEnabled(true);
}

TEST(AddBlockClosed, WithoutADatabase) {
    ScopedStoreDir dir;
    {
        std::ofstream blocker("blockdb");
        blocker << "not a directory";
    }  // the open fails
    ValidChain chain;
    Block g = chain.makeGenesis(CNetworkTime::currentSlot() - 5);
    CBlockDB db;
    LogTail log;
    std::string out;
    captureStderr([&] { out = captureStdout([&] { EXPECT_FALSE(db.AddBlock(g)); }); });
    EXPECT_EQ(out, "Error: CBlockDB::AddBlock \n");
    EXPECT_EQ(log.text(), "");
    std::remove("blockdb");
}

TEST_F(AddBlockTest, SerializedSizeOfExactly131072BytesPasses) {
    buildBase();
    // Votes of K's without fee, their values trimmed until the block text is
    // exactly 131072 bytes long.
    std::vector<Record> votes;
    CFunctions functions;
    auto textSize = [&](const std::vector<Record>& rs) { return functions.blockJSON(chain.next(rs)).size(); };
    while (votes.empty() || textSize(votes) <= 131072)
        for (int i = 0; i < 20; ++i)
            votes.push_back(chain.record(CFunctions::VOTE, K, "", 0, 0, 0, "", std::string(256, 'v')));
    std::size_t excess = textSize(votes) - 131072;
    for (std::size_t i = votes.size(); excess > 0 && i-- > 0;) {
        const std::size_t cut = std::min<std::size_t>(excess, votes[i].value.size());
        votes[i].value.resize(votes[i].value.size() - cut);
        signRecord(votes[i], K);
        excess -= cut;
    }
    const Block exact = chain.next(votes);
    ASSERT_EQ(functions.blockJSON(exact).size(), 131072u);
    std::vector<Record> more = votes;
    Record& grown = *std::find_if(more.begin(), more.end(), [](const Record& r) { return r.value.size() < 256; });
    grown.value += "v";
    signRecord(grown, K);
    const Block over = chain.next(more);
    ASSERT_EQ(functions.blockJSON(over).size(), 131073u);

    const Dump before = storeDump();
    LogTail refused;
    EXPECT_FALSE(db.AddBlock(over));
    EXPECT_EQ(refused.text(), "Reject block: serialized block is too large.\n");
    EXPECT_EQ(storeDump(), before);
    LogTail stored;
    EXPECT_TRUE(db.AddBlock(exact));
    EXPECT_EQ(stored.text(), storedLines(exact));
    EXPECT_EQ(db.getLatestBlockId(), exact.number);
    EXPECT_EQ(value("block:" + exact.hash), functions.blockJSON(exact));
}

// ---------------------------------------------------------------------------
// Stores

TEST_F(AddBlockTest, FirstBlockIntoAnEmptyStore) {
    // Previous number -1 passes the order check whatever the number.
    ValidChain first;
    const Block g = first.makeGenesis(5);
    LogTail log;
    ASSERT_TRUE(db.AddBlock(g));
    EXPECT_EQ(log.text(), storedLines(g));
    const std::string text = CFunctions().blockJSON(g);
    const Dump expected = {{"block:" + g.hash, text},     {"slot:5:" + g.hash, g.hash},
                           {"canonical:5", g.hash},       {"b_5", text},
                           {"latest_block_id", "5"},      {"chain:latest_block", "5"},
                           {"chain:latest_hash", g.hash}, {"chain:schema_version", "2"}};
    EXPECT_EQ(storeDump(), expected);  // the first block number stays unset
    EXPECT_EQ(db.getFirstBlockId(), -1);
}

TEST_F(AddBlockTest, StoreAdoptingFirstMarksOnlyANewGenesisOfAnEmptyStore) {
    // The store of announced and pulled blocks: a genesis stored into a store
    // without a first block becomes its first block; a refused block, the
    // same genesis again and a child leave the mark as it is.
    ValidChain first;
    const Block g = first.makeGenesis(5);
    const Block child = first.child(g, 6, {});
    struct Step {
        std::string name;
        const Block* block;
        bool already;
        bool added;
        std::int64_t firstAfter;
    };
    Block refused = g;
    refused.hash = "00";
    const std::vector<Step> steps = {
        {"a refused block", &refused, false, false, -1},
        {"the genesis", &g, false, true, 5},
        {"the genesis again", &g, true, true, 5},
        {"a child of the genesis", &child, false, true, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const CBlockDB::adoption result = db.storeAdoptingFirst(*step.block);
        EXPECT_EQ(result.already, step.already);
        EXPECT_EQ(result.added, step.added);
        EXPECT_EQ(db.getFirstBlockId(), step.firstAfter);
    }
}

TEST_F(AddBlockTest, TipChildUpdatesExactlyItsKeys) {
    buildBase();
    const Block parent = chain.tip();
    const Block b = chain.next({chain.reward()});
    const Dump before = storeDump();
    const std::uint64_t generation = CBlockDB::generation();
    LogTail log;
    ASSERT_TRUE(chain.add(b));
    EXPECT_EQ(log.text(), storedLines(b));
    // Two writes: the block under its hash and slot, then every index at once.
    EXPECT_EQ(CBlockDB::generation() - generation, 2u);
    const Dump after = storeDump();
    const std::string n = std::to_string(b.number);
    EXPECT_EQ(changedKeys(before, after),
              (std::set<std::string>{"block:" + b.hash, "slot:" + n + ":" + b.hash, "canonical:" + n, "b_" + n,
                                     "next_block_" + std::to_string(parent.number), "next:" + parent.hash,
                                     "latest_block_id", "chain:latest_block", "chain:latest_hash"}));
    EXPECT_EQ(after.at("next_block_" + std::to_string(parent.number)), n);
    EXPECT_EQ(after.at("next:" + parent.hash), b.hash);
    EXPECT_EQ(after.at("chain:latest_hash"), b.hash);
    EXPECT_EQ(checkStoreInvariants(), std::vector<std::string>{});
}

TEST_F(AddBlockTest, StoringTheSameBlockTwiceWritesNothing) {
    buildBase();
    const Block variant = chain.child(chain.blocks[1], chain.tip().number, {});  // not canonical
    const Block next = chain.next({chain.reward()});
    for (const Block* b : {&next, &variant}) {
        ASSERT_TRUE(db.AddBlock(*b));
        const Dump before = storeDump();
        LogTail log;
        EXPECT_TRUE(db.AddBlock(*b));
        EXPECT_EQ(log.text(), "FYI block hash allready exists... \n");
        EXPECT_EQ(storeDump(), before);
    }
    EXPECT_NE(db.getBlock(variant.number).hash, variant.hash);
}

TEST_F(AddBlockTest, SameNumberVariantsAreCountedAndNeverTakeTheCanonicalEntry) {
    chain.start(now - 50);
    chain.extend({chain.reward()});
    // A tip whose hash lies in the upper half, so that a variant with a
    // smaller hash is found in a few draws (a tip hash near zero would need
    // thousands).
    Block drawn;
    for (int i = 0; i < 64; ++i) {
        drawn = chain.next({chain.reward()});
        if (drawn.hash[0] >= '8') break;
    }
    ASSERT_GE(drawn.hash[0], '8');
    ASSERT_TRUE(chain.add(drawn));
    const Block tip = chain.tip();  // one record
    ASSERT_EQ(tip.hash, drawn.hash);
    const Block& parent = chain.blocks[1];
    const std::string n = std::to_string(tip.number);
    // Fewer records; more records; the same count with a smaller hash: the
    // variant rule would prefer the last two, but none of them met the
    // creator checks, so the canonical entry stays.
    Block fewer = chain.child(parent, tip.number, {});
    Block more = chain.child(parent, tip.number, {chain.reward(), chain.reward()});
    Block smaller;
    for (int i = 0; i < 64; ++i) {
        smaller = chain.child(parent, tip.number, {chain.reward()});
        if (smaller.hash < tip.hash) break;
    }
    ASSERT_LT(smaller.hash, tip.hash);
    ASSERT_TRUE(CBlockDB::preferBlockVariant(more, tip));
    ASSERT_TRUE(CBlockDB::preferBlockVariant(smaller, tip));
    std::int64_t count = 0;
    for (const Block* v : {&fewer, &more, &smaller}) {
        SCOPED_TRACE(v->records.size());
        const Dump before = storeDump();
        LogTail log;
        EXPECT_TRUE(db.AddBlock(*v));
        EXPECT_EQ(log.text(), "Store same-slot block variant: block:" + v->hash + "\n");
        ++count;
        EXPECT_EQ(changedKeys(before, storeDump()),
                  (std::set<std::string>{"block:" + v->hash, "slot:" + n + ":" + v->hash, "fork_variant_count"}));
        EXPECT_EQ(value("fork_variant_count"), std::to_string(count));
        EXPECT_EQ(db.getBlock(tip.number).hash, tip.hash);
        EXPECT_EQ(db.getLatestBlockId(), tip.number);
    }
    // Without a counter, or with one that is no number, the slot keys are counted.
    writeRaw({}, {"fork_variant_count"});
    ASSERT_TRUE(db.AddBlock(chain.child(parent, tip.number, {chain.record(CFunctions::VOTE, K)})));
    EXPECT_EQ(value("fork_variant_count"), "4");
    writeRaw({{"fork_variant_count", "x"}});
    ASSERT_TRUE(db.AddBlock(chain.child(parent, tip.number, {chain.record(CFunctions::VOTE, K)})));
    EXPECT_EQ(value("fork_variant_count"), "5");
    EXPECT_EQ(CBlockDB::scanForkVariantCount(CBlockDB::getDatabase()), 5);
    EXPECT_EQ(checkStoreInvariants(), std::vector<std::string>{});
}

TEST_F(AddBlockTest, SecondGenesisAtTheFirstNumberDoesNotReplaceIt) {
    // With no genesis configured any genesis passes, and no creator is
    // tested for one: it must not take the first block's canonical entry.
    buildBase();
    const Block& g = chain.blocks[0];
    ValidChain other(3);
    const Block rival = other.makeGenesis(g.number, {other.reward(), other.reward()});
    ASSERT_TRUE(CBlockDB::preferBlockVariant(rival, g));
    LogTail log;
    EXPECT_TRUE(db.AddBlock(rival));
    EXPECT_EQ(log.text(), "Store same-slot block variant: block:" + rival.hash + "\n");
    EXPECT_EQ(db.getBlock(g.number).hash, g.hash);
    EXPECT_EQ(CLedgerState::build(db, "", -1).blockCount, 3);
    // A genesis at another number starts no branch the chain could take.
    const Block elsewhere = other.makeGenesis(g.number - 3);
    const auto before = storeDump();
    LogTail refused;
    EXPECT_FALSE(db.AddBlock(elsewhere));
    EXPECT_EQ(refused.text(), "Reject block: block is not on a branch from the first block.\n");
    EXPECT_EQ(storeDump(), before);
    EXPECT_EQ(db.getLatestBlockId(), chain.tip().number);
}

TEST_F(AddBlockTest, ChildOfAVariantAtTheTipNumberIsCanonicalButNotTheTip) {
    buildBase();
    const Block tip = chain.tip();
    const Block variant = chain.child(chain.blocks[1], tip.number, {});
    ASSERT_TRUE(db.AddBlock(variant));
    // Its parent has the tip's number but not the tip's hash.
    const Block child = chain.child(variant, tip.number + 1, {chain.reward()});
    LogTail log;
    EXPECT_TRUE(db.AddBlock(child));
    EXPECT_EQ(log.text(), storedLines(child));
    EXPECT_EQ(db.getBlock(child.number).hash, child.hash);
    EXPECT_EQ(value("b_" + std::to_string(child.number)), CFunctions().blockJSON(child));
    EXPECT_EQ(value("next:" + variant.hash), child.hash);
    EXPECT_EQ(db.getLatestBlockId(), tip.number);
    EXPECT_EQ(db.getLatestBlockHash(), tip.hash);
}

TEST_F(AddBlockTest, IndexRepairOfTheParentsEntries) {
    buildBase();
    const Block g = chain.blocks[0];
    struct Row {
        std::string name;
        std::function<KeyValues(const Block& parent)> before;  // raw entries written first
        std::string numberEntry;                               // "next_block_" + parent after, "" = the child's number
        std::string hashEntry;                                 // "next:" + parent after, "" = the child's hash
        std::string lines;                                     // repair lines before the stored lines
    };
    Block linked;  // a stored child of the parent, numbered past the new block
    const std::vector<Row> rows = {
        {"both empty", [](const Block&) { return KeyValues{}; }, "", "", ""},
        {"number entry names another readable block",
         [&](const Block& p) {
             return KeyValues{{storekeys::nextBlockIdKey(p.number), std::to_string(g.number)}};
         },
         std::to_string(g.number), "", ""},
        {"number entry names no block",
         [&](const Block& p) {
             return KeyValues{{storekeys::nextBlockIdKey(p.number), "99"}};
         },
         "", "", "Repair stale next-block index.\n"},
        {"number entry is no number",
         [&](const Block& p) {
             return KeyValues{{storekeys::nextBlockIdKey(p.number), "abc"}};
         },
         "", "", "Repair stale next-block index.\n"},
        {"number entry names the child already",
         [&](const Block& p) {
             return KeyValues{{storekeys::nextBlockIdKey(p.number), std::to_string(p.number + 1)}};
         },
         "", "", ""},
        {"hash entry names a block that does not link back",
         [&](const Block& p) {
             return KeyValues{{CBlockDB::nextHashKey(p.hash), g.hash}};
         },
         "", "", "Repair stale next-hash index.\n"},
        {"hash entry names no stored block",
         [&](const Block& p) {
             return KeyValues{{CBlockDB::nextHashKey(p.hash), std::string(64, 'a')}};
         },
         "", "", "Repair stale next-hash index.\n"},
        {"both stale",
         [&](const Block& p) {
             return KeyValues{{storekeys::nextBlockIdKey(p.number), "7"}, {CBlockDB::nextHashKey(p.hash), g.hash}};
         },
         "", "", "Repair stale next-block index.\nRepair stale next-hash index.\n"},
        {"hash entry names a stored child that links back",
         [&](const Block& p) {
             linked = chain.child(p, p.number + 5, {});
             PutOptions only;
             only.canonical = only.link = only.tip = false;
             EXPECT_TRUE(putBlock(linked, only));
             return KeyValues{{CBlockDB::nextHashKey(p.hash), linked.hash}};
         },
         "", "<linked>", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Block parent = chain.tip();
        const KeyValues raw = row.before(parent);
        if (!raw.empty()) writeRaw(raw);
        const Block b = chain.next({chain.reward()});
        LogTail log;
        ASSERT_TRUE(chain.add(b));
        EXPECT_EQ(log.text(), row.lines + storedLines(b));
        EXPECT_EQ(value(storekeys::nextBlockIdKey(parent.number)),
                  row.numberEntry.empty() ? std::to_string(b.number) : row.numberEntry);
        EXPECT_EQ(value(CBlockDB::nextHashKey(parent.hash)), row.hashEntry.empty()         ? b.hash
                                                             : row.hashEntry == "<linked>" ? linked.hash
                                                                                           : row.hashEntry);
        EXPECT_EQ(db.getLatestBlockId(), b.number);
        EXPECT_EQ(chain.tip().hash, b.hash);
    }
}

TEST_F(AddBlockTest, ConcurrentStoresCountEveryVariantAndStoreEachBlockOnce) {
    buildBase();
    const Block tip = chain.tip();
    std::vector<Block> variants;
    for (int i = 0; i < 16; ++i)
        variants.push_back(chain.child(chain.blocks[1], tip.number, {chain.record(CFunctions::VOTE, K)}));
    // Every store thread tries every variant and then the same tip child.
    const Block next = chain.next({chain.reward()});
    LogTail log;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            CBlockDB store;
            for (std::size_t i = 0; i < variants.size(); ++i)
                if (!store.AddBlock(variants[(i + static_cast<std::size_t>(t) * 2) % variants.size()])) ++refused;
            if (!store.AddBlock(next)) ++refused;
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(value("fork_variant_count"), "16");
    EXPECT_EQ(CBlockDB::scanForkVariantCount(CBlockDB::getDatabase()), 16);
    EXPECT_EQ(db.getBlock(tip.number).hash, tip.hash);
    EXPECT_EQ(db.getLatestBlockId(), next.number);
    const std::string text = log.text();
    std::size_t stores = 0, variantsLogged = 0, repeats = 0;
    for (std::size_t at = 0; (at = text.find("AddBlock to levelDB", at)) != std::string::npos; ++at) ++stores;
    for (std::size_t at = 0; (at = text.find("Store same-slot block variant", at)) != std::string::npos; ++at)
        ++variantsLogged;
    for (std::size_t at = 0; (at = text.find("FYI block hash allready exists", at)) != std::string::npos; ++at)
        ++repeats;
    EXPECT_EQ(stores, 1u);
    EXPECT_EQ(variantsLogged, 16u);
    // Each of the 17 blocks came 7 more times; its line is written once.
    EXPECT_EQ(repeats, 17u);
    EXPECT_EQ(checkStoreInvariants(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A list of blocks at once: AddBlocks gives every block what AddBlock gives
// it after the blocks before it

namespace {

class AddBlocksTest : public PinnedClockTest {
protected:
    using Line = std::vector<Block>;  // a block and its ancestors, first block first

    // Record times of the test's own, so the two stores of a sequence get
    // the very same blocks.
    Record signedRecord(T typ, const TestKey& from, const std::string& to = "", double amount = 0, double fee = 0,
                        std::int64_t nonce = 0) {
        return makeRecord(typ, from, to, amount, fee, nonce, 1650000000 + serial_++);
    }
    // The key drawn for `number` on top of `line`: a draw over the keys
    // joined up to the selection boundary, seeded by the last block there.
    const TestKey& drawn(const Line& line, std::int64_t number) const {
        const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(number, line.front().number);
        std::vector<std::string> members;
        std::string seed;
        for (const Block& b : line) {
            if (b.number > boundary) break;
            seed = b.hash;
            for (const Record& r : b.records)
                if (r.typ == CFunctions::JOIN_NETWORK &&
                    std::find(members.begin(), members.end(), r.sndkey) == members.end())
                    members.push_back(r.sndkey);
        }
        return CSelector::getSelectedUserForBlock(number, seed, members) == K.pub ? K : L;
    }
    // A child of line.back() by the drawn key (or `by`): its reward, then `extra`.
    Block grow(const Line& line, std::int64_t number, std::vector<Record> extra = {}, const TestKey* by = nullptr) {
        const TestKey& creator = by ? *by : drawn(line, number);
        std::vector<Record> records{signedRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1)};
        for (Record& r : extra) records.push_back(std::move(r));
        return makeBlock(number, &line.back(), creator, std::move(records));
    }
    // Blocks at `numbers`, each on the one before, on top of `line` (which
    // grows with them): L joins in the second, K pays L in the third.
    std::vector<Block> run(Line& line, const std::vector<std::int64_t>& numbers) {
        std::vector<Block> blocks;
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            std::vector<Record> extra;
            if (k == 1) extra.push_back(signedRecord(CFunctions::JOIN_NETWORK, L));
            if (k == 2) extra.push_back(signedRecord(CFunctions::TRANSFER_CURRENCY, K, L.pub, 0.5, 0.01, 1));
            line.push_back(grow(line, numbers[k], std::move(extra)));
            blocks.push_back(line.back());
        }
        return blocks;
    }

    struct Sequence {
        std::string name;
        std::vector<Block> blocks;
        std::string expected;  // per block: S stored, R refused, A already stored
        bool base = true;      // the stored chain first
        std::function<void()> prepare = {};
        std::size_t repairs = 0;  // repair lines in the log
        // Where the expected letters stop, the rest only has to hold one R
        // (a verdict that depends on the drawn creators of this run's hashes).
        bool refusalAfter = false;
        // Positions before which the best-chain rebuild runs, as a pull
        // does between its calls; AddBlocks then takes the blocks between
        // two of them in one call each.
        std::vector<std::size_t> splits = {};
    };
    struct Outcome {
        std::string results;
        Dump dump;
        std::string log;
    };

    // The sequence into a fresh store, by AddBlocks or by AddBlock one by
    // one, passing over stored hashes as the pull does.
    Outcome store(const Sequence& s, bool together) {
        ScopedStoreDir dir("varnel-addblocks");
        clearChainCaches();
        CBlockDB db;
        if (s.base) {
            EXPECT_TRUE(db.AddBlock(base[0]));
            db.setFirstBlockId(base[0].number);
            for (std::size_t i = 1; i < base.size(); ++i) EXPECT_TRUE(db.AddBlock(base[i]));
        }
        if (s.prepare) s.prepare();
        Outcome out;
        LogTail log;
        std::vector<std::size_t> ends = s.splits;
        ends.push_back(s.blocks.size());
        std::size_t from = 0;
        for (std::size_t end : ends) {
            if (from > 0) db.rebuildBestChainIndex();
            if (together) {
                const std::vector<Block> part(s.blocks.begin() + static_cast<std::ptrdiff_t>(from),
                                              s.blocks.begin() + static_cast<std::ptrdiff_t>(end));
                std::vector<std::pair<std::size_t, bool>> heard, verdicts;
                const auto results = db.AddBlocks(part, [&](std::size_t i, bool ok) { heard.emplace_back(i, ok); });
                for (std::size_t i = 0; i < results.size(); ++i) {
                    using R = CBlockDB::add_result;
                    out.results += results[i] == R::stored ? 'S' : results[i] == R::already_stored ? 'A' : 'R';
                    verdicts.emplace_back(i, results[i] != R::refused);
                }
                EXPECT_EQ(heard, verdicts) << "each verdict heard once, in order";
            } else {
                for (std::size_t i = from; i < end; ++i) {
                    const Block& b = s.blocks[i];
                    out.results += db.getBlockByHash(b.hash).number > 0 ? 'A' : db.AddBlock(b) ? 'S' : 'R';
                }
            }
            from = end;
        }
        out.log = log.text();
        out.dump = storeDump();
        // The best-chain rebuild after the last call, with what the calls
        // left kept, writes what a rebuild by a process that has just
        // opened the store writes.
        db.rebuildBestChainIndex();
        const auto rebuilt = storeDump();
        CBlockDB::closeDatabase();
        clearChainCaches();
        db.rebuildBestChainIndex();
        EXPECT_EQ(changedKeys(rebuilt, storeDump()), std::set<std::string>{}) << "against a cold rebuild";
        // The ledger's states of the tip and of the next blocks' selection
        // boundaries, as the calls left them, are those of a replay.
        const std::int64_t tip = db.getLatestBlockId(), first = db.getFirstBlockId();
        const std::vector<std::int64_t> limits = {-1, CSelector::getSelectionBoundaryBlock(tip + 1, first),
                                                  CSelector::getSelectionBoundaryBlock(tip + 101, first)};
        std::vector<std::string> kept;
        for (std::int64_t limit : limits) kept.push_back(ledgerFigures(db, limit));
        CLedgerState::clearCache();
        for (std::size_t i = 0; i < limits.size(); ++i) EXPECT_EQ(kept[i], ledgerFigures(db, limits[i])) << limits[i];
        return out;
    }

    void expectSame(const Sequence& s) {
        SCOPED_TRACE(s.name);
        const Outcome one = store(s, false);
        const Outcome all = store(s, true);
        if (s.refusalAfter) {
            EXPECT_EQ(one.results.substr(0, s.expected.size()), s.expected);
            EXPECT_NE(one.results.find('R', s.expected.size()), std::string::npos) << one.results;
        } else {
            EXPECT_EQ(one.results, s.expected);
        }
        EXPECT_EQ(all.results, one.results);
        EXPECT_EQ(changedKeys(one.dump, all.dump), std::set<std::string>{});
        EXPECT_EQ(all.log, one.log);
        std::size_t repairs = 0;
        for (std::size_t at = 0; (at = one.log.find("Repair stale", at)) != std::string::npos; ++at) ++repairs;
        EXPECT_EQ(repairs, s.repairs);
    }

    // The table of sequences; sets `base`.
    std::vector<Sequence> sequences();

    const TestKey& K = testKey(0);
    const TestKey& L = testKey(1);
    Line base;  // the stored chain: G and two blocks
    std::int64_t serial_ = 0;
};

}  // namespace

std::vector<AddBlocksTest::Sequence> AddBlocksTest::sequences() {
    // G at f; the run, numbered every 12 slots up to f + 360, crosses the
    // epochs at f + 200 and f + 300, whose creators the states after its
    // blocks at the boundaries f + 99 and f + 199 select.
    const std::int64_t f = now - 400;
    base = {makeBlock(f, nullptr, K, {signedRecord(CFunctions::JOIN_NETWORK, K)})};
    base.push_back(grow(base, f + 3));
    base.push_back(grow(base, f + 6));
    std::vector<std::int64_t> numbers;
    for (int k = 1; k <= 30; ++k) numbers.push_back(k == 8 ? f + 99 : k == 16 ? f + 199 : f + 12 * k);
    // Both members drawn past f + 200 (a new draw on the rare run that gives
    // all of those slots to one of them).
    std::vector<Block> good;
    std::set<std::string> creators;
    for (int tries = 0; tries < 8 && creators.size() < 2; ++tries) {
        Line line = base;
        good = run(line, numbers);
        creators.clear();
        for (const Block& b : good)
            if (b.number >= f + 200) creators.insert(b.creator_key);
    }
    EXPECT_EQ(creators.size(), 2u);
    auto lineTo = [&](std::size_t k) {  // base and the run's blocks before k
        Line line = base;
        line.insert(line.end(), good.begin(), good.begin() + static_cast<std::ptrdiff_t>(k));
        return line;
    };
    auto S = [](std::size_t n) { return std::string(n, 'S'); };
    auto R = [](std::size_t n) { return std::string(n, 'R'); };

    std::vector<Sequence> table = {{"a valid run on the tip", good, S(30)}};
    // In calls with a rebuild between them: each call after the second
    // starts on a tip past the selection boundary of its first blocks
    // (f + 99, later f + 199), whose state the call before it made.
    {
        Sequence parts{"a valid run in calls with rebuilds between", good, S(30)};
        parts.splits = {8, 17, 20, 25};
        table.push_back(parts);
    }

    // A bad block in the middle and children of it, each of whose numbers
    // lies 12 slots after its parent's.
    struct Bad {
        std::string name;
        std::size_t at;
        std::function<Block(const Line&, std::int64_t)> make;
    };
    const std::vector<Bad> bads = {
        {"bad block signature", 16,
         [&](const Line& line, std::int64_t n) {
             Block b = grow(line, n);
             b.signature = grow(line, n).signature;
             return b;
         }},
        {"bad record signature", 16,
         [&](const Line& line, std::int64_t n) {
             Block b = grow(line, n);
             b.records[0].sig = good[0].records[0].sig;
             sealBlock(b, drawn(line, n));
             return b;
         }},
        {"the member not drawn", 16,
         [&](const Line& line, std::int64_t n) { return grow(line, n, {}, &drawn(line, n) == &K ? &L : &K); }},
        {"a member that joined after the boundary", 10,
         [&](const Line& line, std::int64_t n) { return grow(line, n, {}, &L); }},
        {"overspend", 16,
         [&](const Line& line, std::int64_t n) {
             return grow(line, n, {signedRecord(CFunctions::TRANSFER_CURRENCY, K, L.pub, 1000, 0, 2)});
         }},
        {"a record of a block earlier in the run", 16,
         [&](const Line& line, std::int64_t n) { return grow(line, n, {good[2].records[1]}); }},
        {"numbered in the future", 16, [&](const Line& line, std::int64_t) { return grow(line, now + 40); }},
        {"previous number not its parent's", 16,
         [&](const Line& line, std::int64_t n) {
             Block b = grow(line, n);
             b.previous_block_id = line.back().previous_block_id;  // outside the hash
             return b;
         }},
    };
    for (const Bad& bad : bads) {
        Line line = lineTo(bad.at);
        std::vector<Block> blocks(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(bad.at));
        line.push_back(bad.make(line, good[bad.at].number));
        blocks.push_back(line.back());
        while (blocks.size() < good.size()) {
            line.push_back(grow(line, line.back().number + 12));
            blocks.push_back(line.back());
        }
        table.push_back({bad.name, blocks, S(bad.at) + R(30 - bad.at)});
    }

    // The tip moved back over three stored blocks, whose canonical entries
    // and links stay; in the list a stored block, the same block twice, a
    // tip child at a number one of them holds and a fork off the tip.
    Line over = base;
    std::vector<Block> above = run(over, {f + 29, f + 65, f + 95});
    auto moveBack = [this, above] {  // run after this function returned
        CBlockDB db;
        for (const Block& b : above) EXPECT_TRUE(db.AddBlock(b));
        db.setLatestBlockId(base.back().number);
    };
    {
        std::vector<Block> blocks(good.begin(), good.begin() + 15);  // below f + 200
        const Block taken = grow(lineTo(4), above[1].number);
        const Block fork = grow(lineTo(2), f + 50);
        blocks.insert(blocks.begin() + 4, {above[0], taken});  // after f + 48
        blocks.insert(blocks.begin() + 7, fork);               // after f + 60
        blocks.insert(blocks.begin() + 10, blocks[9]);         // f + 84 twice
        table.push_back(
            {"a stored block, a taken number and a fork in a run", blocks, "SSSSASSSSSA" + S(8), true, moveBack});
    }
    // The boundary state comes from the walk of the stored links, which
    // still lead from the tip into the blocks above it: past the boundary a
    // creator drawn by the run's own branch is refused once the two draws
    // differ, and the blocks after it have no stored parent.
    table.push_back(
        {"a run past the selection boundary over blocks left above the tip", good, S(16), true, moveBack, 0, true});
    // With a rebuild between the calls the stored blocks above the tip
    // take part in the best chain, and every block of the run is stored.
    table.push_back({"the same in calls with rebuilds between", good, S(30), true, moveBack, 0, false, {8, 17}});
    // Calls with rebuilds between, one of which holds a fork: a block off
    // an earlier run block, then the run going on.
    {
        std::vector<Block> blocks = good;
        blocks.insert(blocks.begin() + 12, grow(lineTo(10), good[11].number + 1));
        Sequence fork{"a fork inside one of several calls", blocks, S(31)};
        fork.splits = {5, 10, 20};
        table.push_back(fork);
    }

    // Stale next-block entries: of the tip (repaired) and of run blocks not
    // stored yet, naming a block stored before (kept), a block that does not
    // link back, and blocks not stored yet (repaired).
    auto stale = [this, good] {
        writeRaw({{storekeys::nextBlockIdKey(base.back().number), "99"},
                  {CBlockDB::nextHashKey(base.back().hash), base[0].hash},
                  {storekeys::nextBlockIdKey(good[2].number), std::to_string(good[0].number)},
                  {CBlockDB::nextHashKey(good[2].hash), good[0].hash},
                  {storekeys::nextBlockIdKey(good[4].number), std::to_string(good[6].number)},
                  {CBlockDB::nextHashKey(good[4].hash), good[7].hash}});
    };
    table.push_back({"stale next-block entries", good, S(30), true, stale, 5});

    // No member at all: the first block's creator, the recovery key, makes
    // ten blocks in a row (the first one among them), the eleventh is
    // refused; the run counts them on from the stored tip's.
    {
        Line lone = {makeBlock(f + 1, nullptr, K, {})};
        for (int k = 1; k <= 3; ++k) lone.push_back(grow(lone, f + 1 + k, {}, &K));
        Line more = lone;
        std::vector<Block> blocks;
        for (int k = 4; k <= 11; ++k) {
            more.push_back(grow(more, f + 1 + k, {}, &K));
            blocks.push_back(more.back());
        }
        auto store = [lone] {
            CBlockDB db;
            EXPECT_TRUE(db.AddBlock(lone[0]));
            db.setFirstBlockId(lone[0].number);
            for (std::size_t i = 1; i < lone.size(); ++i) EXPECT_TRUE(db.AddBlock(lone[i]));
        };
        table.push_back({"the recovery key's blocks in a row", blocks, S(6) + R(2), false, store});
    }

    const Block rival = makeBlock(f, nullptr, testKey(3), {signedRecord(CFunctions::JOIN_NETWORK, testKey(3))});
    table.push_back({"a genesis alone into an empty store", {base[0]}, "S", false});
    table.push_back({"the stored genesis and a rival", {base[0], rival}, "AS"});
    table.push_back({"nothing", {}, ""});

    return table;
}

TEST_F(AddBlocksTest, SameVerdictsWritesAndLogAsAddBlockOneByOne) {
    for (const Sequence& s : sequences()) expectSame(s);
}

// A run on a tip that the store's walk reaches only by a next-block number,
// not by "next:" entries alone: the ledger's state of the new tip holds only
// while the store stays as it is. Another child of the first block, made
// the next one by its number, ends the walk there without any "next:" entry
// changing.
TEST_F(AddBlocksTest, TheTipStateOfARunOnAWalkByNumbersHoldsOnlyForItsStore) {
    const std::vector<Block> good = sequences().front().blocks;  // sets base
    ScopedStoreDir dir("varnel-addblocks");
    clearChainCaches();
    CBlockDB db;
    ASSERT_TRUE(db.AddBlock(base[0]));
    db.setFirstBlockId(base[0].number);
    for (std::size_t i = 1; i < base.size(); ++i) ASSERT_TRUE(db.AddBlock(base[i]));
    writeRaw({}, {CBlockDB::nextHashKey(base[0].hash)});
    const std::vector<Block> run(good.begin(), good.begin() + 5);
    for (CBlockDB::add_result r : db.AddBlocks(run)) EXPECT_EQ(r, CBlockDB::add_result::stored);
    ASSERT_EQ(db.getLatestBlockId(), run.back().number);
    EXPECT_EQ(CLedgerState::buildCore(db, -1)->lastBlock.hash, run.back().hash);

    const Block rival = makeBlock(base[0].number + 1, &base[0], K, {});
    PutOptions options;
    options.link = false;
    options.tip = false;
    ASSERT_TRUE(putBlock(rival, options));
    writeRaw({{storekeys::nextBlockIdKey(base[0].number), std::to_string(rival.number)}});
    const std::string kept = ledgerFigures(db, -1);
    CLedgerState::clearCache();
    EXPECT_EQ(kept, ledgerFigures(db, -1));
    EXPECT_EQ(CLedgerState::buildCore(db, -1)->lastBlock.hash, rival.hash);
}
