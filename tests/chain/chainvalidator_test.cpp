// The storage validator: every refusal reason on a valid chain with one
// fault, the rules that apply to blocks off the tip, the balance, genesis,
// recovery and clock edges, walks without a length cap, and warm caches
// reaching the verdicts of a fresh node, also across reorganisations inside
// one slot.
#include "chain/chainvalidator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include "chain/store/blockdb.h"
#include "chain/chaincaches.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

using T = CFunctions::transaction_types;

std::string sign(const TestKey& key, const std::string& text) {
    std::string sig;
    CECDSACrypto().SignMessage(key.priv, text, sig);
    return sig;
}

class ValidatorTest : public PinnedClockTest {
protected:
    // "" when accepted, else the reason.
    std::string verdict(const Block& b) {
        std::string reason = "unset";
        bool ok = CChainValidator::validateBlockForStorage(db, b, reason);
        EXPECT_EQ(ok, reason.empty()) << reason;
        return ok ? std::string() : reason;
    }
    std::string coldVerdict(const Block& b) {
        clearChainCaches();
        return verdict(b);
    }

    // G (JOIN of K named "kay"), B1 (reward), B2 (reward, K pays L 0.5 with
    // fee 0.01), B3 (reward): K holds 2.5, L 0.5, K's last nonce is 1.
    void buildBase() {
        chain.start(now - 100);
        chain.extend({chain.reward()});
        paid = chain.transfer(K, L.pub, 0.5, 0.01);
        chain.extend({chain.reward(), paid});
        chain.extend({chain.reward()});
    }
    Record rec(T typ, const TestKey& sender, const std::string& to = "", double amt = 0, double fee = 0,
               std::int64_t nonce = 0, const std::string& name = "", const std::string& value = "") {
        return chain.record(typ, sender, to, amt, fee, nonce, name, value);
    }

    CBlockDB db;
    ValidChain chain;
    const TestKey& K = testKey(0);
    const TestKey& L = testKey(1);
    const TestKey& M = testKey(2);
    Record paid;
};

}  // namespace

// ---------------------------------------------------------------------------
// Every refusal reason

TEST_F(ValidatorTest, EveryRefusalReasonOnAChainWithOneFault) {
    buildBase();
    const Block& tip = chain.tip();
    ASSERT_EQ(chain.blocks.size(), 4u);
    const Block& b1 = chain.blocks[1];
    auto next = [&](std::vector<Record> records) { return chain.next(std::move(records)); };
    auto tweak = [&](std::vector<Record> records, const std::function<void(Block&)>& change) {
        Block b = next(std::move(records));
        change(b);
        return b;
    };
    auto alter = [&](Record r, const std::function<void(Record&)>& change) {
        change(r);
        return r;
    };
    const std::string cp = "checkpoint=" + std::to_string(b1.number);
    struct Row {
        std::string name;
        std::function<Block()> make;
        std::string reason;
        std::string storeLine = {};  // block storage's own line when its checks come first
        std::function<void()> setup = {};
    };
    const std::string rb = "Reject block: ";
    std::vector<Row> rows = {
        {"number 0", [&] { return chain.makeGenesis(0); }, "block number is invalid"},
        {"number -5", [&] { return chain.makeGenesis(-5); }, "block number is invalid"},
        {"three slots ahead", [&] { return chain.child(tip, now + 3, {chain.reward()}); },
         "block number is in the future"},
        {"ahead and without hash",
         [&] {
             Block b = chain.child(tip, now + 3, {});
             b.hash.clear();
             return b;
         },
         "block number is in the future"},
        {"genesis ahead", [&] { return chain.makeGenesis(now + 3); }, "block number is in the future"},
        {"hash missing", [&] { return tweak({chain.reward()}, [](Block& b) { b.hash.clear(); }); },
         "block hash is missing"},
        {"quote in network",
         [&] {
             return tweak({}, [&](Block& b) {
                 b.network = "test\"net";
                 sealBlock(b, K);
             });
         },
         "block field holds a reserved character"},
        {"brace in time",
         [&] {
             return tweak({}, [&](Block& b) {
                 b.time = "1}";
                 sealBlock(b, K);
             });
         },
         "block field holds a reserved character"},
        {"line feed in signature", [&] { return tweak({}, [&](Block& b) { b.signature += "\n"; }); },
         "block field holds a reserved character"},
        {"backslash in previous hash", [&] { return tweak({}, [&](Block& b) { b.previous_block_hash += "\\"; }); },
         "block field holds a reserved character"},
        {"1001 records",
         [&] {
             std::vector<Record> many;
             for (int i = 0; i < 1001; ++i) many.push_back(unsignedRecord(CFunctions::PERIOD_SUMMARY, ""));
             return next(many);
         },
         "too many records", rb + "too many records.\n"},
        {"root of other records",
         [&] {
             return tweak({chain.reward()}, [&](Block& b) {
                 b.records_merkle_root = CECDSACrypto::sha256Hex("x");
                 resignBlock(b, K);
             });
         },
         "records merkle root mismatch"},
        {"record added after sealing",
         [&] { return tweak({}, [&](Block& b) { b.records.push_back(chain.reward()); }); },
         "records merkle root mismatch"},
        {"time changed after sealing", [&] { return tweak({}, [](Block& b) { b.time = "1"; }); },
         "block hash mismatch"},
        {"creator missing",
         [&] {
             return tweak({}, [&](Block& b) {
                 b.creator_key.clear();
                 resignBlock(b, K);
             });
         },
         "block creator is missing"},
        {"signed by another key", [&] { return tweak({}, [&](Block& b) { b.signature = sign(L, b.hash); }); },
         "block signature is invalid"},
        {"signature empty", [&] { return tweak({}, [](Block& b) { b.signature.clear(); }); },
         "block signature is invalid"},
        // The previous number is covered by neither hash nor signature.
        {"previous number 0 with a parent hash",
         [&] { return tweak({chain.reward()}, [](Block& b) { b.previous_block_id = 0; }); },
         "genesis block has a parent"},
        {"previous number -1 with a parent hash",
         [&] { return tweak({chain.reward()}, [](Block& b) { b.previous_block_id = -1; }); },
         "genesis block has a parent"},
        {"genesis not the configured one", [&] { return chain.makeGenesis(now - 50); },
         "genesis block does not match varnel.conf", rb + "genesis block does not match varnel.conf.\n",
         [&] {
             writeConfigFile("genesis_block=" + std::to_string(chain.blocks[0].number) +
                             "\ngenesis_hash=" + chain.blocks[0].hash + "\n");
         }},
        {"previous hash missing",
         [&] {
             return tweak({}, [&](Block& b) {
                 b.previous_block_hash.clear();
                 sealBlock(b, K);
             });
         },
         "previous block hash is missing"},
        {"parent not stored",
         [&] {
             Block p = next({chain.reward()});
             return chain.child(p, p.number + 1, {});
         },
         "parent block is missing"},
        {"previous number of another block",
         [&] { return tweak({}, [&](Block& b) { b.previous_block_id = tip.number - 1; }); },
         "previous block id does not match parent hash"},
        {"number of its parent", [&] { return chain.child(tip, tip.number, {}); },
         "previous block id is not before block number", rb + "previous block id is not before block number.\n"},
        {"creator not selected", [&] { return chain.next({}, 1, &L); }, "block creator is not selected for this slot"},
        {"value over 256 bytes",
         [&] { return next({rec(CFunctions::VOTE, K, "", 0, 0, 0, "", std::string(257, 'v'))}); },
         "record is oversized", rb + "oversized record.\n"},
        {"quote in a record name", [&] { return next({rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "a\"b")}); },
         "record is oversized", rb + "oversized record.\n"},
        {"record changed after signing", [&] { return next({alter(chain.reward(), [](Record& r) { r.amt = 0.5; })}); },
         "record hash mismatch"},
        {"record hash empty", [&] { return next({alter(chain.reward(), [](Record& r) { r.hash.clear(); })}); },
         "record hash mismatch"},
        {"record twice",
         [&] {
             Record r = chain.reward();
             return next({r, r});
         },
         "duplicate record hash in block", rb + "duplicate record hash.\n"},
        {"record of an earlier block", [&] { return next({paid}); }, "duplicate record hash already exists in chain"},
        {"sender key missing", [&] { return next({unsignedRecord(CFunctions::VOTE, "")}); },
         "record sender key is missing"},
        {"record signed by another key",
         [&] { return next({alter(rec(CFunctions::VOTE, K), [&](Record& r) { r.sig = sign(L, r.hash); })}); },
         "record signature is invalid"},
        {"record signature empty", [&] { return next({unsignedRecord(CFunctions::HEART_BEAT, K.pub)}); },
         "record signature is invalid"},
        {"issue of 1.5", [&] { return next({chain.reward(1.5)}); }, "issue amount is invalid"},
        {"issue of -0.5", [&] { return next({chain.reward(-0.5)}); }, "issue amount is invalid"},
        {"issue of NaN", [&] { return next({chain.reward(std::nan(""))}); }, "issue amount is invalid"},
        {"issue to another key", [&] { return next({rec(CFunctions::ISSUE_CURRENCY, K, L.pub, 1)}); },
         "issue reward must pay the block creator"},
        {"issue from another key", [&] { return next({rec(CFunctions::ISSUE_CURRENCY, L, K.pub, 1)}); },
         "issue reward must pay the block creator"},
        {"transfer of 0", [&] { return next({chain.transfer(K, L.pub, 0, 0.01)}); },
         "transfer amount or fee is invalid"},
        {"transfer of -1", [&] { return next({chain.transfer(K, L.pub, -1, 0)}); },
         "transfer amount or fee is invalid"},
        {"negative fee", [&] { return next({chain.transfer(K, L.pub, 0.1, -0.01)}); },
         "transfer amount or fee is invalid"},
        {"infinite fee", [&] { return next({chain.transfer(K, L.pub, 0.1, std::numeric_limits<double>::infinity())}); },
         "transfer amount or fee is invalid"},
        {"transfer of NaN", [&] { return next({chain.transfer(K, L.pub, std::nan(""), 0)}); },
         "transfer amount or fee is invalid"},
        {"nonce skipped", [&] { return next({chain.transfer(K, L.pub, 0.1, 0, 1)}); }, "transfer nonce is invalid"},
        {"nonce used", [&] { return next({rec(CFunctions::TRANSFER_CURRENCY, K, L.pub, 0.1, 0, 1)}); },
         "transfer nonce is invalid"},
        {"L spends its 0.5 and a fee", [&] { return next({chain.transfer(L, K.pub, 0.5, 0.01)}); },
         "transfer overspends sender balance"},
        {"K spends 2.51 of 2.5", [&] { return next({chain.transfer(K, L.pub, 2.5, 0.01)}); },
         "transfer overspends sender balance"},
        {"vote fee above the balance", [&] { return next({rec(CFunctions::VOTE, L, "", 0, 0.6)}); },
         "vote fee overspends sender balance"},
        {"negative vote fee", [&] { return next({rec(CFunctions::VOTE, K, "", 0, -0.1)}); },
         "vote fee overspends sender balance"},
        {"vote fee of NaN", [&] { return next({rec(CFunctions::VOTE, K, "", 0, std::nan(""))}); },
         "vote fee overspends sender balance"},
        {"K joins again", [&] { return next({rec(CFunctions::JOIN_NETWORK, K)}); }, "member already joined"},
        {"L joins twice in one block",
         [&] {
             return next({rec(CFunctions::JOIN_NETWORK, L), rec(CFunctions::JOIN_NETWORK, L)});
         },
         "member already joined"},
        {"L claims K's name", [&] { return next({rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "KAY")}); },
         "public name is unavailable"},
        {"L claims a name of two bytes", [&] { return next({rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "ab")}); },
         "public name is unavailable"},
        {"one new name claimed by two keys",
         [&] {
             return next({rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "same"),
                          rec(CFunctions::JOIN_NETWORK, M, "", 0, 0, 0, "Same")});
         },
         "public name is unavailable"},
        {"a joining key's name updated to by K",
         [&] {
             return next({rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "free"),
                          rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "free")});
         },
         "public name is unavailable"},
        {"empty name update", [&] { return next({rec(CFunctions::UPDATE_NAME, K)}); }, "public name is unavailable"},
        {"name update with a dot", [&] { return next({rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "a.b")}); },
         "public name is unavailable"},
        {"name update by a non-member", [&] { return next({rec(CFunctions::UPDATE_NAME, L, "", 0, 0, 0, "ell")}); },
         "name update sender is not a member"},
        {"heartbeat of a non-member", [&] { return next({rec(CFunctions::HEART_BEAT, L)}); },
         "heartbeat sender is not a member"},
        {"heartbeat of a key joining in the block",
         [&] {
             return next({rec(CFunctions::JOIN_NETWORK, L), rec(CFunctions::HEART_BEAT, L)});
         },
         "heartbeat sender is not a member"},
        {"negative carry-forward",
         [&] { return next({rec(CFunctions::CARRY_FORWARD, K, K.pub, -1, 0, 0, "", cp + ";period=1")}); },
         "carry-forward amount is invalid"},
        {"carry-forward of NaN",
         [&] { return next({rec(CFunctions::CARRY_FORWARD, K, K.pub, std::nan(""), 0, 0, "", cp + ";period=1")}); },
         "carry-forward amount is invalid"},
        {"carry-forward without checkpoint",
         [&] { return next({rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "", "period=1")}); },
         "carry-forward amount is invalid"},
        {"carry-forward checkpoint at its own block",
         [&] {
             return next({rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "",
                              "checkpoint=" + std::to_string(tip.number + 1) + ";period=1")});
         },
         "carry-forward amount is invalid"},
        {"carry-forward without period",
         [&] { return next({rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "", cp)}); },
         "carry-forward amount is invalid"},
        {"carry-forward with a negative period",
         [&] { return next({rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "", cp + ";period=-2")}); },
         "carry-forward amount is invalid"},
        {"period summary", [&] { return next({unsignedRecord(CFunctions::PERIOD_SUMMARY, "")}); },
         "period summary records are not accepted"},
        {"signed period summary", [&] { return next({rec(CFunctions::PERIOD_SUMMARY, K)}); },
         "period summary records are not accepted"},
        {"type 9", [&] { return next({rec(static_cast<T>(9), K)}); }, "unknown record type"},
        {"unset type", [&] { return next({rec(CFunctions::UNSET_TYPE, K)}); }, "unknown record type"},
    };
    // One valid record of every type that needs its sender's signature; each
    // is refused unsigned and signed by another key.
    const std::vector<std::pair<std::string, Record>> signedRecords = {
        {"join", rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "ell")},
        {"issue", chain.reward()},
        {"transfer", chain.transfer(K, L.pub, 2.49, 0.01)},
        {"carry-forward", rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "", cp + ";period=1")},
        {"vote", rec(CFunctions::VOTE, L, "", 0, 0.5)},
        {"heartbeat", rec(CFunctions::HEART_BEAT, K)},
        {"name update", rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "Kay_2")},
    };
    for (const auto& [type, good] : signedRecords) {
        EXPECT_EQ(verdict(next({good})), "") << type;
        rows.push_back({"unsigned " + type,
                        [&, r = good]() mutable {
                            r.sig.clear();
                            return next({r});
                        },
                        "record signature is invalid"});
        rows.push_back({"forged " + type,
                        [&, r = good]() mutable {
                            r.sig = sign(M, r.hash);
                            return next({r});
                        },
                        "record signature is invalid"});
    }

    // The base itself takes a block of every kind the rows spoil.
    std::vector<Record> everyKind;
    for (const auto& entry : signedRecords) everyKind.push_back(entry.second);
    EXPECT_EQ(verdict(next(everyKind)), "");
    // A member may claim its own name again, in any case.
    EXPECT_EQ(verdict(next({rec(CFunctions::UPDATE_NAME, K, "", 0, 0, 0, "KAY")})), "");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.setup) row.setup();
        Block b = row.make();
        const auto before = storeDump();
        EXPECT_EQ(verdict(b), row.reason);
        LogTail log;
        EXPECT_FALSE(db.AddBlock(b));
        EXPECT_EQ(log.text(), row.storeLine.empty() ? rb + row.reason + ".\n" : row.storeLine);
        EXPECT_EQ(storeDump(), before);
        std::remove("varnel.conf");
    }
    EXPECT_EQ(checkStoreInvariants(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Blocks off the tip

TEST_F(ValidatorTest, BlocksOffTheTipMeetOnlyTheFormRules) {
    buildBase();
    const Block& b2 = chain.blocks[2];
    const Block& tip = chain.tip();
    const std::string cp = "checkpoint=" + std::to_string(tip.number + 5);
    // A child of B2 past the tip: its parent is not the tip.
    auto fork = [&](std::vector<Record> records, const TestKey* by = nullptr) {
        return chain.child(b2, tip.number + 1, std::move(records), by);
    };
    struct Row {
        std::string name;
        std::vector<Record> records;
        std::string reason;
        const TestKey* by = nullptr;
    };
    const std::vector<Row> rows = {
        {"creator not selected", {}, "", &L},
        {"overspend", {chain.transfer(L, K.pub, 50, 1)}, ""},
        {"wrong nonce", {rec(CFunctions::TRANSFER_CURRENCY, K, L.pub, 0.1, 0, 9)}, ""},
        {"heartbeat of a non-member", {rec(CFunctions::HEART_BEAT, L)}, ""},
        {"repeated join", {rec(CFunctions::JOIN_NETWORK, K), rec(CFunctions::JOIN_NETWORK, K)}, ""},
        {"invalid and taken names",
         {rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "ab"), rec(CFunctions::UPDATE_NAME, M, "", 0, 0, 0, "kay")},
         ""},
        {"vote above the balance", {rec(CFunctions::VOTE, L, "", 0, 9)}, ""},
        {"carry-forward checkpoint ahead", {rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "", cp)}, ""},
        {"period summary without signature", {unsignedRecord(CFunctions::PERIOD_SUMMARY, "")}, ""},
        {"unknown type", {rec(static_cast<T>(12), K)}, ""},
        {"record of a block after the parent", {tip.records[0]}, ""},
        {"record of the parent's chain", {paid}, "duplicate record hash already exists in chain"},
        {"issue of 2", {chain.reward(2)}, "issue amount is invalid"},
        {"issue to another key",
         {rec(CFunctions::ISSUE_CURRENCY, K, L.pub, 1)},
         "issue reward must pay the block creator"},
        {"transfer of 0", {chain.transfer(K, L.pub, 0, 0)}, "transfer amount or fee is invalid"},
        {"negative vote fee", {rec(CFunctions::VOTE, K, "", 0, -1)}, "vote fee overspends sender balance"},
        {"empty name update", {rec(CFunctions::UPDATE_NAME, K)}, "public name is unavailable"},
        {"negative carry-forward",
         {rec(CFunctions::CARRY_FORWARD, K, K.pub, -1, 0, 0, "", cp)},
         "carry-forward amount is invalid"},
        {"unsigned heartbeat", {unsignedRecord(CFunctions::HEART_BEAT, L.pub)}, "record signature is invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verdict(fork(row.records, row.by)), row.reason);
    }
    // The future rule holds off the tip too.
    EXPECT_EQ(verdict(chain.child(b2, now + 3, {})), "block number is in the future");
}

// The storage rules alone accept these forks; block storage refuses them by
// the connected-chain rules of their branch, as it refuses the same block on
// the tip by the storage rules.
TEST_F(ValidatorTest, ForkBlockWithAnOverspendPassesTheFormRulesAndIsRefusedByItsBranch) {
    buildBase();
    const Block b2 = chain.blocks[2];
    const Block tip = chain.tip();
    const Record spend = chain.transfer(L, K.pub, 5, 0.1);  // L holds 0.5
    // A variant of the tip: a block stored at the tip's number, not canonical.
    Block variant = chain.child(b2, tip.number, {});
    ASSERT_TRUE(db.AddBlock(variant));
    // A block of B2 one past the tip takes that free number.
    Block taker = chain.child(b2, tip.number + 1, {});
    ASSERT_TRUE(db.AddBlock(taker));
    ASSERT_EQ(db.getBlock(tip.number + 1).hash, taker.hash);
    ASSERT_EQ(db.getLatestBlockId(), tip.number);

    struct Row {
        std::string name;
        Block block;
    };
    const std::vector<Row> forks = {
        {"its parent is not canonical", chain.child(variant, tip.number + 2, {spend})},
        {"another block is canonical at its number", chain.child(tip, tip.number + 1, {spend})},
        {"its parent is not the tip", chain.child(b2, tip.number + 3, {spend})},
    };
    for (const Row& f : forks) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(verdict(f.block), "");
        const auto before = storeDump();
        LogTail log;
        EXPECT_FALSE(db.AddBlock(f.block));
        EXPECT_EQ(log.text(), "Reject block: transfer overspends sender balance.\n");
        EXPECT_EQ(storeDump(), before);
        EXPECT_EQ(db.getLatestBlockId(), tip.number);
    }
    Block onTip = chain.child(tip, tip.number + 4, {spend});
    EXPECT_EQ(verdict(onTip), "transfer overspends sender balance");
    LogTail log;
    EXPECT_FALSE(db.AddBlock(onTip));
    EXPECT_EQ(log.text(), "Reject block: transfer overspends sender balance.\n");
}

// ---------------------------------------------------------------------------
// Edges

TEST_F(ValidatorTest, ThousandRecordsPassTheCountAndOneMoreDoesNot) {
    buildBase();
    std::vector<Record> records;
    for (int i = 0; i < 1001; ++i) records.push_back(unsignedRecord(CFunctions::PERIOD_SUMMARY, ""));
    // Off the tip period summaries need neither signature nor state.
    Block fork = chain.child(chain.blocks[1], chain.tip().number + 1, records);
    EXPECT_EQ(verdict(fork), "too many records");
    records.pop_back();
    fork = chain.child(chain.blocks[1], chain.tip().number + 1, records);
    EXPECT_EQ(verdict(fork), "");
}

TEST_F(ValidatorTest, BlockWithoutRootNeverTestsNonces) {
    buildBase();
    Block b = chain.next({chain.transfer(K, L.pub, 0.1, 0, 6)});
    EXPECT_EQ(verdict(b), "transfer nonce is invalid");
    b.records_merkle_root.clear();
    resignBlock(b, K);
    EXPECT_EQ(verdict(b), "");
    // The balance still counts.
    Block over = chain.next({chain.transfer(K, L.pub, 3, 0, 6)});
    over.records_merkle_root.clear();
    resignBlock(over, K);
    EXPECT_EQ(verdict(over), "transfer overspends sender balance");
}

TEST_F(ValidatorTest, BalanceEdges) {
    chain.start(now - 100);
    // Six issues to the creator in one block, two of them of 1: all accepted.
    Block issues =
        chain.next({chain.reward(), chain.reward(), chain.reward(), chain.reward(), chain.reward(), chain.reward(0.1)});
    EXPECT_EQ(verdict(issues), "");
    ASSERT_TRUE(chain.add(issues));
    // The fee of a transfer goes to the block's creator at once: K (6.1
    // after its reward) pays L everything, L pays it back less a fee of 0.5,
    // and K may spend the fee in the same block.
    auto feeBack = [&](double last) {
        return verdict(chain.next({chain.reward(), chain.transfer(K, L.pub, 6.1, 0), chain.transfer(L, K.pub, 5.6, 0.5),
                                   chain.transfer(K, L.pub, last, 0, 1)}));
    };
    EXPECT_EQ(feeBack(6.1), "");
    EXPECT_EQ(feeBack(6.11), "transfer overspends sender balance");
    // K holds 5.1: 5 with a fee of 0.1 passes, 0.0001 more does not.
    EXPECT_EQ(verdict(chain.next({chain.transfer(K, L.pub, 5, 0.1)})), "");
    EXPECT_EQ(verdict(chain.next({chain.transfer(K, L.pub, 5.0001, 0.1)})), "transfer overspends sender balance");
    // M gets 5.0999: 5 with a fee of 0.1 is refused.
    chain.extend({chain.transfer(K, M.pub, 5.0999, 0)});
    EXPECT_EQ(verdict(chain.next({chain.transfer(M, L.pub, 5, 0.1)})), "transfer overspends sender balance");
    EXPECT_EQ(verdict(chain.next({chain.transfer(M, L.pub, 4.9999, 0.1)})), "");
    // K holds 0.1 again: a transfer of 100 to itself needs only the fee.
    chain.extend({chain.reward(0.0999)});
    EXPECT_EQ(verdict(chain.next({chain.transfer(K, K.pub, 100, 0.1)})), "");
    EXPECT_EQ(verdict(chain.next({chain.transfer(K, K.pub, 100, 0.1001)})), "transfer overspends sender balance");
    // Running balances: what a block's earlier record pays in, a later one may spend.
    EXPECT_EQ(verdict(chain.next({chain.reward(), chain.transfer(K, L.pub, 1.1, 0)})), "");
    EXPECT_EQ(verdict(chain.next({chain.transfer(K, L.pub, 1.1, 0), chain.reward()})),
              "transfer overspends sender balance");
    // Two transfers in a block take consecutive nonces.
    EXPECT_EQ(
        verdict(chain.next({chain.reward(), chain.transfer(K, L.pub, 0.5, 0), chain.transfer(K, L.pub, 0.5, 0, 1)})),
        "");
    EXPECT_EQ(verdict(chain.next({chain.reward(), chain.transfer(K, L.pub, 0.5, 0), chain.transfer(K, L.pub, 0.5, 0)})),
              "transfer nonce is invalid");
}

TEST_F(ValidatorTest, GenesisForms) {
    // Into an empty store: previous number below 1 and no previous hash.
    for (std::int64_t previous : {-1, 0, -7}) {
        Block g = chain.makeGenesis(now - 10, {rec(CFunctions::HEART_BEAT, L), rec(CFunctions::JOIN_NETWORK, K)});
        g.previous_block_id = previous;  // not part of the hash
        SCOPED_TRACE(previous);
        EXPECT_EQ(verdict(g), "");
    }
    // A genesis holding the heartbeat of a key that is not a member is stored.
    Block g = chain.makeGenesis(now - 10, {rec(CFunctions::HEART_BEAT, L)});
    EXPECT_TRUE(db.AddBlock(g));
    EXPECT_EQ(db.getLatestBlockId(), g.number);
    // The configured genesis alone passes.
    writeConfigFile("genesis_block=" + std::to_string(g.number) + "\ngenesis_hash=" + g.hash + "\n");
    EXPECT_EQ(verdict(g), "");
    EXPECT_EQ(verdict(chain.makeGenesis(g.number)), "genesis block does not match varnel.conf");
    writeConfigFile("genesis_block=" + std::to_string(g.number) + "\ngenesis_hash=" + g.hash + "\nstrict_genesis=0\n");
    EXPECT_EQ(verdict(chain.makeGenesis(g.number)), "");
}

TEST_F(ValidatorTest, RecoveryKeyCreatesTenBlocksInARow) {
    // No member at all: the first block's creator is the recovery key.
    Block g = makeBlock(now - 50, nullptr, K, {});
    ASSERT_TRUE(db.AddBlock(g));
    db.setFirstBlockId(g.number);
    chain.setTip(g);
    EXPECT_EQ(verdict(chain.next({}, 1, &L)), "block creator is not selected for this slot");
    for (int i = 2; i <= 10; ++i) chain.extend({chain.reward()});
    ASSERT_EQ(chain.blocks.size(), 10u);
    const Block eleventh = chain.next({chain.reward()});
    EXPECT_EQ(verdict(eleventh), "no active members or recovery creator can create blocks");
    EXPECT_EQ(coldVerdict(eleventh), "no active members or recovery creator can create blocks");
    const auto before = storeDump();
    LogTail log;
    EXPECT_FALSE(db.AddBlock(eleventh));
    EXPECT_EQ(log.text(), "Reject block: no active members or recovery creator can create blocks.\n");
    EXPECT_EQ(storeDump(), before);
    // A configured recovery key starts its own count.
    writeConfigFile("recovery_public_key=" + L.pub + "\n");
    EXPECT_EQ(verdict(chain.next({}, 1, &L)), "");
    EXPECT_EQ(verdict(eleventh), "block creator is not selected for this slot");
}

TEST_F(ValidatorTest, ActivityWindowEndsExactly5760SlotsAfterTheLastHeartbeat) {
    // K, the only member, beats in the first block; L is the configured
    // recovery key, which creates only while no member is active.
    const std::int64_t g = now - 5800;
    chain.start(g, {rec(CFunctions::HEART_BEAT, K)});
    writeConfigFile("recovery_public_key=" + L.pub + "\n");
    const Block first = chain.tip();
    // 5760 slots after the heartbeat K is still active and creates.
    EXPECT_EQ(verdict(chain.child(first, g + 5760, {})), "");
    EXPECT_EQ(verdict(chain.child(first, g + 5760, {}, &L)), "block creator is not selected for this slot");
    // One slot later K is not, and the recovery key creates.
    EXPECT_EQ(verdict(chain.child(first, g + 5761, {})), "block creator is not selected for this slot");
    EXPECT_EQ(verdict(chain.child(first, g + 5761, {}, &L)), "");
}

TEST_F(ValidatorTest, TheAuthorizedCreatorIsTheKeyTheCreatorRuleAccepts) {
    // The activity edge: K while its heartbeat counts, then the recovery key.
    const std::int64_t g = now - 5800;
    chain.start(g, {rec(CFunctions::HEART_BEAT, K)});
    writeConfigFile("recovery_public_key=" + L.pub + "\n");
    const Block first = chain.tip();
    const struct {
        std::int64_t slot;
        const TestKey* selected;
        const TestKey* other;
    } rows[] = {{g + 5760, &K, &L}, {g + 5761, &L, &K}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.slot);
        EXPECT_EQ(CChainValidator::authorizedCreator(db, row.slot, first), row.selected->pub);
        EXPECT_EQ(verdict(chain.child(first, row.slot, {}, row.selected)), "");
        EXPECT_EQ(verdict(chain.child(first, row.slot, {}, row.other)), "block creator is not selected for this slot");
    }
    // A configuration given by the caller is read instead of the file: with
    // no recovery key configured the first block's creator is the last resort.
    const CNetworkConfig noRecovery;
    EXPECT_EQ(CChainValidator::authorizedCreator(db, g + 5761, first, &noRecovery), K.pub);
}

TEST_F(ValidatorTest, NumbersUpToTwoSlotsAheadOnly) {
    chain.start(now - 5);
    EXPECT_EQ(verdict(chain.child(chain.tip(), now + 3, {})), "block number is in the future");
    EXPECT_TRUE(db.AddBlock(chain.child(chain.tip(), now + 1, {})));
    chain.setTip(db.getBlock(now + 1));
    const Block atTwo = chain.child(chain.tip(), now + 2, {});
    EXPECT_EQ(verdict(atTwo), "");
    // The limit moves with the clock.
    CNetworkTime::setOffset(CNetworkTime::getOffset() - CNetworkTime::SLOT_SECONDS);
    EXPECT_EQ(verdict(atTwo), "block number is in the future");
}

TEST_F(ValidatorTest, CarryForwardCreditsOnlyAKeysOwnClaim) {
    chain.start(now - 100);
    chain.extend({chain.reward()});  // K holds 1 after this block
    const std::string at = "checkpoint=" + std::to_string(chain.tip().number);
    chain.extend({rec(CFunctions::CARRY_FORWARD, K, K.pub, 1, 0, 0, "", at + ";period=1;reward=1"),    // earns
                  rec(CFunctions::CARRY_FORWARD, L, K.pub, 1, 0, 0, "", at + ";period=2;reward=1"),    // another key's
                  rec(CFunctions::CARRY_FORWARD, M, M.pub, 0, 0, 0, "", at + ";period=3;reward=1")});  // nothing held
    struct Row {
        std::string name;
        Record spend;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"K spends its unit and the credit", chain.transfer(K, L.pub, 2, 0), ""},
        {"K spends more", chain.transfer(K, L.pub, 2.01, 0), "transfer overspends sender balance"},
        {"L has no credit", chain.transfer(L, K.pub, 0.5, 0), "transfer overspends sender balance"},
        {"M has no credit", rec(CFunctions::VOTE, M, "", 0, 0.5), "vote fee overspends sender balance"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Block b = chain.next({row.spend});
        EXPECT_EQ(verdict(b), row.reason);      // from the state stored after the block
        EXPECT_EQ(coldVerdict(b), row.reason);  // from a replay
    }
    EXPECT_DOUBLE_EQ(CLedgerState::build(db, K.pub, -1).queriedBalance, 2);
}

// ---------------------------------------------------------------------------
// Walks without a length cap

TEST_F(ValidatorTest, ConsensusWalksCoverMoreThanHundredThousandBlocks) {
    // 100001 blocks without signatures (no walk verifies them), the last
    // holding X's issue record.
    const std::size_t count = 100001;
    const TestKey& X = testKey(5);
    const Record issued = makeRecord(CFunctions::ISSUE_CURRENCY, X, X.pub, 1, 0, 0, 1700000000);
    CFunctions functions;
    const std::string emptyRoot = functions.getRecordsMerkleRoot({});
    std::vector<Block> blocks(count);
    const std::int64_t base = now - 150000;
    for (std::size_t i = 0; i < count; ++i) {
        Block& b = blocks[i];
        b.network = "testnet";
        b.number = base + static_cast<std::int64_t>(i);
        b.time = std::to_string(b.number * 15);
        b.previous_block_id = i == 0 ? -1 : blocks[i - 1].number;
        if (i > 0) b.previous_block_hash = blocks[i - 1].hash;
        b.creator_key = X.pub;
        if (i + 1 == count) b.records.push_back(issued);
        b.records_merkle_root = i + 1 == count ? functions.getRecordsMerkleRoot(b.records) : emptyRoot;
        b.hash = functions.getBlockHash(b);
    }
    putBlocks(blocks);
    const Block& last = blocks.back();

    CLedgerState::state s = CLedgerState::build(db, X.pub, -1);
    EXPECT_EQ(s.blockCount, static_cast<std::int64_t>(count));
    EXPECT_EQ(s.lastBlock.hash, last.hash);
    EXPECT_EQ(s.queriedBalance, 1);
    EXPECT_EQ(CLedgerState::balanceAtBlock(db, X.pub, last.number), 1);
    EXPECT_EQ(CLedgerState::confirmedStopBlock(db, 1), blocks[count - 2].number);
    EXPECT_EQ(CLedgerState::confirmedStopBlock(db, static_cast<int>(count) - 1), blocks[0].number);

    // The validator's test for a record already in the chain (a block off
    // the tip, since another block holds its number) sees the last block.
    PutOptions onlyCanonical;
    onlyCanonical.link = onlyCanonical.tip = false;
    ASSERT_TRUE(putBlock(makeBlock(last.number + 1, &last, X, {}), onlyCanonical));
    EXPECT_EQ(verdict(makeBlock(last.number + 1, &last, K, {issued})), "duplicate record hash already exists in chain");
    EXPECT_EQ(
        verdict(makeBlock(last.number + 1, &last, K, {makeRecord(CFunctions::ISSUE_CURRENCY, K, K.pub, 1, 0, 0, 5)})),
        "");
}

// ---------------------------------------------------------------------------
// Warm caches against a fresh node

TEST_F(ValidatorTest, ReorganisationInsideASlotIsNotServedStale) {
    // Members K and L; the creator of slot c is drawn with the hash of the
    // last block up to the selection boundary (f + 99) as the seed, so a
    // reorganisation that replaces that block changes who may create c.
    const std::int64_t f = now - 400;
    const std::int64_t c = f + 251;
    ASSERT_EQ(CSelector::getSelectionBoundaryBlock(c, f), f + 99);
    const std::vector<std::string> members = {K.pub, L.pub};
    Block g = makeBlock(f, nullptr, K, {rec(CFunctions::JOIN_NETWORK, K), rec(CFunctions::JOIN_NETWORK, L)});
    Block a = makeBlock(f + 1, &g, K, {rec(CFunctions::VOTE, K)});
    const std::string drawA = CSelector::getSelectedUserForBlock(c, a.hash, members);
    Block rival;
    for (int i = 0; i < 64; ++i) {
        rival = makeBlock(f + 1, &g, K, {rec(CFunctions::VOTE, K)});
        if (CSelector::getSelectedUserForBlock(c, rival.hash, members) != drawA) break;
    }
    const std::string drawB = CSelector::getSelectedUserForBlock(c, rival.hash, members);
    ASSERT_NE(drawA, drawB);
    const Block tipA = makeBlock(f + 250, &a, K, {});
    const Block tipB = makeBlock(f + 250, &rival, K, {});
    auto by = [&](const std::string& pub) { return pub == K.pub ? &K : &L; };
    auto other = [&](const std::string& pub) { return pub == K.pub ? &L : &K; };

    putBlocks({g, a, tipA});
    PutOptions stored;
    stored.canonical = stored.link = stored.tip = false;
    ASSERT_TRUE(putBlock(rival, stored));
    ASSERT_TRUE(putBlock(tipB, stored));

    const Block onA = makeBlock(c, &tipA, *by(drawA), {});
    const Block onAWrong = makeBlock(c, &tipA, *other(drawA), {});
    EXPECT_EQ(verdict(onA), "");
    EXPECT_EQ(verdict(onAWrong), "block creator is not selected for this slot");
    EXPECT_EQ(CLedgerState::build(db, "", f + 99).lastBlock.hash, a.hash);

    // The same slot, the other branch.
    repointChain({g, rival, tipB});
    const Block onB = makeBlock(c, &tipB, *by(drawB), {});
    const Block onBWrong = makeBlock(c, &tipB, *other(drawB), {});
    EXPECT_EQ(CLedgerState::build(db, "", f + 99).lastBlock.hash, rival.hash);
    EXPECT_EQ(verdict(onB), "");
    EXPECT_EQ(verdict(onBWrong), "block creator is not selected for this slot");
    EXPECT_EQ(verdict(onA), coldVerdict(onA));  // off the tip now
    EXPECT_EQ(coldVerdict(onB), "");
    EXPECT_EQ(coldVerdict(onBWrong), "block creator is not selected for this slot");
    // And back.
    repointChain({g, a, tipA});
    EXPECT_EQ(verdict(onA), "");
    EXPECT_EQ(verdict(onB), coldVerdict(onB));
}

TEST_F(ValidatorTest, DuplicateTestOffTheTipFollowsTheStoredWalkAsItsLinksChange) {
    // The chain G B1 B2 B3 with a branch B1 A2 A3 beside it, stored without
    // links. The test for a record already in the chain keeps its walk
    // between calls; through reorganisations, rewritten texts, links of
    // blocks off the walk and a reopened store, every answer must be that of
    // a walk from the first block made afresh.
    buildBase();
    const Block& b1 = chain.blocks[1];
    const Block tip = chain.tip();
    const Record x = chain.reward(0.5), y = chain.reward(0.25), z = chain.reward(0.125);
    const Block a2 = chain.child(b1, tip.number + 1, {x});
    const Block a3 = chain.child(a2, tip.number + 3, {y});
    PutOptions aside;
    aside.canonical = aside.link = aside.tip = false;
    ASSERT_TRUE(putBlock(a2, aside));
    ASSERT_TRUE(putBlock(a3, aside));
    std::vector<std::string> hashes = {z.hash};
    for (const Block& b : {chain.blocks[0], chain.blocks[1], chain.blocks[2], tip, a2, a3})
        for (const Record& r : b.records) hashes.push_back(r.hash);
    const std::int64_t first = chain.blocks[0].number;
    std::size_t compared = 0;
    auto compareWithFreshWalks = [&](const std::string& when) {
        SCOPED_TRACE(when);
        // Rising numbers make the kept walk go on; falling ones read it back.
        std::vector<std::int64_t> throughs;
        for (std::int64_t n = first - 1; n <= a3.number + 1; ++n) throughs.push_back(n);
        for (std::int64_t n = a3.number + 1; n >= first - 1; --n) throughs.push_back(n);
        for (std::int64_t through : throughs)
            for (const std::string& h : hashes) {
                const bool kept = CChainValidator::recordExistsInChain(db, h, through);
                CLedgerState::clearCache();
                CLedgerState::core_ptr fresh = CLedgerState::walkCore(db, first, through);
                ASSERT_EQ(kept, fresh && fresh->hasHash(h)) << "through " << through << " hash " << h;
                ++compared;
            }
    };
    compareWithFreshWalks("the first chain");
    repointChain({chain.blocks[0], b1, a2, a3});
    compareWithFreshWalks("after a reorganisation to the branch");
    // A2's text rewritten under its hash, holding z instead of x.
    Block rewritten = a2;
    rewritten.records = {z};
    writeRaw({{CBlockDB::blockHashKey(a2.hash), CFunctions().blockJSON(rewritten)}});
    compareWithFreshWalks("after a walked block's text changed");
    // A link of a block off the walk, added and removed again.
    writeRaw({{CBlockDB::nextHashKey(chain.blocks[2].hash), tip.hash}});
    writeRaw({}, {CBlockDB::nextHashKey(chain.blocks[2].hash)});
    compareWithFreshWalks("after a link off the walk changed");
    repointChain(chain.blocks);
    compareWithFreshWalks("after the reorganisation back");
    writeRaw({}, {CBlockDB::nextHashKey(chain.blocks[2].hash)});
    compareWithFreshWalks("after the walk's last link was removed");
    CBlockDB::closeDatabase();
    compareWithFreshWalks("after a reopen");
    EXPECT_GT(compared, 500u);
}

TEST_F(ValidatorTest, ForkBlockRepeatingARecordOfTheStoredChainAboveItsForkIsRefused) {
    // Two forks on B1 stored, with the caches warm: a block on the second
    // repeating B2's transfer is refused, as the walk of the stored chain up
    // to its parent's number holds it, though its own branch does not.
    buildBase();
    const Block b1 = chain.blocks[1];
    const Block tip = chain.tip();
    ASSERT_TRUE(db.AddBlock(chain.child(b1, tip.number + 1, {chain.reward()})));
    db.rebuildBestChainIndex();
    const Block a2 = chain.child(b1, tip.number + 2, {chain.reward()});
    ASSERT_TRUE(db.AddBlock(a2));
    db.rebuildBestChainIndex();
    ASSERT_EQ(db.getLatestBlockHash(), tip.hash);
    const auto before = storeDump();
    LogTail log;
    EXPECT_FALSE(db.AddBlock(chain.child(a2, tip.number + 3, {chain.reward(), paid})));
    EXPECT_EQ(log.text(), "Reject block: duplicate record hash already exists in chain.\n");
    EXPECT_EQ(storeDump(), before);
    // On B1 the stored chain's walk stops before B2: the same record passes.
    EXPECT_EQ(verdict(chain.child(b1, tip.number + 4, {chain.reward(), paid})), "");
}

TEST_F(ValidatorTest, ReplacedFirstBlockIsReplayedAfresh) {
    // The canonical first block replaced in place, with no stored link
    // changed: no replay may go on from a walk that began at the old one.
    const Block g = makeBlock(now - 30, nullptr, K, {rec(CFunctions::JOIN_NETWORK, K)});
    const Block b = makeBlock(now - 29, &g, K, {rec(CFunctions::ISSUE_CURRENCY, K, K.pub, 1)});
    putBlocks({g, b});
    EXPECT_EQ(CLedgerState::build(db, K.pub, -1).queriedBalance, 1);
    const Block g2 = makeBlock(now - 30, nullptr, K,
                               {rec(CFunctions::JOIN_NETWORK, K), rec(CFunctions::ISSUE_CURRENCY, K, K.pub, 0.5)});
    const Block b2 = makeBlock(now - 29, &g2, K, {});
    PutOptions onlyCanonical;
    onlyCanonical.link = onlyCanonical.tip = false;
    ASSERT_TRUE(putBlock(g2, onlyCanonical));
    ASSERT_TRUE(putBlock(b2));
    EXPECT_EQ(CLedgerState::build(db, K.pub, -1).queriedBalance, 0.5);
    EXPECT_EQ(verdict(makeBlock(now - 28, &b2, K, {chain.transfer(K, L.pub, 0.5, 0)})), "");
    EXPECT_EQ(verdict(makeBlock(now - 28, &b2, K, {chain.transfer(K, L.pub, 0.6, 0)})),
              "transfer overspends sender balance");
}

TEST_F(ValidatorTest, WithoutAFirstBlockNumberWarmAndColdAgree) {
    // Block storage never sets the first block number; until its caller
    // does, no replay can start, and a state cached for the genesis must not
    // give another verdict than a fresh node gives.
    const Block g = chain.makeGenesis(now - 20);
    ASSERT_TRUE(db.AddBlock(g));
    const Block next = chain.child(g, now - 19, {chain.reward()});
    const std::string warm = verdict(next);
    EXPECT_EQ(warm, coldVerdict(next));
    db.setFirstBlockId(g.number);
    EXPECT_EQ(verdict(next), "");
    EXPECT_EQ(coldVerdict(next), "");
}

TEST_F(ValidatorTest, WarmVerdictsEqualColdVerdictsOnGeneratedChains) {
    // Chains of members K and L (M may join) grown through block storage
    // with random records; candidates on the tip by every key, on older
    // blocks and at the tip's number; now and then a reorganisation to a
    // stored branch or a restart. Every verdict of the warm caches must be
    // the verdict of a fresh node.
    std::mt19937 rng(20240601);
    const TestKey* keys[3] = {&K, &L, &M};
    std::size_t compared = 0, accepted = 0, reorgs = 0;
    for (int round = 0; round < 2; ++round) {
        ScopedStoreDir store("varnel-warm");
        clearChainCaches();
        ValidChain vc;
        vc.start(now - 700, {rec(CFunctions::JOIN_NETWORK, L, "", 0, 0, 0, "ell")});
        std::vector<Block> stored{vc.tip()};
        std::int64_t highest = vc.tip().number;
        auto randomRecords = [&](const TestKey& creator, const std::vector<Block>& line) {
            std::vector<Record> rs;
            rs.push_back(vc.record(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1));
            const TestKey& payer = *keys[rng() % 3];
            std::int64_t last = 0;
            for (const Block& b : line)
                for (const Record& r : b.records)
                    if (r.typ == CFunctions::TRANSFER_CURRENCY && r.sndkey == payer.pub) last = std::max(last, r.nonce);
            if (rng() % 2) {
                const double amount = 0.25 * (1 + rng() % 12);  // at times more than the payer holds
                rs.push_back(vc.record(CFunctions::TRANSFER_CURRENCY, payer, keys[rng() % 3]->pub, amount, 0.01,
                                       last + 1 + (rng() % 8 == 0 ? 1 : 0)));
            }
            switch (rng() % 8) {
                case 0: rs.push_back(vc.record(CFunctions::HEART_BEAT, *keys[rng() % 3])); break;
                case 1:
                    rs.push_back(vc.record(CFunctions::JOIN_NETWORK, M, "", 0, 0, 0, rng() % 2 ? "emm" : "ell"));
                    break;
                case 2: rs.push_back(vc.record(CFunctions::VOTE, payer, "", 0, 0.5)); break;
                case 3:
                    rs.push_back(vc.record(CFunctions::UPDATE_NAME, *keys[rng() % 3], "", 0, 0, 0,
                                           "n" + std::to_string(rng() % 3) + "x"));
                    break;
                default: break;
            }
            return rs;
        };
        for (int step = 0; step < 45; ++step) {
            // Gaps wide enough for the selection boundary to move past the
            // first block, so that branches differ below it too.
            const std::int64_t number = highest + 1 + static_cast<std::int64_t>(rng() % 16);
            if (number > now + 2) break;
            std::vector<Block> candidates;
            for (const TestKey* k : keys)
                candidates.push_back(vc.child(vc.tip(), number, randomRecords(*k, vc.blocks), k));
            if (vc.blocks.size() > 2) {
                const std::size_t at = rng() % (vc.blocks.size() - 1);
                std::vector<Block> line(vc.blocks.begin(), vc.blocks.begin() + static_cast<long>(at) + 1);
                const TestKey& k = *keys[rng() % 3];
                candidates.push_back(vc.child(vc.blocks[at], number + 1, randomRecords(k, line), &k));
                const Block& parent = vc.blocks[vc.blocks.size() - 2];
                candidates.push_back(vc.child(parent, vc.tip().number, randomRecords(K, vc.blocks), &K));
            }
            std::vector<std::string> warm;
            for (const Block& b : candidates) warm.push_back(verdict(b));
            if (rng() % 2 == 0) {
                for (std::size_t i = 0; i < candidates.size(); ++i) {
                    SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step) + " candidate " +
                                 std::to_string(i));
                    EXPECT_EQ(coldVerdict(candidates[i]), warm[i]);
                    ++compared;
                }
            }
            // Store the accepted ones: the first tip block moves the tip.
            // Blocks off the tip are stored only on a branch the
            // connected-chain rules accept.
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                if (!warm[i].empty()) continue;
                if (!vc.add(candidates[i])) {
                    std::string reason;
                    bool tip = true;
                    ASSERT_TRUE(CChainValidator::validateBlockForStorage(db, candidates[i], reason, &tip));
                    ASSERT_FALSE(tip) << "a block on the tip was refused";
                    continue;
                }
                stored.push_back(candidates[i]);
                highest = std::max(highest, candidates[i].number);
                ++accepted;
            }
            if (rng() % 6 == 0 && stored.size() > 3) {
                // A reorganisation to the branch of a stored block.
                vc.setTip(stored[rng() % stored.size()]);
                repointChain(vc.blocks);
                ++reorgs;
            } else if (rng() % 10 == 0) {
                CBlockDB::closeDatabase();  // a restart: the handle is opened again on first use
            }
        }
        // The ledger as the warm caches give it is the ledger of a replay.
        CLedgerState::state warmState = CLedgerState::build(db, K.pub, -1);
        CLedgerState::clearCache();
        CLedgerState::state coldState = CLedgerState::build(db, K.pub, -1);
        EXPECT_EQ(warmState.balances, coldState.balances);
        EXPECT_EQ(warmState.blockCount, coldState.blockCount);
        EXPECT_EQ(warmState.lastBlock.hash, coldState.lastBlock.hash);
    }
    EXPECT_GT(compared, 100u);
    EXPECT_GT(accepted, 40u);
    EXPECT_GT(reorgs, 2u);
}
