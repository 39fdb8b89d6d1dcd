// What a real store's open says of what leveldb recovered: a log cut short
// or damaged in the middle is reported with the blocks it cost (counted
// here from the store itself), a store reopened whole says nothing, and
// "chain.index" follows the store's writes, its erase included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/chain.h"
#include "support/chainfixture.h"

namespace {

namespace fs = std::filesystem;
using chaintest::Block;

// The leveldb log of the store in the working directory: the file with the
// highest number, which holds the writes not yet in a table.
std::string newestLog() {
    std::string newest;
    for (const fs::directory_entry& e : fs::directory_iterator("blockdb")) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 && name > newest) newest = name;
    }
    return newest.empty() ? newest : "blockdb/" + newest;
}

// The stored blocks, each under its "block:" key.
std::int64_t storedBlocks() {
    const std::vector<std::string> keys = chaintest::storeKeys();
    return std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.rfind("block:", 0) == 0; });
}

class StoreHealthTest : public chaintest::PinnedClockTest {};

TEST_F(StoreHealthTest, ALogCutShortOrDamagedIsReportedWithTheBlocksItCost) {
    const struct {
        const char* name;
        std::function<void(const std::string& log)> harm;
        bool loses;
    } cases[] = {
        {"whole", [](const std::string&) {}, false},
        {"cut short", [](const std::string& log) { fs::resize_file(log, fs::file_size(log) / 2); }, true},
        {"damaged in the middle",
         [](const std::string& log) {
             std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(fs::file_size(log) / 2));
             f.write("\xff\x00\xff\x00\xff\x00\xff\x00", 8);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chaintest::ScopedStoreDir dir;
        chaintest::ValidChain chain;
        chain.start(now - 60);
        for (int i = 0; i < 40; ++i) chain.extend({chain.reward()});
        CBlockDB db;
        const std::int64_t tip = db.getLatestBlockId();
        ASSERT_EQ(tip, chain.tip().number);
        // Every write kept the file current.
        EXPECT_EQ(testsupport::slurp("chain.index"), CChain::formatIndex(db.getFirstBlockId(), tip, 41));

        CBlockDB::closeDatabase();
        const std::string log = newestLog();
        ASSERT_FALSE(log.empty());
        c.harm(log);

        const chaintest::LogTail logTail;
        testing::internal::CaptureStderr();
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::int64_t left = storedBlocks();
        const std::int64_t latest = db.getLatestBlockId();
        if (!c.loses) {
            EXPECT_EQ(left, 41);
            EXPECT_EQ(err.find("block store"), std::string::npos) << err;
            EXPECT_EQ(logTail.text(), "");
            continue;
        }
        ASSERT_LT(left, 41);
        // A cut takes the tip with it; damage inside the log may spare the
        // records after it, the tip's among them.
        const std::string where = latest < tip
                                      ? "; the chain now ends at block " + std::to_string(latest) +
                                            " (it ended at block " + std::to_string(tip) + ")"
                                      : " from inside the chain (it still ends at block " + std::to_string(tip) + ")";
        const std::string report = " The block store's log was damaged or cut short: " + std::to_string(41 - left) +
                                   " of the 41 blocks it held were lost" + where +
                                   ".\n  A sync with a peer fetches the lost blocks again.\n";
        EXPECT_NE(err.find(report), std::string::npos) << err;
        EXPECT_EQ(logTail.text(), report);
        EXPECT_EQ(testsupport::slurp("chain.index"), CChain::formatIndex(db.getFirstBlockId(), latest, left));

        // Told once: the next open finds what this one left.
        CBlockDB::closeDatabase();
        testing::internal::CaptureStderr();
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("block store"), std::string::npos);
    }
}

TEST_F(StoreHealthTest, AnEraseRemovesTheIndexAndTheNextBlockWritesItAgain) {
    chaintest::ValidChain chain;
    const Block genesis = chain.makeGenesis(now - 10);
    CBlockDB db;
    db.DeleteAll();
    EXPECT_FALSE(fs::exists("chain.index"));
    ASSERT_TRUE(db.AddBlock(genesis));
    EXPECT_EQ(testsupport::slurp("chain.index"), CChain::formatIndex(-1, genesis.number, 1));
    db.setFirstBlockId(genesis.number);
    EXPECT_EQ(testsupport::slurp("chain.index"), CChain::formatIndex(genesis.number, genesis.number, 1));
    // A store reopened without the file counts its blocks and says nothing.
    CBlockDB::closeDatabase();
    fs::remove("chain.index");
    testing::internal::CaptureStderr();
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("block store"), std::string::npos);
    EXPECT_EQ(testsupport::slurp("chain.index"), CChain::formatIndex(genesis.number, genesis.number, 1));
}

}  // namespace
