// The transfer action on a real store: the request's refusals, the balance
// each rule holds the total against, and a sent transfer's record in the
// mempool and in the gossip queue, nonce after nonce.
#include "service/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "ledger/textutil.h"
#include "support/chainfixture.h"
#include "support/gossiprecorder.h"

namespace {

using chaintest::Block;
using chaintest::Record;
using chaintest::testKey;
using Refusal = CTransfer::refusal;

// Needs no store, as checkRequest works on the text alone. The row with both fields bad shows that
// the recipient is judged before the amount.
TEST(TransferRequest, RefusesEachBadFieldInOrder) {
    const std::string payee = testKey(1).pub;
    struct Case {
        const char* what;
        std::string recipient, amount;
        Refusal refusal;
        // Compared only in rows that are accepted; the zeros in the refused rows are fillers.
        double parsed;
    };
    // "0" and "-1" parse as numbers and fail on their value (bad_amount), while "nan" and "1x"
    // fail as text (not_decimal). The row of 64 F digits has the shape of an address, so it gets
    // past a check of form and tests the curve check.
    const std::vector<Case> cases = {
        {"no recipient", "", "1", Refusal::no_recipient, 0},
        {"no recipient before a bad amount", "", "x", Refusal::no_recipient, 0},
        {"not an address", "alice", "1", Refusal::bad_recipient, 0},
        {"not on the curve", "02" + std::string(64, 'F'), "1", Refusal::bad_recipient, 0},
        {"not a number", payee, "abc", Refusal::not_decimal, 0},
        {"text after the number", payee, "1x", Refusal::not_decimal, 0},
        {"zero", payee, "0", Refusal::bad_amount, 0},
        {"below zero", payee, "-1", Refusal::bad_amount, 0},
        {"not a finite number", payee, "nan", Refusal::not_decimal, 0},
        {"a lower-case address", textutil::lowercase(payee), "0.5", Refusal::none, 0.5},
        {"a leading blank", payee, " 5", Refusal::none, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A start value that no accepted row expects, so a check that returned none without
        // writing the amount would fail below.
        double amount = -99;
        EXPECT_EQ(CTransfer::checkRequest(c.recipient, c.amount, amount), c.refusal);
        if (c.refusal == Refusal::none) {
            EXPECT_DOUBLE_EQ(amount, c.parsed);
        }
    }
}

// Key 0 holds 3 at the tip, 2 of it confirmed (the tip's issue is not yet).
class TransferTest : public chaintest::LoneCreatorChainTest {
protected:
    // The number of blocks sets the figures in both tests: 3 by the ledger and 2 spendable. Adding
    // or dropping a block here shifts each expected balance.
    void SetUp() override {
        LoneCreatorChainTest::SetUp();
        const Block g = genesis();
        const Block one = child(g, base + 1);
        ASSERT_TRUE(chaintest::putBlock(one));
        ASSERT_TRUE(chaintest::putBlock(child(one, base + 2)));
    }

    // The recipient goes in as lower case on purpose, so that a sent record can show the address
    // was brought to its stored form. By default key 0 pays under the spendable rule.
    CTransfer::result send(double amount, double fee, CTransfer::balance_rule rule = CTransfer::balance_rule::spendable,
                           const std::string& privateKey = testKey(0).priv,
                           const std::string& publicKey = testKey(0).pub) {
        CBlockDB db;
        return CTransfer::send(db, privateKey, publicKey, textutil::lowercase(testKey(1).pub), amount, fee, rule,
                               CGossipQueue::reach::peers);
    }

    std::vector<Record> pending() { return CMempool().peekQueueRecords(); }

    gossiptest::GossipRecorder gossip;
};

// One chain serves all the rows, which works only because none of them leaves a pending transfer
// that would lower the balance for the next.
TEST_F(TransferTest, RefusalsQueueNothing) {
    using Rule = CTransfer::balance_rule;
    struct Case {
        const char* what;
        double amount, fee;
        Rule rule;
        std::string privateKey, publicKey;
        Refusal refusal;
        double available;
        std::string error;
    };
    const std::string priv = testKey(0).priv, pub = testKey(0).pub;
    // In the first two rows the amount alone would fit and the fee tips it over: 2 + 0.1 against 2
    // confirmed, 3 + 0.1 against 3 in the ledger. The last row passes the balance check, 0.5
    // against 2, and fails only at signing, so it still reports 2 available.
    const std::vector<Case> cases = {
        {"over the confirmed balance by the fee", 2, 0.1, Rule::spendable, priv, pub, Refusal::insufficient, 2, ""},
        {"over the ledger's balance at the tip", 3, 0.1, Rule::ledger_less_pending, priv, pub, Refusal::insufficient, 3,
         ""},
        {"no sender key", 0.5, 0, Rule::spendable, priv, "", Refusal::insufficient, 0, ""},
        {"a key that cannot sign", 0.5, 0, Rule::spendable, "zz", pub, Refusal::not_sent, 2, "unable to sign record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CTransfer::result t = send(c.amount, c.fee, c.rule, c.privateKey, c.publicKey);
        EXPECT_FALSE(t.sent);
        EXPECT_EQ(t.reason, c.refusal);
        // Total and available are filled in on a refusal as well, so a caller can show both
        // figures.
        EXPECT_DOUBLE_EQ(t.total, c.amount + c.fee);
        EXPECT_DOUBLE_EQ(t.available, c.available);
        EXPECT_EQ(t.error, c.error);
        EXPECT_TRUE(t.mempoolReason.empty());
    }
    // Checked once after the loop, so a record queued by any of the rows fails here.
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(gossip.recordHashes().empty());
}

TEST_F(TransferTest, SentTransfersTakeTheNextNonceAndLowerWhatIsLeft) {
    const CTransfer::result first = send(0.5, 0.1);
    ASSERT_TRUE(first.sent) << first.error;
    EXPECT_EQ(first.reason, Refusal::none);
    EXPECT_DOUBLE_EQ(first.available, 2);
    const Record& r = first.rec;
    EXPECT_EQ(r.typ, CFunctions::TRANSFER_CURRENCY);
    EXPECT_EQ(r.sndkey, testKey(0).pub);
    EXPECT_EQ(r.rcvkey, testKey(1).pub) << "the recipient in its stored form";
    EXPECT_DOUBLE_EQ(r.amt, 0.5);
    EXPECT_DOUBLE_EQ(r.fee, 0.1);
    // Nonces start at 1 for a sender with no earlier transfer, and the pending ones count: the
    // next two get 2 and 3 though no block has been added.
    EXPECT_EQ(r.nonce, 1);
    EXPECT_EQ(CMempool::recordRefusal(r), "") << "hashed and signed";

    // The pending transfer counts against the next one, by either rule.
    const CTransfer::result second = send(1.4, 0);
    // The total of 1.4 equals what is available, so this also pins the limit: a transfer may use
    // up the balance exactly.
    ASSERT_TRUE(second.sent) << second.error;
    EXPECT_DOUBLE_EQ(second.available, 1.4);
    EXPECT_EQ(second.rec.nonce, 2);
    // Under the spendable rule nothing would be left for this one; the ledger rule also counts the
    // tip's issue, which is why it goes through.
    const CTransfer::result third = send(1, 0, CTransfer::balance_rule::ledger_less_pending);
    ASSERT_TRUE(third.sent) << third.error;
    EXPECT_DOUBLE_EQ(third.available, 1);
    EXPECT_EQ(third.rec.nonce, 3);
    EXPECT_EQ(send(0.01, 0).reason, Refusal::insufficient) << "nothing confirmed is left";

    std::vector<std::string> hashes;
    for (const Record& p : pending()) hashes.push_back(p.hash);
    // The refused send of 0.01 must not appear, and both queues must hold the three hashes in
    // nonce order.
    const std::vector<std::string> sent = {first.rec.hash, second.rec.hash, third.rec.hash};
    EXPECT_EQ(hashes, sent);
    EXPECT_EQ(gossip.recordHashes(), sent);
}

}  // namespace
