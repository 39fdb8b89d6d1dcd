// The heartbeat worker: it follows the wallet's creator account (not the
// active one), keeps the last keys it read when the wallet goes away, queues
// nothing itself, and ends promptly when stopped in the middle of its wait.
#include "node/heartbeat.h"

#include "chain/mempool.h"
#include "ledger/wallet.h"
#include "support/chainfixture.h"
#include "support/polluntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using chaintest::testKey;

class HeartbeatTest : public chaintest::ChainStoreTest {
protected:
    void TearDown() override {
        CHeartbeat::setWait(nullptr);
        CHeartbeat::isRunning.store(true);
        ChainStoreTest::TearDown();
    }
};

TEST_F(HeartbeatTest, FollowsTheCreatorAccountAndKeepsItWithoutAWallet) {
    ASSERT_TRUE(CWallet::write(testKey(0).priv, testKey(0).pub));
    ASSERT_TRUE(CWallet::write(testKey(1).priv, testKey(1).pub));
    ASSERT_TRUE(CWallet::setActiveAccount(testKey(0).pub));
    ASSERT_TRUE(CWallet::setCreatorAccount(testKey(1).pub));

    // Day one reads the creator account; before day two the wallet files
    // are gone, so the keys of day one stay in use.
    int day = 0;
    std::string seenOnDayOne;
    CHeartbeat::setWait([&](std::int64_t seconds) {
        if (seconds != 82800) return;
        if (++day == 1) {
            seenOnDayOne = CHeartbeat::currentPublicKey();
            std::remove(CWallet::LEGACY_WALLET_FILE);
            std::remove(CWallet::WALLET_STORE_FILE);
        } else {
            CHeartbeat().stop();
        }
    });
    char program[] = "varnel";
    char* argv[] = {program, nullptr};
    CHeartbeat().heartbeatThread(1, argv);
    EXPECT_EQ(day, 2);
    EXPECT_EQ(seenOnDayOne, testKey(1).pub);
    EXPECT_EQ(CHeartbeat::currentPublicKey(), testKey(1).pub);
    EXPECT_TRUE(CMempool().peekQueueRecords().empty()) << "heartbeats are queued by the block builder";
}

TEST_F(HeartbeatTest, StopInTheMiddleOfTheHourEndsTheThreadWithinASecond) {
    ASSERT_TRUE(CWallet::write(testKey(2).priv, testKey(2).pub));
    char program[] = "varnel";
    char* argv[] = {program, nullptr};
    CHeartbeat worker;
    std::thread thread(&CHeartbeat::heartbeatThread, &worker, 1, argv);
    // Once the keys are read, the thread is in its hour's wait.
    const bool read = testsupport::pollUntil([] { return CHeartbeat::currentPublicKey() == testKey(2).pub; },
                                             std::chrono::seconds(10), std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    worker.stop();
    thread.join();
    EXPECT_TRUE(read);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(CHeartbeat::isRunning.load());
}

}  // namespace
