// Whether a carry-forward is accepted already, by either rule set, against a
// plain walk of the stored chain that looks at every record of every block.
#include "chain/walletfigures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/chainscan.h"
#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "support/chainfixture.h"
#include "support/chainoracle.h"

namespace {

using chaintest::Block;
using chaintest::makeBlock;
using chaintest::makeRecord;
using chaintest::Record;
using chaintest::testKey;
using Rules = CWalletFigures::carry_forward_rules;
using T = CFunctions::transaction_types;

class WalletFiguresTest : public chaintest::ChainStoreTest {};

Record claim(int sender, int recipient, std::int64_t checkpoint, std::int64_t period, double amount) {
    static std::int64_t time = 5000;
    return makeRecord(T::CARRY_FORWARD, testKey(sender), testKey(recipient).pub, amount, 0, 0, ++time, "carry-forward",
                      "checkpoint=" + std::to_string(checkpoint) + ";period=" + std::to_string(period) + ";reward=1");
}

// The oracle: any record of the walk that claims the period for key, is basic
// for its block and matches the checkpoint balance of the rules.
bool walkFinds(CBlockDB& db, const std::string& key, std::int64_t period, Rules rules) {
    for (const Block& b : chainoracle::walk(true))
        for (const Record& r : b.records)
            if (r.typ == T::CARRY_FORWARD && r.rcvkey == key &&
                CLedgerState::parseCarryForwardValueLong(r.value, "period") == period &&
                CLedgerState::isBasicCarryForwardRecord(r, b.number) &&
                (rules == Rules::ledger ? CLedgerState::carryForwardSnapshotMatches(db, r)
                                        : CChainScan::carryForwardSnapshotMatches(db, r)))
                return true;
    return false;
}

TEST_F(WalletFiguresTest, AcceptedCarryForwardAgreesWithAPlainWalkInEveryPeriod) {
    // K0 is issued 2.5, which the ledger caps at 1 and the chain scan's
    // rules count whole, so the two rule sets accept different amounts.
    const Record issued0 = makeRecord(T::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 2.5, 0, 0, 15000);
    const Record issued1 = makeRecord(T::ISSUE_CURRENCY, testKey(1), testKey(1).pub, 0.5, 0, 0, 15000);
    const Record repeated = claim(1, 1, 1000, 4, 0.5);
    const std::vector<std::vector<Record>> later = {
        // period 0: K0 at the ledger's amount, K1 at the amount both give
        {claim(0, 0, 1000, 0, 1), claim(1, 1, 1000, 0, 0.5)},
        // period 1: K0 at the scan's amount; K1 at an amount neither gives
        {claim(0, 0, 1000, 1, 2.5), claim(1, 1, 1000, 1, 7)},
        // period 2: a claim sent by another key; period 3: a checkpoint at
        // or after its block
        {claim(1, 0, 1000, 2, 1), claim(1, 1, 4000, 3, 0.5), repeated},
        // period 4 again: a record hash seen before
        {repeated},
    };
    chaintest::PutOptions firstOptions;
    firstOptions.first = true;
    Block parent = makeBlock(1000, nullptr, testKey(0), {issued0, issued1});
    ASSERT_TRUE(chaintest::putBlock(parent, firstOptions));
    for (std::size_t i = 0; i < later.size(); ++i) {
        Block b = makeBlock(2000 + 1000 * static_cast<std::int64_t>(i), &parent, testKey(0), later[i]);
        ASSERT_TRUE(chaintest::putBlock(b));
        parent = b;
    }
    clearChainCaches();

    CBlockDB db;
    int accepted[2] = {0, 0};
    for (Rules rules : {Rules::ledger, Rules::chain_scan})
        for (int k : {0, 1})
            for (std::int64_t period = 0; period <= 5; ++period) {
                SCOPED_TRACE("key " + std::to_string(k) + ", period " + std::to_string(period) +
                             (rules == Rules::ledger ? ", ledger" : ", chain scan"));
                const bool expected = walkFinds(db, testKey(k).pub, period, rules);
                EXPECT_EQ(CWalletFigures::acceptedCarryForwardExists(db, testKey(k).pub, period, rules), expected);
                accepted[rules == Rules::ledger ? 0 : 1] += expected;
            }
    // The chain shows both rule sets accepting and refusing: K0's period 0
    // only by the ledger, its period 1 only by the scan.
    EXPECT_TRUE(walkFinds(db, testKey(0).pub, 0, Rules::ledger));
    EXPECT_FALSE(walkFinds(db, testKey(0).pub, 0, Rules::chain_scan));
    EXPECT_TRUE(walkFinds(db, testKey(0).pub, 1, Rules::chain_scan));
    EXPECT_FALSE(walkFinds(db, testKey(0).pub, 1, Rules::ledger));
    EXPECT_EQ(accepted[0], 3) << "K0 period 0, K1 periods 0 and 4";
    EXPECT_EQ(accepted[1], 3) << "K0 period 1, K1 periods 0 and 4";
    EXPECT_FALSE(CWalletFigures::acceptedCarryForwardExists(db, "", 0, Rules::chain_scan));
}

}  // namespace
