// The console listing of the chain on small real stores: every block walked,
// its records with their hash and signature checks, its own checks, in walk
// order however long the chain; the legacy block file's blocks as its reader
// reads them; and the record line of every type.
#include "node/console/chainlisting.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/legacyblockfile.h"
#include "chain/rules/selector.h"
#include "chain/store/userdb.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

// ANSI colour codes, spelled out here rather than taken from the listing, so a change to the
// colours it prints fails the exact comparisons below.
const std::string kRed = "\x1b[31m";
const std::string kGreen = "\x1b[32m";
const std::string kReset = "\x1b[0m";

// Runs each test on the base fixture's store. The user database, the chain caches and the
// selector's users are reached without an object, so clearing them is left to SetUp and TearDown,
// not to the end of a fixture's life.
class ChainListingTest : public ChainStoreTest {
protected:
    void SetUp() override {
        ChainStoreTest::SetUp();
        CUserDB::closeDatabase();
    }
    // Closes and clears everything before the base class's own TearDown runs, in the reverse order
    // of SetUp.
    void TearDown() override {
        CUserDB::closeDatabase();
        clearChainCaches();
        CSelector::clearUsers();
        ChainStoreTest::TearDown();
    }
    // A scan of the stored chain, listed to standard output when shown.
    void scan(const std::string& k, bool shown) {
        // A new CFunctions for every scan, so a repeated scan starts with nothing left in that
        // object by the one before.
        CFunctions f;
        if (shown)
            CChainListing::scanChain(f, k, std::cout);
        else
            CChainScan(f).scanChain(k);
    }
    const std::string& key(int i) { return testKey(i).pub; }
};

// ---------------------------------------------------------------------------
// Verbose listing

TEST_F(ChainListingTest, VerboseListingMarksHashAndSignatureErrors) {
    const TestKey& k9 = testKey(9);
    const TestKey& k1 = testKey(1);
    const TestKey& k2 = testKey(2);
    Record reward = makeRecord(CFunctions::ISSUE_CURRENCY, k9, k9.pub, 1, 0, 0, 1700000000);
    Record paid = makeRecord(CFunctions::TRANSFER_CURRENCY, k1, k2.pub, 1234567.891, 0.1, 3, 1700000001);
    // Kept before the field is overwritten, because the listing prints both values, computed
    // first: "computed == stored".
    const std::string computed = paid.hash;
    // Overwriting the hash alone costs the record both marks, since the expected line has
    // [HASH_ERROR] and [SIG_ERROR]. It happens before makeBlock, and the block holding the record
    // is still expected to be [BLOCK_OK]: record and block verdicts are separate.
    paid.hash = std::string(64, '0');  // stored hash that does not match
    Block first = makeBlock(100, nullptr, k9, {reward, paid});
    // A second block: an unsigned join whose texts carry control bytes, the
    // reward repeated (not listed again), and a broken block signature.
    Record join = makeRecord(CFunctions::JOIN_NETWORK, testKey(3), "", 0, 0, 0, 1700000002);
    // The escape byte must come out as '?', leaving "te?[2Jst", so that a record's text cannot
    // drive the terminal. The newline in the time likewise gives "17?00" and cannot split the
    // line.
    join.network = "te\x1b[2Jst";
    join.time = "17\n00";
    // Hashed again after the texts were changed, so that the cleared signature is this record's
    // only error.
    join.hash = CFunctions().getRecordHash(join);
    join.sig.clear();
    Block second = makeBlock(200, &first, k9, {join, reward});
    // Replaced after makeBlock, so second.hash stays as it was made and the block line reports the
    // signature alone.
    second.signature = std::string(128, '0');
    PutOptions o;
    o.first = true;
    ASSERT_TRUE(putBlock(first, o));
    ASSERT_TRUE(putBlock(second));

    const std::string out = captureStdout([&] { scan("", true); });
    const std::string k9s = k9.pub.substr(0, 8);
    // "Block 1" is the position in the walk, while "number: 100" is the block's own number. The
    // amount appears with six significant digits (1234567.891 as 1.23457e+06), the fee with
    // seventeen (0.1 as 0.10000000000000001).
    const std::string expected =
        "\nBlock 1 \n"
        "  previous block: -1\n"
        "  number: 100\n"
        "  creator: " +
        k9.pub +
        "\n"
        "        ISSUE     sender: " +
        k9s + " -> " + k9s + " amt: 1 time: 1700000000 net: testnet typ 1   fee 0 " + kGreen + " [HASH_OK]" + kReset +
        kGreen + "    [SIG_OK]" + kReset +
        "\n"
        "        TRANSFER  sender: " +
        k1.pub.substr(0, 8) + " -> " + k2.pub.substr(0, 8) +
        " amt: 1.23457e+06 time: 1700000001 net: testnet typ 2   fee 0.10000000000000001 \n" + kRed +
        "        [HASH_ERROR] " + computed + " == " + std::string(64, '0') + kReset + kRed + "    [SIG_ERROR]" +
        kReset +
        "\n"
        "  hash: " +
        first.hash + " " + kGreen + "    [BLOCK_OK]" + kReset +
        "\n"
        "\nBlock 2 \n"
        "  previous block: 100\n"
        "  number: 200\n"
        "  creator: " +
        k9.pub +
        "\n"
        "        JOIN_NET  sender: " +
        testKey(3).pub.substr(0, 8) + " ->  amt: 0 time: 17?00 net: te?[2Jst typ 0   fee 0 " + kGreen + " [HASH_OK]" +
        kReset + kRed + "    [SIG_ERROR]" + kReset +
        "\n"
        "  hash: " +
        second.hash + " " + kRed + "    [ERROR] block signature is invalid" + kReset + "\n";
    EXPECT_EQ(out, expected);

    // The listing is printed on every verbose scan, not only the first.
    EXPECT_EQ(captureStdout([&] { scan("", true); }), expected);
    EXPECT_EQ(captureStdout([&] { scan("", false); }), "");
}

// The listing is worked out in stretches on several threads; it still comes
// out in walk order.
TEST_F(ChainListingTest, LongListingKeepsWalkOrder) {
    std::vector<Block> blocks;
    // Numbers run 10, 12, up to 1208 for the 600th block, so a position can't be mistaken for a
    // number.
    for (std::int64_t i = 0; i < 600; ++i) {
        // The parent pointer is used up before push_back, which may move the vector's elements.
        Block b = makeBlock(10 + 2 * i, blocks.empty() ? nullptr : &blocks.back(), testKey(9), {});
        PutOptions o;
        o.first = blocks.empty();
        ASSERT_TRUE(putBlock(b, o));
        blocks.push_back(b);
    }
    std::string expected;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        expected += "\nBlock " + std::to_string(i + 1) + " \n  previous block: " + std::to_string(b.previous_block_id) +
                    "\n  number: " + std::to_string(b.number) + "\n  creator: " + key(9) + "\n  hash: " + b.hash + " " +
                    kGreen + "    [BLOCK_OK]" + kReset + "\n";
    }
    EXPECT_EQ(captureStdout([&] { scan("", true); }), expected);
}

TEST_F(ChainListingTest, LegacyBlockFileListsEachBlockAsRead) {
    CFunctions reader;
    // With nothing yet added to the block file, parsing succeeds with 0 and prints nothing.
    EXPECT_EQ(captureStdout([&] { EXPECT_EQ(CChainListing::parseBlockFile(reader, key(1), std::cout), 0); }), "");

    Block first =
        makeBlock(100, nullptr, testKey(9), {makeRecord(CFunctions::JOIN_NETWORK, testKey(3), "", 0, 0, 0, 1)});
    Block second = makeBlock(200, &first, testKey(9),
                             {makeRecord(CFunctions::JOIN_NETWORK, testKey(5), "", 0, 0, 0, 2),
                              makeRecord(CFunctions::ISSUE_CURRENCY, testKey(9), key(9), 0.5, 0, 0, 3)});
    // Blocks are written through a separate object, so the reader's state comes only from reading
    // and from the value planted below.
    CFunctions writer;
    ASSERT_EQ(CLegacyBlockFile(writer).addToBlockFile(first), 0);
    ASSERT_EQ(CLegacyBlockFile(writer).addToBlockFile(second), 0);
    // A marker: block 200 is expected to end in "prev earlier" and not with the first block's
    // hash, which shows that the printed value comes from the reader's lastScannedBlock.
    reader.lastScannedBlock.previous_block_hash = "earlier";
    const std::string out =
        captureStdout([&] { EXPECT_EQ(CChainListing::parseBlockFile(reader, key(6), std::cout), 0); });
    // The record lines are built with recordLine itself, so this checks their order and the text
    // around them; the next test checks how such a line begins.
    const std::string expectedTail = "    Block 200 creator: " + key(9) + "\n" +
                                     CChainListing::recordLine(second.records[0]) +
                                     CChainListing::recordLine(second.records[1]) + "    Validation [n/a] \n    Hash " +
                                     second.hash + " prev earlier\n";
    EXPECT_EQ(out.substr(0, 23), "    Block 100 creator: ");
    // Without this check a shorter output would make the unsigned subtraction below wrap round,
    // and substr would throw.
    ASSERT_GE(out.size(), expectedTail.size());
    EXPECT_EQ(out.substr(out.size() - expectedTail.size()), expectedTail);
}

TEST_F(ChainListingTest, RecordLineNamesEveryTypeAndNothingForAnUnknownOne) {
    // Known tags are padded to eight characters so the sender column lines up. The unknown type 9
    // gets an empty tag without padding.
    const std::vector<std::pair<CFunctions::transaction_types, std::string>> tags = {
        {CFunctions::JOIN_NETWORK, "JOIN_NET"},
        {CFunctions::ISSUE_CURRENCY, "ISSUE   "},
        {CFunctions::TRANSFER_CURRENCY, "TRANSFER"},
        {CFunctions::CARRY_FORWARD, "CARRY_F "},
        {CFunctions::PERIOD_SUMMARY, "SUMMARY "},
        {CFunctions::VOTE, "VOTE    "},
        {CFunctions::HEART_BEAT, "HEART BT"},
        {CFunctions::UPDATE_NAME, "UPD_NAME"},
        {static_cast<CFunctions::transaction_types>(9), ""}};
    for (const auto& [typ, tag] : tags) {
        Record r;
        r.typ = typ;
        r.sndkey = "ABC";
        std::string line = CChainListing::recordLine(r);
        // The compared length is 8 leading spaces, the tag, and the 17 characters of "  sender:
        // ABC -> ": 33 for a known type, 25 for the unknown one. A key shorter than eight
        // characters is printed whole.
        EXPECT_EQ(line.substr(0, 8 + tag.size() + 17), "        " + tag + "  sender: ABC -> ") << static_cast<int>(typ);
        // The numeric type is printed even when there is no tag, so an unknown record can still be
        // identified.
        EXPECT_NE(line.find(" typ " + std::to_string(static_cast<int>(typ)) + "   fee 0 "), std::string::npos);
    }
}

}  // namespace
