// The block store on a real leveldb database in a fresh temporary directory:
// key layout, schema upgrade, accessors, block reads, the link and variant
// rules, the messages without a database, DeleteAll and a second process;
// and writers killed at random moments, after which the store must read back
// consistent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <leveldb/write_batch.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <chrono>
#include <random>
#include <thread>

#include "chain/store/blockdb.h"
#include "support/polluntil.h"
#include "chain/mempool.h"
#include "chain/store/storekeys.h"
#include "ledger/networktime.h"
#include "support/chainfixture.h"
#include "support/childtest.h"

namespace {

using namespace chaintest;
using Dump = std::map<std::string, std::string>;

// Seeds hold the JSON that CFunctions().blockJSON makes, so the reads under test can parse it back
// into a block with the same number and hash.
std::string text(const Block& b) { return CFunctions().blockJSON(b); }

// An entry of extra replaces one of base with the same key, as when the upgrade turns a stored
// chain:latest_block of "abc" into "7". base is taken by value, so the caller's map stays as it
// was.
Dump merged(Dump base, const Dump& extra) {
    for (const auto& kv : extra) base[kv.first] = kv.second;
    return base;
}

// A map holds one value for each key, so a list passed here must not name a key twice; otherwise
// the expected dump would silently lose one of the two values.
Dump toDump(const KeyValues& kv) { return Dump(kv.begin(), kv.end()); }

// Blocks 5 -> 9 -> 12 of one chain, made once.
struct Fixtures {
    Block b5, b9, b12, other7;
    // Each block is built from the address of its parent, so the order of these statements
    // matters: b9 needs a finished b5, and b12 a finished b9, for the previous number and hash to
    // match.
    Fixtures() {
        const TestKey& k = testKey(0);
        b5 = makeChainBlock(5, nullptr, k, k, testKey(1), 1);
        b9 = makeChainBlock(9, &b5, k, k, testKey(1), 2);
        b12 = makeChainBlock(12, &b9, k, k, testKey(1), 3);
        other7 = makeChainBlock(7, nullptr, testKey(2), testKey(2), testKey(1), 1);
    }
};
// The blocks are made on the first call rather than at program start, and the same objects serve
// every later test in the process. They are handed out const, because a change made by one test
// would reach the others.
const Fixtures& fx() {
    static Fixtures f;
    return f;
}

// Adds nothing to the shared fixture; the type of its own gives these tests their suite name.
class BlockDbTest : public ChainStoreTest {};

// ---------------------------------------------------------------------------
// Key layout

TEST_F(BlockDbTest, NewDirectoryHoldsOnlyTheSchemaVersion) {
    CBlockDB db;
    // This call opens the store and runs the schema upgrade with it, which is why the version key
    // is present before anything has been stored.
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);
    EXPECT_EQ(storeDump(), (Dump{{"chain:schema_version", "2"}}));
    EXPECT_EQ(db.getFirstBlockId(), -1);
    EXPECT_EQ(db.getLatestBlockId(), -1);
    EXPECT_EQ(db.getBlock(1).number, -1);
    EXPECT_EQ(db.getSchemaVersion(), 2);
    EXPECT_EQ(db.getLatestBlockHash(), "");
    EXPECT_EQ(db.getConnectedLatestBlockId(), -1);
    // The reads above must leave no trace. getConnectedLatestBlockId is the one to watch: once a
    // first block exists it stores its result under chain:connected_latest, but with none it must
    // return -1 and write nothing.
    EXPECT_EQ(storeKeys(), std::vector<std::string>{"chain:schema_version"});
}

TEST(BlockDbKeys, BuildersSpellEveryPrefix) {
    Block b;
    b.number = 7;
    b.hash = "ab";
    EXPECT_EQ(CBlockDB::chainMetaKey("first_block"), "chain:first_block");
    EXPECT_EQ(CBlockDB::blockHashKey("ab"), "block:ab");
    EXPECT_EQ(CBlockDB::nextHashKey("ab"), "next:ab");
    EXPECT_EQ(CBlockDB::canonicalHashKey(12), "canonical:12");
    // The number is spelled in plain decimal with its sign and without padding, so these keys sort
    // as text and not by number: canonical:12 comes before canonical:5.
    EXPECT_EQ(CBlockDB::canonicalHashKey(-3), "canonical:-3");
    EXPECT_EQ(storekeys::canonicalBlockKey(9), "b_9");
    EXPECT_EQ(storekeys::nextBlockIdKey(9), "next_block_9");
    // The key carries both number and hash, so two blocks of the same number get separate entries
    // and neither overwrites the other.
    EXPECT_EQ(CBlockDB::forkBlockKey(b), "slot:7:ab");
    EXPECT_EQ(CBlockDB::forkVariantCountKey(), "fork_variant_count");
    EXPECT_EQ(CBlockDB::reorgMetaKey("new_hash"), "last_reorg_new_hash");
    EXPECT_EQ(storekeys::firstBlockLegacyKey(), "first_block_id");
    EXPECT_EQ(storekeys::latestBlockLegacyKey(), "latest_block_id");
}

TEST_F(BlockDbTest, KeyLayoutAfterEachOperation) {
    CBlockDB db;
    const Block& b = fx().b5;
    // expected grows along with the store: after each operation the whole dump is compared, so a
    // key written by mistake fails the test just as a missing one does.
    Dump expected{{"chain:schema_version", "2"}};
    ASSERT_EQ(storeDump(), expected);

    // The setters write the number twice, under the chain: key and under the older key, so a
    // reader of either one sees the same value.
    db.setFirstBlockId(5);
    expected = merged(expected, {{"chain:first_block", "5"}, {"first_block_id", "5"}});
    EXPECT_EQ(storeDump(), expected);

    // No block 5 yet: the tip hash is not written.
    db.setLatestBlockId(5);
    expected = merged(expected, {{"chain:latest_block", "5"}, {"latest_block_id", "5"}});
    EXPECT_EQ(storeDump(), expected);

    writeRaw({{"block:" + b.hash, text(b)}, {"canonical:5", b.hash}, {"b_5", text(b)}});
    expected = merged(expected, {{"block:" + b.hash, text(b)}, {"canonical:5", b.hash}, {"b_5", text(b)}});
    // The same number is set a second time. Now that block 5 can be read, the call adds
    // chain:latest_hash, which is the only difference from the dump before it.
    db.setLatestBlockId(5);
    expected["chain:latest_hash"] = b.hash;
    EXPECT_EQ(storeDump(), expected);
    EXPECT_EQ(db.getLatestBlockHash(), b.hash);

    // An unreadable tip keeps the former hash.
    db.setLatestBlockId(99);
    expected["chain:latest_block"] = "99";
    expected["latest_block_id"] = "99";
    EXPECT_EQ(storeDump(), expected);
    EXPECT_EQ(db.getLatestBlockHash(), b.hash);

    // The walk starts at the first block and follows links, not the stored tip. Block 5 has no
    // successor, so the answer is 5 although chain:latest_block says 99, and the result is stored
    // as a key of its own.
    EXPECT_EQ(db.getConnectedLatestBlockId(), 5);
    expected["chain:connected_latest"] = "5";
    EXPECT_EQ(storeDump(), expected);

    // DeleteAll takes the schema version with it, so the dump is empty and getSchemaVersion reads
    // 0 while this store stays open.
    std::string out = captureStdout([&] { db.DeleteAll(); });
    EXPECT_NE(out.find("Delete: chain:schema_version\n"), std::string::npos);
    EXPECT_EQ(storeDump(), Dump{});
    EXPECT_EQ(db.getSchemaVersion(), 0);
}

// ---------------------------------------------------------------------------
// Schema upgrade

struct UpgradeCase {
    const char* name;
    // Written to the database before CBlockDB opens it, so that the open finds it as an existing
    // store.
    KeyValues seed;
    Dump written;  // what the upgrade adds or changes
};

// written leaves out chain:schema_version, which the test adds to every case. Seeded keys that
// written does not mention must come through unchanged, so each case also checks that the older
// keys survive the upgrade.
std::vector<UpgradeCase> upgradeCases() {
    // In the case of links that do not connect, block 12 names 9 as its predecessor, so
    // next_block_5 = 12 gives no next: entry; the other three links have a number that is not
    // plain digits. In the case of broken modern keys, no block 7 is stored, so the tip number is
    // repaired without a tip hash.
    const Fixtures& f = fx();
    return {
        {"tip and first from the older keys",
         {{"first_block_id", "5"},
          {"latest_block_id", "9"},
          {"canonical:9", f.b9.hash},
          {"block:" + f.b9.hash, text(f.b9)}},
         {{"chain:first_block", "5"}, {"chain:latest_block", "9"}, {"chain:latest_hash", f.b9.hash}}},
        {"tip hash from the b_ copy",
         {{"latest_block_id", "9"}, {"b_9", text(f.b9)}},
         {{"chain:latest_block", "9"}, {"chain:latest_hash", f.b9.hash}}},
        {"next-hash links from the next-block links",
         {{"b_5", text(f.b5)},
          {"b_9", text(f.b9)},
          {"canonical:12", f.b12.hash},
          {"block:" + f.b5.hash, text(f.b5)},
          {"block:" + f.b9.hash, text(f.b9)},
          {"block:" + f.b12.hash, text(f.b12)},
          {"next_block_5", "9"},
          {"next_block_9", "12"}},
         {{"next:" + f.b5.hash, f.b9.hash}, {"next:" + f.b9.hash, f.b12.hash}}},
        {"links that do not connect are skipped",
         {{"b_5", text(f.b5)},
          {"b_12", text(f.b12)},
          {"block:" + f.b5.hash, text(f.b5)},
          {"block:" + f.b12.hash, text(f.b12)},
          {"next_block_5", "12"},
          {"next_block_x", "12"},
          {"next_block_12", "abc"},
          {"next_block_ 5", "40"}},
         {}},
        {"whole modern keys are kept, broken ones replaced",
         {{"chain:first_block", "3"}, {"first_block_id", "5"}, {"chain:latest_block", "abc"}, {"latest_block_id", "7"}},
         {{"chain:latest_block", "7"}}},
        {"a present tip hash is kept",
         {{"latest_block_id", "9"}, {"chain:latest_hash", "kept"}, {"canonical:9", f.b9.hash}},
         {{"chain:latest_block", "9"}}},
        {"a version that is not the text 2 is upgraded again",
         {{"chain:schema_version", "02"}, {"latest_block_id", "9"}, {"b_9", text(f.b9)}},
         {{"chain:latest_block", "9"}, {"chain:latest_hash", f.b9.hash}}},
        {"an empty store", {}, {}},
    };
}

TEST(BlockDbUpgrade, SeededLegacyStores) {
    for (const UpgradeCase& c : upgradeCases()) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no seed meets keys left by the one before.
        ScopedStoreDir dir;
        // With nothing to seed, the open itself has to create the database, and the version key is
        // then all it holds.
        if (!c.seed.empty()) seedRawStore(c.seed);
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        Dump expected = merged(toDump(c.seed), c.written);
        // Set last, because a seed may carry a version of its own: the case that starts with "02"
        // must end with "2".
        expected["chain:schema_version"] = "2";
        EXPECT_EQ(storeDump(), expected);
    }
}

TEST(BlockDbUpgrade, CurrentOrNewerVersionsAreLeftAlone) {
    const Fixtures& f = fx();
    // There are no chain: keys for the tip here, so an upgrade would add chain:latest_block and
    // chain:latest_hash. A dump equal to the seed therefore proves that none ran.
    KeyValues legacy{{"latest_block_id", "9"}, {"canonical:9", f.b9.hash}, {"block:" + f.b9.hash, text(f.b9)}};
    {
        ScopedStoreDir dir;
        KeyValues seed = legacy;
        seed.push_back({"chain:schema_version", "2"});
        seedRawStore(seed);
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        EXPECT_EQ(storeDump(), toDump(seed));
        CBlockDB db;
        EXPECT_EQ(db.getLatestBlockId(), 9);  // read through the older key
        // chain:latest_hash is absent from this store, so the hash has to be found through the
        // entries of block 9.
        EXPECT_EQ(db.getLatestBlockHash(), f.b9.hash);
    }
    {
        ScopedStoreDir dir;
        KeyValues seed = legacy;
        seed.push_back({"chain:schema_version", "3"});
        seedRawStore(seed);
        // A failing ASSERT inside the lambda returns from the lambda only, so the checks below
        // still run and print the captured text.
        std::string err = captureStderr([] { ASSERT_NE(CBlockDB::getDatabase(), nullptr); });
        EXPECT_EQ(storeDump(), toDump(seed));
        EXPECT_NE(
            err.find("Warning: ./blockdb has schema version 3, newer than this program's 2; the schema upgrade is "
                     "skipped.\n"),
            std::string::npos)
            << err;
        EXPECT_EQ(CBlockDB().getSchemaVersion(), 3);
    }
}

// An upgrade that an older program interrupted (its writes were single
// puts) finishes equal to a clean one, whatever prefix of them it left.
TEST(BlockDbUpgrade, PartialUpgradeFinishesEqualToACleanOne) {
    const Fixtures& f = fx();
    KeyValues legacy{{"first_block_id", "5"},
                     {"latest_block_id", "12"},
                     {"b_5", text(f.b5)},
                     {"b_9", text(f.b9)},
                     {"canonical:12", f.b12.hash},
                     {"block:" + f.b5.hash, text(f.b5)},
                     {"block:" + f.b9.hash, text(f.b9)},
                     {"block:" + f.b12.hash, text(f.b12)},
                     {"next_block_5", "9"},
                     {"next_block_9", "12"}};
    // Taken from a real upgrade and then compared with the list of writes below. Only after both
    // agree is it used as the yardstick for the interrupted runs.
    Dump clean;
    {
        ScopedStoreDir dir;
        seedRawStore(legacy);
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        clean = storeDump();
    }
    // The upgrade's writes in the order an unbatched upgrade makes them.
    KeyValues writes{{"chain:first_block", "5"},
                     {"chain:latest_block", "12"},
                     {"chain:latest_hash", f.b12.hash},
                     {"next:" + f.b5.hash, f.b9.hash},
                     {"next:" + f.b9.hash, f.b12.hash}};
    Dump expected = toDump(legacy);
    for (const auto& kv : writes) expected[kv.first] = kv.second;
    expected["chain:schema_version"] = "2";
    ASSERT_EQ(clean, expected);

    // With done = 2 the store has the older keys plus chain:first_block and chain:latest_block,
    // and the upgrade must add the tip hash and both links. With done = 5 only the version is
    // missing. No prefix contains the version key, so the upgrade runs each time; a prefix of 0 is
    // the clean run above.
    for (std::size_t done = 1; done <= writes.size(); ++done) {
        SCOPED_TRACE("upgrade writes already made: " + std::to_string(done));
        ScopedStoreDir dir;
        KeyValues seed = legacy;
        seed.insert(seed.end(), writes.begin(), writes.begin() + static_cast<long>(done));
        seedRawStore(seed);
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        EXPECT_EQ(storeDump(), clean);
    }
}

// ---------------------------------------------------------------------------
// Shared routines and accessors

TEST(BlockDbRoutines, ParseLongValueIsStrict) {
    struct Case {
        std::string text;
        bool ok;
        std::int64_t value;
    };
    // Leading white space and a sign are accepted, but the number must reach the end of the text
    // and fit 64 bits: 9223372036854775807 parses and one more does not. The case with "5\0" is
    // given its length of 2, since a plain literal would end at the NUL and be read as a valid
    // "5".
    const std::vector<Case> cases = {
        {"5", true, 5},
        {"-3", true, -3},
        {"+7", true, 7},
        {" 12", true, 12},
        {"\t42", true, 42},
        {"0", true, 0},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {"abc", false, 0},
        {"12 ", false, 0},
        {"12a", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        {std::string("5\0", 2), false, 0},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        // 777 is the value of no case, so a failed parse that still wrote to out would show.
        std::int64_t out = 777;
        EXPECT_EQ(CBlockDB::parseLongValue(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 777);  // untouched on failure
    }
}

TEST_F(BlockDbTest, AccessorsOnBadValues) {
    struct Case {
        const char* modern;  // nullptr: absent
        const char* legacy;
        std::int64_t expected;
    };
    // An absent or empty modern key falls back to the older one, while a filled one that does not
    // parse gives -1 with no fallback: "abc" beside "7" reads as -1. The upgrade treats the same
    // pair differently and replaces the broken value with 7.
    const std::vector<Case> cases = {
        {nullptr, "7", 7},      {"", "7", 7},         {"abc", "7", -1},
        {"12", "7", 12},        {" 12", nullptr, 12}, {"12 ", nullptr, -1},
        {"+4", nullptr, 4},     {"-1", nullptr, -1},  {"99999999999999999999", "7", -1},
        {nullptr, nullptr, -1}, {nullptr, "x", -1},   {"", "", -1},
    };
    CBlockDB db;
    for (const char* which : {"first", "latest"}) {
        const std::string modern = std::string("chain:") + which + "_block";
        const std::string legacy = std::string(which) + "_block_id";
        for (const Case& c : cases) {
            SCOPED_TRACE(modern + "=" + (c.modern ? c.modern : "(absent)") + " " + legacy + "=" +
                         (c.legacy ? c.legacy : "(absent)"));
            KeyValues puts;
            std::vector<std::string> deletes;
            // Every row settles both keys, by a put or by a delete, because the row before has
            // left its own values in the store. An absent key and an empty one are separate cases,
            // so nullptr must delete rather than store "".
            if (c.modern)
                puts.push_back({modern, c.modern});
            else
                deletes.push_back(modern);
            if (c.legacy)
                puts.push_back({legacy, c.legacy});
            else
                deletes.push_back(legacy);
            writeRaw(puts, deletes);
            EXPECT_EQ(std::string(which) == "first" ? db.getFirstBlockId() : db.getLatestBlockId(), c.expected);
        }
    }
    // The version is read as strictly as the block numbers, but failure gives 0 instead of -1.
    // 99999999999 fits 64 bits but not an int, and must come out as 0 rather than as a truncated
    // number.
    for (const auto& [value, expected] : std::vector<std::pair<std::string, int>>{
             {"2", 2}, {"3", 3}, {" 7", 7}, {"abc", 0}, {"", 0}, {"2x", 0}, {"99999999999", 0}}) {
        SCOPED_TRACE("schema '" + value + "'");
        writeRaw({{"chain:schema_version", value}});
        EXPECT_EQ(db.getSchemaVersion(), expected);
    }
}

TEST_F(BlockDbTest, BlockReadsByNumberAndHash) {
    const Fixtures& f = fx();
    CBlockDB db;
    struct Case {
        const char* name;
        KeyValues puts;
        std::string expectedHash;  // empty: no block
    };
    // Every case is read as getBlock(12). The canonical: entry and the block: text it names come
    // first; the b_ copy answers only when that path yields no block. The case with a differing b_
    // copy stores block 9 there, so a wrong choice shows in the hash.
    const std::vector<Case> cases = {
        {"canonical entry names a stored block",
         {{"canonical:12", f.b12.hash}, {"block:" + f.b12.hash, text(f.b12)}},
         f.b12.hash},
        {"canonical block wins over a differing b_ copy",
         {{"canonical:12", f.b12.hash}, {"block:" + f.b12.hash, text(f.b12)}, {"b_12", text(f.b9)}},
         f.b12.hash},
        {"canonical names a missing block: the b_ copy",
         {{"canonical:12", "missing"}, {"b_12", text(f.b12)}},
         f.b12.hash},
        {"only a b_ copy", {{"b_12", text(f.b12)}}, f.b12.hash},
        {"b_ copy that does not parse", {{"b_12", "{\"block\":{\"number\":\"0\"}}"}}, ""},
        {"nothing stored", {}, ""},
        // The store relies on its writers to keep the numbers in step.
        {"a canonical entry naming another number",
         {{"canonical:12", f.b9.hash}, {"block:" + f.b9.hash, text(f.b9)}},
         f.b9.hash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case stored but keeps the schema version, so the store stays as
        // it would be after an open.
        std::vector<std::string> deletes;
        for (const std::string& k : storeKeys())
            if (k != "chain:schema_version") deletes.push_back(k);
        writeRaw({}, deletes);
        if (!c.puts.empty()) writeRaw(c.puts);
        Block got = db.getBlock(12);
        EXPECT_EQ(got.hash, c.expectedHash);
        // A missing block is reported by a number that is not positive, so callers test the number
        // and not the hash.
        EXPECT_EQ(got.number > 0, !c.expectedHash.empty());
    }
    // These reads rely on the last case above, which left the text of block 9 under its block:
    // key.
    EXPECT_EQ(db.getBlockByHash(f.b9.hash).number, 9);
    EXPECT_EQ(db.getBlockByHash(f.b9.hash).records.size(), 2u);
    EXPECT_EQ(db.getBlockByHash("missing").number, -1);
    EXPECT_EQ(db.getBlockByHash("").number, -1);
}

// A read by hash answers with the text stored now: a text rewritten under
// the same key, or removed, is never answered from an earlier read.
TEST_F(BlockDbTest, ReadByHashFollowsARewrittenText) {
    const Fixtures& f = fx();
    CBlockDB db;
    const std::string key = "block:" + f.b12.hash;
    // A read that keeps no parsed copy (as a walk far behind the tip reads)
    // answers for the stored text as well, after a kept read and before one.
    for (const bool keep : {true, false}) {
        writeRaw({{key, text(f.b12)}});
        EXPECT_EQ(db.getBlockByHash(f.b12.hash, keep).records.size(), f.b12.records.size()) << keep;
        // The text of block 9 goes under the key of block 12, so a stale parsed copy would answer
        // 12 where 9 is expected. It also shows that the read does not compare the hash inside the
        // text with the one asked for.
        writeRaw({{key, text(f.b9)}});
        EXPECT_EQ(db.getBlockByHash(f.b12.hash, keep).number, 9) << keep;
        // The read in the other mode must agree, whichever of the two may have kept a copy.
        EXPECT_EQ(db.getBlockByHash(f.b12.hash, !keep).hash, f.b9.hash) << keep;
        writeRaw({}, {key});
        EXPECT_EQ(db.getBlockByHash(f.b12.hash, keep).number, -1) << keep;
        writeRaw({{key, text(f.b12)}});
        EXPECT_EQ(db.getBlockByHash(f.b12.hash, keep).number, 12) << keep;
    }
}

TEST(BlockDbRules, LinkRule) {
    // Parent 10 with hash P and child 20 naming both form a valid link across empty slots. Each
    // case alters this pair in one respect, so a false result can be traced to one part of the
    // rule.
    Block parent;
    parent.number = 10;
    parent.hash = "P";
    Block base;
    base.number = 20;
    base.previous_block_id = 10;
    base.previous_block_hash = "P";
    struct Case {
        const char* name;
        std::function<void(Block& child, Block& parent)> change;
        bool links;
    };
    const std::vector<Case> cases = {
        {"links", [](Block&, Block&) {}, true},
        {"child number 0", [](Block& c, Block&) { c.number = 0; }, false},
        {"parent number 0",
         [](Block& c, Block& p) {
             // The child is changed as well, so that its previous number still equals the parent's
             // and the zero itself is what must break the link.
             p.number = 0;
             c.previous_block_id = 0;
         },
         false},
        {"previous number differs", [](Block& c, Block&) { c.previous_block_id = 9; }, false},
        {"previous number equals its own number", [](Block& c, Block&) { c.number = 10; }, false},
        {"child before parent", [](Block& c, Block&) { c.number = 5; }, false},
        {"previous hash differs", [](Block& c, Block&) { c.previous_block_hash = "Q"; }, false},
        {"both hashes empty",
         [](Block& c, Block& p) {
             // Two empty hashes are equal as strings, yet they must not count as a match;
             // otherwise blocks without a hash would link to each other.
             c.previous_block_hash.clear();
             p.hash.clear();
         },
         false},
        {"previous hash in another case", [](Block& c, Block&) { c.previous_block_hash = "p"; }, false},
        {"gap of many slots", [](Block& c, Block&) { c.number = 1000000; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases change both blocks, so each works on fresh copies.
        Block child = base, p = parent;
        c.change(child, p);
        EXPECT_EQ(CBlockDB::childConnectsToParent(child, p), c.links);
    }
}

TEST(BlockDbRules, VariantRule) {
    auto block = [](std::int64_t number, const std::string& hash, int records) {
        Block b;
        b.number = number;
        b.hash = hash;
        // Default records are enough, because the rule looks at how many there are and not at what
        // they contain.
        b.records.resize(static_cast<std::size_t>(records));
        return b;
    };
    struct Case {
        Block candidate, current;
        bool prefer;
    };
    // The first two pairs of rows are the same blocks with the roles swapped. Exactly one
    // direction may prefer, so the winner does not depend on which variant was stored first. A
    // current block whose number is not positive counts as none, and loses even with nine records
    // against zero.
    const std::vector<Case> cases = {
        {block(5, "zz", 3), block(5, "aa", 2), true},  // more records, whatever the hashes
        {block(5, "aa", 2), block(5, "zz", 3), false},
        {block(5, "aa", 2), block(5, "bb", 2), true},  // equal counts: the smaller hash
        {block(5, "bb", 2), block(5, "aa", 2), false},
        {block(5, "aa", 2), block(5, "aa", 2), false},   // never prefers itself
        {block(5, "Z", 1), block(5, "a", 1), true},      // byte-wise: upper case first
        {block(5, "\xff", 1), block(5, "a", 1), false},  // bytes compare unsigned
        {block(5, "zz", 0), block(-1, "", 0), true},     // against no block
        {block(5, "zz", 0), block(0, "aa", 9), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(CBlockDB::preferBlockVariant(cases[i].candidate, cases[i].current), cases[i].prefer);
    }
}

// ---------------------------------------------------------------------------
// Without a database

TEST(BlockDbClosed, ErrorLinesWithoutADatabase) {
    ScopedStoreDir dir;
    {
        // A plain file takes the name that the database directory needs, so leveldb cannot create
        // it. The name is relative, like the ./blockdb of the store, and both resolve in the
        // working directory.
        std::ofstream blocker("blockdb");
        blocker << "not a directory";
    }  // the open fails
    std::string err = captureStderr([] { EXPECT_EQ(CBlockDB::getDatabase(), nullptr); });
    EXPECT_NE(err.find("Unable to open/create database './blockdb'\n"), std::string::npos) << err;

    CBlockDB db;
    Block some = fx().b9;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string out;
    };
    const std::string e = "Error: CBlockDB::";
    // The lines are compared exactly, including the space before the line end, and "" means that
    // the call must fail silently. getNextBlock prints two lines because it asks for the next
    // number and then reads a block with the -1 it got. getConnectedLatestBlockId stops after the
    // first block is not found, so it prints one.
    const std::vector<Case> cases = {
        {"getBlock", [&] { EXPECT_EQ(db.getBlock(1).number, -1); }, e + "getBlock \n"},
        {"getBlockByHash", [&] { EXPECT_EQ(db.getBlockByHash("ab").number, -1); }, e + "getBlockByHash \n"},
        {"getBlockByHash of empty", [&] { EXPECT_EQ(db.getBlockByHash("").number, -1); }, ""},
        {"getFirstBlockId", [&] { EXPECT_EQ(db.getFirstBlockId(), -1); }, e + "getFirstBlockId \n"},
        {"setFirstBlockId", [&] { db.setFirstBlockId(3); }, e + "setFirstBlockId \n"},
        {"getLatestBlockId", [&] { EXPECT_EQ(db.getLatestBlockId(), -1); }, e + "getLatestBlockId \n"},
        {"setLatestBlockId", [&] { db.setLatestBlockId(3); }, e + "setLatestBlockId \n"},
        {"getNextBlockId", [&] { EXPECT_EQ(db.getNextBlockId(3), -1); }, e + "getNextBlockId \n"},
        {"GetBlocks", [&] { db.GetBlocks(); }, e + "GetBlocks \n"},
        {"DeleteAll", [&] { db.DeleteAll(); }, e + "DeleteAll \n"},
        {"getNextBlock", [&] { EXPECT_EQ(db.getNextBlock(some).number, -1); },
         e + "getNextBlockId \n" + e + "getBlock \n"},
        {"getConnectedLatestBlockId", [&] { EXPECT_EQ(db.getConnectedLatestBlockId(), -1); }, e + "getFirstBlockId \n"},
        {"getNextBlockByHash", [&] { EXPECT_EQ(db.getNextBlockByHash(some).number, -1); }, ""},
        {"getStoredBlocks", [&] { EXPECT_TRUE(db.getStoredBlocks().empty()); }, ""},
        {"getSchemaVersion", [&] { EXPECT_EQ(db.getSchemaVersion(), 0); }, ""},
        {"getLatestBlockHash", [&] { EXPECT_EQ(db.getLatestBlockHash(), ""); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // Each call tries the open again and reports the failure on stderr. The outer capture
        // keeps that text out of the test log, and only stdout is compared.
        captureStderr([&] { out = captureStdout(c.call); });
        EXPECT_EQ(out, c.out);
    }
    // The open is tried again on every call and succeeds once possible.
    std::remove("blockdb");
    EXPECT_NE(CBlockDB::getDatabase(), nullptr);
}

// ---------------------------------------------------------------------------
// Whole-store operations

TEST_F(BlockDbTest, DeleteAllListsEveryKeyAndErasesThem) {
    putChain({10, 25});
    // The queued record, together with the two raw keys below, makes the erase cover mempool,
    // reorg and fork keys besides those of the chain.
    ASSERT_TRUE(
        CMempool().addToQueue(makeRecord(CFunctions::VOTE, testKey(3), "", 0, 0.1, 0, CNetworkTime::getEpoch())));
    writeRaw({{"last_reorg_reason", "x"}, {"fork_variant_count", "0"}});
    std::vector<std::string> keys = storeKeys();
    // Guards the test against passing on a nearly empty store.
    ASSERT_GT(keys.size(), 15u);
    std::string expected;
    // Built from the key listing before the erase, so the lines must also come in the order of the
    // keys.
    for (const std::string& k : keys) expected += "Delete: " + k + "\n";

    CBlockDB db;
    // Read before the erase, so that getNextBlockByHash can later be asked with a real hash whose
    // entries are gone.
    Block tip = db.getBlock(25);
    std::uint64_t before = CBlockDB::generation();
    std::string out = captureStdout([&] { db.DeleteAll(); });
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(storeKeys().empty());
    // Whoever remembers a generation must see that the chain has changed after an erase, just as
    // after a write.
    EXPECT_GT(CBlockDB::generation(), before);
    EXPECT_EQ(db.getFirstBlockId(), -1);
    EXPECT_EQ(db.getNextBlock(db.getBlock(10)).number, -1);
    EXPECT_EQ(db.getNextBlockByHash(tip).number, -1);
    EXPECT_TRUE(CMempool().peekQueueRecords().empty());

    // Deleting an empty store lists nothing.
    EXPECT_EQ(captureStdout([&] { db.DeleteAll(); }), "");
}

// The erase of a store that stays open lists and erases the same keys and
// leaves the store at the current schema, which no upgrade would write
// before the next open.
TEST_F(BlockDbTest, DeleteAllKeepingSchemaLeavesTheSchemaVersion) {
    putChain({10, 25});
    std::string expected;
    for (const std::string& k : storeKeys()) expected += "Delete: " + k + "\n";
    // The version key is in the listing of deleted keys although it is there again afterwards, so
    // the printed output is the same as that of DeleteAll.
    ASSERT_NE(expected.find("Delete: chain:schema_version\n"), std::string::npos);
    CBlockDB db;
    EXPECT_EQ(captureStdout([&] { db.DeleteAllKeepingSchema(); }), expected);
    EXPECT_EQ(storeDump(), (Dump{{"chain:schema_version", "2"}}));
    EXPECT_EQ(db.getSchemaVersion(), CBlockDB::CURRENT_SCHEMA_VERSION);
    EXPECT_EQ(db.getFirstBlockId(), -1);
    EXPECT_EQ(db.getLatestBlockId(), -1);
}

// The erase holds the store lock from its key listing to its commit: a block
// stored meanwhile (under the lock, as every block store is) is erased with
// the rest, never left beside a store without its first block.
TEST_F(BlockDbTest, DeleteAllWaitsForTheStoreLock) {
    putChain({10, 25});
    std::atomic<bool> done{false};
    // Declared outside the guarded block, because the join has to come after the lock is released.
    // Joining while holding it would wait for a thread that waits for the lock.
    std::thread eraser;
    {
        CLockGuard storing(CBlockDB::storeLock());
        eraser = std::thread([&] {
            captureStdout([] { CBlockDB().DeleteAll(); });
            done = true;
        });
        // The poll is expected to run out: after 300 ms the eraser must still be waiting. A thread
        // that is slow to start leaves done false as well, so a busy machine cannot make this
        // check fail.
        EXPECT_FALSE(testsupport::pollUntil([&] { return done.load(); }, std::chrono::milliseconds(300)));
        // Stored before the guard ends. An eraser that had listed its keys without the lock would
        // miss those of block 40, and the final check would find them.
        putChain({40});
    }
    eraser.join();
    EXPECT_TRUE(storeKeys().empty());
}

TEST_F(BlockDbTest, GetBlocksPrintsEveryKeyAndValue) {
    writeRaw({{"a", "1"}, {"zz", "two words"}});
    std::string out = captureStdout([] { CBlockDB().GetBlocks(); });
    // leveldb iterates in byte order of the keys, so the schema key falls between "a" and "zz".
    EXPECT_EQ(out, "a : 1\nchain:schema_version : 2\nzz : two words\n");
}

TEST_F(BlockDbTest, GenerationMovesOnChainKeysOnly) {
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);
    struct Case {
        std::string key;
        bool moves;
    };
    // Mempool keys and values derived from the chain must not move the generation.
    // chain:connected_latest is the telling case: it shares its prefix with keys that do move it,
    // so testing for chain: alone would give the wrong answer.
    const std::vector<Case> cases = {
        {"block:h", true},
        {"b_5", true},
        {"bf_x", true},
        {"slot:5:h", true},  // the fork-variant count is made from these
        {"canonical:5", true},
        {"next_block_5", true},
        {"next:h", true},
        {"chain:first_block", true},
        {"first_block_id", true},
        {"chain:latest_block", true},
        {"latest_block_id", true},
        {"chain:latest_hash", true},
        {"mempool:next_sequence", false},
        {"chain:connected_latest", false},
        {"last_reorg_time", false},
        {"fork_variant_count", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::uint64_t before = CBlockDB::generation();
        writeRaw({{c.key, "1"}});
        EXPECT_EQ(CBlockDB::generation() != before, c.moves);
    }
}

TEST_F(BlockDbTest, LinkEpochMovesWhenALinkChangesNotWhenOneIsAdded) {
    // The store is opened first because an open moves the epoch by itself, as the end of this test
    // shows.
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);
    struct Case {
        const char* name;
        KeyValues puts;
        std::vector<std::string> deletes;
        std::vector<std::string> changed;  // the keys that move the epoch
    };
    // The cases run in order on one store and build on each other: "same link again" needs the
    // link of the first case, and "absent link removed" needs the removal just before it. Only
    // next: and block: keys count, and only when an existing value changes or goes; canonical
    // entries and the tip never move the epoch.
    const std::vector<Case> cases = {
        {"new link", {{"next:a", "b"}}, {}, {}},
        {"new block text", {{"block:b", "text"}}, {}, {}},
        {"same link again", {{"next:a", "b"}}, {}, {}},
        {"link repointed", {{"next:a", "c"}}, {}, {"next:a"}},
        {"block text changed", {{"block:b", "other"}}, {}, {"block:b"}},
        {"link removed", {}, {"next:a"}, {"next:a"}},
        {"absent link removed", {}, {"next:a"}, {}},
        {"canonical entries and tip", {{"canonical:5", "b"}, {"b_5", "x"}, {"chain:latest_block", "5"}}, {}, {}},
        {"canonical entries changed", {{"canonical:5", "c"}, {"b_5", "y"}, {"next_block_4", "5"}}, {}, {}},
        {"a link added and a text changed", {{"next:n", "m"}, {"block:b", "third"}}, {}, {"block:b"}},
    };
    const std::uint64_t start = CBlockDB::linkEpoch();
    // A multiset, since block:b changes in two cases and the log must report it twice.
    std::multiset<std::string> all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t before = CBlockDB::linkEpoch();
        writeRaw(c.puts, c.deletes);
        EXPECT_EQ(CBlockDB::linkEpoch() != before, !c.changed.empty());
        // The keys behind the move, and the epoch they bring the log to.
        std::uint64_t now = 0;
        std::vector<std::string> keys;
        // When nothing has changed, the call still succeeds and returns an empty list. False is
        // kept for a log that cannot answer.
        ASSERT_TRUE(CBlockDB::linkChangesSince(before, now, keys));
        EXPECT_EQ(now, CBlockDB::linkEpoch());
        EXPECT_EQ(keys, c.changed);
        all.insert(c.changed.begin(), c.changed.end());
    }
    std::uint64_t now = 0;
    std::vector<std::string> keys;
    ASSERT_TRUE(CBlockDB::linkChangesSince(start, now, keys));
    EXPECT_EQ(std::multiset<std::string>(keys.begin(), keys.end()), all);
    // Within one batch only the net change counts.
    leveldb::WriteBatch batch;
    // next:z is absent before the batch, so the net effect is one added link. Counting each put by
    // itself would wrongly see a change from 1 to 2.
    batch.Put("next:z", "1");
    batch.Put("next:z", "2");
    std::uint64_t before = CBlockDB::linkEpoch();
    ASSERT_TRUE(CBlockDB::commitBatch(CBlockDB::getDatabase(), batch));
    EXPECT_EQ(CBlockDB::linkEpoch(), before);
    leveldb::WriteBatch again;
    // The key ends with the value it had, so a delete followed by the same put is no change
    // either.
    again.Delete("next:z");
    again.Put("next:z", "2");
    ASSERT_TRUE(CBlockDB::commitBatch(CBlockDB::getDatabase(), again));
    EXPECT_EQ(CBlockDB::linkEpoch(), before);

    // An erase or a reopen moves it with no key to tell: no kept walk survives it.
    before = CBlockDB::linkEpoch();
    captureStdout([] { CBlockDB().DeleteAll(); });
    EXPECT_NE(CBlockDB::linkEpoch(), before);
    // False tells the caller that the log does not reach back to its epoch, so it has to drop what
    // it kept instead of repairing it key by key.
    EXPECT_FALSE(CBlockDB::linkChangesSince(before, now, keys));
    before = CBlockDB::linkEpoch();
    CBlockDB::closeDatabase();
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);
    EXPECT_NE(CBlockDB::linkEpoch(), before);
    EXPECT_FALSE(CBlockDB::linkChangesSince(before, now, keys));
    // A log too long to keep loses its oldest changes, never a part of one.
    before = CBlockDB::linkEpoch();
    writeRaw({{"next:old", "1"}});
    // The key starts at "1" and each round stores a value other than the one before (0, 1, 2 and
    // so on), so every batch is a real change and adds an entry to the log.
    for (int i = 0; i < 20000; ++i) {
        leveldb::WriteBatch flip;
        flip.Put("next:old", std::to_string(i));
        ASSERT_TRUE(CBlockDB::commitBatch(CBlockDB::getDatabase(), flip));
    }
    EXPECT_FALSE(CBlockDB::linkChangesSince(before, now, keys));
    // Each of these changes moves the epoch by one, so going back 3 must give exactly the last
    // three entries, even though older ones are gone.
    ASSERT_TRUE(CBlockDB::linkChangesSince(CBlockDB::linkEpoch() - 3, now, keys));
    EXPECT_EQ(keys, std::vector<std::string>(3, "next:old"));
}

// ---------------------------------------------------------------------------
// Two processes on one directory

// Runs only as the child of SecondProcessIsRefused.
TEST(BlockDbProcess, SecondProcessChild) {
    // The variable is set by the parent test alone. In an ordinary run of the whole program this
    // test skips itself.
    const char* dir = std::getenv("VARNEL_SECOND_PROCESS_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs only as a child process";
    // Brings ./blockdb to the same directory that the parent process holds open.
    ASSERT_EQ(chdir(dir), 0);
    EXPECT_EQ(CBlockDB::getDatabase(), nullptr);
    CBlockDB db;
    // This read tries the open a second time and fails again, which is why the parent finds the
    // error text twice.
    EXPECT_EQ(db.getLatestBlockId(), -1);
}

TEST_F(BlockDbTest, SecondProcessIsRefused) {
    // Storing the chain opens the database in this process, and leveldb's lock on the directory
    // stays held while the child runs.
    std::vector<Block> chain = putChain({10, 25});
    const std::string errPath = dir() + "/child.err";
    // The fork must be followed by an exec: a plain copy of this process would inherit the open
    // database in its memory and never try to take the lock.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's test report on stdout is dropped, while stderr goes to a file, because its
        // lines are compared below.
        int out = open("/dev/null", O_WRONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        setenv("VARNEL_SECOND_PROCESS_DIR", dir().c_str(), 1);
        execl("/proc/self/exe", "blockdb_test", "--gtest_filter=BlockDbProcess.SecondProcessChild", nullptr);
        // Reached only when execl fails. _exit ends the copy without running the exit handlers or
        // flushing the buffers it shares with the parent's image, and 127 makes the status check
        // below fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A skipped test also exits with 0, so this alone does not prove that the child did its work;
    // the count of lines below does.
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::istringstream in(testsupport::slurp(errPath));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Must be an ASSERT, since the loop indexes the lines up to 7.
    ASSERT_EQ(lines.size(), 8u) << "two attempts of four lines each";
    for (std::size_t attempt = 0; attempt < 2; ++attempt) {
        const std::string* l = &lines[attempt * 4];
        EXPECT_EQ(l[0], "Varnel path: " + dir() + "/varnel");
        EXPECT_EQ(l[1], "Unable to open/create database './blockdb'");
        // rfind with position 0 tests for a prefix. What follows is the operating system's own
        // error text, which may vary.
        EXPECT_EQ(l[2].rfind("IO error: lock ./blockdb/LOCK: ", 0), 0u) << l[2];
        EXPECT_EQ(l[3],
                  "Another Varnel process is probably already using this blockdb. Stop it before starting another "
                  "node in this directory.");
    }

    // The first process is unharmed.
    CBlockDB db;
    EXPECT_EQ(db.getBlock(25).hash, chain[1].hash);
    // Linking a block onto 25 and walking up to 40 shows that the first process can still write as
    // well as read after the refused attempts.
    Block next = makeChainBlock(40, &chain[1], testKey(0), testKey(0), testKey(1), 3);
    ASSERT_TRUE(putBlock(next));
    EXPECT_EQ(db.getConnectedLatestBlockId(), 40);
    EXPECT_TRUE(checkStoreInvariants().empty());
}

}  // namespace

// ---------------------------------------------------------------------------
// A writer killed at random moments: a child process stores blocks with
// their indexes, moves the tip and admits, lists and drains mempool records
// in a loop; it is killed with SIGKILL twenty times, and after each kill the
// store must read back with every index consistent.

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
    // The round feeds the seed, so each round makes its own choices and makes the same ones on
    // every run. What varies is how far the child gets before the kill.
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
    // Each round shifts its base by 1000 and uses only 60 consecutive values, so the times of one
    // round do not overlap those of the next.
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
        // Number and salt together give the other records hashes of their own, so they do not
        // match a queued record.
        if (salt % 5 != 0) r.hash = "synthetic-" + std::to_string(number) + "-" + std::to_string(salt);
        b.records.push_back(r);
        b.records_merkle_root = functions.getRecordsMerkleRoot(b.records);
        // Taken last, since getBlockHash works on the block as it stands: a field set afterwards
        // would leave the hash out of step with the block.
        b.hash = functions.getBlockHash(b);
        return b;
    };
    // Ends the child if the parent never kills it, so that a broken run leaves no process writing
    // for ever. A child that gets this far fails the parent's check for death by signal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < deadline; ++i) {
        // The tip is read from the store on every turn, so a new round continues from whatever the
        // killed one left behind.
        std::int64_t tip = db.getLatestBlockId();
        Block parent = tip > 0 ? db.getBlock(tip) : Block();
        const bool first = parent.number <= 0;
        // Leaves gaps of up to two slots: after block 10 comes 11, 12 or 13. A store without a
        // readable tip starts at 10.
        std::int64_t number = first ? 10 : parent.number + 1 + static_cast<std::int64_t>(rng() % 3);
        Block next = block(number, first ? nullptr : &parent, testKey(0).pub, i);
        PutOptions options;
        options.first = first;
        // About one block in three takes this path, which opens a moment when the block and its
        // links are stored but the tip still names the parent. A kill there must leave a
        // consistent store too.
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
            // The other creator and the shifted salt give the variant a different hash under the
            // same number and parent. With canonical, link and tip off, it must not displace the
            // block stored above.
            putBlock(block(number, &parent, testKey(1).pub, i + 7), side);
        }
        pool.addToQueue(records[static_cast<std::size_t>(i) % records.size()]);
        // Listing runs at i = 3, 16, 29 and so on, draining at 5, 22, 39. As 13 and 17 share no
        // factor, the two fall at changing distances and meet on the same turn, first at i = 107,
        // so kills can hit many mixtures of queue work and block writes.
        if (i % 13 == 3) pool.peekQueueRecords();
        if (i % 17 == 5) pool.parseQueueRecords();
    }
}

// A fixture name of its own sets the crash run apart from the BlockDbTest suite.
class CrashTest : public ChainStoreTest {};

// All rounds share one directory, so damage left by an early kill would be carried into the later
// ones, and the chain grows across them.
TEST_F(CrashTest, KilledWritersLeaveAConsistentStore) {
    std::mt19937 rng(424242);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // leveldb admits one process at a time, so the parent has to let go of the store before
        // the child can open it.
        CBlockDB::closeDatabase();
        const testsupport::ChildTest child = testsupport::startChildTest(
            "CrashChild.Run", {{"VARNEL_CRASH_DIR", dir()}, {"VARNEL_CRASH_ROUND", std::to_string(round)}},
            "VARNEL_CRASH_READY_FD");
        ASSERT_GE(child.pid, 0);
        char byte = 0;
        // Waiting for the byte makes the delay count from a known point in the child instead of
        // from the start of its process.
        const bool started = testsupport::readChildByte(child, byte) && byte == 'r';
        // A delay from 0 to 59999 microseconds. The seed is fixed, so the sequence of delays
        // repeats between runs, though the scheduler still shifts where each kill lands.
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        // The child is killed and its descriptor closed before any check that could leave the
        // test, so a failure does not leave a writer behind in the directory.
        const int status = testsupport::killChildTest(child);
        close(child.readyFd);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(started) << "the child did not start";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;

        // Opening the store again lets leveldb recover from its log; the invariants are then
        // checked on what survived.
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        std::vector<std::string> problems = checkStoreInvariants();
        std::string report;
        for (const std::string& p : problems) report += p + "\n";
        EXPECT_TRUE(problems.empty()) << report;
        // Listing the queue may prune records that blocks have taken, which writes to the store,
        // so the invariants are checked a second time after it.
        CMempool().peekQueueRecords();
        EXPECT_TRUE(checkStoreInvariants().empty());
    }
    CBlockDB db;
    // The first block has number 10, so a higher tip needs at least one more block stored on top
    // of it.
    EXPECT_GT(db.getLatestBlockId(), 10) << "the writers made progress";
    // The tip is reachable from the first block. The walk may go one block
    // further: the tip moves in a write of its own after the block and its
    // links, and the last kill may fall between the two.
    const std::int64_t connected = db.getConnectedLatestBlockId();
    EXPECT_GE(connected, db.getLatestBlockId());
    // Reading the end of the walk back by number checks that the links and the canonical entries
    // agree on that block.
    EXPECT_EQ(db.getBlock(connected).number, connected);
    // Shows that records were really admitted to the queue, so the kills had mempool writes to
    // interrupt and not only block writes.
    EXPECT_NE(storeDump().count("mempool:next_sequence"), 0u);
}

}  // namespace
