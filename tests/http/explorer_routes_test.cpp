// The explorer views on a real store: the exact short answers of an empty
// store, the parameter rules of the epoch view, the recent view's blocks and
// activity strip, and the expected creator of every slot of three epochs
// recomputed in python (tests/http/vectors/explorer_creators.py) from the
// blocks' text forms as "/api/blocks/" serves them.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "chain/replay/selectionsnapshots.h"
#include "chain/replay/tipancestry.h"
#include "chain/store/blockdb.h"
#include "http/api/explorer_routes.h"
#include "http/api/json_text.h"
#include "ledger/networktime.h"
#include "support/routefixture.h"
#include "support/walletchain.h"
#include "support/workdir.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Record;
using chaintest::testKey;

namespace {

using Block = CFunctions::block_structure;

// Every value of member `name` in text, in order.
std::vector<std::string> allValues(const std::string& text, const std::string& name) {
    // The opening quote is part of the pattern, so asking for "number" does not also match a
    // longer name that ends in it, such as "block_number". The result has one entry per
    // occurrence, also for empty values, and callers rely on that when they index it by slot or
    // epoch.
    std::vector<std::string> out;
    const std::string open = "\"" + name + "\":\"";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const std::size_t start = at + open.size();
        // The value ends at the next quote, without regard to escapes, so this suits members whose
        // values hold no escaped quote. For "number":"12" the pattern is 10 characters long, start
        // is 10 and the value is 12.
        out.push_back(text.substr(start, text.find('"', start) - start));
    }
    return out;
}

// Fixture shared by the tests with a filled store: buildChain() writes the blocks and keeps the
// same ones in chain, from which the tests work out the answers they expect.
class ExplorerRoutesTest : public RouteTest {
protected:
    // A chain from `first` with a block every `step` slots below the current
    // one (and none in the slots listed in `gaps`): K1 joins at first + 10,
    // K2 ("Alice_01") at first + 50, K1 beats at first + 120 and K0 at first
    // + 230. Records carry nonces and escapable names where it matters.
    void buildChain(std::int64_t first, std::int64_t step) {
        std::vector<Block> blocks;
        // t is the same for the whole chain; the issue record takes t + n instead, so that value
        // differs from block to block.
        const std::int64_t t = CNetworkTime::getEpoch();
        // The slot now never gets a block, so the newest block is at now - 1 or lower. The current
        // slot is therefore free for the tests that expect it to be empty.
        for (std::int64_t n = first; n < now; n += step) {
            std::vector<Record> records = {
                chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, t + n)};
            if (n == first)
                records.push_back(chaintest::makeRecord(CFunctions::JOIN_NETWORK, testKey(0), "", 0, 0, 0, t, "kay"));
            // The integer division rounds the offset down to a multiple of step, because a bare 10
            // would never be met when step is 3. With step 3 the offsets 10, 50, 120 and 230
            // become 9, 48, 120 and 228; with 1 or 10 they stay as they are. A chain that ends
            // before an offset simply lacks that record.
            if (n - first == 10 / step * step)
                records.push_back(chaintest::makeRecord(CFunctions::JOIN_NETWORK, testKey(1), "", 0, 0, 0, t));
            if (n - first == 50 / step * step)
                records.push_back(
                    chaintest::makeRecord(CFunctions::JOIN_NETWORK, testKey(2), "", 0, 0, 0, t, "Alice_01"));
            if (n - first == 120 / step * step)
                records.push_back(chaintest::makeRecord(CFunctions::HEART_BEAT, testKey(1), "", 0, 0, 0, t));
            // The heartbeat is pushed before the transfer, which leaves the transfer as the third
            // record of this block. The exact slot text checked further down depends on that
            // order.
            if (n - first == 230 / step * step) {
                records.push_back(chaintest::makeRecord(CFunctions::HEART_BEAT, testKey(0), "", 0, 0, 0, t));
                records.push_back(
                    chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(3).pub, 0.5, 0.25, 3, t));
            }
            // Each block is linked to the one before it, and the first has no parent. The pointer
            // into blocks is used up before push_back can move the elements.
            blocks.push_back(chaintest::makeBlock(n, blocks.empty() ? nullptr : &blocks.back(), testKey(0), records));
        }
        chaintest::putBlocks(blocks);
        chain = blocks;
    }
    // The blocks of the last buildChain() call, in ascending slot order, so back() is the tip.
    std::vector<Block> chain;
};

// With no blocks the epoch answer stays the same whether or not parameters are given, and carries
// no latest_epoch or start_epoch. The recent view still reports its limit of 50, here also for a
// POST whose body names no limit.
TEST_F(ExplorerRoutesTest, EmptyStore) {
    for (const char* target : {"/api/block-explorer", "/api/block-explorer?epoch=3&count=1"}) {
        const reply rep = call("GET", target);
        EXPECT_EQ(rep.status, reply::ok);
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
        EXPECT_EQ(rep.content, R"({"status":"ok","epochs":[]})");
    }
    const reply rep = call("POST", "/api/blockchain/recent", "x=1");
    EXPECT_EQ(rep.status, reply::ok);
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    EXPECT_EQ(rep.content, R"({"status":"ok","limit":"50","blocks":[]})");
}

// start_epoch, count and the epochs listed for each parameter text.
TEST_F(ExplorerRoutesTest, EpochParameters) {
    // Blocks lie at offsets 0, 10, ... 540. Epochs are 100 slots long and counted from the first
    // block, so the tip at offset 540 is in epoch 5.
    const std::int64_t first = now - 550;  // latest in epoch 5
    buildChain(first, 10);
    struct Case {
        std::string query;
        std::string start, count;
    };
    // A negative epoch, or none, means the range that ends at the latest epoch: start = 5 - count
    // + 1, so 4 for the default count of 2 and 3 for a count of 3. A count of zero or less falls
    // back to 2 and a larger one is cut to 3. Text that is no number reads as epoch 0, and a
    // number too large for 64 bits ends at the cap of 1000000000000 instead of wrapping round.
    const std::vector<Case> cases = {
        {"", "4", "2"},
        {"?epoch=-1&count=2", "4", "2"},
        {"?count=0", "4", "2"},
        {"?count=-5", "4", "2"},
        {"?count=7", "3", "3"},
        {"?count=1", "5", "1"},
        {"?epoch=abc", "0", "2"},
        {"?epoch=2&count=3", "2", "3"},
        {"?epoch=99999999999999999999999&count=1", "1000000000000", "1"},
        {"?epoch=-99999999999999999999999", "4", "2"},
        {"?epoch=1&count=99999999999999999999", "1", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const reply rep = call("GET", "/api/block-explorer" + c.query);
        ASSERT_EQ(rep.status, reply::ok);
        EXPECT_EQ(json_field(rep.content, "latest_epoch"), "5");
        EXPECT_EQ(json_field(rep.content, "start_epoch"), c.start);
        EXPECT_EQ(json_field(rep.content, "count"), c.count);
        const std::vector<std::string> epochs = allValues(rep.content, "start_block");
        // This has to be an ASSERT, since the next line reads epochs[0]. That line expects, for
        // start 4, the slot first + 400.
        ASSERT_EQ(epochs.size(), std::stoul(c.count));
        EXPECT_EQ(epochs[0], std::to_string(first + std::stoll(c.start) * 100));
    }
    // Far beyond the tip every slot is future.
    const reply far = call("GET", "/api/block-explorer?epoch=99999999999999999999999&count=1");
    // The capped epoch begins at first + 1000000000000 * 100, which is the first + 100000000000000
    // used below. A slot's time is its number times 15, and the product still fits in 64 bits.
    EXPECT_NE(far.content.find(R"("produced_blocks":"0","missing_blocks":"0","future_slots":"100")"),
              std::string::npos);
    EXPECT_NE(far.content.find(R"("start_time":")" + std::to_string((first + 100000000000000) * 15) + "\""),
              std::string::npos);
}

TEST_F(ExplorerRoutesTest, ExpectedCreatorsOfThreeEpochsMatchPython) {
    // Blocks lie at offsets 0, 3, ... 348 and now is at offset 350. Epochs 1 and 2 are thus wholly
    // past, while epoch 3 is half past and half future.
    const std::int64_t first = now - 350;
    buildChain(first, 3);
    // The script works from the served text of the blocks and not from the structures in memory,
    // so this has to be written after buildChain() and before the script runs.
    wallettest::writeServedBlocks("blocks.txt");
    // Both bounds are inclusive: offsets 100 to 399 are the 300 slots of epochs 1 to 3, the same
    // range that the request below asks for.
    const std::int64_t low = first + 100, high = first + 399;
    int status = 0;
    const std::string out = wallettest::runPythonVector(
        "http/vectors/explorer_creators.py",
        std::to_string(first) + " " + std::to_string(low) + " " + std::to_string(high) + " blocks.txt", status);
    ASSERT_EQ(status, 0) << out;

    const reply rep = call("GET", "/api/block-explorer?epoch=1&count=3");
    ASSERT_EQ(rep.status, reply::ok);
    const std::vector<std::string> creators = allValues(rep.content, "expected_creator_key");
    // Every slot must bring a key member, even an empty one, or the index slot - low would point
    // at the wrong slot.
    ASSERT_EQ(creators.size(), 300u);
    std::istringstream lines(out);
    std::set<std::string> distinct;
    for (std::int64_t slot = low; slot <= high; ++slot) {
        std::int64_t n = 0;
        std::string who;
        ASSERT_TRUE(lines >> n >> who);
        ASSERT_EQ(n, slot);
        // The script prints "-" for a slot without an expected creator, because reading words from
        // a stream cannot yield an empty one. The answer has an empty string there.
        if (who == "-") who.clear();
        EXPECT_EQ(creators[static_cast<std::size_t>(slot - low)], who) << "slot " << slot;
        distinct.insert(who);
    }
    EXPECT_GE(distinct.size(), 2u);  // the heartbeats changed who may be drawn

    // Per epoch: produced, missing and future slots; each slot's block.
    const std::vector<std::string> produced = allValues(rep.content, "produced_blocks");
    const std::vector<std::string> missing = allValues(rep.content, "missing_blocks");
    const std::vector<std::string> future = allValues(rep.content, "future_slots");
    // j counts the listed epochs from 0, while the request starts at epoch 1, hence the j + 1 in
    // the slot range.
    for (int j = 0; j < 3; ++j) {
        int p = 0, m = 0, f = 0;
        for (std::int64_t k = first + (j + 1) * 100; k < first + (j + 2) * 100; ++k) {
            // A block exists at every third offset below now, and now itself already counts as
            // future. Epochs 1 and 2 come to 33 produced, 67 missing and 0 future each; epoch 3
            // comes to 17, 33 and 50.
            const bool has = (k - first) % 3 == 0 && k < now;
            (has ? p : k >= now ? f : m)++;
        }
        EXPECT_EQ(produced[j], std::to_string(p));
        EXPECT_EQ(missing[j], std::to_string(m));
        EXPECT_EQ(future[j], std::to_string(f));
    }
    // The slot of the block with the transfer, exactly.
    const Block* b = nullptr;
    // Offset 228 is 230 rounded down to a multiple of 3, the block in which buildChain() put the
    // heartbeat and the transfer. A change of step has to be followed here.
    for (const Block& c : chain)
        if (c.number == first + 228) b = &c;
    ASSERT_NE(b, nullptr);
    const Record& t = b->records[2];
    // The expected creator is taken from the answer itself, which the loop above has already
    // compared with the script. K1 joined without a name and K3 never joined, so both show an
    // empty name. Only the transfer, built with nonce 3, has a nonce member; the two records built
    // with nonce 0 have none.
    const std::string slot =
        R"({"number":")" + std::to_string(b->number) +
        R"(","epoch":"2","missing":"no","expected":"no",)"
        R"("expected_creator_key":")" +
        creators[static_cast<std::size_t>(b->number - low)] + R"(","expected_creator_name":")" +
        (creators[static_cast<std::size_t>(b->number - low)] == testKey(0).pub   ? "kay"
         : creators[static_cast<std::size_t>(b->number - low)] == testKey(2).pub ? "Alice_01"
                                                                                 : "") +
        R"(","network_status":"match","time":")" + b->time + R"(","previous_block_id":")" +
        std::to_string(b->previous_block_id) + R"(","creator_key":")" + testKey(0).pub +
        R"(","creator_name":"kay","hash":")" + b->hash + R"(","previous_hash":")" + b->previous_block_hash +
        R"(","records_merkle_root":")" + b->records_merkle_root + R"(","record_count":"3","records":[)" +
        R"({"index":"0","type":"ISSUE_CURRENCY","network":")" + b->records[0].network + R"(","time":")" +
        b->records[0].time + R"(","amount":"1","fee":"0","from_key":")" + testKey(0).pub +
        R"(","from_name":"kay","to_key":")" + testKey(0).pub + R"(","to_name":"kay","member_key":")" + testKey(0).pub +
        R"(","member_name":"kay","name":"","value":"","hash":")" + b->records[0].hash + "\"}," +
        R"({"index":"1","type":"HEART_BEAT","network":")" + b->records[1].network + R"(","time":")" +
        b->records[1].time + R"(","amount":"0","fee":"0","from_key":")" + testKey(0).pub +
        R"(","from_name":"kay","to_key":"","to_name":"","member_key":")" + testKey(0).pub +
        R"(","member_name":"kay","name":"","value":"","hash":")" + b->records[1].hash + "\"}," +
        R"({"index":"2","type":"TRANSFER_CURRENCY","network":")" + t.network + R"(","time":")" + t.time +
        R"(","nonce":"3","amount":"0.5","fee":"0.25","from_key":")" + testKey(0).pub +
        R"(","from_name":"kay","to_key":")" + testKey(3).pub + R"(","to_name":"","member_key":")" + testKey(0).pub +
        R"(","member_name":"kay","name":"","value":"","hash":")" + t.hash + "\"}]}";
    EXPECT_NE(rep.content.find(slot), std::string::npos) << slot;
    // A slot without a block, in the past.
    const std::int64_t gap = first + 229;
    EXPECT_NE(rep.content.find(R"({"number":")" + std::to_string(gap) +
                               R"(","epoch":"2","missing":"yes","expected":"no","expected_creator_key":")" +
                               creators[static_cast<std::size_t>(gap - low)]),
              std::string::npos);
    // A slot without a block keeps the full set of members: texts are empty, the counts are zero
    // and previous_block_id is -1. The text does not name a slot, so any missing slot of the
    // answer satisfies it.
    EXPECT_NE(rep.content.find(R"(","network_status":"missing","time":"","previous_block_id":"-1","creator_key":"",)"
                               R"("creator_name":"","hash":"","previous_hash":"","records_merkle_root":"",)"
                               R"("record_count":"0","records":[]})"),
              std::string::npos);
    // A future slot.
    EXPECT_NE(rep.content.find(R"({"number":")" + std::to_string(now + 1) +
                               R"(","epoch":"3","missing":"yes","expected":"yes")"),
              std::string::npos);
    // The slot now + 1 is at offset 351 and so in epoch 3. Unlike a past gap it is both missing
    // and expected.
    EXPECT_NE(rep.content.find(R"("network_status":"future")"), std::string::npos);
}

TEST_F(ExplorerRoutesTest, RecentView) {
    // One length lies below the limit of 50 and one above it, so the list is first bounded by the
    // chain and then by the limit.
    for (const int length : {30, 60}) {
        SCOPED_TRACE(length);
        // The second pass builds a different chain in the same store, so the blocks of the first
        // pass and what was cached for them must go before buildChain() runs.
        CTipAncestry::clearCache();
        CSelectionSnapshots::clearCache();
        CBlockDB().DeleteAll();
        buildChain(now - length, 1);
        const reply rep = call("GET", "/api/blockchain/recent");
        ASSERT_EQ(rep.status, reply::ok);
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
        // The 39 characters reach up to the brace that opens the first block, which also shows
        // that the list is not empty.
        EXPECT_EQ(rep.content.substr(0, 39), R"({"status":"ok","limit":"50","blocks":[{)");
        // Blocks and activity slots both have "number" members, so the answer is cut in two here
        // to let allValues() read each list on its own.
        const std::size_t slotsAt = rep.content.find(R"(],"activity_slots":[)");
        ASSERT_NE(slotsAt, std::string::npos);
        const std::string blocks = rep.content.substr(0, slotsAt);
        const std::string slots = rep.content.substr(slotsAt);
        // Blocks newest first, without a peer "unknown".
        std::vector<std::string> expected;
        // For length 30 this gives 30 numbers, for length 60 the 50 from now - 1 down to now - 50.
        for (auto it = chain.rbegin(); it != chain.rend() && expected.size() < 50; ++it)
            expected.push_back(std::to_string(it->number));
        std::vector<std::string> listed;
        for (const std::string& s : allValues(blocks, "number")) listed.push_back(s);
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(allValues(blocks, "network_status"), std::vector<std::string>(expected.size(), "unknown"));
        // Twenty slots ending at the current one: the current slot has no
        // block and is above latest.
        const std::vector<std::string> numbers = allValues(slots, "number");
        ASSERT_EQ(numbers.size(), 20u);
        EXPECT_EQ(numbers.front(), std::to_string(now - 19));
        EXPECT_EQ(numbers.back(), std::to_string(now));
        const std::string& key = testKey(0).pub;
        EXPECT_NE(slots.find(R"({"number":")" + std::to_string(now) + R"(","missing":"yes","expected":"yes",)"),
                  std::string::npos);
        // The tip is at offset 29 or 59, where buildChain() adds nothing to the issue record,
        // hence the record_count of 1.
        const Block& tip = chain.back();
        EXPECT_NE(blocks.find(R"({"number":")" + std::to_string(tip.number) +
                              R"(","network_status":"unknown","peer_hash":"","peer_url":"","time":")" + tip.time +
                              R"(","previous_block_id":")" + std::to_string(tip.previous_block_id) +
                              R"(","creator_key":")" + key + R"(","creator_name":"kay","hash":")" + tip.hash +
                              R"(","previous_hash":")" + tip.previous_block_hash + R"(","records_merkle_root":")" +
                              tip.records_merkle_root + R"(","record_count":"1","records":[{"index":"0",)"),
                  std::string::npos);
    }
    // A kept answer gives way to the next block's.
    const Block next = chaintest::makeBlock(now, &chain.back(), testKey(0), {});
    // No cache is cleared this time: the view has to notice the new tip by itself and list slot
    // now first.
    ASSERT_TRUE(chaintest::putBlock(next));
    EXPECT_EQ(json_field(call("GET", "/api/blockchain/recent").content, "number"), std::to_string(now));
}

}  // namespace
