// The console's store diagnostics ("chainid", "chain", "forks", "reorgs"):
// the exact text of each view on small stores built for one edge case each,
// and the shared key and block formatters they print with.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "chain/replay/connectedtip.h"
#include "chain/store/storesummary.h"
#include "node/console/consolediagnostics.h"
#include "node/console/consoleformat.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

// The shortened form, written out here from the rule so that the views'
// lines are checked against text the test builds itself.
std::string shortOf(const std::string& t) { return t.size() > 16 ? t.substr(0, 12) + "..." : t; }

// Fits only blocks with creator, hash and merkle root set: it always writes those fields, while
// blockSummary shows "-" for an empty creator and leaves out an empty hash or merkle root.
std::string summaryOf(const Block& b) {
    return "block " + std::to_string(b.number) + " prev " + std::to_string(b.previous_block_id) + " records " +
           std::to_string(b.records.size()) + " creator " + shortOf(b.creator_key) + " hash " + shortOf(b.hash) +
           (b.previous_block_hash.empty() ? "" : " prevhash " + shortOf(b.previous_block_hash)) + " merkle " +
           shortOf(b.records_merkle_root);
}

// The views write to the stream they are given, so a string stream is enough and stdout need not
// be redirected.
std::string capture(void (*view)(std::ostream&)) {
    std::ostringstream out;
    view(out);
    return out.str();
}

// Sixteen characters are the longest text shown whole; with seventeen, the first twelve are kept
// and "..." follows. An empty key becomes "-".
TEST(ConsoleFormat, ShortKeyAndBlockSummary) {
    EXPECT_EQ(consoleformat::shortKey(""), "-");
    EXPECT_EQ(consoleformat::shortKey("0123456789abcdef"), "0123456789abcdef");
    EXPECT_EQ(consoleformat::shortKey("0123456789abcdefg"), "0123456789ab...");
    Block b;
    b.number = 7;
    b.previous_block_id = 5;
    b.creator_key = "";
    EXPECT_EQ(consoleformat::blockSummary(b), "block 7 prev 5 records 0 creator -");
    b.records.resize(2);
    b.creator_key = "02AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The escape byte turns into "?" and still takes one of the twelve places: "?[2J" and the
    // eight letters "abcdefgh" make up the shortened hash.
    b.hash = "\x1b[2Jabcdefghijklmnop";
    b.records_merkle_root = "root";
    EXPECT_EQ(consoleformat::blockSummary(b),
              "block 7 prev 5 records 2 creator 02AAAAAAAAAA... hash ?[2Jabcdefgh... merkle root");
}

class ConsoleDiagnosticsTest : public LoneCreatorChainTest {
protected:
    void SetUp() override {
        LoneCreatorChainTest::SetUp();
        // Both are cleared through static calls, so what they hold is shared by the whole process;
        // without this a test could be answered from the store of the test before it.
        CStoreSummary::clear();
        CConnectedTip::clear();
    }
    // A child stored as the new tip with its indexes.
    Block extend(const Block& parent, std::int64_t number) {
        Block c = child(parent, number);
        EXPECT_TRUE(putBlock(c));
        return c;
    }
    using LoneCreatorChainTest::storeOnly;
    // A child stored under its hash only.
    Block storeOnly(const Block& parent, std::int64_t number, int tag = 1) {
        // The tag gives the block content of its own. The fork tests rely on this: storeOnly(g,
        // base + 1) beside extend(g, base + 1) must give a second block with another hash, not the
        // same block again.
        Block c = child(parent, number, tag);
        // Calls the base class overload that takes a block. The using-declaration above keeps it
        // visible; otherwise the function of the same name in this class would hide it.
        storeOnly(c);
        return c;
    }
    // The part with which the chain view begins in each test here. A block number of -1 means
    // there is none. The last two counts differ as soon as a block lies off the chain: three
    // connected blocks and one branch block give 3 and 4.
    std::string chainHead(std::int64_t first, std::int64_t latest, std::int64_t connected, std::int64_t count,
                          std::size_t stored) {
        return " Chain diagnostics:\n  schema version: 2\n  first block: " + std::to_string(first) +
               "\n  latest indexed block: " + std::to_string(latest) +
               "\n  latest connected block: " + std::to_string(connected) +
               "\n  connected blocks: " + std::to_string(count) + "\n  stored blocks: " + std::to_string(stored) + "\n";
    }
    // The local argument carries two lines of the view: the block number, then a line break and
    // the genesis hash line, so callers pass both in one string.
    std::string identity(const std::string& configured, const std::string& local, bool matches) {
        return " Chain identity:\n" + configured + "  local genesis block: " + local +
               "\n  matches configured genesis: " + (matches ? "yes" : "no") + "\n";
    }
};

// The settings shown when no "varnel.conf" exists; strict genesis is on by default.
const char* const kNoConfig =
    "  network: main\n  configured genesis block: -1\n  configured genesis hash: -\n  strict genesis: yes\n";

TEST_F(ConsoleDiagnosticsTest, EmptyStore) {
    // Without a configured genesis there is nothing to contradict, so even a store with no genesis
    // block counts as matching.
    EXPECT_EQ(capture(consolediagnostics::printChainIdentity),
              identity(kNoConfig, "-1\n  local genesis hash: -", true));
    // With no connected tip the view ends after its counts; the tip, child and listing lines are
    // left out.
    EXPECT_EQ(capture(consolediagnostics::printChainDiagnostics), chainHead(-1, -1, -1, 0, 0));
    EXPECT_EQ(capture(consolediagnostics::printForkDiagnostics),
              " Fork diagnostics:\n  non-canonical fork variants: 0\n  variants: -\n");
    EXPECT_EQ(capture(consolediagnostics::printReorgDiagnostics), " Reorg diagnostics:\n  last reorg: -\n");
}

// The last two cases share the same wrong hash and differ only in strict_genesis. With 0 the view
// still answers "yes", so that line tells whether the local genesis is accepted under the
// settings, not whether the hashes are equal.
TEST_F(ConsoleDiagnosticsTest, ConfiguredGenesisPresentAbsentAndNotMatching) {
    const Block g = genesis();
    const std::string local = std::to_string(base) + "\n  local genesis hash: " + g.hash;
    struct Case {
        std::string config;  // "varnel.conf"; empty: no file
        std::string shown;   // the configured lines
        bool matches;
    };
    const std::string b = std::to_string(base);
    const std::vector<Case> cases = {
        {"", kNoConfig, true},
        {"network=testnet\ngenesis_block=" + b + "\ngenesis_hash=" + g.hash + "\n",
         "  network: testnet\n  configured genesis block: " + b + "\n  configured genesis hash: " + g.hash +
             "\n  strict genesis: yes\n",
         true},
        {"network=testnet\ngenesis_block=" + b + "\ngenesis_hash=" + std::string(64, 'f') + "\n",
         "  network: testnet\n  configured genesis block: " + b +
             "\n  configured genesis hash: " + std::string(64, 'f') + "\n  strict genesis: yes\n",
         false},
        {"network=testnet\ngenesis_block=" + b + "\ngenesis_hash=" + std::string(64, 'f') + "\nstrict_genesis=0\n",
         "  network: testnet\n  configured genesis block: " + b +
             "\n  configured genesis hash: " + std::string(64, 'f') + "\n  strict genesis: no\n",
         true},
    };
    for (const Case& c : cases) {
        // The case without a file has to come first: the loop removes no file, so later in the
        // list it would run under the settings of the case before it.
        if (!c.config.empty()) writeConfigFile(c.config);
        EXPECT_EQ(capture(consolediagnostics::printChainIdentity), identity(c.shown, local, c.matches)) << c.config;
    }
}

TEST_F(ConsoleDiagnosticsTest, ConnectedTipWithAMissingIndexedChild) {
    const Block g = genesis();
    const Block a = extend(g, base + 1);
    const Block t = extend(a, base + 2);
    // Points the index behind the tip at a number under which no block is stored. The view then
    // shows the number from the index but reports the block as missing, and all the counts stay at
    // three.
    writeRaw({{"next_block_" + std::to_string(t.number), std::to_string(base + 9)}});
    EXPECT_EQ(capture(consolediagnostics::printChainDiagnostics),
              chainHead(base, base + 2, base + 2, 3, 3) + "  connected tip: " + summaryOf(t) +
                  "\n  indexed child after connected tip: " + std::to_string(base + 9) +
                  "\n  indexed child block: missing\n  direct stored children of connected tip: 0\n"
                  "  stored blocks after connected tip: 0\n");
}

TEST_F(ConsoleDiagnosticsTest, TwelveBlocksAboveTheTipOfWhichTenAreListed) {
    const Block g = genesis();
    const Block t = extend(g, base + 1);
    // A branch whose first block is missing, so the walk cannot reach it;
    // stored highest first, so the listing's number order shows.
    const Block gap = child(t, base + 2);
    std::vector<Block> above;
    const Block* parent = &gap;
    for (int i = 1; i <= 12; ++i) {
        // The new block is complete before push_back can move the vector's storage, and parent is
        // set again right afterwards, so the pointer is never used once it has gone stale. The
        // numbers run from base + 3 to base + 14.
        above.push_back(child(*parent, gap.number + i));
        parent = &above.back();
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) ASSERT_TRUE(putBlock(*it, PutOptions::storeOnly()));
    // Fourteen stored blocks are the two connected ones plus the twelve of the branch. The tip has
    // no stored child, because the block between, gap, is never put into the store.
    std::string want = chainHead(base, base + 1, base + 1, 2, 14) + "  connected tip: " + summaryOf(t) +
                       "\n  indexed child after connected tip: -\n  direct stored children of connected tip: 0\n"
                       "  stored blocks after connected tip: 12\n";
    // The ten lowest numbers are listed, base + 3 to base + 12; the two above them appear only in
    // the count.
    for (int i = 0; i < 10; ++i) want += "    " + summaryOf(above[i]) + "\n";
    EXPECT_EQ(capture(consolediagnostics::printChainDiagnostics), want);
}

TEST_F(ConsoleDiagnosticsTest, ParentIndexMismatch) {
    const Block g = genesis();
    const Block a = extend(g, base + 1);
    const Block t = extend(a, base + 2);
    // Its parent is a at base + 1, yet its number is base + 3, so the number just below it belongs
    // to the tip. The view marks this with "parent-index" and the tip's number, and does not count
    // the block among the tip's children.
    const Block x = storeOnly(a, base + 3);
    EXPECT_EQ(capture(consolediagnostics::printChainDiagnostics),
              chainHead(base, base + 2, base + 2, 3, 4) + "  connected tip: " + summaryOf(t) +
                  "\n  indexed child after connected tip: -\n  direct stored children of connected tip: 0\n"
                  "  stored blocks after connected tip: 1\n    " +
                  summaryOf(x) + " parent-index " + std::to_string(t.number) + "\n");
}

TEST_F(ConsoleDiagnosticsTest, NoVariantsThenVariantsOnTwoNumbers) {
    const Block g = genesis();
    const Block a = extend(g, base + 1);
    const Block b = extend(a, base + 2);
    EXPECT_EQ(capture(consolediagnostics::printForkDiagnostics),
              " Fork diagnostics:\n  non-canonical fork variants: 0\n  variants: -\n");
    // One rival for each of the two numbers above the genesis, stored without touching the
    // indexes, so a and b stay canonical.
    const Block a2 = storeOnly(g, base + 1);
    const Block b2 = storeOnly(a, base + 2);
    auto line = [](const Block& v, bool canonical) {
        return "    block " + std::to_string(v.number) + (canonical ? " canonical" : " fork") + " hash " +
               shortOf(v.hash) + " prevhash " + shortOf(v.previous_block_hash) + " creator " + shortOf(v.creator_key) +
               "\n";
    };
    // The count covers the two forks alone, while the listing also shows the canonical block of
    // each number. Higher numbers come first, and within a number the canonical block precedes its
    // fork.
    EXPECT_EQ(capture(consolediagnostics::printForkDiagnostics),
              " Fork diagnostics:\n  non-canonical fork variants: 2\n  recent fork slots:\n" + line(b, true) +
                  line(b2, false) + line(a, true) + line(a2, false));
}

TEST_F(ConsoleDiagnosticsTest, NoReorganisationThenABranchSwitch) {
    const Block g = genesis();
    const Block a = extend(g, base + 1);
    EXPECT_EQ(capture(consolediagnostics::printReorgDiagnostics), " Reorg diagnostics:\n  last reorg: -\n");
    const Block x = storeOnly(g, base + 1);
    const Block y = storeOnly(x, base + 2);
    CBlockDB db;
    // Storing x and y changes no index, so the chain still ends at a until this call. It then
    // moves to the longer branch, whose tip y is at base + 2 against base + 1, and returns the new
    // tip's number.
    ASSERT_EQ(db.rebuildBestChainIndex(), base + 2);
    // The time is set during the run, so it is read back for the expected text and checked only
    // against a lower bound.
    const std::int64_t time = db.getLastReorgInfo().time;
    EXPECT_GT(time, 1700000000);
    EXPECT_EQ(capture(consolediagnostics::printReorgDiagnostics),
              " Reorg diagnostics:\n  previous tip: " + std::to_string(base + 1) + " hash " + shortOf(a.hash) +
                  "\n  new tip: " + std::to_string(base + 2) + " hash " + shortOf(y.hash) +
                  "\n  time: " + std::to_string(time) + "\n  reason: best chain index rebuilt\n");
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(ConsoleDiagnosticsTest, StoreTextsAreShownWithoutControlBytes) {
    const Block g = genesis();
    extend(g, base + 1);
    // Written past the normal reorganisation path, since only raw entries can carry chosen control
    // bytes. Each such byte is shown as a single "?", so the previous hash reads "?]0;x?", and at
    // six characters it is not shortened.
    writeRaw({{CBlockDB::reorgMetaKey("previous_block"), std::to_string(base)},
              {CBlockDB::reorgMetaKey("previous_hash"), "\x1b]0;x\x07"},
              {CBlockDB::reorgMetaKey("new_block"), std::to_string(base + 1)},
              {CBlockDB::reorgMetaKey("new_hash"), "abc"},
              {CBlockDB::reorgMetaKey("time"), "5"},
              {CBlockDB::reorgMetaKey("reason"), "bad\x1b[2J"}});
    // Cleared after the raw write, so that the view cannot answer from a summary taken before it.
    CStoreSummary::clear();
    EXPECT_EQ(capture(consolediagnostics::printReorgDiagnostics),
              " Reorg diagnostics:\n  previous tip: " + std::to_string(base) +
                  " hash ?]0;x?\n  new tip: " + std::to_string(base + 1) + " hash abc\n  time: 5\n  reason: bad?[2J\n");
}

}  // namespace
