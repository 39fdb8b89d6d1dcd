// The carry-forward claim action on a real store, by both rule sets: each
// refusal with the figures worked out before it, and a sent claim's record
// in the mempool and the gossip queue.
#include "service/carryforwardclaim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/mempool.h"
#include "support/chainfixture.h"
#include "support/gossiprecorder.h"

namespace {

using chaintest::Block;
using chaintest::makeRecord;
using chaintest::Record;
using chaintest::testKey;
using Refusal = CCarryForwardClaim::refusal;
using Rules = CCarryForwardClaim::rule_set;
using T = CFunctions::transaction_types;

constexpr std::int64_t kAge = 30 * 5760;  // the checkpoint age and the period: 30 days of slots
constexpr std::int64_t kFirst = 1000;
constexpr std::int64_t kTip = kFirst + kAge + 10;  // checkpoint 1010, in period 0

const chaintest::TestKey& K() { return testKey(0); }

// K's claim for the checkpoint and period, as any producer makes it.
Record claimOf(std::int64_t checkpoint, std::int64_t period, double amount) {
    return makeRecord(T::CARRY_FORWARD, K(), K().pub, amount, 0, 0, 1000, "carry-forward",
                      CCarryForwardClaim::claimValue(checkpoint, period));
}

// A chain of K's blocks at kFirst (issuing `held` to K: at most 1, which
// both rule sets count alike), tip - 1 (holding `records`) and tip.
void storeChain(std::int64_t tip, double held, std::vector<Record> records = {}) {
    std::vector<Record> genesis;
    if (held > 0) genesis.push_back(makeRecord(T::ISSUE_CURRENCY, K(), K().pub, held, 0, 0, kFirst * 15));
    Block parent = chaintest::makeBlock(kFirst, nullptr, K(), genesis);
    chaintest::PutOptions first;
    first.first = true;
    ASSERT_TRUE(chaintest::putBlock(parent, first));
    for (const std::int64_t number : {tip - 1, tip}) {
        const Block b = chaintest::makeBlock(number, &parent, K(), number == tip - 1 ? records : std::vector<Record>{});
        ASSERT_TRUE(chaintest::putBlock(b));
        parent = b;
    }
}

TEST(CarryForwardClaim, RefusalsByBothRuleSets) {
    gossiptest::GossipRecorder gossip;
    enum class Claim { none, accepted, pending };  // K's claim for period 0: in the tip's parent, or in the mempool
    enum class Key { good, none, unable };  // the wallet's key: K's, no public key, a private key that cannot sign
    constexpr double kHeld = 0.75;
    struct Case {
        const char* what;
        Rules rules;
        std::int64_t tip;  // below 0: no chain
        double held;
        Claim claim;
        Key key;
        Refusal refusal;
        std::int64_t checkpoint;  // as far as the checks got
    };
    const std::vector<Case> cases = {
        {"no key", Rules::ledger, kTip, kHeld, Claim::none, Key::none, Refusal::no_key, -1},
        {"no chain", Rules::ledger, -1, kHeld, Claim::none, Key::good, Refusal::no_chain, -1},
        {"one slot short of the age", Rules::chain_scan, kFirst + kAge - 1, kHeld, Claim::none, Key::good,
         Refusal::too_young, -1},
        {"accepted, ledger", Rules::ledger, kTip, kHeld, Claim::accepted, Key::good, Refusal::accepted_already, 1010},
        {"accepted, chain scan", Rules::chain_scan, kTip, kHeld, Claim::accepted, Key::good, Refusal::accepted_already,
         1010},
        {"pending, chain scan", Rules::chain_scan, kTip, kHeld, Claim::pending, Key::good, Refusal::pending_already,
         1010},
        {"nothing held at the checkpoint", Rules::ledger, kTip, 0, Claim::none, Key::good, Refusal::not_positive, 1010},
        {"a key that cannot sign", Rules::ledger, kTip, kHeld, Claim::none, Key::unable, Refusal::not_sent, 1010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const chaintest::ScopedStoreDir store("varnel-claim");
        clearChainCaches();
        gossip.clear();
        const Record claim = claimOf(kFirst, 0, kHeld);
        if (c.tip >= 0)
            storeChain(c.tip, c.held, c.claim == Claim::accepted ? std::vector<Record>{claim} : std::vector<Record>{});
        if (c.claim == Claim::pending) {
            ASSERT_TRUE(CMempool().addToQueue(claim));
        }
        const CCarryForwardClaim::result r =
            CCarryForwardClaim::claim(c.key == Key::unable ? "zz" : K().priv, c.key == Key::none ? "" : K().pub,
                                      c.rules, CGossipQueue::reach::peers);
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.reason, c.refusal);
        EXPECT_EQ(r.checkpoint, c.checkpoint);
        EXPECT_EQ(r.error, c.key == Key::unable ? "unable to sign record" : "");
        EXPECT_EQ(r.age, kAge);
        EXPECT_EQ(r.storageProfile, "desktop");
        EXPECT_EQ(CMempool().peekQueueRecords().size(), c.claim == Claim::pending ? 1u : 0u);
        EXPECT_TRUE(gossip.recordHashes().empty());
    }
}

TEST(CarryForwardClaim, SentClaimsCarryTheCheckpointBalance) {
    gossiptest::GossipRecorder gossip;
    // The ledger's rules claim even while a claim for the period is pending.
    for (const bool pendingBefore : {false, true}) {
        SCOPED_TRACE(pendingBefore ? "one pending" : "none pending");
        const chaintest::ScopedStoreDir store("varnel-claim-sent");
        clearChainCaches();
        gossip.clear();
        storeChain(kTip, 0.75);
        if (pendingBefore) {
            ASSERT_TRUE(CMempool().addToQueue(claimOf(kFirst, 0, 0.75)));
        }
        const CCarryForwardClaim::result r =
            CCarryForwardClaim::claim(K().priv, K().pub, Rules::ledger, CGossipQueue::reach::peers);
        ASSERT_TRUE(r.sent) << r.error;
        EXPECT_EQ(r.reason, Refusal::none);
        EXPECT_EQ(r.span, kTip - kFirst);
        EXPECT_EQ(r.checkpoint, 1010);
        EXPECT_EQ(r.period, 0);
        EXPECT_DOUBLE_EQ(r.balance, 0.75);
        EXPECT_EQ(r.rec.typ, T::CARRY_FORWARD);
        EXPECT_EQ(r.rec.sndkey, K().pub);
        EXPECT_EQ(r.rec.rcvkey, K().pub);
        EXPECT_DOUBLE_EQ(r.rec.amt, 0.75);
        EXPECT_EQ(r.rec.value, "checkpoint=1010;period=0;reward=1");
        EXPECT_EQ(CMempool::recordRefusal(r.rec), "") << "hashed and signed";
        EXPECT_EQ(CMempool().peekQueueRecords().size(), pendingBefore ? 2u : 1u);
        EXPECT_EQ(gossip.recordHashes(), std::vector<std::string>{r.rec.hash});
    }
}

}  // namespace
