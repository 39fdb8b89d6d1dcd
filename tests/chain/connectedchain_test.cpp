// The connected-chain rules: whole candidate chains replayed in memory, each
// refusal with its exact reason and the index of the first refused block,
// the creator selection against a plain reference replay, the places where
// these rules and the storage rules disagree, and chains stored block by
// block that pass as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "chain/store/blockdb.h"
#include "chain/rules/blockrules.h"
#include "chain/chainvalidator.h"
#include "chain/replay/connectedchain.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"
#include "ledger/parallelverifier.h"
#include "support/chainfixture.h"

using namespace chaintest;
using CF = CFunctions;

namespace {

constexpr std::int64_t kFirst = 1000;
constexpr size_t kUnset = 987654321;

struct Verdict {
    bool ok = false;
    std::string reason;
    size_t index = kUnset;
};

Verdict connected(const std::vector<Block>& chain) {
    Verdict v;
    v.reason = "left over";
    v.ok = CChainValidator::validateConnectedChain(chain, v.reason, &v.index);
    return v;
}

const std::string& key(int i) { return testKey(i).pub; }

struct RefusalRow {
    std::string name;
    std::function<std::vector<Block>()> build;
    const char* reason;
    size_t index;
    std::string conf = "";
};

class ConnectedChainTest : public ChainStoreTest {
protected:
    Record issue(int creator, double amount = 1) { return rec(CF::ISSUE_CURRENCY, creator, key(creator), amount); }
    Record join(int k, const std::string& name = "") { return rec(CF::JOIN_NETWORK, k, "", 0, 0, 0, name); }
    Record heartbeat(int k) { return rec(CF::HEART_BEAT, k, "", 0); }
    Record rename(int k, const std::string& name) { return rec(CF::UPDATE_NAME, k, "", 0, 0, 0, name); }
    Record pay(int from, int to, double amount, double fee, std::int64_t nonce) {
        return rec(CF::TRANSFER_CURRENCY, from, key(to), amount, fee, nonce);
    }
    Record carry(int from, int to, double amount, const std::string& value) {
        return rec(CF::CARRY_FORWARD, from, key(to), amount, 0, 0, "", value);
    }
    // A record without a signature whose hash matches its fields.
    Record bare(CF::transaction_types t) { return unsignedRecord(t); }

    // Appends a block at `number` on the chain's last block.
    void add(std::vector<Block>& c, std::int64_t number, int creator, std::vector<Record> records) {
        c.push_back(makeBlock(number, c.empty() ? nullptr : &c.back(), testKey(creator), std::move(records)));
    }
    // The first block: key 0 joins as "genesis" and takes its reward.
    std::vector<Block> genesis(std::vector<Record> extra = {}, std::int64_t number = kFirst) {
        std::vector<Record> records{join(0, "genesis"), issue(0)};
        for (auto& r : extra) records.push_back(std::move(r));
        std::vector<Block> c;
        add(c, number, 0, std::move(records));
        return c;
    }
    // Genesis and block 1001 by key 0 (balance 2 after them), then the block
    // under test at 1002, built from `records` by `creator` and changed by
    // `mutate`, then a child of it at 1003. A fault in the block under test
    // refuses index 2.
    std::vector<Block> faulty(std::vector<Record> records, const std::function<void(Block&)>& mutate = nullptr,
                              int creator = 0) {
        auto c = genesis();
        add(c, 1001, 0, {issue(0)});
        Block b = makeBlock(1002, &c.back(), testKey(creator), std::move(records));
        if (mutate) mutate(b);
        c.push_back(b);
        add(c, 1003, 0, {issue(0)});
        return c;
    }
    std::vector<Block> faultyRecord(Record r) { return faulty({issue(0), std::move(r)}); }

    // Every refusal: a chain, the reason and the index of the refused block.
    std::vector<RefusalRow> refusalRows() {
        const std::string cf = "checkpoint=1001;period=1;reward=1";
        std::vector<RefusalRow> rows = {
            {"empty chain", [] { return std::vector<Block>(); }, "candidate chain is empty", 0},
            // The seven integrity checks, in their order.
            {"number 0",
             [this, cf] {
                 return faulty({issue(0)}, [](Block& b) {
                     b.number = 0;
                     sealBlock(b, testKey(0));
                 });
             },
             "block number is invalid", 2},
            {"no hash", [this, cf] { return faulty({issue(0)}, [](Block& b) { b.hash.clear(); }); },
             "block hash is missing", 2},
            {"1001 records", [this, cf] { return faulty(std::vector<Record>(1001, bare(CF::VOTE))); },
             "too many records", 2},
            {"root",
             [this, cf] {
                 return faulty({issue(0)}, [](Block& b) {
                     b.records_merkle_root = CECDSACrypto::sha256Hex("other");
                     resignBlock(b, testKey(0));
                 });
             },
             "records merkle root mismatch", 2},
            {"hash", [this, cf] { return faulty({issue(0)}, [](Block& b) { b.time = "1"; }); }, "block hash mismatch",
             2},
            {"no creator",
             [this, cf] {
                 return faulty({issue(0)}, [](Block& b) {
                     b.creator_key.clear();
                     b.hash = CFunctions().getBlockHash(b);
                 });
             },
             "block creator is missing", 2},
            {"signed by another key",
             [this, cf] {
                 return faulty({issue(0)}, [](Block& b) {
                     b.signature.clear();
                     CECDSACrypto().SignMessage(testKey(1).priv, b.hash, b.signature);
                 });
             },
             "block signature is invalid", 2},
            {"no signature", [this, cf] { return faulty({issue(0)}, [](Block& b) { b.signature.clear(); }); },
             "block signature is invalid", 2},
            // The first block.
            {"first names a previous id",
             [this, cf] {
                 auto c = genesis();
                 c[0].previous_block_id = 999;
                 resignBlock(c[0], testKey(0));
                 add(c, 1001, 0, {issue(0)});
                 return c;
             },
             "genesis block has a parent", 0},
            {"first names a previous hash",
             [this, cf] {
                 auto c = genesis();
                 c[0].previous_block_hash = std::string(64, 'a');
                 resignBlock(c[0], testKey(0));
                 return c;
             },
             "genesis block has a parent", 0},
            {"first is not the configured genesis", [this, cf] { return faulty({issue(0)}); },
             "genesis block does not match varnel.conf", 0,
             "genesis_block=1000\ngenesis_hash=" + std::string(64, 'b') + "\n"},
            // Links.
            {"previous id of the grandparent",
             [this, cf] {
                 return faulty({issue(0)}, [](Block& b) {
                     b.previous_block_id = 1000;
                     resignBlock(b, testKey(0));
                 });
             },
             "previous block id does not match parent", 2},
            {"same number as the parent",
             [this, cf] {
                 return faulty({issue(0)}, [](Block& b) {
                     b.number = 1001;
                     resignBlock(b, testKey(0));
                 });
             },
             "previous block id is not before block number", 2},
            {"previous hash of the grandparent",
             [this, cf] {
                 auto c = genesis();
                 add(c, 1001, 0, {issue(0)});
                 Block b = makeBlock(1002, &c.back(), testKey(0), {issue(0)});
                 b.previous_block_hash = c[0].hash;
                 resignBlock(b, testKey(0));
                 c.push_back(b);
                 return c;
             },
             "previous block hash does not match parent", 2},
            // Creators: key 0 is the only member, so key 1 is never selected.
            {"creator not selected", [this, cf] { return faulty({issue(1)}, nullptr, 1); },
             "block creator is not selected for this slot", 2},
            {"no member, recovery key used up",
             [this, cf] {
                 // No member ever joins; the first creator is the recovery key:
                 // the first block and 9 more in a row pass, the 11th does not.
                 std::vector<Block> c;
                 add(c, kFirst, 0, {issue(0)});
                 for (int i = 1; i <= 10; ++i) add(c, kFirst + i, 0, {issue(0)});
                 return c;
             },
             "no active members or recovery creator can create blocks", 10},
            // Records, in the order of their checks.
            {"oversized", [this, cf] { return faultyRecord(rec(CF::VOTE, 0, "", 0, 0, 0, "", std::string(300, 'v'))); },
             "record is oversized", 2},
            {"reserved character", [this, cf] { return faultyRecord(rec(CF::VOTE, 0, "", 0, 0, 0, "", "a\"b")); },
             "record is oversized", 2},
            {"changed after hashing",
             [this, cf] {
                 Record r = pay(0, 1, 1, 0, 1);
                 r.amt = 2;
                 return faultyRecord(r);
             },
             "record hash mismatch", 2},
            {"no record hash",
             [this, cf] {
                 Record r = heartbeat(0);
                 r.hash.clear();
                 return faultyRecord(r);
             },
             "record hash mismatch", 2},
            {"twice in the block",
             [this, cf] {
                 Record r = heartbeat(0);
                 return faulty({issue(0), r, r});
             },
             "duplicate record hash in block", 2},
            {"already in the branch",
             [this, cf] {
                 auto c = genesis();
                 Record again = c[0].records[1];
                 add(c, 1001, 0, {issue(0), again});
                 return c;
             },
             "duplicate record hash already exists in chain", 1},
            {"no sender key",
             [this, cf] {
                 Record r = heartbeat(0);
                 r.sndkey.clear();
                 r.hash = CFunctions().getRecordHash(r);
                 return faultyRecord(r);
             },
             "record sender key is missing", 2},
            {"signed by another key",
             [this, cf] {
                 Record r = heartbeat(0);
                 r.sig = heartbeat(1).sig;
                 return faultyRecord(r);
             },
             "record signature is invalid", 2},
            {"no record signature",
             [this, cf] {
                 Record r = heartbeat(0);
                 r.sig.clear();
                 return faultyRecord(r);
             },
             "record signature is invalid", 2},
            {"issue above 1", [this, cf] { return faultyRecord(issue(0, 1.5)); }, "issue amount is invalid", 2},
            {"issue below 0", [this, cf] { return faultyRecord(issue(0, -0.5)); }, "issue amount is invalid", 2},
            {"issue not a number", [this, cf] { return faultyRecord(issue(0, std::nan(""))); },
             "issue amount is invalid", 2},
            {"issue to another key", [this, cf] { return faultyRecord(rec(CF::ISSUE_CURRENCY, 0, key(1), 1)); },
             "issue reward must pay the block creator", 2},
            {"issue from another key", [this, cf] { return faultyRecord(rec(CF::ISSUE_CURRENCY, 1, key(0), 1)); },
             "issue reward must pay the block creator", 2},
            {"transfer of 0", [this, cf] { return faultyRecord(pay(0, 1, 0, 0, 1)); },
             "transfer amount or fee is invalid", 2},
            {"negative fee", [this, cf] { return faultyRecord(pay(0, 1, 1, -0.1, 1)); },
             "transfer amount or fee is invalid", 2},
            {"infinite amount",
             [this, cf] { return faultyRecord(pay(0, 1, std::numeric_limits<double>::infinity(), 0, 1)); },
             "transfer amount or fee is invalid", 2},
            {"first nonce 2", [this, cf] { return faultyRecord(pay(0, 1, 1, 0, 2)); }, "transfer nonce is invalid", 2},
            {"nonce repeated",
             [this, cf] {
                 return faulty({issue(0), pay(0, 1, 0.5, 0, 1), pay(0, 1, 0.25, 0, 1)});
             },
             "transfer nonce is invalid", 2},
            // Balance 3 after the block's own issue.
            {"overspend", [this, cf] { return faultyRecord(pay(0, 1, 3, 0.01, 1)); },
             "transfer overspends sender balance", 2},
            {"spend of a key without balance", [this, cf] { return faultyRecord(pay(1, 0, 0.5, 0, 1)); },
             "transfer overspends sender balance", 2},
            {"vote fee above balance", [this, cf] { return faultyRecord(rec(CF::VOTE, 0, "", 0, 3.5)); },
             "vote fee overspends sender balance", 2},
            {"negative vote fee", [this, cf] { return faultyRecord(rec(CF::VOTE, 0, "", 0, -1)); },
             "vote fee overspends sender balance", 2},
            {"vote fee not a number", [this, cf] { return faultyRecord(rec(CF::VOTE, 0, "", 0, std::nan(""))); },
             "vote fee overspends sender balance", 2},
            {"second join", [this, cf] { return faultyRecord(join(0)); }, "member already joined", 2},
            {"join with a taken name", [this, cf] { return faultyRecord(join(1, "GENESIS")); },
             "public name is unavailable", 2},
            {"join with a short name", [this, cf] { return faultyRecord(join(1, "ab")); }, "public name is unavailable",
             2},
            {"join with a dotted name", [this, cf] { return faultyRecord(join(1, "a.b.c")); },
             "public name is unavailable", 2},
            {"two joins of node_1 and Node_1",
             [this, cf] {
                 return faulty({issue(0), join(1, "node_1"), join(2, "Node_1")});
             },
             "public name is unavailable", 2},
            {"rename by a non-member", [this, cf] { return faultyRecord(rename(1, "free_name")); },
             "name update sender is not a member", 2},
            {"rename to nothing", [this, cf] { return faultyRecord(rename(0, "")); }, "public name is unavailable", 2},
            {"rename to a long name", [this, cf] { return faultyRecord(rename(0, std::string(33, 'x'))); },
             "public name is unavailable", 2},
            {"rename to another's name",
             [this, cf] {
                 return faulty({issue(0), join(1, "alpha"), rename(0, "Alpha")});
             },
             "public name is unavailable", 2},
            {"heartbeat of a non-member", [this, cf] { return faultyRecord(heartbeat(1)); },
             "heartbeat sender is not a member", 2},
            {"carry-forward below 0", [this, cf] { return faultyRecord(carry(0, 0, -1, cf)); },
             "carry-forward amount is invalid", 2},
            {"carry-forward not a number", [this, cf] { return faultyRecord(carry(0, 0, std::nan(""), cf)); },
             "carry-forward amount is invalid", 2},
            {"carry-forward without checkpoint",
             [this, cf] { return faultyRecord(carry(0, 0, 1, "period=1;reward=1")); },
             "carry-forward amount is invalid", 2},
            {"carry-forward without period",
             [this, cf] { return faultyRecord(carry(0, 0, 1, "checkpoint=1001;reward=1")); },
             "carry-forward amount is invalid", 2},
            {"carry-forward with a negative period",
             [this, cf] { return faultyRecord(carry(0, 0, 1, "checkpoint=1001;period=-2")); },
             "carry-forward amount is invalid", 2},
            {"checkpoint at the block's own number",
             [this, cf] { return faultyRecord(carry(0, 0, 1, "checkpoint=1002;period=1")); },
             "carry-forward amount is invalid", 2},
            {"period summary", [this, cf] { return faultyRecord(bare(CF::PERIOD_SUMMARY)); },
             "period summary records are not accepted", 2},
            {"type 9", [this, cf] { return faultyRecord(bare(static_cast<CF::transaction_types>(9))); },
             "unknown record type", 2},
            {"unset type", [this, cf] { return faultyRecord(bare(CF::UNSET_TYPE)); }, "unknown record type", 2},
        };
        // Every type that needs its sender's signature, unsigned and signed
        // by another key.
        for (const auto& [type, good] : signedRecords()) {
            rows.push_back({"unsigned " + type,
                            [this, r = good]() mutable {
                                r.sig.clear();
                                return faultyRecord(r);
                            },
                            "record signature is invalid", 2});
            rows.push_back({"forged " + type,
                            [this, r = good]() mutable {
                                r.sig.clear();
                                CECDSACrypto().SignMessage(testKey(5).priv, r.hash, r.sig);
                                return faultyRecord(r);
                            },
                            "record signature is invalid", 2});
        }
        return rows;
    }
    // One record of every type that needs its sender's signature, each valid
    // in the block under test of `faulty` (key 0 holds 3 there).
    std::vector<std::pair<std::string, Record>> signedRecords() {
        return {
            {"join", join(1, "newcomer")},
            {"issue", issue(0)},
            {"transfer", pay(0, 1, 1, 0.1, 1)},
            {"carry-forward", carry(0, 0, 1, "checkpoint=1001;period=1;reward=1")},
            {"vote", rec(CF::VOTE, 0, "", 0, 0.1)},
            {"heartbeat", heartbeat(0)},
            {"name update", rename(0, "renamed")},
        };
    }
};

// ---------------------------------------------------------------------------
// Every refusal

TEST_F(ConnectedChainTest, EveryRefusalWithItsReasonAndIndex) {
    for (const RefusalRow& row : refusalRows()) {
        SCOPED_TRACE(row.name);
        std::remove("varnel.conf");
        if (!row.conf.empty()) writeConfigFile(row.conf);
        auto chain = row.build();
        Verdict v = connected(chain);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.reason, row.reason);
        EXPECT_EQ(v.index, row.index);
        // Every row refuses only its fault: the blocks before it pass.
        if (row.index > 0) {
            std::remove("varnel.conf");
            Verdict prefix = connected(std::vector<Block>(chain.begin(), chain.begin() + row.index));
            EXPECT_TRUE(prefix.ok) << prefix.reason;
            EXPECT_EQ(prefix.reason, "");
            EXPECT_EQ(prefix.index, row.index);
        }
    }
}

// A long chain with one bad signature in its 500th block is refused at that
// block with the same reason whether or not its signatures were checked on
// every core ahead of the replay (ten signatures a block, so the bad one
// lies in the second chunk of the lookahead).
TEST_F(ConnectedChainTest, ABadSignatureDeepInTheChainWithAndWithoutTheParallelVerifier) {
    struct Row {
        const char* name;
        bool inRecord;
        const char* reason;
    };
    const Row rows[] = {
        {"record", true, CBlockRules::RECORD_SIGNATURE_INVALID},
        {"block", false, CBlockRules::BLOCK_SIGNATURE_INVALID},
    };
    constexpr size_t kBad = 499;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Block> c = genesis();
        for (size_t i = 1; i < 520; ++i) {
            std::vector<Record> records{issue(0)};
            for (int h = 0; h < 8; ++h) records.push_back(heartbeat(0));
            if (i == kBad && row.inRecord) records[4].sig = heartbeat(0).sig;
            add(c, kFirst + static_cast<std::int64_t>(i), 0, std::move(records));
            if (i == kBad && !row.inRecord) {
                std::string other;
                ASSERT_TRUE(CECDSACrypto().SignMessage(testKey(0).priv, c.back().hash + "x", other));
                c.back().signature = other;
            }
        }
        for (bool parallel : {true, false}) {
            CParallelVerifier::setEnabled(parallel);
            CECDSACrypto::clearVerifyCache();
            Verdict v = connected(c);
            EXPECT_FALSE(v.ok) << parallel;
            EXPECT_EQ(v.reason, row.reason) << parallel;
            EXPECT_EQ(v.index, kBad) << parallel;
        }
        CParallelVerifier::setEnabled(true);
    }
}

// ---------------------------------------------------------------------------
// The kept replay: a refused block, and blocks taken back, leave the state
// exactly as a fresh replay of the accepted blocks leaves it.

// The state of a fresh replay of the first n blocks of c.
std::string freshFingerprint(const std::vector<Block>& c, size_t n) {
    CConnectedChain replay(CNetworkConfig::load("varnel.conf"));
    std::string reason;
    for (size_t i = 0; i < n; ++i)
        if (!replay.append(c[i], reason)) return "refused at " + std::to_string(i) + ": " + reason;
    return replay.fingerprint();
}

TEST_F(ConnectedChainTest, ARefusedBlockLeavesNoTrace) {
    for (const RefusalRow& row : refusalRows()) {
        if (row.index == 0) continue;
        SCOPED_TRACE(row.name);
        std::remove("varnel.conf");
        if (!row.conf.empty()) writeConfigFile(row.conf);
        auto chain = row.build();
        CConnectedChain replay(CNetworkConfig::load("varnel.conf"));
        std::string reason;
        for (size_t i = 0; i < row.index; ++i) ASSERT_TRUE(replay.append(chain[i], reason)) << reason;
        const std::string before = replay.fingerprint();
        EXPECT_FALSE(replay.append(chain[row.index], reason));
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(replay.size(), row.index);
        EXPECT_EQ(replay.fingerprint(), before);
        // Refused again, for the same reason.
        EXPECT_FALSE(replay.append(chain[row.index], reason));
        EXPECT_EQ(reason, row.reason);
    }
}

TEST_F(ConnectedChainTest, TakenBackBlocksLeaveTheStateOfTheShorterChain) {
    // A chain that joins members, claims, releases and takes names, pays,
    // votes, carries forward and sends heartbeats; each block is made by the
    // key the rules select, and its extra records are kept only when the
    // block passes with them.
    std::mt19937 rng(7);
    std::vector<Block> c = genesis();
    std::map<int, std::int64_t> nonce;
    const std::vector<std::string> names = {"alpha", "beta", "genesis", "delta"};
    auto extra = [&](int k) {
        switch (rng() % 6) {
            case 0: return join(k, names[rng() % names.size()]);
            case 1: return rename(k, names[rng() % names.size()]);
            case 2: return heartbeat(k);
            case 3: return pay(k, static_cast<int>(rng() % 4), 0.25, 0.01, nonce[k] + 1);
            case 4: return rec(CF::VOTE, k, "", 0, 0.01);
            default:
                return carry(k, k, 1,
                             "checkpoint=" + std::to_string(c.back().number) + ";period=" + std::to_string(c.size()) +
                                 ";reward=1");
        }
    };
    std::string reason;
    auto passes = [&](const Block& b) {
        auto candidate = c;
        candidate.push_back(b);
        return CChainValidator::validateConnectedChain(candidate, reason);
    };
    std::set<int> types;
    for (int step = 0; step < 40; ++step) {
        const std::int64_t n = c.back().number + 1 + static_cast<std::int64_t>(rng() % 3);
        int creator = 0;
        while (creator < 4 && !passes(makeBlock(n, &c.back(), testKey(creator), {issue(creator)}))) ++creator;
        ASSERT_LT(creator, 4) << "no key may create block " << n;
        std::vector<Record> records{issue(creator)};
        for (int e = 0; e < 3; ++e) {
            records.push_back(extra(static_cast<int>(rng() % 4)));
            if (!passes(makeBlock(n, &c.back(), testKey(creator), records))) records.pop_back();
        }
        c.push_back(makeBlock(n, &c.back(), testKey(creator), records));
        for (const Record& r : records) {
            types.insert(r.typ);
            for (int k = 0; k < 4; ++k)
                if (r.typ == CF::TRANSFER_CURRENCY && r.sndkey == key(k)) nonce[k] = r.nonce;
        }
    }
    ASSERT_EQ(types.size(), 7u);  // every accepted record type
    ASSERT_TRUE(CChainValidator::validateConnectedChain(c, reason)) << reason;
    std::vector<std::string> expected;
    for (size_t i = 0; i <= c.size(); ++i) expected.push_back(freshFingerprint(c, i));

    // Random appends, refused probes and takebacks, compared after each step.
    CConnectedChain replay(CNetworkConfig::load("varnel.conf"));
    for (int step = 0; step < 300; ++step) {
        const size_t at = replay.size();
        const std::uint32_t g = rng() % 10;
        if (at < c.size() && g < 5) {
            ASSERT_TRUE(replay.append(c[at], reason)) << reason;
        } else if (at > 0 && at < c.size() && g < 7) {
            // The next block with its reward taken from another key.
            Block probe = c[at];
            probe.records.front().amt = 2;
            sealBlock(probe, testKey(0));
            EXPECT_FALSE(replay.append(probe, reason));
        } else if (at > 0) {
            ASSERT_TRUE(replay.pop());
        }
        ASSERT_EQ(replay.fingerprint(), expected[replay.size()]) << "after step " << step;
    }
    // Back to nothing and up again.
    while (replay.size() > 0) ASSERT_TRUE(replay.pop());
    EXPECT_FALSE(replay.pop());
    for (const Block& b : c) ASSERT_TRUE(replay.append(b, reason)) << reason;
    EXPECT_EQ(replay.fingerprint(), expected.back());
}

TEST_F(ConnectedChainTest, OnlyTheLastBlocksCanBeTakenBack) {
    std::vector<Block> c = genesis();
    for (size_t i = 1; i < CConnectedChain::UNDO_DEPTH + 5; ++i)
        add(c, kFirst + static_cast<std::int64_t>(i), 0, {issue(0)});
    CConnectedChain replay(CNetworkConfig::load("varnel.conf"));
    std::string reason;
    for (const Block& b : c) ASSERT_TRUE(replay.append(b, reason)) << reason;
    EXPECT_EQ(replay.undoable(), CConnectedChain::UNDO_DEPTH);
    for (size_t i = 0; i < CConnectedChain::UNDO_DEPTH; ++i) ASSERT_TRUE(replay.pop());
    EXPECT_FALSE(replay.pop());
    EXPECT_EQ(replay.size(), c.size() - CConnectedChain::UNDO_DEPTH);
    EXPECT_EQ(replay.fingerprint(), freshFingerprint(c, replay.size()));
    EXPECT_EQ(replay.hashAt(replay.size() - 1), c[replay.size() - 1].hash);
}

// ---------------------------------------------------------------------------
// Edge cases

TEST_F(ConnectedChainTest, OneConfiguredGenesisPasses) {
    auto c = genesis();
    writeConfigFile("genesis_block=1000\ngenesis_hash=" + c[0].hash + "\n");
    Verdict v = connected(c);
    EXPECT_TRUE(v.ok) << v.reason;
    EXPECT_EQ(v.reason, "");
    EXPECT_EQ(v.index, 1u);
    // A matching number with another hash is refused; strict_genesis off
    // accepts any first block.
    auto other = genesis({heartbeat(0)});
    EXPECT_EQ(connected(other).reason, "genesis block does not match varnel.conf");
    writeConfigFile("genesis_block=1000\ngenesis_hash=" + c[0].hash + "\nstrict_genesis=0\n");
    EXPECT_TRUE(connected(other).ok);
}

TEST_F(ConnectedChainTest, TheFirstBlockIsSparedTheMembershipTests) {
    // A second join of a member and a heartbeat of a key that never joins.
    auto c = genesis({join(0), heartbeat(5)});
    add(c, 1001, 0, {issue(0)});
    EXPECT_TRUE(connected(c).ok) << connected(c).reason;
    // The same records a block later are refused.
    auto later = genesis();
    add(later, 1001, 0, {issue(0), heartbeat(5)});
    EXPECT_EQ(connected(later).reason, "heartbeat sender is not a member");
}

TEST_F(ConnectedChainTest, BalancesWithinTheTolerance) {
    // Key 0 takes 1 per block: 5 after these five blocks.
    auto base = genesis();
    for (int i = 1; i <= 4; ++i) add(base, kFirst + i, 0, {issue(0)});
    // Balance 5; the next block's own reward is 0.1: balance 5.1.
    auto spend = [&](double amount, double fee, int to) {
        auto c = base;
        add(c, 1005, 0, {issue(0, 0.1), pay(0, to, amount, fee, 1)});
        return connected(c);
    };
    EXPECT_TRUE(spend(5, 0.1, 1).ok);
    EXPECT_TRUE(spend(5, 0.1000009, 1).ok);  // within 0.000001
    EXPECT_EQ(spend(5, 0.1001, 1).reason, "transfer overspends sender balance");
    // A transfer to oneself costs the fee only.
    EXPECT_TRUE(spend(100, 0.1, 0).ok);
    EXPECT_EQ(spend(100, 5.2, 0).reason, "transfer overspends sender balance");
    // The fee of a transfer goes to the block's creator at once: key 1 pays
    // with what it has just received, and key 0 gets the fee back.
    auto c = base;
    auto feeBack = [&](double last) {
        auto c = base;
        add(c, 1005, 0, {issue(0), pay(0, 1, 6, 0, 1), pay(1, 0, 5.5, 0.5, 1), pay(0, 1, last, 0, 2)});
        return connected(c);
    };
    EXPECT_TRUE(feeBack(6).ok) << feeBack(6).reason;
    EXPECT_EQ(feeBack(6.01).reason, "transfer overspends sender balance");
}

TEST_F(ConnectedChainTest, EverySignedTypePassesWithItsSignature) {
    for (const auto& [type, good] : signedRecords()) {
        Verdict v = connected(faultyRecord(good));
        EXPECT_TRUE(v.ok) << type << ": " << v.reason;
    }
}

TEST_F(ConnectedChainTest, WithoutAMerkleRootNoncesAreNotTracked) {
    auto c = genesis();
    Block b = makeBlock(1001, &c.back(), testKey(0), {issue(0), pay(0, 1, 0.25, 0, 7), pay(0, 1, 0.25, 0, 7)});
    b.records_merkle_root.clear();
    resignBlock(b, testKey(0));
    c.push_back(b);
    // Nonces 7 and 7 pass without a root, and the next block with a root
    // still expects 1: the nonces above were not recorded.
    add(c, 1002, 0, {issue(0), pay(0, 1, 0.25, 0, 1)});
    Verdict v = connected(c);
    EXPECT_TRUE(v.ok) << v.reason;
    c.pop_back();
    add(c, 1002, 0, {issue(0), pay(0, 1, 0.25, 0, 8)});
    EXPECT_EQ(connected(c).reason, "transfer nonce is invalid");
}

TEST_F(ConnectedChainTest, NamesFollowTheBranchRecordByRecord) {
    // Key 1 joins and, in the same block, sends a heartbeat and renames
    // itself; its old name is free at once for key 2.
    auto c = genesis();
    add(c, 1001, 0, {issue(0), join(1, "Node_1"), heartbeat(1), rename(1, "hub"), join(2, "node_1")});
    EXPECT_TRUE(connected(c).ok) << connected(c).reason;
    // The new name is held: key 2 cannot take it, key 1 may spell it anew.
    auto taken = c;
    add(taken, 1002, 0, {issue(0), rename(2, "HUB")});
    EXPECT_EQ(connected(taken).reason, "public name is unavailable");
    auto respelled = c;
    add(respelled, 1002, 0, {issue(0), rename(1, "HUB")});
    EXPECT_TRUE(connected(respelled).ok);
    // A repeated join in the first block claims nothing: the first claim
    // holds and the second name stays free (as in the ledger).
    auto first = genesis({join(0, "second_name")});
    add(first, 1001, 0, {issue(0), join(1, "second_name")});
    EXPECT_TRUE(connected(first).ok) << connected(first).reason;
    auto firstTaken = genesis({join(0, "second_name")});
    add(firstTaken, 1001, 0, {issue(0), join(1, "genesis")});
    EXPECT_EQ(connected(firstTaken).reason, "public name is unavailable");
    // But a repeated join in the first block still may not name another's.
    auto clash = genesis({join(1, "other"), join(0, "OTHER")});
    EXPECT_EQ(connected(clash).reason, "public name is unavailable");
}

TEST_F(ConnectedChainTest, CarryForwardCreditsWithoutSnapshot) {
    const std::string value = "checkpoint=1000;period=1;reward=1";
    // Key 5 is not a member and holds nothing; its carry-forward of 7 matches
    // no balance, yet credits 1, which a transfer of 1 then spends.
    auto spendAfter = [&](std::vector<Record> carries, double amount) {
        auto c = genesis();
        std::vector<Record> records{issue(0)};
        for (auto& r : carries) records.push_back(r);
        add(c, 1001, 0, records);
        add(c, 1002, 0, {issue(0), pay(5, 0, amount, 0, 1)});
        return connected(c);
    };
    EXPECT_TRUE(spendAfter({carry(5, 5, 7, value)}, 1).ok);
    // Only once per recipient and period, and a second period earns again.
    EXPECT_EQ(spendAfter({carry(5, 5, 7, value), carry(5, 5, 8, value)}, 1.5).reason,
              "transfer overspends sender balance");
    EXPECT_TRUE(spendAfter({carry(5, 5, 7, value), carry(5, 5, 8, "checkpoint=1000;period=2;reward=1")}, 2).ok);
    // A record for another key, or of amount 0, earns nothing and leaves the
    // key free for the recipient's own claim.
    EXPECT_EQ(spendAfter({carry(5, 6, 7, value)}, 1).reason, "transfer overspends sender balance");
    EXPECT_EQ(spendAfter({carry(5, 5, 0, value)}, 1).reason, "transfer overspends sender balance");
    EXPECT_TRUE(spendAfter({carry(6, 5, 7, value), carry(5, 5, 7, value)}, 1).ok);
    EXPECT_TRUE(spendAfter({carry(5, 5, 0, value), carry(5, 5, 7, value)}, 1).ok);
}

TEST_F(ConnectedChainTest, WithoutHeartbeatsTheDrawRunsOverAllMembersInJoiningOrder) {
    // Keys 2, 0, 1 join in that order in the first block.
    std::vector<Block> base;
    add(base, kFirst, 0, {join(2), join(0), issue(0), join(1)});
    const std::vector<std::string> order{key(2), key(0), key(1)};
    const std::vector<std::string> reversed{key(1), key(0), key(2)};
    std::int64_t n = -1;
    for (std::int64_t k = kFirst + 1; k < kFirst + 200 && n < 0; ++k)
        if (CSelector::getSelectedUserForBlock(k, base[0].hash, order) !=
            CSelector::getSelectedUserForBlock(k, base[0].hash, reversed))
            n = k;
    ASSERT_GT(n, 0);
    const std::string expected = CSelector::getSelectedUserForBlock(n, base[0].hash, order);
    for (int k : {0, 1, 2}) {
        SCOPED_TRACE(k);
        auto c = base;
        add(c, n, k, {issue(k)});
        Verdict v = connected(c);
        if (key(k) == expected) {
            EXPECT_TRUE(v.ok) << v.reason;
        } else {
            EXPECT_EQ(v.reason, "block creator is not selected for this slot");
            EXPECT_EQ(v.index, 1u);
        }
    }
}

// Key 0 joins in the first block (1000), key 1 in block 1001. The first two
// epochs are decided by the first block, where key 0 is the only member;
// later epochs by the last block not above the boundary.
TEST_F(ConnectedChainTest, SelectionBoundariesPickTheirSnapshot) {
    auto base = genesis();
    add(base, 1001, 0, {issue(0), join(1)});
    const std::vector<std::string> both{key(0), key(1)};

    // Epochs 0 and 1: only key 0.
    for (std::int64_t n : {1002, 1150, 1199}) {
        auto c = base;
        add(c, n, 1, {issue(1)});
        EXPECT_EQ(connected(c).reason, "block creator is not selected for this slot") << n;
        c.pop_back();
        add(c, n, 0, {issue(0)});
        EXPECT_TRUE(connected(c).ok) << n;
    }

    // A number of epoch 2 where the draw with `seed` gives key 1 and with
    // `wrong` gives key 0.
    auto find = [&](const std::string& seed, const std::string& wrong) {
        for (std::int64_t n = 1200; n < 1300; ++n)
            if (CSelector::getSelectedUserForBlock(n, seed, both) == key(1) &&
                CSelector::getSelectedUserForBlock(n, wrong, both) == key(0))
                return n;
        return std::int64_t(-1);
    };
    // Boundary 1099: the parent 1001 is the snapshot, not the first block.
    {
        std::int64_t n = find(base[1].hash, base[0].hash);
        ASSERT_GT(n, 0);
        auto c = base;
        add(c, n, 1, {issue(1)});
        EXPECT_TRUE(connected(c).ok) << connected(c).reason;
    }
    // With blocks 1001 and 1150 before it, the snapshot is 1001, not the parent.
    {
        auto c = base;
        add(c, 1150, 0, {issue(0)});
        std::int64_t n = find(c[1].hash, c[2].hash);
        ASSERT_GT(n, 0);
        add(c, n, 1, {issue(1)});
        EXPECT_TRUE(connected(c).ok) << connected(c).reason;
    }
    // A block at 1099 itself is the snapshot: not above the boundary.
    {
        auto c = base;
        add(c, 1099, 0, {issue(0)});
        std::int64_t n = find(c[2].hash, c[1].hash);
        ASSERT_GT(n, 0);
        add(c, n, 1, {issue(1)});
        EXPECT_TRUE(connected(c).ok) << connected(c).reason;
    }
}

TEST_F(ConnectedChainTest, ActivityWindowAndFallbackAndRecovery) {
    // Both members beat in the first block (1000); key 1 again in 1001.
    auto base = genesis({join(1), heartbeat(0), heartbeat(1)});
    const std::vector<std::string> both{key(0), key(1)};
    const int creator1001 = CSelector::getSelectedUserForBlock(1001, base[0].hash, both) == key(0) ? 0 : 1;
    add(base, 1001, creator1001, {issue(creator1001), heartbeat(1)});
    ASSERT_TRUE(connected(base).ok) << connected(base).reason;
    auto with = [&](std::int64_t n, int k) {
        auto c = base;
        add(c, n, k, {issue(k)});
        return connected(c);
    };
    // 6760 - 5760 = 1000: both still active at the snapshot 1001.
    const int drawn = CSelector::getSelectedUserForBlock(6760, base[1].hash, both) == key(0) ? 0 : 1;
    EXPECT_TRUE(with(6760, drawn).ok);
    EXPECT_EQ(with(6760, 1 - drawn).reason, "block creator is not selected for this slot");
    // 6761: key 0's last heartbeat (1000) is out of the window.
    EXPECT_TRUE(with(6761, 1).ok);
    EXPECT_EQ(with(6761, 0).reason, "block creator is not selected for this slot");
    // 6762: nobody is active at the snapshot or after the parent; the first
    // creator recovers.
    EXPECT_TRUE(with(6762, 0).ok);
    EXPECT_EQ(with(6762, 1).reason, "block creator is not selected for this slot");

    // Fallback: no member at the snapshot (the first block joins nobody),
    // key 1 joins in 1001: it is drawn from the branch after the parent,
    // ahead of the recovery key.
    std::vector<Block> c;
    add(c, kFirst, 0, {issue(0)});
    // The creator test comes before the block's records: a key cannot join
    // in the block that it creates itself.
    add(c, 1001, 1, {issue(1), join(1)});
    EXPECT_EQ(connected(c).reason, "block creator is not selected for this slot");
    c.pop_back();
    add(c, 1001, 0, {issue(0), join(1)});
    add(c, 1002, 0, {issue(0)});
    EXPECT_EQ(connected(c).reason, "block creator is not selected for this slot");
    c.pop_back();
    add(c, 1002, 1, {issue(1)});
    EXPECT_TRUE(connected(c).ok) << connected(c).reason;
}

TEST_F(ConnectedChainTest, ConfiguredRecoveryKeyCreatesTenBlocksInARow) {
    writeConfigFile("recovery_public_key=" + key(4) + "\n");
    std::vector<Block> c;
    add(c, kFirst, 0, {issue(0)});  // nobody joins
    for (int i = 1; i <= 10; ++i) add(c, kFirst + i, 4, {issue(4)});
    EXPECT_TRUE(connected(c).ok) << connected(c).reason;
    // The first creator is not the recovery key here.
    std::vector<Block> byFirst{c[0]};
    add(byFirst, 1001, 0, {issue(0)});
    EXPECT_EQ(connected(byFirst).reason, "block creator is not selected for this slot");
    add(c, kFirst + 11, 4, {issue(4)});
    Verdict v = connected(c);
    EXPECT_EQ(v.reason, "no active members or recovery creator can create blocks");
    EXPECT_EQ(v.index, 11u);
}

// ---------------------------------------------------------------------------
// Creator selection against a plain replay that copies the members after
// every block and scans the snapshots from the first.

struct RefMember {
    std::string key;
    std::int64_t lastHeartbeat = -1;
};
struct RefSnapshot {
    std::int64_t number;
    std::string hash;
    std::vector<RefMember> members;
    bool heartbeatSeen;
};
struct RefBranch {
    std::vector<Block> chain;
    std::vector<RefMember> members;
    bool heartbeatSeen = false;
    std::vector<RefSnapshot> snapshots;
    std::string recoveryKey;

    static std::vector<std::string> active(const std::vector<RefMember>& ms, bool seen, std::int64_t n) {
        std::vector<std::string> keys;
        for (const auto& m : ms)
            if (!seen || m.lastHeartbeat >= n - 5760) keys.push_back(m.key);
        return keys;
    }
    std::string creatorFor(std::int64_t n) const {
        std::int64_t boundary = CSelector::getSelectionBoundaryBlock(n, chain[0].number);
        const RefSnapshot* snap = &snapshots[0];
        for (const auto& s : snapshots)
            if (s.number <= boundary) snap = &s;
        std::int64_t recovery = 0;
        for (size_t i = chain.size(); i-- > 0 && recovery < 10 && chain[i].creator_key == recoveryKey;) ++recovery;
        return CSelector::getAuthorizedCreatorForBlock(n, snap->hash, active(snap->members, snap->heartbeatSeen, n),
                                                       chain.back().hash, active(members, heartbeatSeen, n),
                                                       recoveryKey, recovery, nullptr, nullptr);
    }
    void apply(const Block& b) {
        if (chain.empty() && recoveryKey.empty()) recoveryKey = b.creator_key;
        for (const auto& r : b.records) {
            auto it =
                std::find_if(members.begin(), members.end(), [&](const RefMember& m) { return m.key == r.sndkey; });
            if (r.typ == CF::JOIN_NETWORK && it == members.end()) members.push_back({r.sndkey, -1});
            if (r.typ == CF::HEART_BEAT && it != members.end()) {
                it->lastHeartbeat = b.number;
                heartbeatSeen = true;
            }
        }
        chain.push_back(b);
        snapshots.push_back({b.number, b.hash, members, heartbeatSeen});
    }
};

TEST_F(ConnectedChainTest, CreatorsMatchAPlainReplayOnRandomChains) {
    std::map<std::string, int> indexOf;
    for (int k = 0; k < 7; ++k) indexOf[key(k)] = k;
    int checkedRefusals = 0;
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
        std::remove("varnel.conf");
        RefBranch ref;
        if (seed % 4 == 0) {
            writeConfigFile("recovery_public_key=" + key(6) + "\n");
            ref.recoveryKey = key(6);
        }
        std::set<int> joined;
        std::vector<Record> first{issue(0)};
        for (int k = 0; k < 6; ++k)
            if (chance(k == 0 ? 80 : 25)) {
                first.push_back(join(k));
                joined.insert(k);
                if (chance(30)) first.push_back(heartbeat(k));
            }
        if (chance(20)) first.push_back(heartbeat(5));  // perhaps a non-member
        std::vector<Block> chain;
        add(chain, kFirst + static_cast<std::int64_t>(rng() % 50), 0, first);
        ref.apply(chain[0]);
        std::int64_t n = chain[0].number;
        for (int step = 0; step < 40; ++step) {
            std::uint32_t g = rng() % 100;
            n += g < 70 ? 1 + rng() % 60 : g < 90 ? 60 + rng() % 400 : 2000 + rng() % 5000;
            const std::string expected = ref.creatorFor(n);
            if (expected.empty()) {
                // Nobody may create: any block there is refused.
                Block b = makeBlock(n, &chain.back(), testKey(0), {issue(0)});
                auto c = chain;
                c.push_back(b);
                Verdict v = connected(c);
                EXPECT_EQ(v.reason, "no active members or recovery creator can create blocks");
                EXPECT_EQ(v.index, chain.size());
                break;
            }
            const int creator = indexOf.at(expected);
            // Sometimes another key tries first and must be refused here.
            if (chance(15)) {
                int other = (creator + 1 + static_cast<int>(rng() % 6)) % 7;
                auto c = chain;
                add(c, n, other, {issue(other)});
                Verdict v = connected(c);
                EXPECT_EQ(v.reason, "block creator is not selected for this slot");
                EXPECT_EQ(v.index, chain.size());
                ++checkedRefusals;
            }
            std::vector<Record> records{issue(creator)};
            for (int k = 0; k < 6; ++k) {
                if (!joined.count(k) && chance(8)) {
                    records.push_back(join(k));
                    joined.insert(k);
                }
                if (joined.count(k) && chance(12)) records.push_back(heartbeat(k));
            }
            add(chain, n, creator, records);
            ref.apply(chain.back());
        }
        Verdict v = connected(chain);
        EXPECT_TRUE(v.ok) << v.reason << " at " << v.index;
        EXPECT_EQ(v.index, chain.size());
    }
    EXPECT_GT(checkedRefusals, 20);
}

// ---------------------------------------------------------------------------
// Against the storage rules. The store refuses blocks numbered in the future;
// slot 2000000 lies years in the past, and fixed numbers keep every draw the
// same from run to run.

constexpr std::int64_t kPast = 2000000;

class StorageComparisonTest : public ConnectedChainTest {
protected:
    void store(const std::vector<Block>& c) {
        CBlockDB db;
        db.setFirstBlockId(c[0].number);
        for (const Block& b : c) ASSERT_TRUE(db.AddBlock(b)) << b.number;
    }
    Verdict storage(const Block& b, bool* tip = nullptr) {
        CBlockDB db;
        Verdict v;
        v.ok = CChainValidator::validateBlockForStorage(db, b, v.reason, tip);
        return v;
    }
};

// Blocks off the stored tip are stored on their form alone; these rules
// refuse them in the candidate that holds them.
TEST_F(StorageComparisonTest, ForkBlocksStoredOnFormAloneAreRefusedHere) {
    const std::int64_t g = kPast;
    auto stored = genesis({}, g);
    add(stored, g + 1, 0, {issue(0)});
    store(stored);
    const std::string cf = "checkpoint=" + std::to_string(g + 2) + ";period=1";
    struct Row {
        const char* name;
        int creator;
        std::function<std::vector<Record>()> records;
        const char* reason;
    };
    std::vector<Row> rows = {
        {"overspend", 0,
         [&] {
             return std::vector<Record>{issue(0), pay(0, 1, 50, 0, 1)};
         },
         "transfer overspends sender balance"},
        {"nonce", 0,
         [&] {
             return std::vector<Record>{issue(0), pay(0, 1, 0.5, 0, 4)};
         },
         "transfer nonce is invalid"},
        {"vote fee", 0,
         [&] {
             return std::vector<Record>{issue(0), rec(CF::VOTE, 1, "", 0, 1)};
         },
         "vote fee overspends sender balance"},
        {"creator", 1, [&] { return std::vector<Record>{issue(1)}; }, "block creator is not selected for this slot"},
        {"period summary", 0,
         [&] {
             return std::vector<Record>{issue(0), bare(CF::PERIOD_SUMMARY)};
         },
         "period summary records are not accepted"},
        {"unknown type", 0,
         [&] {
             return std::vector<Record>{issue(0), bare(static_cast<CF::transaction_types>(8))};
         },
         "unknown record type"},
        {"heartbeat", 0,
         [&] {
             return std::vector<Record>{issue(0), heartbeat(3)};
         },
         "heartbeat sender is not a member"},
        {"rename", 0,
         [&] {
             return std::vector<Record>{issue(0), rename(3, "newcomer")};
         },
         "name update sender is not a member"},
        {"second join", 0,
         [&] {
             return std::vector<Record>{issue(0), join(0)};
         },
         "member already joined"},
        {"taken name", 0,
         [&] {
             return std::vector<Record>{issue(0), join(2, "Genesis")};
         },
         "public name is unavailable"},
        {"checkpoint", 0,
         [&] {
             return std::vector<Record>{issue(0), carry(0, 0, 1, cf)};
         },
         "carry-forward amount is invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fork on the first block, one slot after the tip.
        std::vector<Block> fork{stored[0]};
        add(fork, g + 2, row.creator, row.records());
        bool tip = true;
        Verdict s = storage(fork.back(), &tip);
        EXPECT_TRUE(s.ok) << s.reason;
        EXPECT_FALSE(tip);
        Verdict v = connected(fork);
        EXPECT_EQ(v.reason, row.reason);
        EXPECT_EQ(v.index, 1u);
    }
}

TEST_F(StorageComparisonTest, DuplicatesCountAlongTheBranchNotTheStoredChain) {
    const std::int64_t g = kPast;
    auto stored = genesis({}, g);
    add(stored, g + 1, 0, {issue(0)});
    store(stored);
    // A fork of two blocks that repeats its own record: the stored chain does
    // not hold it, so storage takes both blocks.
    Record r = heartbeat(0);
    std::vector<Block> fork{stored[0]};
    add(fork, g + 2, 0, {issue(0), r});
    PutOptions aside;  // stored under its hash only, off every index
    aside.canonical = aside.link = aside.tip = false;
    ASSERT_TRUE(putBlock(fork[1], aside));
    add(fork, g + 3, 0, {issue(0), r});
    EXPECT_TRUE(storage(fork[2]).ok) << storage(fork[2]).reason;
    Verdict v = connected(fork);
    EXPECT_EQ(v.reason, "duplicate record hash already exists in chain");
    EXPECT_EQ(v.index, 2u);
}

TEST_F(StorageComparisonTest, ACandidateStartsAtAFirstBlock) {
    const std::int64_t g = kPast;
    auto stored = genesis({}, g);
    add(stored, g + 1, 0, {issue(0)});
    add(stored, g + 2, 0, {issue(0)});
    store(stored);
    // Blocks the store holds on their parents are no candidate on their own.
    Verdict v = connected(std::vector<Block>(stored.begin() + 1, stored.end()));
    EXPECT_EQ(v.reason, "genesis block has a parent");
    EXPECT_EQ(v.index, 0u);
    EXPECT_TRUE(connected(stored).ok);
}

// Blocks on the tip that the storage rules refuse and these rules accept.
TEST_F(StorageComparisonTest, CarryForwardCreditWithoutSnapshotMatch) {
    // A carry-forward matching no balance earns a unit here, which the next
    // transfer spends; storage grants the unit only on a snapshot match.
    const std::int64_t g = kPast;
    auto c = genesis({}, g);
    add(c, g + 1, 0, {issue(0), carry(5, 5, 7, "checkpoint=" + std::to_string(g) + ";period=1")});
    store(c);
    add(c, g + 2, 0, {issue(0), pay(5, 0, 1, 0, 1)});
    EXPECT_EQ(storage(c.back()).reason, "transfer overspends sender balance");  // a tip-only rule
    EXPECT_TRUE(connected(c).ok) << connected(c).reason;
}

TEST_F(StorageComparisonTest, MembershipWithinOneBlock) {
    const std::int64_t g = kPast;
    auto base = genesis({}, g);
    store(base);
    struct Row {
        const char* name;
        std::function<std::vector<Record>()> records;
        const char* storageReason;
    };
    std::vector<Row> rows = {
        {"join then heartbeat",
         [&] {
             return std::vector<Record>{issue(0), join(1), heartbeat(1)};
         },
         "heartbeat sender is not a member"},
        {"join then rename",
         [&] {
             return std::vector<Record>{issue(0), join(1), rename(1, "fresh")};
         },
         "name update sender is not a member"},
        {"released name taken in the same block",
         [&] {
             return std::vector<Record>{issue(0), rename(0, "renamed"), join(1, "GENESIS")};
         },
         "public name is unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = base;
        add(c, g + 1, 0, row.records());
        // Reasons that only the tip's full rules give.
        EXPECT_EQ(storage(c.back()).reason, row.storageReason);
        Verdict v = connected(c);
        EXPECT_TRUE(v.ok) << v.reason;
    }
}

// The ledger counts a non-member's heartbeat in the first block, which makes
// every member inactive and leaves the slot to the recovery key; here it does
// not count, so the draw runs over both members.
TEST_F(StorageComparisonTest, NonMemberHeartbeatInTheFirstBlockNeverCounts) {
    const std::int64_t g = kPast;
    auto base = genesis({join(1), heartbeat(5)}, g);
    std::int64_t n = -1;
    for (std::int64_t k = g + 1; k < g + 100 && n < 0; ++k)
        if (CSelector::getSelectedUserForBlock(k, base[0].hash, {key(0), key(1)}) == key(1)) n = k;
    ASSERT_GT(n, 0);
    store(base);
    auto c = base;
    add(c, n, 1, {issue(1)});
    EXPECT_EQ(storage(c.back()).reason, "block creator is not selected for this slot");
    EXPECT_TRUE(connected(c).ok) << connected(c).reason;
    // The ledger's recovery creator is refused here.
    c.pop_back();
    add(c, n, 0, {issue(0)});
    EXPECT_TRUE(storage(c.back()).ok);
    EXPECT_EQ(connected(c).reason, "block creator is not selected for this slot");
}

// Blocks stored one by one on the tip, with random records that the storage
// rules filter, form a chain that passes as a whole.
class StoredChainTest : public StorageComparisonTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(StoredChainTest, ChainsStoredBlockByBlockPassAsAWhole) {
    std::mt19937 rng(GetParam());
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    CBlockDB db;
    std::vector<Block> chain;
    std::int64_t n = kPast;
    chain.push_back(makeBlock(n, nullptr, testKey(0), {join(0, "gee"), issue(0), join(1), heartbeat(1)}));
    db.setFirstBlockId(n);
    ASSERT_TRUE(db.AddBlock(chain[0]));
    const std::vector<std::string> names{"alpha", "Alpha", "beta", "gamma_1", "ab", "gee", "delta-2"};
    int refusedProposals = 0;
    for (int step = 0; step < 120; ++step) {
        // Gaps stay below the activity window: a longer one leaves only the
        // recovery key, whose run of blocks soon ends the chain.
        n += pick(100) < 85 ? 1 + pick(40) : 800 + pick(4400);
        CLedgerState::state st = CLedgerState::build(db, "", -1);
        auto balance = [&](int k) {
            auto it = st.balances.find(key(k));
            return it == st.balances.end() ? 0.0 : it->second;
        };
        std::vector<Record> extra;
        if (pick(2)) {
            const auto& m = st.memberList[static_cast<size_t>(pick(static_cast<int>(st.memberList.size())))];
            for (int k = 0; k < 6; ++k)
                if (key(k) == m.memberKey) extra.push_back(heartbeat(k));
        }
        for (int tries = pick(4); tries > 0; --tries) {
            const int k = pick(6);
            switch (pick(6)) {
                case 0: extra.push_back(join(k, pick(2) ? names[static_cast<size_t>(pick(7))] : "")); break;
                case 1: {
                    bool already = false;
                    for (const auto& r : extra) already |= r.typ == CF::TRANSFER_CURRENCY && r.sndkey == key(k);
                    if (balance(k) > 0.2 && !already) {
                        auto last = st.lastTransferNonce.find(key(k));
                        std::int64_t nonce = (last == st.lastTransferNonce.end() ? 0 : last->second) + 1;
                        extra.push_back(pay(k, pick(6), balance(k) / (2 + pick(3)), 0.01, nonce));
                    }
                    break;
                }
                case 2:
                    extra.push_back(heartbeat(k));  // refused for a non-member
                    break;
                case 3: extra.push_back(rename(k, names[static_cast<size_t>(pick(7))])); break;
                case 4:
                    if (balance(k) > 0.05) extra.push_back(rec(CF::VOTE, k, "", 0, 0.01, 0, "", "yes"));
                    break;
                default: {
                    // Matching the ledger's snapshot (credited by both) or not
                    // (credited here only).
                    std::int64_t checkpoint = chain[static_cast<size_t>(pick(static_cast<int>(chain.size())))].number;
                    double amount = pick(2) ? CLedgerState::balanceAtBlock(db, key(k), checkpoint) : 3.25;
                    extra.push_back(carry(k, k, amount,
                                          "checkpoint=" + std::to_string(checkpoint) +
                                              ";period=" + std::to_string(pick(3)) + ";reward=1"));
                    break;
                }
            }
        }
        // The selected creator is whichever key storage takes; a block that
        // storage refuses for its records is tried with the reward alone.
        bool stored = false;
        for (int attempt = 0; attempt < 2 && !stored; ++attempt) {
            for (int k = 0; k < 6 && !stored; ++k) {
                std::vector<Record> records{issue(k)};
                // A creator whose heartbeat is getting old sends one, as the
                // heartbeat worker would.
                for (const auto& m : st.memberList)
                    if (m.memberKey == key(k) && m.lastHeartbeat < n - 500) records.push_back(heartbeat(k));
                if (attempt == 0) records.insert(records.end(), extra.begin(), extra.end());
                Block b = makeBlock(n, &chain.back(), testKey(k), records);
                std::string reason;
                bool tip = false;
                if (!CChainValidator::validateBlockForStorage(db, b, reason, &tip)) {
                    if (attempt == 0 && reason != "block creator is not selected for this slot") ++refusedProposals;
                    continue;
                }
                ASSERT_TRUE(tip);
                ASSERT_TRUE(db.AddBlock(b));
                chain.push_back(b);
                stored = true;
            }
        }
        if (!stored) break;  // nobody may create: the chain ends here
        if (step % 30 == 0) {
            EXPECT_TRUE(connected(chain).ok) << connected(chain).reason;
        }
    }
    EXPECT_GT(chain.size(), 40u);
    EXPECT_GT(refusedProposals, 0);
    // The chain as the store walks it.
    std::vector<Block> walked;
    for (Block b = db.getBlock(db.getFirstBlockId()); b.number > 0 && walked.size() < 1000; b = db.getNextBlock(b)) {
        walked.push_back(b);
        if (b.number == db.getLatestBlockId()) break;
    }
    ASSERT_EQ(walked.size(), chain.size());
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(walked[i].hash, chain[i].hash);
    Verdict v = connected(walked);
    EXPECT_TRUE(v.ok) << v.reason << " at " << v.index;
    EXPECT_EQ(v.index, walked.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, StoredChainTest, ::testing::Values(7u, 8u, 9u, 10u));

}  // namespace
