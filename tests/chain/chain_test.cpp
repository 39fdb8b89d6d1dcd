// The chain index file "chain.index", read and written in a fresh temporary
// working directory; its block count line.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <unistd.h>

#include "chain/store/chain.h"
#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;

// Constructing a CChain resets the numbers to -1 and then loads "chain.index", while the getters
// and setters are static. A test must therefore write its index before it declares the object
// whose load it checks.
class ChainIndexTest : public ::testing::Test {
protected:
    testsupport::ScopedWorkDir work_{"varnel-chainindex"};

    static void writeIndex(const std::string& text) { testsupport::spit("chain.index", text); }
    static std::string readIndex() { return testsupport::slurp("chain.index"); }

    // Sets the number alone, as that is what the index tests read back from a block.
    static CFunctions::block_structure blockNumbered(std::int64_t number) {
        CFunctions::block_structure block;
        block.number = number;
        return block;
    }
};

// A missing index is not an error: loading gives -1 for both numbers and creates nothing on disk.
// The later write puts -1 out as an ordinary number and leaves out the count line, because no
// count is known.
TEST_F(ChainIndexTest, MissingFileLoadsMinusOneAndIsCreatedOnWrite) {
    CChain chain;
    EXPECT_EQ(CChain::getFirstBlock(), -1);
    EXPECT_EQ(CChain::getLatestBlock(), -1);
    EXPECT_FALSE(CChain::fileExists("chain.index"));
    ASSERT_TRUE(CChain::writeFile());
    EXPECT_TRUE(CChain::fileExists("chain.index"));
    EXPECT_EQ(readIndex(), "firstBlock:-1\nlatestBlock:-1\n");
}

TEST_F(ChainIndexTest, WrittenFileLoadsBackAndRewritesTheSameBytes) {
    const std::string bytes = "firstBlock:5\nlatestBlock:9\n";
    writeIndex(bytes);
    CChain chain;
    EXPECT_EQ(CChain::getFirstBlock(), 5);
    EXPECT_EQ(CChain::getLatestBlock(), 9);
    ASSERT_TRUE(CChain::writeFile());
    EXPECT_EQ(readIndex(), bytes);

    // A shorter rewrite truncates what was there before.
    writeIndex("firstBlock:123456789012\nlatestBlock:123456789099\n");
    // A second object reloads the shared static numbers, so it replaces the 5 and 9 that the first
    // one loaded.
    CChain reloaded;
    EXPECT_EQ(CChain::getFirstBlock(), 123456789012);
    // This call already writes the file, with the old latest number still in it. setLatestBlock
    // changes memory alone, so the writeFile below is what brings the 2 to disk.
    CChain::setFirstBlock(blockNumbered(1));
    CChain::setLatestBlock(blockNumbered(2));
    ASSERT_TRUE(CChain::writeFile());
    EXPECT_EQ(readIndex(), CChain::formatIndex(1, 2));
    // The literal pins the format itself; comparing with formatIndex alone would still pass if
    // both changed together.
    EXPECT_EQ(readIndex(), "firstBlock:1\nlatestBlock:2\n");
}

TEST_F(ChainIndexTest, LoadingOddContents) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string text;
        std::int64_t first;
        std::int64_t latest;
    };
    // Block numbers are parsed leniently: leading blanks and a sign are accepted and reading stops
    // at the first other character, so "  -12abc" gives -12. Values out of range clamp, so twenty
    // nines become kMax, and the last row checks that the exact limits load unchanged.
    const Case cases[] = {
        {"", -1, -1},
        {"latestBlock:9\n", -1, -1},                // no first marker: nothing is taken
        {"firstBlock:\nlatestBlock:9\n", 0, 9},     // no digit: 0
        {"firstBlock:\n5\nlatestBlock:x\n", 0, 0},  // the number must be on the marker's line
        {"firstBlock:5\n", 5, -1},                  // no latest marker: it keeps its value
        {"firstBlock:12", 12, -1},                  // cut short, no line end
        {"firstBlock:  -12abc\nlatestBlock:+7 \n", -12, 7},
        {"firstBlock:5\r\nlatestBlock:9\r\n", 5, 9},
        {"latestBlock:3\nfirstBlock:4\n", 4, 3},                               // order of the lines does not matter
        {"firstBlock:1\nfirstBlock:2\nlatestBlock:3\nlatestBlock:4\n", 1, 3},  // the first marker wins
        {"firstBlock:99999999999999999999\nlatestBlock:-99999999999999999999\n", kMax, kMin},
        {"firstBlock:9223372036854775807\nlatestBlock:-9223372036854775808\n", kMax, kMin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeIndex(c.text);
        // A new object for each row starts from -1, so a number loaded by one row cannot pass for
        // a kept value in the next.
        CChain chain;
        EXPECT_EQ(CChain::getFirstBlock(), c.first);
        EXPECT_EQ(CChain::getLatestBlock(), c.latest);
    }
}

// The count says what the store held; a line a crash cut short must not.
TEST_F(ChainIndexTest, TheBlockCountIsTakenOnlyFromAWholeLine) {
    const std::string ends = "firstBlock:5\nlatestBlock:9\n";
    // The count is parsed strictly, unlike the block numbers: a blank, a sign or a trailing letter
    // makes it -1, meaning unknown. Without its line end "41" could be the start of 417, so it is
    // refused too. 0 is a real count and stays distinct from -1.
    const struct {
        std::string text;
        std::int64_t count;
    } cases[] = {
        {ends + "blockCount:41\n", 41}, {ends + "blockCount:0\n", 0},   {ends, -1},
        {ends + "blockCount:41", -1},   {ends + "blockCount:\n", -1},   {ends + "blockCount:4x\n", -1},
        {ends + "blockCount:-3\n", -1}, {ends + "blockCount: 4\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeIndex(c.text);
        CChain chain;
        EXPECT_EQ(CChain::getBlockCount(), c.count);
        // A bad count line must not spoil the block numbers read from the same file.
        EXPECT_EQ(CChain::getLatestBlock(), 9);
        ASSERT_TRUE(CChain::writeFile());
        // With a count of -1 formatIndex writes no count line, so a damaged one such as
        // "blockCount:4x" is gone after the rewrite.
        EXPECT_EQ(readIndex(), CChain::formatIndex(5, 9, c.count));
    }
    EXPECT_EQ(CChain::formatIndex(5, 9, 41), ends + "blockCount:41\n");
}

TEST_F(ChainIndexTest, LoadKeepsNumbersWhenTheFileHasNoFirstMarker) {
    writeIndex("firstBlock:7\nlatestBlock:8\n");
    CChain chain;
    // loadFile on its own does not reset anything, unlike the constructor, so 7 and 8 must survive
    // both a file without markers and a removed file.
    writeIndex("garbage");
    CChain::loadFile();
    EXPECT_EQ(CChain::getFirstBlock(), 7);
    EXPECT_EQ(CChain::getLatestBlock(), 8);
    fs::remove("chain.index");
    CChain::loadFile();
    EXPECT_EQ(CChain::getFirstBlock(), 7);
    // A new object starts from -1 again.
    CChain fresh;
    EXPECT_EQ(CChain::getFirstBlock(), -1);
}

TEST_F(ChainIndexTest, SetLatestDoesNotWriteSetFirstDoes) {
    CChain chain;
    CChain::setLatestBlock(blockNumbered(300));
    EXPECT_EQ(CChain::getLatestBlock(), 300);
    EXPECT_FALSE(CChain::fileExists("chain.index"));
    // Setting the first block writes both numbers, so the 300 held in memory until now reaches the
    // file along with the 100.
    ASSERT_TRUE(CChain::setFirstBlock(blockNumbered(100)));
    EXPECT_EQ(readIndex(), "firstBlock:100\nlatestBlock:300\n");
}

TEST_F(ChainIndexTest, UnwritableFileIsReportedAndNumbersStay) {
    // A directory under the index's name makes opening it for writing fail, even for root, whom
    // permission bits would not stop.
    fs::create_directory("chain.index");
    CChain chain;
    CChain::setLatestBlock(blockNumbered(4));
    EXPECT_FALSE(CChain::writeFile());
    EXPECT_EQ(CChain::getLatestBlock(), 4);
    EXPECT_FALSE(CChain::fileExists("no-such-file"));
}

}  // namespace
