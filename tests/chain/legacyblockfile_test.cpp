// The legacy yearly block file: written whole, read back wherever its lines
// break, each block read handed on, and named by the local year.
#include "chain/legacyblockfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "chain/rules/selector.h"
#include "chain/store/chain.h"
#include "ledger/filelogger.h"
#include "ledger/wallet.h"
#include "support/chainfixture.h"
#include "support/workdir.h"

using namespace chaintest;

namespace {

// Holds each test to a known start. The user list of CSelector and the latest block of CChain are
// static and parseBlockFile changes both, so SetUp resets them after the base fixture is ready,
// and TearDown clears the users before the base goes.
class LegacyBlockFileTest : public ChainStoreTest {
protected:
    void SetUp() override {
        ChainStoreTest::SetUp();
        CSelector::clearUsers();
        CChain::setLatestBlock(Block());
    }
    void TearDown() override {
        CSelector::clearUsers();
        ChainStoreTest::TearDown();
    }
    // The serial dates each record one second after the one before, from 1700000000 on, so records
    // alike in all other fields, such as two joins of key 3, still differ in time.
    Record rec(CFunctions::transaction_types t, int sender, const std::string& to, double amt) {
        return makeRecord(t, testKey(sender), to, amt, 0, 0, 1700000000 + (serial++));
    }
    Record issue(const std::string& to, double amt) { return rec(CFunctions::ISSUE_CURRENCY, 9, to, amt); }
    const std::string& key(int i) { return testKey(i).pub; }

    int serial = 0;
};

// ---------------------------------------------------------------------------
// Legacy block files

TEST_F(LegacyBlockFileTest, LegacyBlockFileIsWrittenWholeAndReadBack) {
    const TestKey& k3 = testKey(3);
    // Across both blocks keys 3, 4 and 5 join and key 9 is issued 5 and then 0.5, which gives the
    // 3 members and 5.5 issued expected below.
    Block first =
        makeBlock(100, nullptr, testKey(9),
                  {rec(CFunctions::JOIN_NETWORK, 3, "", 0), issue(key(9), 5), rec(CFunctions::JOIN_NETWORK, 4, "", 0)});
    Record join = rec(CFunctions::JOIN_NETWORK, 5, "", 0);
    Block second = makeBlock(200, &first, testKey(9), {join, issue(key(9), 0.5)});
    second.time.clear();  // taken from the first record when read

    CFunctions writer;
    ASSERT_EQ(CLegacyBlockFile(writer).addToBlockFile(first), 0);
    ASSERT_EQ(CLegacyBlockFile(writer).addToBlockFile(second), 0);
    // Writing moves lastScannedBlock on too, not only reading.
    EXPECT_EQ(writer.lastScannedBlock.hash, second.hash);
    const std::string name = CLegacyBlockFile::currentBlockFileName();
    // Six characters of "block_", four of the year and four of ".dat" make 14.
    ASSERT_EQ(name.size(), 14u);
    EXPECT_EQ(name.substr(0, 6), "block_");
    EXPECT_EQ(testsupport::slurp(name), CFunctions().blockJSON(first) + CFunctions().blockJSON(second));
    // Text that is not a block, and an unfinished block at the end, are passed over.
    std::ofstream(name, std::ios::app) << "not a block\n{\"block\":{\"number\":\"300\"";

    // Key 3 joins in the first block, while key 6, passed to the reader below, joins in neither.
    // queriedJoined can therefore come out true only through the wallet.
    ASSERT_TRUE(CWallet::write(k3.priv, k3.pub));
    CFunctions reader;
    // A marker set before the read. It is still there after both blocks, although the second was
    // built on the first, so the reader leaves this field as it finds it.
    reader.lastScannedBlock.previous_block_hash = "earlier";
    std::vector<Block> shown;
    EXPECT_EQ(CLegacyBlockFile(reader).parseBlockFile(key(6), [&](const Block& b) { shown.push_back(b); }), 0);
    EXPECT_TRUE(reader.queriedJoined);  // the wallet's key, not the one passed
    EXPECT_DOUBLE_EQ(reader.memberCount, 3);
    EXPECT_DOUBLE_EQ(reader.totalIssued, 5.5);
    EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{key(3), key(4), key(5)}));
    EXPECT_EQ(CChain::getLatestBlock(), 200);
    const Block& b = reader.lastScannedBlock;
    EXPECT_EQ(b.number, 200);
    EXPECT_EQ(b.hash, second.hash);
    EXPECT_EQ(b.signature, second.signature);
    EXPECT_EQ(b.creator_key, key(9));
    EXPECT_EQ(b.network, "testnet");
    EXPECT_EQ(b.time, join.time);
    EXPECT_EQ(b.previous_block_hash, "earlier");
    ASSERT_EQ(b.records.size(), 2u);
    EXPECT_EQ(b.records[0].hash, join.hash);

    // Each block is handed on as read, the last as the status keeps it.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].number, 100);
    EXPECT_EQ(shown[0].hash, first.hash);
    EXPECT_EQ(shown[1].hash, second.hash);
    EXPECT_EQ(shown[1].previous_block_hash, "earlier");
    EXPECT_EQ(shown[1].records.size(), 2u);

    EXPECT_NE(testsupport::slurp(CFileLogger::currentLogFileName())
                  .find(" WARNING: CALLING DEPRICATED FUNCTION parseBlockFile() \n"),
              std::string::npos);
}

TEST_F(LegacyBlockFileTest, LegacyBlocksReadTheSameWhereverTheLinesBreak) {
    // The reader joins the lines without their line ends, so blocks that
    // share a line, or a block spread over many, read as the same blocks.
    Block first = makeBlock(100, nullptr, testKey(9), {rec(CFunctions::JOIN_NETWORK, 3, "", 0), issue(key(9), 5)});
    Block second = makeBlock(200, &first, testKey(9), {rec(CFunctions::JOIN_NETWORK, 4, "", 0), issue(key(9), 0.5)});
    // Key 3 joins a second time. memberCount counts joins and reaches 3, while the user list names
    // each key once and stays at keys 3 and 4.
    Block third = makeBlock(300, &second, testKey(9), {rec(CFunctions::JOIN_NETWORK, 3, "", 0)});
    std::string text = CFunctions().blockJSON(first) + CFunctions().blockJSON(second) + CFunctions().blockJSON(third);
    // With the writer's own line ends gone, the loop below alone decides where lines break.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    text = "before any block " + text + "{\"block\":{\"number\":\"400\"";  // the last block is unfinished

    // A step of 1 puts each character on its own line, 2 and 7 cut through field names and values,
    // and text.size() adds a single break after the last character, leaving all blocks on one
    // line.
    for (std::size_t every : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(300), text.size()}) {
        std::string lines;
        for (std::size_t i = 0; i < text.size(); ++i) {
            lines += text[i];
            if ((i + 1) % every == 0) lines += '\n';
        }
        testsupport::spit(CLegacyBlockFile::currentBlockFileName(), lines);
        // Without this reset, the users and the latest block 300 left by the round before could
        // satisfy the checks even if this round read nothing.
        CSelector::clearUsers();
        CChain::setLatestBlock(Block());
        CFunctions f;
        EXPECT_EQ(CLegacyBlockFile(f).parseBlockFile(key(1)), 0);
        EXPECT_DOUBLE_EQ(f.memberCount, 3) << "a line break every " << every;
        EXPECT_DOUBLE_EQ(f.totalIssued, 5.5) << every;
        // Key 1 joins in none of these blocks, and this test writes no wallet.
        EXPECT_FALSE(f.queriedJoined) << every;
        EXPECT_EQ(f.lastScannedBlock.hash, third.hash) << every;
        ASSERT_EQ(f.lastScannedBlock.records.size(), 1u) << every;
        EXPECT_EQ(f.lastScannedBlock.records[0].hash, third.records[0].hash) << every;
        EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{key(3), key(4)})) << every;
        EXPECT_EQ(CChain::getLatestBlock(), 300) << every;
    }
}

TEST_F(LegacyBlockFileTest, LegacyReaderWithoutFileYieldsNoBlocks) {
    CFunctions f;
    // Stale totals, to show that the reader zeroes them even when there is no file, a case it
    // reports as 0 like a normal read.
    f.totalIssued = 4;
    f.memberCount = 2;
    int shown = 0;
    EXPECT_EQ(CLegacyBlockFile(f).parseBlockFile(key(1), [&](const Block&) { ++shown; }), 0);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(f.totalIssued, 0);
    EXPECT_EQ(f.memberCount, 0);
    EXPECT_EQ(f.lastScannedBlock.number, -1);
}

TEST_F(LegacyBlockFileTest, BlockFileNameUsesTheLocalYear) {
    // tm_year counts from 1900, so 2024 is stored as 124, and tm_mon from zero, so 5 is June. Noon
    // in mid-June is far from New Year in any time zone, and tm_isdst of -1 leaves daylight saving
    // to mktime, which reads the fields as local time.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(CLegacyBlockFile::blockFileName(std::mktime(&tm)), "block_2024.dat");
}

}  // namespace
