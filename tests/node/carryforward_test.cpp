// The carry-forward worker: when a record is due (the chain's connected span,
// the checkpoint and its period), what stops it (one already pending or
// accepted for the period, nothing held at the checkpoint), the record it
// makes, and its daily cycle run on a virtual clock.
#include "node/carryforward.h"

#include "chain/chaincaches.h"
#include "chain/chainscan.h"
#include "chain/mempool.h"
#include "chain/walletfigures.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "service/carryforwardclaim.h"
#include "support/chainfixture.h"
#include "support/gossiprecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using chaintest::Block;
using chaintest::makeBlock;
using chaintest::makeRecord;
using chaintest::putBlock;
using chaintest::Record;
using chaintest::testKey;
using T = CFunctions::transaction_types;

constexpr std::int64_t kPeriod = 172800;  // 30 days of 15-second slots

class CarryforwardTest : public chaintest::ChainStoreTest {
protected:
    void TearDown() override {
        CCarryforward::setWait(nullptr);
        CCarryforward::isRunningX.store(true);
        ChainStoreTest::TearDown();
    }

    // A chain whose first block (numbered first) issues `held` to K, then
    // one block per further number, each with `records` when it is the
    // block numbered withRecordsAt.
    void storeChain(std::int64_t first, const std::vector<std::int64_t>& later, double held = 2.5,
                    std::int64_t withRecordsAt = -1, std::vector<Record> records = {}) {
        std::vector<Record> genesis;
        if (held > 0) genesis.push_back(makeRecord(T::ISSUE_CURRENCY, K(), K().pub, held, 0, 0, first * 15));
        Block parent = makeBlock(first, nullptr, K(), genesis);
        chaintest::PutOptions firstOptions;
        firstOptions.first = true;
        ASSERT_TRUE(putBlock(parent, firstOptions));
        for (std::int64_t number : later) {
            Block b = makeBlock(number, &parent, K(), number == withRecordsAt ? records : std::vector<Record>{});
            ASSERT_TRUE(putBlock(b));
            parent = b;
        }
    }

    // K's carry-forward for a checkpoint and period, as any producer makes it.
    Record claim(std::int64_t checkpoint, std::int64_t period, double amount) {
        return makeRecord(T::CARRY_FORWARD, K(), K().pub, amount, 0, 0, 1000, "carry-forward",
                          CCarryForwardClaim::claimValue(checkpoint, period));
    }

    std::vector<Record> pending() { return CMempool().peekQueueRecords(); }

    const chaintest::TestKey& K() const { return testKey(0); }

    gossiptest::GossipRecorder gossip;  // what the worker hands on for the peers
};

TEST_F(CarryforwardTest, DueOnlyOnceTheChainSpansTheCheckpointAge) {
    struct Case {
        const char* what;
        std::int64_t first, latest;
        bool due;
        std::int64_t checkpoint, period;
    };
    const Case cases[] = {
        {"one slot short of the age", 1000, 1000 + kPeriod - 1, false, 0, 0},
        {"exactly the age: the checkpoint is the first block", 1000, 1000 + kPeriod, true, 1000, 0},
        {"a tip at 8 periods and 10 slots", 1000, 8 * kPeriod + 10, true, 7 * kPeriod + 10, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chaintest::ScopedStoreDir store("varnel-cf-span");
        clearChainCaches();
        gossip.clear();
        // A block in between, so the tip is reached by a walk of several links.
        storeChain(c.first, {c.first + 1, c.latest});
        EXPECT_EQ(CCarryforward::queueCarryForwardIfDue(K().priv, K().pub), c.due);
        const std::vector<Record> queued = pending();
        ASSERT_EQ(queued.size(), c.due ? 1u : 0u);
        if (!c.due) continue;
        const Record& r = queued[0];
        EXPECT_EQ(r.typ, T::CARRY_FORWARD);
        EXPECT_EQ(r.network, "main");
        EXPECT_EQ(r.name, "carry-forward");
        EXPECT_EQ(r.value,
                  "checkpoint=" + std::to_string(c.checkpoint) + ";period=" + std::to_string(c.period) + ";reward=1");
        EXPECT_EQ(r.sndkey, K().pub);
        EXPECT_EQ(r.rcvkey, K().pub);
        EXPECT_EQ(r.nonce, 0);
        EXPECT_EQ(r.fee, 0);
        EXPECT_DOUBLE_EQ(r.amt, 2.5) << "the balance held at the checkpoint";
        EXPECT_LE(std::llabs(std::stoll(r.time) - CNetworkTime::getEpoch()), 2) << "network time";
        EXPECT_EQ(CMempool::recordRefusal(r), "") << "hashed and signed";
        EXPECT_TRUE(CLedgerState::isBasicCarryForwardRecord(r, c.latest + 1)) << "a claim the ledger credits";
        EXPECT_EQ(gossip.recordHashes(), std::vector<std::string>{r.hash});
    }
}

TEST_F(CarryforwardTest, NothingDueWithoutKeysOrHoldings) {
    // The balance is counted at the checkpoint: what K receives after it
    // does not count.
    const std::int64_t latest = 1000 + kPeriod + 10;
    storeChain(1000, {latest - 1, latest}, 0, latest - 1,
               {makeRecord(T::ISSUE_CURRENCY, K(), K().pub, 1, 0, 0, (latest - 1) * 15)});
    CBlockDB db;
    EXPECT_DOUBLE_EQ(CChainScan::accountBalanceAtBlockForCarryForward(db, K().pub, latest), 1);
    EXPECT_FALSE(CCarryforward::queueCarryForwardIfDue(K().priv, K().pub)) << "nothing held at the checkpoint";
    EXPECT_FALSE(CCarryforward::queueCarryForwardIfDue("", K().pub));
    EXPECT_FALSE(CCarryforward::queueCarryForwardIfDue(K().priv, ""));
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(gossip.recordHashes().empty());
}

TEST_F(CarryforwardTest, EmptyStoreIsNeverDue) {
    EXPECT_FALSE(CCarryforward::queueCarryForwardIfDue(K().priv, K().pub));
    CBlockDB db;
    EXPECT_FALSE(CWalletFigures::acceptedCarryForwardExists(db, K().pub, 0));
}

TEST_F(CarryforwardTest, OnePerPeriodPendingOrAccepted) {
    const std::int64_t first = 1000;
    const std::int64_t latest = first + kPeriod + 10;  // checkpoint 1010, period 0
    struct Case {
        const char* what;
        Record inChain;  // held by the block before the tip; empty hash for none
        Record queued;   // put into the mempool first; empty hash for none
        bool due;
    };
    const Record none;
    const Case cases[] = {
        {"nothing yet", none, none, true},
        {"accepted for the period", claim(first, 0, 2.5), none, false},
        {"pending for the period", none, claim(first, 0, 2.5), false},
        {"accepted for an earlier period", claim(first, 0, 2.5), none, true},
        {"pending for another period", none, claim(first, 1, 2.5), true},
        {"in the chain with an amount that is not the snapshot", claim(first, 0, 7), none, true},
        {"in the chain for another recipient",
         makeRecord(T::CARRY_FORWARD, testKey(1), testKey(1).pub, 0, 0, 0, 1000, "carry-forward",
                    CCarryForwardClaim::claimValue(first, 0)),
         none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chaintest::ScopedStoreDir store("varnel-cf-once");
        clearChainCaches();
        gossip.clear();
        // "an earlier period": the tip is a period further on.
        const bool later = std::string(c.what) == "accepted for an earlier period";
        const std::int64_t tip = later ? latest + kPeriod : latest;
        std::vector<Record> held;
        if (!c.inChain.hash.empty()) held.push_back(c.inChain);
        storeChain(first, {tip - 1, tip}, 2.5, tip - 1, held);
        if (!c.queued.hash.empty()) {
            ASSERT_TRUE(CMempool().addToQueue(c.queued));
        }
        const std::size_t before = pending().size();

        EXPECT_EQ(CCarryforward::queueCarryForwardIfDue(K().priv, K().pub), c.due);
        EXPECT_EQ(pending().size(), before + (c.due ? 1 : 0));
        EXPECT_EQ(gossip.recordHashes().size(), c.due ? 1u : 0u);
        // The next day within the same period: the first claim is pending.
        EXPECT_FALSE(CCarryforward::queueCarryForwardIfDue(K().priv, K().pub));
        EXPECT_EQ(gossip.recordHashes().size(), c.due ? 1u : 0u);
    }
}

// The virtual clock of the worker's waits: every wait passes at once and
// moves the clock by its length; the worker is stopped once `until` is
// reached.
struct VirtualClock {
    std::int64_t now = 0;
    std::int64_t until = 0;
    std::vector<std::int64_t> waits;
    CDailyCycle::wait_function wait() {
        return [this](std::int64_t seconds) {
            waits.push_back(seconds);
            now += seconds;
            if (now >= until) CCarryforward().stop();
        };
    }
};

TEST_F(CarryforwardTest, ThreadQueuesForTheActiveAccountAnHourIntoEachDay) {
    storeChain(1000, {1001, 1000 + kPeriod});
    // The active account is K; the creator account another key.
    ASSERT_TRUE(CWallet::write(testKey(1).priv, testKey(1).pub));
    ASSERT_TRUE(CWallet::write(K().priv, K().pub));
    ASSERT_TRUE(CWallet::setCreatorAccount(testKey(1).pub));
    ASSERT_TRUE(CWallet::setActiveAccount(K().pub));

    VirtualClock clock;
    clock.until = 3 * 86400;  // three days
    std::vector<std::int64_t> queuedAt;
    CCarryforward::setWait([this, &clock, &queuedAt, inner = clock.wait()](std::int64_t seconds) {
        if (queuedAt.size() < gossip.recordHashes().size()) queuedAt.push_back(clock.now);
        inner(seconds);
    });
    char program[] = "varnel";
    char* argv[] = {program, nullptr};
    CCarryforward().carryforwardThread(1, argv);

    EXPECT_EQ(clock.waits, (std::vector<std::int64_t>{3600, 82800, 3600, 82800, 3600, 82800}));
    EXPECT_EQ(queuedAt, std::vector<std::int64_t>{3600}) << "once, an hour in; not again within the period";
    const std::vector<Record> queued = pending();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].sndkey, K().pub);
}

TEST_F(CarryforwardTest, ThreadWithoutWalletQueuesNothingAndStopsMidWaitAtOnce) {
    storeChain(1000, {1001, 1000 + kPeriod});
    // A stop during the first wait: the hour's action never comes.
    VirtualClock clock;
    clock.until = 3600;
    CCarryforward::setWait(clock.wait());
    char program[] = "varnel";
    char* argv[] = {program, nullptr};
    CCarryforward().carryforwardThread(1, argv);
    EXPECT_EQ(clock.waits, std::vector<std::int64_t>{3600});
    EXPECT_TRUE(pending().empty());

    // The real wait: a stop during the first hour ends the thread at once.
    CCarryforward::isRunningX.store(true);
    CCarryforward::setWait(nullptr);
    CCarryforward worker;
    std::thread thread(&CCarryforward::carryforwardThread, &worker, 1, argv);
    const auto start = std::chrono::steady_clock::now();
    worker.stop();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(CCarryforward::isRunningX.load());
    EXPECT_TRUE(pending().empty()) << "no wallet: no keys";
}

}  // namespace
