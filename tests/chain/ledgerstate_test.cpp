// The ledger replay on small chains whose figures are worked out by hand.
#include "chain/replay/ledgerstate.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "chain/store/blockdb.h"
#include "chain/chainvalidator.h"
#include "chain/rules/selector.h"
#include "ledger/networktime.h"
#include "support/chainfixture.h"

using namespace chaintest;
using CLS = CLedgerState;

namespace {

// Tests count slots back from now: the pinned clock keeps a slot boundary
// from passing between a test's blocks and its queries.
class LedgerStateTest : public PinnedClockTest {
protected:
    // Stores blocks in order, each on the one before, the first as the first block.
    std::vector<Block> chain(const std::vector<std::pair<std::int64_t, std::vector<Record>>>& spec, int creator = 9) {
        std::vector<Block> out;
        for (const auto& [number, records] : spec) {
            Block b = makeBlock(number, out.empty() ? nullptr : &out.back(), testKey(creator), records);
            PutOptions o;
            o.first = out.empty();
            EXPECT_TRUE(putBlock(b, o));
            out.push_back(b);
        }
        return out;
    }
    const std::string& key(int i) { return testKey(i).pub; }
    CBlockDB db;
};

}  // namespace

TEST_F(LedgerStateTest, EmptyStoreGivesTheEmptyState) {
    auto s = CLS::build(db, "", -1);
    EXPECT_EQ(s.firstBlockId, -1);
    EXPECT_EQ(s.stopBlockId, -1);
    EXPECT_EQ(s.blockCount, 0);
    EXPECT_EQ(s.lastBlock.number, -1);
    EXPECT_TRUE(CLS::activeMemberKeysAt(s, -1).empty());
    EXPECT_EQ(CLS::confirmedStopBlock(db, 1), -1);
    EXPECT_EQ(CLS::balanceAtBlock(db, key(1), 100), 0);
}

TEST_F(LedgerStateTest, LimitBetweenBlocks) {
    chain({{140, {rec(CFunctions::ISSUE_CURRENCY, 9, key(9), 1)}},
           {160, {rec(CFunctions::ISSUE_CURRENCY, 9, key(9), 1)}}});
    auto s = CLS::build(db, key(9), 150);
    EXPECT_EQ(s.stopBlockId, 150);
    EXPECT_EQ(s.blockCount, 1);
    EXPECT_EQ(s.lastBlock.number, 140);
    EXPECT_EQ(s.queriedBalance, 1);
    auto tip = CLS::build(db, key(9), -1);
    EXPECT_EQ(tip.stopBlockId, 160);
    EXPECT_EQ(tip.queriedBalance, 2);
}

TEST_F(LedgerStateTest, BalanceRules) {
    // Creator 9; keys 1 (A), 2 (B).
    chain({{100,
            {rec(CFunctions::ISSUE_CURRENCY, 9, key(1), 5), rec(CFunctions::ISSUE_CURRENCY, 9, key(1), -3),
             rec(CFunctions::ISSUE_CURRENCY, 9, key(1), 0.5), rec(CFunctions::ISSUE_CURRENCY, 9, key(1), 1)}},
           {110,
            {rec(CFunctions::TRANSFER_CURRENCY, 1, key(2), 2, 0.1, 1),
             rec(CFunctions::TRANSFER_CURRENCY, 1, key(1), 7, 0.1, 5),
             rec(CFunctions::TRANSFER_CURRENCY, 1, key(2), 0.25, 0, 3), rec(CFunctions::VOTE, 2, "", 0, 0.05)}}});
    auto s = CLS::build(db, key(3), -1);
    EXPECT_DOUBLE_EQ(s.totalIssued, 3.5);
    EXPECT_DOUBLE_EQ(s.balances.at(key(1)), 3.5 - 2.1 - 0.1 - 0.25);
    EXPECT_DOUBLE_EQ(s.balances.at(key(2)), 2 + 0.25 - 0.05);
    EXPECT_DOUBLE_EQ(s.balances.at(key(9)), 0.1 + 0.1 + 0.05);
    EXPECT_EQ(s.lastTransferNonce.at(key(1)), 5);
    // The queried key gets an entry of 0 that the total does not count.
    EXPECT_EQ(s.balances.count(key(3)), 1u);
    EXPECT_EQ(s.queriedBalance, 0);
    EXPECT_DOUBLE_EQ(s.totalBalance, s.balances.at(key(1)) + s.balances.at(key(2)) + s.balances.at(key(9)));
    EXPECT_EQ(s.acceptedHashes.size(), 8u);
}

TEST_F(LedgerStateTest, RepeatedHashesCountOnce) {
    Record issue = rec(CFunctions::ISSUE_CURRENCY, 9, key(1), 1);
    Record pay = rec(CFunctions::TRANSFER_CURRENCY, 1, key(2), 0.5, 0, 1);
    Record bare = rec(CFunctions::VOTE, 1, "", 0, 0.1);
    bare.hash.clear();  // records without a hash are never skipped
    chain({{100, {issue, issue, pay, bare}}, {110, {pay, issue, bare}}});
    auto s = CLS::build(db, "", -1);
    EXPECT_DOUBLE_EQ(s.balances.at(key(1)), 1 - 0.5 - 0.2);
    EXPECT_DOUBLE_EQ(s.balances.at(key(2)), 0.5);
    EXPECT_EQ(s.acceptedHashes.size(), 2u);
    EXPECT_TRUE(s.acceptedHashes.count(issue.hash));
    EXPECT_FALSE(s.acceptedHashes.count(std::string(64, '0')));
}

TEST_F(LedgerStateTest, MembersAndNames) {
    std::int64_t b = now - 10;
    chain(
        {{b,
          {rec(CFunctions::JOIN_NETWORK, 1, "", 0, 0, 0, "Node_1"),
           rec(CFunctions::JOIN_NETWORK, 2, "", 0, 0, 0, "node_1"), rec(CFunctions::JOIN_NETWORK, 3, "", 0, 0, 0, "ab"),
           rec(CFunctions::JOIN_NETWORK, 4, "", 0, 0, 0, std::string(33, 'x')),
           rec(CFunctions::JOIN_NETWORK, 5, "", 0, 0, 0, "a b"), rec(CFunctions::JOIN_NETWORK, 6, "", 0, 0, 0, "a.b"),
           rec(CFunctions::JOIN_NETWORK, 1, "", 0, 0, 0, "second")}},
         {b + 1, {rec(CFunctions::UPDATE_NAME, 1, "", 0, 0, 0, "hub")}},
         {b + 2,
          {rec(CFunctions::UPDATE_NAME, 2, "", 0, 0, 0, "NODE_1"),
           rec(CFunctions::UPDATE_NAME, 7, "", 0, 0, 0, "free")}}});
    auto s = CLS::build(db, key(1), -1);
    ASSERT_EQ(s.memberList.size(), 6u);
    EXPECT_EQ(s.memberList[0].memberKey, key(1));
    EXPECT_EQ(s.memberList[0].joinedBlock, b);
    EXPECT_EQ(s.memberNames.at(key(1)), "hub");
    EXPECT_EQ(s.memberNames.at(key(2)), "NODE_1");
    EXPECT_EQ(s.memberNames.size(), 2u);  // invalid names and the non-member's claim are not accepted
    EXPECT_TRUE(s.queriedJoined);
    // No heartbeat anywhere: every member is active and needs one.
    EXPECT_FALSE(s.heartbeatSeen);
    EXPECT_EQ(s.activeMemberKeys.size(), 6u);
    EXPECT_TRUE(s.queriedActive);
    EXPECT_TRUE(s.queriedNeedsHeartbeat);
    EXPECT_EQ(CLS::normalizedPublicName("Ab-_9"), "ab-_9");
    EXPECT_EQ(CLS::normalizedPublicName("\xc3\xa9t\xc3\xa9"), "");
}

TEST_F(LedgerStateTest, HeartbeatWindowsAtTheirEdges) {
    // Key 1 beat 5500 slots ago, key 2 5600, key 3 5800; key 4 never; a
    // non-member's heartbeat also counts as a heartbeat seen.
    std::int64_t base = now - 6000;
    chain({{base,
            {rec(CFunctions::JOIN_NETWORK, 1, "", 0), rec(CFunctions::JOIN_NETWORK, 2, "", 0),
             rec(CFunctions::JOIN_NETWORK, 3, "", 0), rec(CFunctions::JOIN_NETWORK, 4, "", 0)}},
           {now - 5800, {rec(CFunctions::HEART_BEAT, 3, "", 0)}},
           {now - 5600, {rec(CFunctions::HEART_BEAT, 2, "", 0)}},
           {now - 5500, {rec(CFunctions::HEART_BEAT, 1, "", 0), rec(CFunctions::HEART_BEAT, 8, "", 0)}}});
    struct Row {
        int key;
        bool active, needs;
    };
    for (const Row& r : {Row{1, true, false}, Row{2, true, true}, Row{3, false, true}, Row{4, false, true}}) {
        auto s = CLS::build(db, key(r.key), -1);
        EXPECT_EQ(s.queriedActive, r.active) << r.key;
        EXPECT_EQ(s.queriedNeedsHeartbeat, r.needs) << r.key;
    }
    auto s = CLS::build(db, key(8), -1);
    EXPECT_FALSE(s.queriedJoined);
    EXPECT_FALSE(s.queriedActive);
    EXPECT_EQ(s.queriedLastHeartbeat, now - 5500);
    EXPECT_EQ(s.activeMemberKeys, (std::vector<std::string>{key(1), key(2)}));
    // The exact edges: 5760 slots back still counts, 5761 does not; the
    // heartbeat falls due 5520 slots after it.
    CNetworkTime::setOffset((5760 - 5500) * 15);
    EXPECT_TRUE(CLS::build(db, key(1), -1).queriedActive);
    CNetworkTime::setOffset((5761 - 5500) * 15);
    EXPECT_FALSE(CLS::build(db, key(1), -1).queriedActive);
    CNetworkTime::setOffset((5520 - 5500) * 15);
    EXPECT_FALSE(CLS::build(db, key(1), -1).queriedNeedsHeartbeat);
    CNetworkTime::setOffset((5521 - 5500) * 15);
    EXPECT_TRUE(CLS::build(db, key(1), -1).queriedNeedsHeartbeat);
    CNetworkTime::setOffset(0);
    // activeMemberKeysAt counts from the block given.
    EXPECT_EQ(CLS::activeMemberKeysAt(s, now - 5800 + 5760).size(), 3u);
}

TEST_F(LedgerStateTest, JoiningKeepsAnEarlierHeartbeat) {
    // Key 2 beats before it joins; key 3 joins without ever beating.
    chain({{now - 5700, {rec(CFunctions::JOIN_NETWORK, 1, "", 0), rec(CFunctions::HEART_BEAT, 2, "", 0)}},
           {now - 5600, {rec(CFunctions::JOIN_NETWORK, 2, "", 0), rec(CFunctions::JOIN_NETWORK, 3, "", 0)}}});
    auto s = CLS::build(db, key(2), -1);
    ASSERT_EQ(s.memberList.size(), 3u);
    EXPECT_EQ(s.memberList[1].lastHeartbeat, now - 5700);
    EXPECT_EQ(s.memberList[2].lastHeartbeat, -1);
    EXPECT_TRUE(s.queriedActive);
    EXPECT_EQ(s.activeMemberKeys, (std::vector<std::string>{key(2)}));
}

TEST_F(LedgerStateTest, CarryForwardCredits) {
    auto cf = [&](int sender, int recipient, double amt, const std::string& value) {
        return rec(CFunctions::CARRY_FORWARD, sender, key(recipient), amt, 0, 0, "", value);
    };
    // Key 1 holds 1 after block 100 and 1.5 after block 200.
    chain({{100, {rec(CFunctions::ISSUE_CURRENCY, 9, key(1), 1)}},
           {200, {rec(CFunctions::ISSUE_CURRENCY, 9, key(1), 0.5)}},
           {300,
            {cf(1, 1, 1, "checkpoint=150;period=1;reward=1"),        // earns
             cf(1, 1, 1, "checkpoint=120;period=1;reward=1"),        // same period: nothing
             cf(1, 1, 1.5, "checkpoint=250;period=2;reward=1"),      // earns
             cf(1, 1, 2, "checkpoint=250;period=3;reward=1"),        // snapshot differs
             cf(2, 1, 1.5, "checkpoint=250;period=4;reward=1"),      // another sender: nothing, and no key
             cf(1, 1, 0, "checkpoint=50;period=5;reward=1"),         // zero amount: nothing
             cf(1, 1, 1.5, "checkpoint=300;period=6;reward=1"),      // checkpoint not before the block
             cf(1, 1, 1.5, "period=7"),                              // no checkpoint
             cf(1, 1, 1.5, "checkpoint=250;period=4;reward=1")}}});  // period 4 still free: earns
    auto s = CLS::build(db, key(1), -1);
    EXPECT_EQ(s.carryForwardKeys, (std::set<std::string>{key(1) + ":1", key(1) + ":2", key(1) + ":4"}));
    EXPECT_DOUBLE_EQ(s.queriedBalance, 1.5 + 3);
    EXPECT_DOUBLE_EQ(s.totalIssued, 1.5 + 3);
    // The snapshot counts no carry-forward credits.
    EXPECT_DOUBLE_EQ(CLS::balanceAtBlock(db, key(1), 300), 1.5);
    EXPECT_DOUBLE_EQ(CLS::balanceAtBlock(db, key(1), 199), 1);
    EXPECT_DOUBLE_EQ(CLS::balanceAtBlock(db, key(1), 99), 0);
    EXPECT_EQ(CLS::parseCarryForwardValueLong("checkpoint=12x;period=", "checkpoint"), 12);
    EXPECT_EQ(CLS::parseCarryForwardValueLong("checkpoint=12x;period=", "period"), -1);
    EXPECT_EQ(CLS::parseCarryForwardValueLong("checkpoint=abc", "checkpoint"), 0);
}

TEST_F(LedgerStateTest, ConfirmedStopBlock) {
    chain({{10, {}}, {20, {}}, {30, {}}});
    EXPECT_EQ(CLS::confirmedStopBlock(db, 0), 30);
    EXPECT_EQ(CLS::confirmedStopBlock(db, 1), 20);
    EXPECT_EQ(CLS::confirmedStopBlock(db, 2), 10);
    EXPECT_EQ(CLS::confirmedStopBlock(db, 3), 9);
    EXPECT_EQ(CLS::confirmedStopBlock(db, 5), 9);
}

namespace {

void expectSameState(const CLS::state& a, const CLS::state& b) {
    EXPECT_EQ(a.balances, b.balances);
    EXPECT_EQ(a.lastTransferNonce, b.lastTransferNonce);
    EXPECT_EQ(a.memberNames, b.memberNames);
    EXPECT_EQ(a.acceptedHashes.size(), b.acceptedHashes.size());
    EXPECT_EQ(a.carryForwardKeys, b.carryForwardKeys);
    ASSERT_EQ(a.memberList.size(), b.memberList.size());
    for (size_t i = 0; i < a.memberList.size(); ++i) {
        EXPECT_EQ(a.memberList[i].memberKey, b.memberList[i].memberKey);
        EXPECT_EQ(a.memberList[i].publicName, b.memberList[i].publicName);
        EXPECT_EQ(a.memberList[i].lastHeartbeat, b.memberList[i].lastHeartbeat);
        EXPECT_EQ(a.memberList[i].isActive, b.memberList[i].isActive);
    }
    EXPECT_EQ(a.activeMemberKeys, b.activeMemberKeys);
    EXPECT_EQ(a.totalIssued, b.totalIssued);
    EXPECT_EQ(a.totalBalance, b.totalBalance);
    EXPECT_EQ(a.queriedBalance, b.queriedBalance);
    EXPECT_EQ(a.queriedActive, b.queriedActive);
    EXPECT_EQ(a.heartbeatSeen, b.heartbeatSeen);
    EXPECT_EQ(a.stopBlockId, b.stopBlockId);
    EXPECT_EQ(a.blockCount, b.blockCount);
    EXPECT_EQ(a.lastBlock.hash, b.lastBlock.hash);
}

}  // namespace

TEST_F(LedgerStateTest, WarmStatesEqualColdReplays) {
    // Random chains grown block by block, with branch switches that rewrite
    // the links: after every change the cached answer equals a cold replay.
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        std::vector<Block> main;
        std::int64_t number = now - 400 + round * 100;
        Block first = makeBlock(
            number, nullptr, testKey(9),
            {rec(CFunctions::JOIN_NETWORK, 1, "", 0, 0, 0, "first"), rec(CFunctions::ISSUE_CURRENCY, 9, key(1), 1)});
        PutOptions o;
        o.first = true;
        ASSERT_TRUE(putBlock(first, o));
        main.push_back(first);
        for (int i = 0; i < 30; ++i) {
            number += 1 + rng() % 3;
            std::vector<Record> rs;
            int sender = 1 + rng() % 3;
            rs.push_back(rec(CFunctions::ISSUE_CURRENCY, 9, key(sender), 1));
            rs.push_back(rec(CFunctions::TRANSFER_CURRENCY, sender, key(1 + rng() % 3), 0.25, 0.01, i + 1));
            if (rng() % 4 == 0) rs.push_back(rec(CFunctions::HEART_BEAT, 1, "", 0));
            if (rng() % 5 == 0)
                rs.push_back(rec(CFunctions::CARRY_FORWARD, 1, key(1),
                                 CLS::balanceAtBlock(db, key(1), main.back().number), 0, 0, "",
                                 "checkpoint=" + std::to_string(main.back().number) + ";period=" + std::to_string(i)));
            // Sometimes a rival of the tip that replaces it (a reorganisation).
            if (i > 2 && rng() % 6 == 0) {
                Block rival = makeBlock(main.back().number, &main[main.size() - 2], testKey(9),
                                        {rec(CFunctions::ISSUE_CURRENCY, 9, key(2), 1)});
                ASSERT_TRUE(putBlock(rival));
                main.back() = rival;
            }
            Block b = makeBlock(number, &main.back(), testKey(9), rs);
            ASSERT_TRUE(putBlock(b));
            main.push_back(b);
            auto warm = CLS::build(db, key(1), -1);
            auto warmLimit = CLS::build(db, key(2), main[main.size() / 2].number);
            CLS::clearCache();
            CChainValidator::clearCache();
            auto cold = CLS::build(db, key(1), -1);
            auto coldLimit = CLS::build(db, key(2), main[main.size() / 2].number);
            expectSameState(warm, cold);
            expectSameState(warmLimit, coldLimit);
            EXPECT_EQ(cold.lastBlock.hash, b.hash);
        }
    }
}

namespace {

// Everything a core answers, over the keys and block numbers given.
std::string coreFigures(const CLS::core& c, const std::vector<Block>& chain, const std::vector<std::string>& keys) {
    std::ostringstream out;
    out << c.firstBlockId << " " << c.stopBlockId << " " << c.blockCount << " " << c.firstHash << " "
        << c.lastBlock.hash << " " << c.hashCount << " " << c.totalIssued << " " << c.totalBalance << " "
        << c.heartbeatSeen << "\n";
    for (const auto& [k, v] : c.balances) out << "balance " << k << " " << v << "\n";
    for (const auto& [k, v] : c.lastTransferNonce) out << "nonce " << k << " " << v << "\n";
    for (const std::string& k : c.carryForwardKeys) out << "carry " << k << "\n";
    for (const auto& m : c.memberList)
        out << "member " << m.memberKey << " " << m.publicName << " " << m.joinedBlock << " " << m.lastHeartbeat
            << "\n";
    for (const auto& [name, k] : c.nameOwners) out << "name " << name << " " << k << "\n";
    for (const Block& b : chain) {
        for (const std::string& k : keys) out << "basic " << b.number << " " << c.basicBalanceAt(k, b.number) << "\n";
        for (const Record& r : b.records) out << "hash " << r.hash << " " << c.hasHash(r.hash) << "\n";
    }
    return out.str();
}

}  // namespace

// A state carried along a run grows in place while nothing else holds it;
// a state that another holder shares, or a snapshot of it, stays as it was.
// Block by block the carried state equals extension by copies, with the run
// going on from a fork (a rival of one of its blocks, as after a refused
// block) and from states held elsewhere.
TEST_F(LedgerStateTest, AStateCarriedAlongARunEqualsExtensionByCopies) {
    std::vector<Block> line;
    std::int64_t number = now - 300;
    for (int i = 0; i < 24; ++i) {
        std::vector<Record> rs = {rec(CFunctions::ISSUE_CURRENCY, 9, key(1 + i % 3), 1)};
        if (i == 0) rs.push_back(rec(CFunctions::JOIN_NETWORK, 1, "", 0, 0, 0, "first"));
        if (i == 3) rs.push_back(rec(CFunctions::JOIN_NETWORK, 2, "", 0, 0, 0, "second"));
        if (i % 4 == 1) rs.push_back(rec(CFunctions::TRANSFER_CURRENCY, 1, key(2), 0.25, 0.01, i));
        if (i % 5 == 2) rs.push_back(rec(CFunctions::HEART_BEAT, 1 + i % 2, "", 0));
        if (i == 9) rs.push_back(rec(CFunctions::UPDATE_NAME, 2, "", 0, 0, 0, "renamed"));
        if (i == 12) rs.push_back(line[4].records.back());  // replayed before: counts once
        if (i == 14)
            rs.push_back(rec(CFunctions::CARRY_FORWARD, 1, key(1), 1, 0, 0, "",
                             "checkpoint=" + std::to_string(line[6].number) + ";period=1"));
        line.push_back(makeBlock(number, line.empty() ? nullptr : &line.back(), testKey(9), rs));
        number += 1 + i % 3;
    }
    const std::vector<std::string> keys = {key(1), key(2), key(3), key(9)};

    struct Case {
        std::string name;
        std::set<std::size_t> held;       // after these blocks a state of the run is held elsewhere
        std::set<std::size_t> snapshots;  // ... a snapshot of it is kept
        std::size_t forkAt;               // a rival of this block first extends the state before it; 0: none
    };
    const std::vector<Case> cases = {
        {"held by nobody else", {}, {}, 0},
        {"held elsewhere now and then", {0, 5, 6, 17}, {}, 0},
        {"snapshots at boundaries", {}, {2, 9, 20}, 0},
        {"a fork off the carried state", {}, {}, 11},
        {"a fork off a held state, snapshots and holders", {3, 10, 11}, {7, 15}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLS::clearCache();
        CLS::core_ptr carried = CLS::emptyCore();
        CLS::core_ptr copied = CLS::emptyCore();
        std::vector<std::pair<CLS::core_ptr, std::string>> kept;  // held states and snapshots, with their figures
        std::size_t grown = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (c.forkAt != 0 && i == c.forkAt) {
                // A rival of block i extends the state before it: as the
                // state another holder takes on from, it leaves the run's
                // state as it was.
                const Block rival = makeBlock(line[i].number, &line[i - 1], testKey(9),
                                              {rec(CFunctions::ISSUE_CURRENCY, 9, key(3), 5)});
                CLS::core_ptr branch = CLS::extendCore(carried, rival);
                kept.emplace_back(carried, coreFigures(*carried, line, keys));
                EXPECT_EQ(branch->lastBlock.hash, rival.hash);
            }
            if (CLS::advanceCore(carried, line[i], 1)) ++grown;
            copied = CLS::extendCore(copied, line[i]);
            ASSERT_EQ(coreFigures(*carried, line, keys), coreFigures(*copied, line, keys)) << "block " << i;
            if (c.held.count(i)) kept.emplace_back(carried, coreFigures(*carried, line, keys));
            if (c.snapshots.count(i)) {
                CLS::core_ptr snapshot = CLS::snapshotCore(*carried);
                kept.emplace_back(snapshot, coreFigures(*snapshot, line, keys));
            }
        }
        for (const auto& [state, figures] : kept) EXPECT_EQ(coreFigures(*state, line, keys), figures);
        // Only a block after a state that others hold needs a copy.
        const std::size_t copies = 1 + c.held.size() + (c.forkAt != 0 ? 1 : 0);
        EXPECT_GE(grown, line.size() - copies);
    }
}

TEST_F(LedgerStateTest, BuildsFarBehindTheTipKeepTheTipLine) {
    // The tip, the block before it and the boundary of the next slot are
    // built; then builds at many old boundaries, newest first, so that none
    // goes on from another. The next tip build must still go on from the
    // kept tip: its core is on the tip's lineage, not walked afresh.
    std::vector<std::pair<std::int64_t, std::vector<Record>>> spec;
    for (int i = 0; i < 400; ++i) spec.push_back({now - 2000 + i * 4, {rec(CFunctions::ISSUE_CURRENCY, 9, key(1), 1)}});
    std::vector<Block> blocks = chain(spec);
    const std::int64_t first = blocks.front().number;
    CLS::core_ptr tip = CLS::buildCore(db, -1);
    CLS::buildCore(db, blocks[blocks.size() - 2].number);
    CLS::buildCore(db, CSelector::getSelectionBoundaryBlock(blocks.back().number + 1, first));
    for (int i = 10; i > 0; --i) ASSERT_TRUE(CLS::buildCore(db, first + i * 100 - 1));
    Block next = makeBlock(blocks.back().number + 1, &blocks.back(), testKey(9), {});
    ASSERT_TRUE(putBlock(next));
    CLS::core_ptr after = CLS::buildCore(db, -1);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->lastBlock.hash, next.hash);
    EXPECT_EQ(after->lin, tip->lin);
    EXPECT_EQ(after->blockCount, tip->blockCount + 1);
}
