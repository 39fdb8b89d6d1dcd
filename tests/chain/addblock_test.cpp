// Block storage: every refusal line of the log with the store unchanged,
// the size and count edges, repeated and same-number blocks, the canonical
// choice, index repair, tip advance, the variant counter and concurrent
// stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "chain/blockdb.h"
#include "chain/chainvalidator.h"
#include "chain/ledgerstate.h"
#include "chain/storekeys.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/parallelverifier.h"
#include "ledger/networktime.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

using T = CFunctions::transaction_types;
using Dump = std::map<std::string, std::string>;

// For one type, the serial is all that varies, so two records with different serials differ in
// their last field. The record carries no signature, which is enough for refusals that come before
// signatures are looked at.
Record bareRecord(T typ, int serial) { return unsignedRecord(typ, "", "", 0, 0, "", 1500000000 + serial); }

// The keys whose values differ between two dumps (added, removed or changed).
std::set<std::string> changedKeys(const Dump& before, const Dump& after) {
    // The first pass finds keys that were removed or whose value changed. Keys present on both
    // sides are settled there, so the second pass has to look for added keys alone.
    std::set<std::string> keys;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end() || it->second != v) keys.insert(k);
    }
    for (const auto& [k, v] : after)
        if (!before.count(k)) keys.insert(k);
    return keys;
}

// The exact log text of an ordinary store. Tests compare the whole log with it, so an additional
// line, such as a repair or a variant notice, fails them as well.
std::string storedLines(const Block& b) {
    return "AddBlock to levelDB: \n     key: block:" + b.hash + "\n     val: " + CFunctions().blockJSON(b) + "\n";
}

// Fixture with a pinned clock, an open store and a chain builder beside it. chain.next and
// chain.child make a block without storing it, chain.add stores it and advances the builder's tip,
// and db.AddBlock stores it while leaving the builder's tip alone.
class AddBlockTest : public PinnedClockTest {
protected:
    // G, then two blocks with K's reward: the tip holds one record.
    void buildBase() {
        // Starting fifty slots back leaves room for later blocks before the rule against future
        // numbers applies.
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
    // Records with consecutive serials, so no two are equal: records(1001, 0) uses last fields
    // 1500000000 to 1500001000. A refusal for a duplicate therefore cannot hide the one for the
    // count.
    auto records = [](int count, int from) {
        std::vector<Record> rs;
        for (int i = 0; i < count; ++i) rs.push_back(bareRecord(CFunctions::PERIOD_SUMMARY, from + i));
        return rs;
    };
    // The block is finished and signed before its previous number is replaced. Hash and signature
    // still fit, so the refusal can come from the previous number alone.
    auto withPrevious = [&](std::int64_t previous) {
        Block b = chain.next({chain.reward()});
        b.previous_block_id = previous;  // not part of the hash
        return b;
    };
    // Names the chain's own first block, so a genesis with another hash, or a block treated as a
    // genesis because its previous number is 0, does not match.
    const std::string configured =
        "genesis_block=" + std::to_string(chain.blocks[0].number) + "\ngenesis_hash=" + chain.blocks[0].hash + "\n";
    // The block is made by a function, not held as a value, so that it is built after the row's
    // configuration file has been written. An empty config means that no file is written for the
    // row.
    struct Row {
        std::string name;
        std::function<Block()> make;
        std::string line;
        std::string config = {};
    };
    const std::string rb = "Reject block: ";
    // Several rows break two rules at once and so fix the order of the checks: previous number
    // before record count, record count before record size. Changing that order in block storage
    // changes the expected lines here.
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
             // The oversized value sits in the very first record, yet the count is reported, so
             // the count must be checked before a single record is examined.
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
             // The duplicate is at index 1 and the oversized record at index 2. Checking each
             // record fully in turn reports the duplicate; a separate size pass over all records
             // first would report the 300-byte value instead.
             Record big = chain.record(CFunctions::VOTE, K, "", 0, 0, 0, "", std::string(300, 'v'));
             Record r = chain.reward();
             return chain.next({r, r, big});
         },
         rb + "duplicate record hash.\n"},
        {"one record twice",
         [&] {
             // The repeated record follows a different one, so the pair is at indexes 1 and 2 and
             // the check cannot be satisfied by comparing with the first record alone.
             Record r = chain.reward();
             return chain.next({chain.reward(), r, r});
         },
         rb + "duplicate record hash.\n"},
        {"records without hash are no duplicates",
         [&] {
             // Two empty hashes are equal strings. The duplicate check has to pass over them, so
             // that the refusal names the real fault, a hash that does not fit its record.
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
        // Built before the dump and the log mark are taken, so that both cover the AddBlock call
        // and nothing else.
        Block b = row.make();
        const Dump before = storeDump();
        LogTail log;
        EXPECT_FALSE(db.AddBlock(b));
        EXPECT_EQ(log.text(), row.line);
        EXPECT_EQ(storeDump(), before);
        // Removed after each row, or the configured genesis would still apply to later rows. For
        // rows without a file the call fails without effect.
        std::remove("varnel.conf");
    }
}

// A block of many records has its signatures checked on every core before
// the rules judge it; the verdicts and refusal lines stay those of the
// serial checks.
TEST_F(AddBlockTest, ManyRecordsSameVerdictWithAndWithoutTheParallelVerifier) {
    buildBase();
    // One reward and 24 heartbeats, 25 records in all, made anew on each call.
    auto manyRecords = [&] {
        std::vector<Record> records{chain.reward()};
        for (int i = 0; i < 24; ++i) records.push_back(chain.record(CFunctions::HEART_BEAT, K));
        return records;
    };
    std::vector<Record> badRecord = manyRecords();
    // A well-formed signature of the same key, but made for another record. Only verifying it
    // against this record's hash can tell that it is wrong.
    badRecord[17].sig = chain.record(CFunctions::HEART_BEAT, K).sig;
    Block badBlock = chain.next(manyRecords());
    // Likewise a genuine signature by the chain's creator, taken from another block, so the
    // records are good and only the block signature fails.
    badBlock.signature = chain.next({chain.reward()}).signature;
    struct Row {
        const char* name;
        Block block;
        std::string line;
        // Proven signatures left in the cache: with the parallel verifier
        // every good one of the block, serially those up to the bad one.
        size_t cachedParallel, cachedSerial;
    };
    // The first row adds up as follows. In parallel, 24 good records and the block signature leave
    // 25 entries. Serially, the block signature and records 0 to 16 leave 1 + 17 = 18, as record
    // 17 stops the check. In the second row the bad block signature ends the work before a record
    // signature is proven, so both counts are 0.
    const Row rows[] = {
        {"a bad record signature", chain.next(badRecord), "Reject block: record signature is invalid.\n", 25, 18},
        {"a bad block signature", badBlock, "Reject block: block signature is invalid.\n", 0, 0},
    };
    // The switch outlives this test, which is why it is turned on again after the loop. The rows'
    // blocks were built before the loop, so in the serial pass they no longer sit on the tip,
    // which the good block of the parallel pass has moved; the signature refusals stay the same.
    for (bool parallel : {true, false}) {
        CParallelVerifier::setEnabled(parallel);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (parallel ? ", parallel" : ", serial"));
            // Without this, signatures proven in an earlier row or pass would still be cached, and
            // the count below would include them.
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
        // Built inside the loop, so that the second pass extends the block stored by the first.
        const Block good = chain.next(manyRecords());
        EXPECT_TRUE(chain.add(good)) << parallel;
        EXPECT_EQ(db.getLatestBlockId(), good.number) << parallel;
    }
    CParallelVerifier::setEnabled(true);
}

// A plain test without the fixture, because it needs a directory in which the store cannot be
// opened.
TEST(AddBlockClosed, WithoutADatabase) {
    ScopedStoreDir dir;
    {
        // A regular file takes the name the store needs for its directory. The inner scope closes
        // the file before the store is first used.
        std::ofstream blocker("blockdb");
        blocker << "not a directory";
    }  // the open fails
    ValidChain chain;
    Block g = chain.makeGenesis(CNetworkTime::currentSlot() - 5);
    CBlockDB db;
    LogTail log;
    std::string out;
    // The message is expected on standard output and the log must stay empty. Standard error is
    // captured as well but not compared.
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
    // Measures a whole block made from the records, since the limit applies to the full text with
    // the block's own fields and not to the records alone.
    auto textSize = [&](const std::vector<Record>& rs) { return functions.blockJSON(chain.next(rs)).size(); };
    // Grows the list by 20 votes at a time until the text is over the limit. Each value has 256
    // bytes, the longest one that passes the record check, so there is plenty to trim afterwards.
    while (votes.empty() || textSize(votes) <= 131072)
        for (int i = 0; i < 20; ++i)
            votes.push_back(chain.record(CFunctions::VOTE, K, "", 0, 0, 0, "", std::string(256, 'v')));
    std::size_t excess = textSize(votes) - 131072;
    // Takes the excess from the last vote backwards, at most a whole value from each. An excess of
    // 600, for example, is removed as 256, 256 and 88 bytes. One character of a value is one byte
    // of the block text, so the sum of the cuts equals the excess.
    for (std::size_t i = votes.size(); excess > 0 && i-- > 0;) {
        const std::size_t cut = std::min<std::size_t>(excess, votes[i].value.size());
        votes[i].value.resize(votes[i].value.size() - cut);
        // The value has changed, so the record needs signing again before it can pass the record
        // checks.
        signRecord(votes[i], K);
        excess -= cut;
    }
    const Block exact = chain.next(votes);
    // The test means something only if the block built last has exactly this length, so a
    // different length stops it here.
    ASSERT_EQ(functions.blockJSON(exact).size(), 131072u);
    std::vector<Record> more = votes;
    // The loop above ran with an excess of at least one, so at least one value is shorter than 256
    // bytes and the search finds a record. Adding one byte there keeps the value within 256,
    // leaving the block size as the only rule broken.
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
    // The previous number of a genesis is -1, so even a number as low as 5 lies above it.
    const Block g = first.makeGenesis(5);
    LogTail log;
    ASSERT_TRUE(db.AddBlock(g));
    EXPECT_EQ(log.text(), storedLines(g));
    const std::string text = CFunctions().blockJSON(g);
    // The complete content of the store. The block text is held twice, under the hash and under
    // the number, and the tip number is also held under two keys.
    const Dump expected = {{"block:" + g.hash, text},     {"slot:5:" + g.hash, g.hash},
                           {"canonical:5", g.hash},       {"b_5", text},
                           {"latest_block_id", "5"},      {"chain:latest_block", "5"},
                           {"chain:latest_hash", g.hash}, {"chain:schema_version", "2"}};
    EXPECT_EQ(storeDump(), expected);  // the first block number stays unset
    // A result of -1 means that no first block number is set. Storing a block does not set it;
    // that takes a separate call of setFirstBlockId.
    EXPECT_EQ(db.getFirstBlockId(), -1);
}

TEST_F(AddBlockTest, TipChildUpdatesExactlyItsKeys) {
    buildBase();
    const Block parent = chain.tip();
    const Block b = chain.next({chain.reward()});
    const Dump before = storeDump();
    // The counter belongs to the class and not to one object, so only its difference across the
    // call is meaningful.
    const std::uint64_t generation = CBlockDB::generation();
    LogTail log;
    ASSERT_TRUE(chain.add(b));
    EXPECT_EQ(log.text(), storedLines(b));
    // Two writes: the block under its hash and slot, then every index at once.
    EXPECT_EQ(CBlockDB::generation() - generation, 2u);
    const Dump after = storeDump();
    const std::string n = std::to_string(b.number);
    // Nine keys and no others: two for the block itself, two for its number, two links from the
    // parent (one by number, one by hash) and three for the tip.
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
    // A child of the block before the tip, given the tip's own number: a sibling of the tip and
    // therefore a variant.
    const Block variant = chain.child(chain.blocks[1], chain.tip().number, {});  // not canonical
    const Block next = chain.next({chain.reward()});
    // Both kinds are repeated, since they take different paths on the first store. For the
    // variant, the unchanged dump also shows that a repeat does not raise the variant counter.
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
    // Every draw holds a new reward and so has a new hash. About half of them qualify, so 64 draws
    // are practically certain to be enough.
    for (int i = 0; i < 64; ++i) {
        drawn = chain.next({chain.reward()});
        // Comparing characters works for a hexadecimal digit because the lowercase letters sort
        // after the digits.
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
    // With the tip's hash in the upper half, each draw is smaller with a chance of at least one
    // half.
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
        // A variant adds its block and slot keys and raises the counter. The canonical, tip and
        // next-block entries are left alone, even for the two variants that the variant rule
        // prefers.
        EXPECT_EQ(changedKeys(before, storeDump()),
                  (std::set<std::string>{"block:" + v->hash, "slot:" + n + ":" + v->hash, "fork_variant_count"}));
        EXPECT_EQ(value("fork_variant_count"), std::to_string(count));
        EXPECT_EQ(db.getBlock(tip.number).hash, tip.hash);
        EXPECT_EQ(db.getLatestBlockId(), tip.number);
    }
    // Without a counter, or with one that is no number, the slot keys are counted.
    writeRaw({}, {"fork_variant_count"});
    // The count found must include the block being stored: three earlier variants and this one
    // make 4. The same holds for the next store, which makes 5 although the stored counter cannot
    // be read.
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
    // Two rewards make this genesis win under the variant rule. The assertion that follows secures
    // this premise, without which keeping the old entry would show nothing.
    const Block rival = other.makeGenesis(g.number, {other.reward(), other.reward()});
    ASSERT_TRUE(CBlockDB::preferBlockVariant(rival, g));
    LogTail log;
    EXPECT_TRUE(db.AddBlock(rival));
    EXPECT_EQ(log.text(), "Store same-slot block variant: block:" + rival.hash + "\n");
    EXPECT_EQ(db.getBlock(g.number).hash, g.hash);
    // The ledger still replays the three blocks of the base chain, so the rival genesis has not
    // entered it.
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
    // Each row describes damage to the entries of the current tip and what they must hold once a
    // child has been stored on it. An empty expectation stands for the child itself, whose number
    // and hash are not known until the row runs.
    struct Row {
        std::string name;
        std::function<KeyValues(const Block& parent)> before;  // raw entries written first
        std::string numberEntry;                               // "next_block_" + parent after, "" = the child's number
        std::string hashEntry;                                 // "next:" + parent after, "" = the child's hash
        std::string lines;                                     // repair lines before the stored lines
    };
    // Filled when the last row's function runs and read by the comparison after the store, so it
    // has to outlive both.
    Block linked;  // a stored child of the parent, numbered past the new block
    const std::vector<Row> rows = {
        {"both empty", [](const Block&) { return KeyValues{}; }, "", "", ""},
        {"number entry names another readable block",
         [&](const Block& p) {
             // The first block is no child of the parent, yet the entry is kept: for the number
             // entry it is enough that the named block can be read.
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
             // The named block is not stored yet when this entry is written. The entry already
             // equals the new child's number, so it counts as correct and no repair is logged.
             return KeyValues{{storekeys::nextBlockIdKey(p.number), std::to_string(p.number + 1)}};
         },
         "", "", ""},
        {"hash entry names a block that does not link back",
         [&](const Block& p) {
             // The hash entry is held to a stricter rule than the number entry: the named block
             // must be stored and must also name the parent as its previous block.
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
             // Stored without canonical, link and tip entries, so the raw write below is what
             // makes the parent point to it. Since it links back, the entry survives, although the
             // new block becomes the tip.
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
        // Every row extends the chain by one block, so each starts from a new parent whose next
        // entries have not been written, and damage from one row does not reach the next.
        const Block parent = chain.tip();
        const KeyValues raw = row.before(parent);
        if (!raw.empty()) writeRaw(raw);
        const Block b = chain.next({chain.reward()});
        LogTail log;
        ASSERT_TRUE(chain.add(b));
        EXPECT_EQ(log.text(), row.lines + storedLines(b));
        EXPECT_EQ(value(storekeys::nextBlockIdKey(parent.number)),
                  row.numberEntry.empty() ? std::to_string(b.number) : row.numberEntry);
        // Three cases: the child's hash when nothing is named, the linked block's hash for the
        // marker, and otherwise the literal value of the row.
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
    // Each variant carries a vote of its own, so the 16 blocks have different hashes while sharing
    // the tip's number and parent.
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
            // Each thread has its own object over the one shared store, so the ordering between
            // them must come from block storage and not from the object. The threads begin two
            // variants apart, with thread 7 starting at index 14 and wrapping round, so first
            // stores and repeats overlap.
            CBlockDB store;
            for (std::size_t i = 0; i < variants.size(); ++i)
                if (!store.AddBlock(variants[(i + static_cast<std::size_t>(t) * 2) % variants.size()])) ++refused;
            if (!store.AddBlock(next)) ++refused;
        });
    for (std::thread& th : threads) th.join();
    // A repeated block counts as success, so whichever thread loses a race still gets true.
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(value("fork_variant_count"), "16");
    EXPECT_EQ(CBlockDB::scanForkVariantCount(CBlockDB::getDatabase()), 16);
    EXPECT_EQ(db.getBlock(tip.number).hash, tip.hash);
    EXPECT_EQ(db.getLatestBlockId(), next.number);
    const std::string text = log.text();
    std::size_t stores = 0, variantsLogged = 0, repeats = 0;
    // The search resumes one character past the last match; resuming at the match itself would
    // find it again without end.
    for (std::size_t at = 0; (at = text.find("AddBlock to levelDB", at)) != std::string::npos; ++at) ++stores;
    for (std::size_t at = 0; (at = text.find("Store same-slot block variant", at)) != std::string::npos; ++at)
        ++variantsLogged;
    for (std::size_t at = 0; (at = text.find("FYI block hash allready exists", at)) != std::string::npos; ++at)
        ++repeats;
    EXPECT_EQ(stores, 1u);
    EXPECT_EQ(variantsLogged, 16u);
    // The 8 threads make 8 * 17 = 136 calls. Each of the 17 blocks is stored by one thread and
    // found already stored by the other 7, which gives 119 repeats.
    EXPECT_EQ(repeats, 7u * 17u);
    EXPECT_EQ(checkStoreInvariants(), std::vector<std::string>{});
}
