// The block rules as both validators apply them: one table of blocks, each
// judged by the storage rules (against the store holding the chain) and by
// the connected-chain rules (the same chain as a candidate), with one
// expected verdict per validator. Rows where the verdicts differ are the
// deliberate differences of CBlockRules::rule_options; the others are rules the
// two share. And records admitted one at a time into a running view, as a
// block is assembled: a refused record leaves no trace.
#include "chain/rules/blockrules.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/chainvalidator.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

using T = CFunctions::transaction_types;

class BlockRulesTest : public PinnedClockTest {
protected:
    void SetUp() override {
        PinnedClockTest::SetUp();
        // G: K joins as "kay"; B1: reward; B2: reward, K pays L 0.5 with a
        // fee of 0.01; B3: reward. K, the only member, holds 2.5 and L 0.5.
        chain.start(now - 100);
        chain.extend({chain.reward()});
        chain.extend({chain.reward(), chain.transfer(K, L.pub, 0.5, 0.01)});
        chain.extend({chain.reward()});
    }
    Record rec(T typ, const TestKey& sender, const std::string& to = "", double amt = 0, double fee = 0,
               std::int64_t nonce = 0, const std::string& name = "", const std::string& value = "") {
        return chain.record(typ, sender, to, amt, fee, nonce, name, value);
    }

    // "" when accepted, else the reason.
    std::string storage(const Block& b) {
        std::string reason = "unset";
        const bool ok = CChainValidator::validateBlockForStorage(db, b, reason);
        EXPECT_EQ(ok, reason.empty()) << reason;
        return ok ? std::string() : reason;
    }
    // The verdict of the candidate's last block; the blocks before it pass.
    std::string connected(const std::vector<Block>& candidate) {
        std::string reason = "unset";
        size_t index = 0;
        const bool ok = CChainValidator::validateConnectedChain(candidate, reason, &index);
        EXPECT_EQ(index, ok ? candidate.size() : candidate.size() - 1) << reason;
        return ok ? std::string() : reason;
    }

    CBlockDB db;
    ValidChain chain;
    const TestKey& K = testKey(0);
    const TestKey& L = testKey(1);
    const TestKey& M = testKey(2);
};

}  // namespace

TEST_F(BlockRulesTest, OneBlockTwoValidators) {
    ASSERT_EQ(connected(chain.blocks), "");
    const Block b1 = chain.blocks[1];
    const Block b2 = chain.blocks[2];
    const std::string atB1 = "checkpoint=" + std::to_string(b1.number) + ";period=1";
    // Where the block goes: on the tip, on B2 one slot past the tip (off
    // the stored tip; the candidate is G, B1, B2 and the block), or as a
    // first block (the candidate is the block alone).
    enum Place { kTip, kFork, kFirst };
    struct Row {
        std::string name;
        Place place;
        std::vector<Record> records;
        std::string storage;    // the storage rules' verdict
        std::string connected;  // the connected-chain rules' verdict
        const TestKey* by = nullptr;
        int previous = -1;  // a first block's previous number
    };
    Record unsignedBeat = rec(CFunctions::HEART_BEAT, K);
    unsignedBeat.sig.clear();
    Record changed = chain.reward();
    changed.amt = 0.5;
    const std::vector<Row> rows = {
        // Rules both apply.
        {"a record of every kind",
         kTip,
         {chain.reward(), chain.transfer(K, L.pub, 1, 0.1), rec(CFunctions::VOTE, L, "", 0, 0.1),
          rec(CFunctions::HEART_BEAT, K), rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "kay_2"),
          rec(CFunctions::JOIN_NETWORK, M, "", 0, 0, 0, "emm"),
          rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "", atB1)},
         "",
         ""},
        // K holds 3.5 after its reward, pays it all to L, gets 3 back and
        // the fee of 0.5 as the creator, and spends the 3.5 again.
        {"a fee spent by the creator in its block",
         kTip,
         {chain.reward(), chain.transfer(K, L.pub, 3.5, 0), chain.transfer(L, K.pub, 3, 0.5),
          chain.transfer(K, L.pub, 3.5, 0, 1)},
         "",
         ""},
        {"overspend",
         kTip,
         {chain.transfer(L, K.pub, 0.5, 0.01)},
         CBlockRules::TRANSFER_OVERSPENDS,
         CBlockRules::TRANSFER_OVERSPENDS},
        {"nonce skipped",
         kTip,
         {chain.transfer(K, L.pub, 0.1, 0, 1)},
         CBlockRules::TRANSFER_NONCE_INVALID,
         CBlockRules::TRANSFER_NONCE_INVALID},
        {"issue to another key",
         kTip,
         {rec(CFunctions::ISSUE_CURRENCY, K, L.pub, 1)},
         CBlockRules::ISSUE_NOT_TO_CREATOR,
         CBlockRules::ISSUE_NOT_TO_CREATOR},
        {"second join",
         kTip,
         {rec(CFunctions::JOIN_NETWORK, K)},
         CBlockRules::ALREADY_JOINED,
         CBlockRules::ALREADY_JOINED},
        {"a member's name",
         kTip,
         {rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "KAY")},
         CBlockRules::NAME_UNAVAILABLE,
         CBlockRules::NAME_UNAVAILABLE},
        {"one new name claimed twice",
         kTip,
         {rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "same"), rec(CFunctions::JOIN_NETWORK, M, "", 0, 0, 0, "Same")},
         CBlockRules::NAME_UNAVAILABLE,
         CBlockRules::NAME_UNAVAILABLE},
        {"a member's own name again", kTip, {rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "Kay")}, "", ""},
        {"heartbeat of a non-member",
         kTip,
         {rec(CFunctions::HEART_BEAT, L)},
         CBlockRules::HEARTBEAT_BY_NON_MEMBER,
         CBlockRules::HEARTBEAT_BY_NON_MEMBER},
        {"period summary on the tip",
         kTip,
         {rec(CFunctions::PERIOD_SUMMARY, K)},
         CBlockRules::PERIOD_SUMMARY_REFUSED,
         CBlockRules::PERIOD_SUMMARY_REFUSED},
        {"record changed after signing, off the tip",
         kFork,
         {changed},
         CBlockRules::RECORD_HASH_MISMATCH,
         CBlockRules::RECORD_HASH_MISMATCH},
        {"unsigned heartbeat, off the tip",
         kFork,
         {unsignedBeat},
         CBlockRules::RECORD_SIGNATURE_INVALID,
         CBlockRules::RECORD_SIGNATURE_INVALID},
        {"empty name update, off the tip",
         kFork,
         {rec(CFunctions::UPDATE_NAME, K)},
         CBlockRules::NAME_UNAVAILABLE,
         CBlockRules::NAME_UNAVAILABLE},
        {"a first block repeats a join and holds a non-member's heartbeat",
         kFirst,
         {rec(CFunctions::JOIN_NETWORK, K), rec(CFunctions::JOIN_NETWORK, K), rec(CFunctions::HEART_BEAT, L)},
         "",
         ""},

        // Membership follows the records (connected chain) or stays the
        // parent's (storage).
        {"join, then heartbeat",
         kTip,
         {rec(CFunctions::JOIN_NETWORK, L), rec(CFunctions::HEART_BEAT, L)},
         CBlockRules::HEARTBEAT_BY_NON_MEMBER,
         ""},
        {"join, then name update",
         kTip,
         {rec(CFunctions::JOIN_NETWORK, L), rec(CFunctions::UPDATE_NAME, L, "", 0, 0, 0, "ell")},
         CBlockRules::RENAME_BY_NON_MEMBER,
         ""},
        {"a name released and taken in one block",
         kTip,
         {rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "kay_2"), rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "kay")},
         CBlockRules::NAME_UNAVAILABLE,
         ""},
        // A carry-forward credits in the block (connected chain) or not
        // before the ledger's replay (storage): L holds 0.5.
        {"a carry-forward credit spent in its block",
         kTip,
         {rec(CFunctions::CARRY_FORWARD, L, L.pub, 0.5, 0, 0, "", atB1), chain.transfer(L, K.pub, 1.5, 0)},
         CBlockRules::TRANSFER_OVERSPENDS,
         ""},
        // Off the stored tip only the form rules apply in storage.
        {"overspend, off the tip", kFork, {chain.transfer(L, K.pub, 5, 0)}, "", CBlockRules::TRANSFER_OVERSPENDS},
        {"nonce skipped, off the tip",
         kFork,
         {chain.transfer(K, L.pub, 0.1, 0, 3)},
         "",
         CBlockRules::TRANSFER_NONCE_INVALID},
        {"creator not selected, off the tip", kFork, {}, "", CBlockRules::CREATOR_NOT_SELECTED, &L},
        {"second join, off the tip", kFork, {rec(CFunctions::JOIN_NETWORK, K)}, "", CBlockRules::ALREADY_JOINED},
        {"heartbeat of a non-member, off the tip",
         kFork,
         {rec(CFunctions::HEART_BEAT, L)},
         "",
         CBlockRules::HEARTBEAT_BY_NON_MEMBER},
        {"carry-forward checkpoint at its block, off the tip",
         kFork,
         {rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "",
              "checkpoint=" + std::to_string(chain.tip().number + 1) + ";period=1")},
         "",
         CBlockRules::CARRY_FORWARD_INVALID},
        {"period summary, off the tip",
         kFork,
         {rec(CFunctions::PERIOD_SUMMARY, K)},
         "",
         CBlockRules::PERIOD_SUMMARY_REFUSED},
        {"unknown type, off the tip", kFork, {rec(static_cast<T>(9), K)}, "", CBlockRules::UNKNOWN_TYPE},
        // A first block: storage takes a previous number below 1 for a
        // genesis; the candidate's first block names no parent at all.
        {"first block naming previous number 3",
         kFirst,
         {},
         CBlockRules::PREVIOUS_HASH_MISSING,
         CBlockRules::GENESIS_HAS_PARENT,
         nullptr,
         3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Block> candidate;
        Block b;
        switch (row.place) {
            case kTip:
                candidate = chain.blocks;
                b = chain.next(row.records, 1, row.by);
                break;
            case kFork:
                candidate.assign(chain.blocks.begin(), chain.blocks.begin() + 3);
                b = chain.child(b2, chain.tip().number + 1, row.records, row.by);
                break;
            case kFirst:
                b = chain.makeGenesis(now - 10, row.records);
                if (row.previous >= 0) b.previous_block_id = row.previous;  // covered by neither hash nor signature
                break;
        }
        candidate.push_back(b);
        EXPECT_EQ(storage(b), row.storage);
        EXPECT_EQ(connected(candidate), row.connected);
    }
}

// ---------------------------------------------------------------------------
// Records admitted one at a time

namespace {

// A ledger in plain maps; the whole of it compares with ==.
struct MapView final : CBlockRules::ledger_view {
    std::map<std::string, double> balances;
    std::map<std::string, std::int64_t> nonces;
    std::map<std::string, std::string> members;  // key -> name
    std::map<std::string, std::string> owners;   // normalized name -> key
    std::map<std::string, std::int64_t> heartbeats;
    std::set<std::string> hashes, blockHashes, credited;

    bool operator==(const MapView& o) const {
        return balances == o.balances && nonces == o.nonces && members == o.members && owners == o.owners &&
               heartbeats == o.heartbeats && hashes == o.hashes && blockHashes == o.blockHashes &&
               credited == o.credited;
    }
    double balance(const std::string& k) const override { return balances.count(k) ? balances.at(k) : 0; }
    std::int64_t lastNonce(const std::string& k) const override { return nonces.count(k) ? nonces.at(k) : 0; }
    bool isMember(const std::string& k) const override { return members.count(k) != 0; }
    const std::string* nameOwner(const std::string& n) const override {
        return owners.count(n) ? &owners.at(n) : nullptr;
    }
    std::string memberName(const std::string& k) const override { return members.count(k) ? members.at(k) : ""; }
    CBlockRules::hash_seen seenHash(const std::string& h) const override {
        if (blockHashes.count(h)) return CBlockRules::hash_seen::kInBlock;
        return hashes.count(h) ? CBlockRules::hash_seen::kInChain : CBlockRules::hash_seen::kNew;
    }
    bool carryForwardCredited(const std::string& k) const override { return credited.count(k) != 0; }
    void addBalance(const std::string& k, double d) override { balances[k] += d; }
    void setNonce(const std::string& k, std::int64_t n) override { nonces[k] = n; }
    void addHash(const std::string& h) override { blockHashes.insert(h); }
    void join(const std::string& k, std::int64_t) override { members[k]; }
    void setMemberName(const std::string& k, const std::string& n) override { members[k] = n; }
    void setNameOwner(const std::string& n, const std::string* k) override {
        if (k)
            owners[n] = *k;
        else
            owners.erase(n);
    }
    void heartbeat(const std::string& k, std::int64_t b) override { heartbeats[k] = b; }
    void markCarryForwardCredited(const std::string& k) override { credited.insert(k); }
};

}  // namespace

TEST_F(BlockRulesTest, ARefusedRecordLeavesTheViewAsItWas) {
    MapView view;
    view.balances[K.pub] = 1;
    view.nonces[K.pub] = 1;
    view.members[K.pub] = "kay";
    view.owners["kay"] = K.pub;
    view.hashes.insert(chain.blocks[1].records[0].hash);
    const Block b = chain.next({});
    CBlockRules::block_scope scope = CBlockRules::scopeOf(b, false);
    const CBlockRules::rule_options options = CBlockRules::connectedChainOptions();
    Record reward = chain.reward();
    Record pay = chain.transfer(K, L.pub, 1.5, 0.5);  // nonce 2
    struct Step {
        std::string name;
        Record record;
        std::string reason;
    };
    const std::vector<Step> steps = {
        {"an overspend before the reward", pay, CBlockRules::TRANSFER_OVERSPENDS},
        {"the reward", reward, ""},
        {"the reward again", reward, CBlockRules::DUPLICATE_IN_BLOCK},
        {"a record of the chain", chain.blocks[1].records[0], CBlockRules::DUPLICATE_IN_CHAIN},
        {"the transfer, covered now", pay, ""},
        {"L joins with K's name", rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "Kay"), CBlockRules::NAME_UNAVAILABLE},
        {"K renames itself", rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "kay_2"), ""},
        {"L joins with K's old name", rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "Kay"), ""},
        {"L beats", rec(CFunctions::HEART_BEAT, L), ""},
        {"L claims a carry-forward", rec(CFunctions::CARRY_FORWARD, L, L.pub, 1, 0, 0, "", "checkpoint=1;period=1"),
         ""},
        {"L claims it again", rec(CFunctions::CARRY_FORWARD, L, L.pub, 2, 0, 0, "", "checkpoint=1;period=1"), ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const MapView before = view;
        std::string reason;
        EXPECT_EQ(CBlockRules::admitRecord(view, scope, step.record, options, reason), step.reason.empty());
        EXPECT_EQ(reason, step.reason);
        // Accepted, it changes the view; refused, it leaves it as it was.
        EXPECT_EQ(view == before, !step.reason.empty());
    }
    // K: 1 + 1 - 2 + the fee 0.5; L: 1.5 and one carry-forward credit.
    EXPECT_EQ(view.balances[K.pub], 0.5);
    EXPECT_EQ(view.balances[L.pub], 2.5);
    EXPECT_EQ(view.nonces[K.pub], pay.nonce);
    EXPECT_EQ(view.owners, (std::map<std::string, std::string>{{"kay", L.pub}, {"kay_2", K.pub}}));
    EXPECT_EQ(view.heartbeats[L.pub], b.number);
}

// The one name rule (recordrules::normalizedPublicName) and the block rules'
// use of it: a name breaking the rule has no normal form, which the replay
// reads as "claims nothing" and the block rules as "taken", so that a block
// naming it is refused. The two forms of the rule the node used to have
// (empty, or "#invalid", for a broken name) gave these same verdicts.
TEST_F(BlockRulesTest, WhichNamesAreTakenAndWhichAreRefused) {
    MapView view;
    view.members[K.pub] = "Kay";
    view.owners["kay"] = K.pub;
    view.balances[K.pub] = 1;
    const Block b = chain.next({});
    struct Row {
        std::string name;
        std::string normal;  // its normal form; empty when it breaks the rule
        bool takenForK;      // nameTakenByAnother(view, name, K)
        bool takenForM;      // nameTakenByAnother(view, name, M): M's join is refused
    };
    const std::string longest(32, 'N');
    const std::vector<Row> rows = {
        {"", "", false, false},  // no name: nothing to claim, nothing refused
        {"Kay", "kay", false, true},      {"KAY", "kay", false, true},  {"kay_2", "kay_2", false, false},
        {"Ab-_9", "ab-_9", false, false}, {"abc", "abc", false, false}, {longest, std::string(32, 'n'), false, false},
        {"ab", "", true, true},           // too short
        {longest + "n", "", true, true},  // too long
        {"k ay", "", true, true},         // a space
        {"ka.y", "", true, true},         // a dot
        {"k\xc3\xa9y", "", true, true},   // a byte above 127
        {"#invalid", "", true, true},     // the old marker is no name either
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(recordrules::normalizedPublicName(row.name), row.normal);
        EXPECT_EQ(CBlockRules::nameTakenByAnother(view, row.name, K.pub), row.takenForK);
        EXPECT_EQ(CBlockRules::nameTakenByAnother(view, row.name, M.pub), row.takenForM);
        // M's join with the name, admitted into a copy of the view.
        MapView copy = view;
        CBlockRules::block_scope scope = CBlockRules::scopeOf(b, false);
        std::string reason;
        const Record join = rec(CFunctions::JOIN_NETWORK, M, "", 0, 0, 0, row.name);
        CBlockRules::admitRecord(copy, scope, join, CBlockRules::connectedChainOptions(), reason);
        EXPECT_EQ(reason, row.takenForM ? CBlockRules::NAME_UNAVAILABLE : "");
        // An accepted join claims the normal form for M.
        if (!row.takenForM && !row.normal.empty()) {
            EXPECT_EQ(copy.owners[row.normal], M.pub);
        }
    }
}
