// The mempool on a real store: its keys and sequence numbers, duplicates and
// records already in the chain, the record checks of admission, the
// judgement of records from outside against the tip and the room kept for
// the node's own, heartbeat expiry on an injected clock, listing, drain,
// "queue.dat" and concurrent additions.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/mempool.h"
#include "chain/mempooladmission.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/chainconstants.h"
#include "chain/replay/recordindex.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networktime.h"
#include "support/chainfixture.h"

namespace {

using namespace chaintest;
using Dump = std::map<std::string, std::string>;

std::string json(const Record& r) { return CFunctions().recordJSON(r); }

std::string recordKey(std::int64_t sequence, const Record& r) {
    std::string digits = std::to_string(sequence);
    return "mempool:record:" + std::string(20 - digits.size(), '0') + digits + ":" + r.hash;
}

std::vector<std::string> hashes(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) out.push_back(r.hash);
    return out;
}

class MempoolTest : public ChainStoreTest {
protected:
    void TearDown() override {
        CNetworkTime::setOffset(0);
        ChainStoreTest::TearDown();
    }

    // Puts the network clock ten days ahead, seven seconds into a slot, so
    // that slot edges computed by a test hold while it runs. Returns the slot.
    std::int64_t pinClockMidSlot() {
        std::int64_t local = CNetworkTime::getLocalEpoch();
        std::int64_t target = local + 10 * 86400;
        target = target - target % 15 + 7;
        CNetworkTime::setOffset(static_cast<long>(target - local));
        return CNetworkTime::currentSlot();
    }

    Record transfer(int nonce, int sender = 1) {
        return makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(sender), testKey(2).pub, 1.5, 0.1, nonce,
                          CNetworkTime::getEpoch());
    }

    CMempool pool;
};

TEST_F(MempoolTest, KeysAndSequenceNumbers) {
    Record a = transfer(1), b = transfer(2);
    ASSERT_TRUE(pool.addToQueue(a));
    const std::string ka = "mempool:record:00000000000000000001:" + a.hash;
    EXPECT_EQ(storeDump(), (Dump{{"chain:schema_version", "2"},
                                 {ka, json(a)},
                                 {"mempool:hash:" + a.hash, ka},
                                 {"mempool:next_sequence", "2"}}));
    ASSERT_TRUE(pool.addToQueue(b));
    Dump dump = storeDump();
    EXPECT_EQ(dump[recordKey(2, b)], json(b));
    EXPECT_EQ(dump["mempool:hash:" + b.hash], recordKey(2, b));
    EXPECT_EQ(dump["mempool:next_sequence"], "3");
    EXPECT_EQ(hashes(pool.peekQueueRecords()), (std::vector<std::string>{a.hash, b.hash}));
    EXPECT_EQ(CMempool::mempoolRecordKey(12, ""), "mempool:record:00000000000000000012:nohash");
}

TEST_F(MempoolTest, DuplicatesLeaveTheStoreUnchanged) {
    Record a = transfer(1);
    ASSERT_TRUE(pool.addToQueue(a));
    Dump before = storeDump();
    EXPECT_TRUE(pool.addToQueue(a));
    // Same hash, another valid signature text: signing is deterministic, so
    // the lower-case form of the signature stands in for a fresh one.
    Record resigned = a;
    for (char& c : resigned.sig) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(resigned.sig, a.sig);
    ASSERT_TRUE(CECDSACrypto().VerifyMessageCompressed(resigned.hash, resigned.sig, resigned.sndkey));
    EXPECT_TRUE(pool.addToQueue(resigned));
    EXPECT_EQ(storeDump(), before);
}

TEST_F(MempoolTest, RecordsInTheChainAreNotQueuedAndArePruned) {
    Record included = transfer(1);
    Record pending = transfer(2);
    const TestKey& k = testKey(0);
    Block first = makeBlock(10, nullptr, k, {included});
    PutOptions opts;
    opts.first = true;
    ASSERT_TRUE(putBlock(first, opts));
    EXPECT_TRUE(pool.addToQueue(included));
    for (const std::string& key : storeKeys()) EXPECT_NE(key.rfind("mempool:", 0), 0u) << key;

    ASSERT_TRUE(pool.addToQueue(pending));
    ASSERT_EQ(pool.peekQueueRecords().size(), 1u);
    // The pending record gets into a block on the chain.
    ASSERT_TRUE(putBlock(makeBlock(25, &first, k, {pending})));
    EXPECT_TRUE(pool.peekQueueRecords().empty());
    Dump dump = storeDump();
    EXPECT_EQ(dump.count(recordKey(1, pending)), 0u);
    EXPECT_EQ(dump.count("mempool:hash:" + pending.hash), 0u);
    EXPECT_EQ(dump["mempool:next_sequence"], "2");
    EXPECT_TRUE(pool.addToQueue(pending));
    EXPECT_EQ(storeDump(), dump);

    // A record in a block off the walked chain is not "in the chain".
    Record offChain = transfer(3);
    Block orphan = makeBlock(40, nullptr, k, {offChain});
    PutOptions side;
    side.canonical = side.link = side.tip = false;
    ASSERT_TRUE(putBlock(orphan, side));
    CBlockDB store;
    EXPECT_FALSE(CMempool::recordExistsInAcceptedChain(store, offChain.hash));
    EXPECT_TRUE(CMempool::recordExistsInAcceptedChain(store, included.hash));
    EXPECT_FALSE(CMempool::recordExistsInAcceptedChain(store, ""));
}

TEST_F(MempoolTest, RefusesRecordsNoBlockMayHold) {
    const TestKey& sender = testKey(1);
    const std::int64_t now = CNetworkTime::getEpoch();
    auto signedAs = [&](CFunctions::transaction_types typ) {
        return makeRecord(typ, sender, testKey(2).pub, 1, 0.1, 1, now, "name-1", "v");
    };
    struct Case {
        const char* name;
        std::function<Record()> make;
    };
    const std::vector<Case> refused = {
        {"empty hash",
         [&] {
             Record r = signedAs(CFunctions::VOTE);
             r.hash.clear();
             r.sig.clear();
             return r;
         }},
        {"hash of other fields",
         [&] {
             Record r = signedAs(CFunctions::TRANSFER_CURRENCY);
             r.amt = 1000;
             return r;
         }},
        {"signed by another key",
         [&] {
             Record r = signedAs(CFunctions::TRANSFER_CURRENCY);
             signRecord(r, testKey(3));
             return r;
         }},
        {"no signature",
         [&] {
             Record r = signedAs(CFunctions::HEART_BEAT);
             r.sig.clear();
             return r;
         }},
        {"garbage signature",
         [&] {
             Record r = signedAs(CFunctions::VOTE);
             r.sig = std::string(128, 'F');
             return r;
         }},
        {"no sender key",
         [&] {
             Record r = signedAs(CFunctions::TRANSFER_CURRENCY);
             r.sndkey.clear();
             r.hash = CFunctions().getRecordHash(r);
             return r;
         }},
        {"period summary", [&] { return signedAs(CFunctions::PERIOD_SUMMARY); }},
        {"unknown type", [&] { return signedAs(static_cast<CFunctions::transaction_types>(9)); }},
        {"unset type", [&] { return signedAs(CFunctions::UNSET_TYPE); }},
        {"reserved character", [&] { return makeRecord(CFunctions::UPDATE_NAME, sender, "", 0, 0, 0, now, "a\"b"); }},
        {"brace in value", [&] { return makeRecord(CFunctions::VOTE, sender, "", 0, 0, 0, now, "", "{x}"); }},
        {"oversized value",
         [&] { return makeRecord(CFunctions::VOTE, sender, "", 0, 0, 0, now, "", std::string(257, 'v')); }},
    };
    Dump before = storeDump();
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(pool.addToQueue(c.make()));
        EXPECT_EQ(storeDump(), before);
    }
    EXPECT_EQ(CMempool::recordRefusal(signedAs(CFunctions::PERIOD_SUMMARY)), "period summary records are not accepted");

    // Every other type is admitted when its sender signed it, the issue
    // reward included.
    std::vector<CFunctions::transaction_types> accepted = {
        CFunctions::JOIN_NETWORK, CFunctions::ISSUE_CURRENCY, CFunctions::TRANSFER_CURRENCY, CFunctions::CARRY_FORWARD,
        CFunctions::VOTE,         CFunctions::HEART_BEAT,     CFunctions::UPDATE_NAME};
    for (CFunctions::transaction_types typ : accepted) {
        SCOPED_TRACE(CFunctions::typeName(typ));
        Record r = signedAs(typ);
        EXPECT_EQ(CMempool::recordRefusal(r), "");
        EXPECT_TRUE(pool.addToQueue(r));
    }
    EXPECT_EQ(pool.peekQueueRecords().size(), accepted.size());
}

// Records from outside enter only when the next block could take them,
// judged against the tip with the sender's pending records counted first;
// the node's own records are left to the block builder's judgement.
TEST_F(MempoolTest, RecordsFromOutsideMustFitTheNextBlock) {
    // Key 0 creates and is the only member ("kay"); key 2 holds 0.5 at the tip.
    ValidChain chain;
    chain.start(CNetworkTime::currentSlot() - 40);
    chain.extend({chain.reward(), chain.transfer(chain.creator(), testKey(2).pub, 0.5, 0.01)});
    const TestKey &creator = chain.creator(), &payer = testKey(2), &payee = testKey(3), &stranger = testKey(8);
    auto send = [&](const TestKey& from, double amount, std::int64_t nonce) {
        return chain.record(CFunctions::TRANSFER_CURRENCY, from, payee.pub, amount, 0.01, nonce);
    };
    std::int64_t serial = 0;
    auto heartbeat = [&](const TestKey& from) {
        return makeRecord(CFunctions::HEART_BEAT, from, "", 0, 0, 0, CNetworkTime::getEpoch() + serial++);
    };
    using O = CMempool::origin;
    struct Step {
        const char* name;
        Record record;
        O from;
        std::string refusal;  // empty: admitted
    };
    const std::vector<Step> steps = {
        {"covered by the tip balance", send(payer, 0.4, 1), O::outside, ""},
        {"not covered with the first pending", send(payer, 0.4, 2), O::outside, CBlockRules::TRANSFER_OVERSPENDS},
        {"the rest is covered", send(payer, 0.08, 2), O::outside, ""},
        {"a nonce skipped", send(payer, 0.001, 4), O::outside, CBlockRules::TRANSFER_NONCE_INVALID},
        {"a nonce a pending transfer holds", send(payer, 0.001, 2), O::outside, CBlockRules::TRANSFER_NONCE_INVALID},
        {"pending income is no balance", send(payee, 0.1, 1), O::outside, CBlockRules::TRANSFER_OVERSPENDS},
        {"a key with nothing", send(stranger, 1, 1), O::outside, CBlockRules::TRANSFER_OVERSPENDS},
        {"a negative amount", send(creator, -1, 2), O::outside, CBlockRules::TRANSFER_INVALID},
        {"a vote fee not covered", chain.record(CFunctions::VOTE, stranger, "", 0, 0.1), O::outside,
         CBlockRules::VOTE_OVERSPENDS},
        {"a heartbeat of a non-member", heartbeat(stranger), O::outside, CBlockRules::HEARTBEAT_BY_NON_MEMBER},
        {"a member's heartbeat", heartbeat(creator), O::outside, ""},
        {"a second join", chain.record(CFunctions::JOIN_NETWORK, creator), O::outside, CBlockRules::ALREADY_JOINED},
        {"a name a member holds", chain.record(CFunctions::JOIN_NETWORK, stranger, "", 0, 0, 0, "KAY"), O::outside,
         CBlockRules::NAME_UNAVAILABLE},
        {"a fresh key's join", chain.record(CFunctions::JOIN_NETWORK, stranger), O::outside, ""},
        {"an issue from outside", chain.reward(), O::outside, CBlockRules::ISSUE_NOT_TO_CREATOR},
        {"the node's own unfunded send", send(stranger, 2, 1), O::own, ""},
    };
    std::vector<std::string> admitted;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const Dump before = storeDump();
        std::string reason;
        EXPECT_EQ(pool.addToQueue(step.record, reason, step.from), step.refusal.empty());
        EXPECT_EQ(reason, step.refusal);
        EXPECT_FALSE(CMempool::refusedForRoom(reason));
        if (step.refusal.empty())
            admitted.push_back(step.record.hash);
        else
            EXPECT_EQ(storeDump(), before);
    }
    EXPECT_EQ(hashes(pool.peekQueueRecords()), admitted);
}

TEST_F(MempoolTest, OneSenderMayHaveThirtyTwoRecordsFromOutsideWaiting) {
    ValidChain chain;
    chain.start(CNetworkTime::currentSlot() - 40);
    chain.extend({chain.reward()});
    const TestKey& sender = chain.creator();
    auto send = [&](std::int64_t nonce) {
        return chain.record(CFunctions::TRANSFER_CURRENCY, sender, testKey(3).pub, 0.001, 0, nonce);
    };
    std::string reason;
    for (std::int64_t nonce = 1; nonce <= 32; ++nonce)
        ASSERT_TRUE(pool.addToQueue(send(nonce), reason, CMempool::origin::outside)) << nonce << " " << reason;
    const Dump before = storeDump();
    EXPECT_FALSE(pool.addToQueue(send(33), reason, CMempool::origin::outside));
    EXPECT_EQ(reason, CMempool::MEMPOOL_SENDER_FULL);
    EXPECT_TRUE(CMempool::refusedForRoom(reason));
    EXPECT_EQ(storeDump(), before);
    // Another sender, and the node's own record, are not held by it.
    EXPECT_TRUE(pool.addToQueue(chain.record(CFunctions::JOIN_NETWORK, testKey(4)), reason, CMempool::origin::outside))
        << reason;
    EXPECT_TRUE(pool.addToQueue(send(33), reason, CMempool::origin::own)) << reason;
    EXPECT_EQ(pool.pendingCount(), 34u);
}

TEST(MempoolRoom, TheLastTenthIsKeptForTheNodesOwnRecords) {
    using O = CMempool::origin;
    const std::size_t records = CMempool::MEMPOOL_MAX_RECORDS, outsideRecords = CMempool::MEMPOOL_OUTSIDE_MAX_RECORDS;
    const std::size_t bytes = CMempool::MEMPOOL_MAX_BYTES, outsideBytes = CMempool::MEMPOOL_OUTSIDE_MAX_BYTES;
    ASSERT_EQ(outsideRecords, 9000u);
    ASSERT_EQ(outsideBytes, bytes - bytes / 10);
    const std::string full = CMempool::MEMPOOL_FULL, outsideFull = CMempool::MEMPOOL_OUTSIDE_FULL;
    struct Case {
        O from;
        std::size_t records, bytes;
        std::string refusal;
    };
    for (const Case& c :
         {Case{O::outside, outsideRecords - 1, 0, ""}, Case{O::outside, outsideRecords, 0, outsideFull},
          Case{O::own, outsideRecords, 0, ""}, Case{O::own, records - 1, 0, ""}, Case{O::own, records, 0, full},
          Case{O::outside, 0, outsideBytes - 100, ""}, Case{O::outside, 0, outsideBytes - 99, outsideFull},
          Case{O::own, 0, outsideBytes, ""}, Case{O::own, 0, bytes - 100, ""}, Case{O::own, 0, bytes - 99, full}}) {
        SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.bytes) + " bytes");
        EXPECT_EQ(CMempoolAdmission::roomRefusal(c.from, {c.records, c.bytes}, 100), c.refusal);
        EXPECT_EQ(CMempool::refusedForRoom(c.refusal), !c.refusal.empty());
    }
}

TEST(MempoolClock, RecordsFromOutsideMayBeDatedADayAheadAtMost) {
    const std::int64_t slot = 120000000;  // the current slot
    const std::int64_t edge = (slot + chainconstants::kMaxRecordSlotsAhead) * CNetworkTime::SLOT_SECONDS;
    struct Case {
        const char* what;
        std::string time;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the last second of the last slot allowed", std::to_string(edge + 14), false},
        {"the first second past it", std::to_string(edge + 15), true},
        {"2^62", std::to_string(std::int64_t{1} << 62), true},
        {"past the 64-bit range", "99999999999999999999", true},
        {"long ago", "-5", false},
        {"no number, so no time ahead", "soon", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFunctions::record_structure r;
        r.time = c.time;
        const char* refusal = CMempoolAdmission::clockRefusal(r, slot);
        EXPECT_STREQ(refusal, c.refused ? CMempool::RECORD_IN_FUTURE : nullptr);
    }
}

TEST(MempoolHeartbeat, ExpiryAtTheDayEdge) {
    const std::int64_t now = 1000000;
    auto beat = [](const std::string& time, CFunctions::transaction_types typ = CFunctions::HEART_BEAT) {
        Record r;
        r.typ = typ;
        r.time = time;
        return r;
    };
    auto at = [](std::int64_t slot, int second) { return std::to_string(slot * 15 + second); };
    struct Case {
        std::string time;
        bool expired;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"12a", true},
        {"abc", true},
        {"99999999999999999999", true},
        {at(now - 5761, 0), true},
        {at(now - 5761, 14), true},
        {at(now - 5760, 0), false},
        {at(now - 5760, 14), false},
        {at(now, 3), false},
        {at(now + 100, 0), false},
        {" " + at(now, 0), false},
        {at(now, 0) + " ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.time + "'");
        EXPECT_EQ(CMempool::isExpiredHeartbeatRecord(beat(c.time), now), c.expired);
    }
    EXPECT_FALSE(CMempool::isExpiredHeartbeatRecord(beat("", CFunctions::VOTE), now));
    EXPECT_FALSE(CMempool::isExpiredHeartbeatRecord(beat(at(now - 9999, 0), CFunctions::JOIN_NETWORK), now));
}

TEST_F(MempoolTest, ExpiredHeartbeatsOnAnInjectedClock) {
    const std::int64_t slot = pinClockMidSlot();
    const TestKey& k = testKey(4);
    Record stale = makeRecord(CFunctions::HEART_BEAT, k, "", 0, 0, 0, (slot - 5761) * 15 + 14);
    Record edge = makeRecord(CFunctions::HEART_BEAT, k, "", 0, 0, 0, (slot - 5760) * 15);
    EXPECT_TRUE(CMempool::isExpiredHeartbeatRecord(stale, -1));
    EXPECT_FALSE(CMempool::isExpiredHeartbeatRecord(edge, -1));

    Dump before = storeDump();
    EXPECT_TRUE(pool.addToQueue(stale));
    EXPECT_EQ(storeDump(), before);
    EXPECT_TRUE(pool.addToQueue(edge));
    EXPECT_EQ(hashes(pool.peekQueueRecords()), std::vector<std::string>{edge.hash});

    // One slot later the edge heartbeat has expired: the listing drops it.
    CNetworkTime::setOffset(static_cast<long>(CNetworkTime::getOffset() + 15));
    EXPECT_TRUE(pool.peekQueueRecords().empty());
    EXPECT_EQ(storeDump().count("mempool:hash:" + edge.hash), 0u);
}

TEST_F(MempoolTest, DrainReturnsAdmissionOrderAndKeepsCounting) {
    std::vector<Record> records;
    for (int i = 1; i <= 12; ++i) records.push_back(transfer(i));  // sequences 9 and 10 cross a digit
    for (const Record& r : records) ASSERT_TRUE(pool.addToQueue(r));
    EXPECT_EQ(hashes(pool.parseQueueRecords()), hashes(records));
    EXPECT_EQ(storeDump(), (Dump{{"chain:schema_version", "2"}, {"mempool:next_sequence", "13"}}));
    EXPECT_EQ(testsupport::slurp("queue.dat"), "");
    EXPECT_TRUE(pool.parseQueueRecords().empty());

    Record next = transfer(13);
    ASSERT_TRUE(pool.addToQueue(next));
    EXPECT_EQ(storeDump().count(recordKey(13, next)), 1u);
}

TEST_F(MempoolTest, ListingAndDrainMergeQueueDat) {
    Record a = transfer(1), b = transfer(2), c = transfer(3);
    ASSERT_TRUE(pool.addToQueue(a));
    ASSERT_TRUE(pool.addToQueue(b));
    {
        std::ofstream out("queue.dat");
        out << json(b) << json(c) << "not a record\n";
    }
    // Pending in "queue.dat" counts as pending.
    EXPECT_TRUE(pool.addToQueue(c));
    EXPECT_EQ(storeDump().count("mempool:hash:" + c.hash), 0u);

    EXPECT_EQ(hashes(pool.peekQueueRecords()), (std::vector<std::string>{a.hash, b.hash, c.hash}));
    EXPECT_NE(testsupport::slurp("queue.dat"), "");
    EXPECT_EQ(hashes(pool.parseQueueRecords()), (std::vector<std::string>{a.hash, b.hash, c.hash}));
    EXPECT_EQ(storeDump(), (Dump{{"chain:schema_version", "2"}, {"mempool:next_sequence", "3"}}));
    EXPECT_EQ(testsupport::slurp("queue.dat"), "");
}

TEST_F(MempoolTest, WithoutADatabaseRecordsGoToQueueDat) {
    {
        std::ofstream blocker("blockdb");
        blocker << "x";
    }
    Record a = transfer(1);
    std::string out;
    bool added = false;
    captureStderr([&] { out = captureStdout([&] { added = pool.addToQueue(a); }); });
    EXPECT_TRUE(added);
    EXPECT_EQ(out, "Error: CBlockDB::getFirstBlockId \nError: CBlockDB::getLatestBlockId \n");
    EXPECT_EQ(testsupport::slurp("queue.dat"), json(a));
    captureStderr([&] { captureStdout([&] { EXPECT_TRUE(pool.addToQueue(a)); }); });
    EXPECT_EQ(testsupport::slurp("queue.dat"), json(a));

    std::vector<Record> peeked, drained;
    captureStderr([&] {
        peeked = pool.peekQueueRecords();
        drained = pool.parseQueueRecords();
    });
    EXPECT_EQ(hashes(peeked), std::vector<std::string>{a.hash});
    EXPECT_EQ(hashes(drained), std::vector<std::string>{a.hash});
    EXPECT_EQ(testsupport::slurp("queue.dat"), "");
}

TEST_F(MempoolTest, LegacyEntriesAreRepairedOrPruned) {
    Record good = transfer(1);
    Record unsignedCopy = transfer(2);
    unsignedCopy.sig.clear();
    Record nohash = transfer(3);
    nohash.hash.clear();
    nohash.sig.clear();
    Record dangling = transfer(4);
    // As an older program may have left the store: a record without a hash,
    // an unsigned record, a hash key whose record is gone, no counter.
    writeRaw({{recordKey(5, good), json(good)},
              {"mempool:hash:" + good.hash, recordKey(5, good)},
              {recordKey(6, unsignedCopy), json(unsignedCopy)},
              {"mempool:hash:" + unsignedCopy.hash, recordKey(6, unsignedCopy)},
              {"mempool:record:00000000000000000007:nohash", json(nohash)},
              {"mempool:hash:" + dangling.hash, recordKey(2, dangling)}});
    EXPECT_EQ(hashes(pool.peekQueueRecords()), std::vector<std::string>{good.hash});
    Dump dump = storeDump();
    EXPECT_EQ(dump.count(recordKey(6, unsignedCopy)), 0u);
    EXPECT_EQ(dump.count("mempool:hash:" + unsignedCopy.hash), 0u);
    EXPECT_EQ(dump.count("mempool:record:00000000000000000007:nohash"), 0u);

    // The counter never falls at or below a stored sequence, and a hash key
    // left without its record does not block the record.
    ASSERT_TRUE(pool.addToQueue(dangling));
    dump = storeDump();
    EXPECT_EQ(dump["mempool:hash:" + dangling.hash], recordKey(6, dangling));
    EXPECT_EQ(dump["mempool:next_sequence"], "7");
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(MempoolTest, EightThreadsLoseAndDuplicateNothing) {
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::vector<Record>> work(kThreads);
    std::set<std::string> all;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            work[t].push_back(transfer(t * kEach + i + 1, 5 + t % 3));
            all.insert(work[t].back().hash);
        }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);

    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            CMempool mine;
            for (const Record& r : work[t])
                if (!mine.addToQueue(r)) ++refused;
            if (t % 2 == 0) mine.peekQueueRecords();  // listings take the lock too
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0);

    Dump dump = storeDump();
    std::set<std::int64_t> sequences;
    std::set<std::string> stored;
    for (const auto& [key, value] : dump) {
        if (key.rfind("mempool:record:", 0) != 0) continue;
        sequences.insert(std::stoll(key.substr(15, 20)));
        stored.insert(CFunctions::readRecord(value).hash);
        EXPECT_EQ(dump["mempool:hash:" + key.substr(36)], key);
    }
    EXPECT_EQ(stored, all);
    ASSERT_EQ(sequences.size(), all.size());
    EXPECT_EQ(*sequences.begin(), 1);
    EXPECT_EQ(*sequences.rbegin(), kThreads * kEach);
    EXPECT_EQ(dump["mempool:next_sequence"], std::to_string(kThreads * kEach + 1));
    EXPECT_EQ(pool.parseQueueRecords().size(), all.size());
}

// The walk that the "already in the chain" test stands for, step by step.
std::set<std::string> referenceAcceptedHashes() {
    CBlockDB db;
    std::set<std::string> out;
    std::int64_t first = db.getFirstBlockId(), tip = db.getLatestBlockId();
    if (first < 0 || tip < 0) return out;
    Block current = db.getBlock(first);
    for (int visited = 0; visited < 100000; ++visited) {
        for (const Record& r : current.records)
            if (!r.hash.empty()) out.insert(r.hash);
        if (current.number == tip) break;
        Block next = db.getNextBlock(current);
        if (next.number <= 0 || next.number == current.number) break;
        current = next;
    }
    return out;
}

// A store of small made-up blocks (hashes "blk0", "blk1", ...) that a test
// changes at random the ways a node's store changes under the accepted-chain
// set: the tip grows, a branch from an older block is linked in or not, the
// tip moves to any stored block, a link is removed or repointed, a block text
// disappears, the first block changes. The blocks are written with putBlock
// and writeRaw, without validation.
class ShuffledStore {
public:
    explicit ShuffledStore(unsigned seed) : rng_(seed) {}
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    // The first block, holding `records`.
    ::testing::AssertionResult start(std::vector<Record> records) {
        tip_ = add(nullptr, std::move(records));
        PutOptions opts;
        opts.first = true;
        return check(putBlock(tip_, opts));
    }
    // A block on the tip.
    ::testing::AssertionResult grow(std::vector<Record> records) {
        tip_ = add(&tip_, std::move(records));
        return check(putBlock(tip_));
    }
    // A block on an older one, linked in, canonical or the new tip at random.
    ::testing::AssertionResult branch(std::vector<Record> records) {
        const Block b = add(&blocks_[pick(blocks_.size())], std::move(records));
        PutOptions o;
        o.canonical = pick(2) == 0;
        o.link = pick(2) == 0;
        o.tip = pick(3) == 0;
        if (o.tip) tip_ = b;
        return check(putBlock(b, o));
    }
    void moveTip() {
        const Block& b = blocks_[pick(blocks_.size())];
        writeRaw({{"canonical:" + std::to_string(b.number), b.hash},
                  {"b_" + std::to_string(b.number), CFunctions().blockJSON(b)}});
        CBlockDB().setLatestBlockId(b.number);
        tip_ = b;
    }
    void relink() {
        const Block& b = blocks_[pick(blocks_.size())];
        if (pick(2))
            writeRaw({}, {"next:" + b.previous_block_hash});
        else
            writeRaw({{"next:" + b.previous_block_hash, b.hash}});
    }
    void dropText() { writeRaw({}, {"block:" + blocks_[pick(blocks_.size())].hash}); }
    void changeFirst() {
        const Block& b = blocks_[pick(blocks_.size())];
        writeRaw({{"canonical:" + std::to_string(b.number), b.hash}});
        CBlockDB().setFirstBlockId(b.number);
    }
    std::size_t size() const { return blocks_.size(); }

private:
    Block add(const Block* parent, std::vector<Record> records) {
        Block b;
        b.number = (parent ? parent->number : 0) + 1 + static_cast<std::int64_t>(pick(3));
        b.previous_block_id = parent ? parent->number : -1;
        b.previous_block_hash = parent ? parent->hash : "";
        b.hash = "blk" + std::to_string(blocks_.size());
        b.records = std::move(records);
        blocks_.push_back(b);
        return b;
    }
    static ::testing::AssertionResult check(bool ok) {
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "putBlock failed";
    }

    std::mt19937 rng_;
    std::vector<Block> blocks_;
    Block tip_;
};

// The set kept across store changes (continued from its last block where the
// links allow it, rebuilt otherwise) answers like a fresh walk after every
// change: blocks on the tip and off it, moved links, a tip moved back, a
// changed first block, removed blocks.
TEST_F(MempoolTest, AcceptedChainAnswersLikeAFreshWalk) {
    ShuffledStore store(777);
    std::set<std::string> allHashes;
    // One VOTE record of its own in each block.
    auto vote = [&] {
        Record r;
        r.typ = CFunctions::VOTE;
        r.hash = "rec" + std::to_string(store.size());
        allHashes.insert(r.hash);
        return std::vector<Record>{r};
    };
    CBlockDB db;
    ASSERT_TRUE(store.start(vote()));
    for (int step = 0; step < 300; ++step) {
        switch (store.pick(8)) {
            case 0:
            case 1:
            case 2: ASSERT_TRUE(store.grow(vote())); break;
            case 3: ASSERT_TRUE(store.branch(vote())); break;
            case 4: store.moveTip(); break;
            case 5: store.relink(); break;
            case 6:
                if (store.pick(4) == 0) store.dropText();
                break;
            default:
                if (store.pick(10) == 0) store.changeFirst();
                break;
        }
        std::set<std::string> want = referenceAcceptedHashes();
        for (const std::string& h : allHashes)
            ASSERT_EQ(CMempool::recordExistsInAcceptedChain(db, h), want.count(h) == 1) << "step " << step << " " << h;
    }
}

// Pending records leave the listing exactly when a fresh walk of the chain
// finds them, whatever the store does between two listings: blocks on the
// tip that take pending records, branches that hold them (linked in or not),
// the tip moved, links removed or repointed, the first block changed, the
// record index walked afresh, records admitted in between. The pool looks
// up only what the chain gained since its last look for the records it
// looked up before, so this holds that to a full look-up after every change.
TEST_F(MempoolTest, PendingRecordsLeaveWhenAFreshWalkFindsThem) {
    ShuffledStore store(4242);
    std::vector<Record> records;
    for (int i = 1; i <= 60; ++i) records.push_back(transfer(i));
    std::size_t admitted = 0;
    std::set<std::string> expected;
    // Up to two records of those admitted so far, pending or not.
    auto someRecords = [&] {
        std::vector<Record> held;
        for (std::size_t n = store.pick(3); n > 0 && admitted > 0; --n) held.push_back(records[store.pick(admitted)]);
        return held;
    };
    auto admit = [&](std::size_t count) {
        const std::set<std::string> inChain = referenceAcceptedHashes();
        for (; count > 0 && admitted < records.size(); --count, ++admitted) {
            ASSERT_TRUE(pool.addToQueue(records[admitted]));
            if (inChain.count(records[admitted].hash) == 0) expected.insert(records[admitted].hash);
        }
    };
    ASSERT_TRUE(store.start({}));
    admit(20);
    for (int step = 0; step < 300; ++step) {
        switch (store.pick(9)) {
            case 0:
            case 1:
            case 2: ASSERT_TRUE(store.grow(someRecords())); break;
            case 3: ASSERT_TRUE(store.branch(someRecords())); break;
            case 4: store.moveTip(); break;
            case 5: store.relink(); break;
            case 6: admit(1 + store.pick(3)); break;
            case 7:
                if (store.pick(3) == 0) CRecordIndex::clear();
                break;
            default:
                if (store.pick(8) == 0) store.changeFirst();
                break;
        }
        const std::set<std::string> inChain = referenceAcceptedHashes();
        for (auto it = expected.begin(); it != expected.end();) it = inChain.count(*it) ? expected.erase(it) : ++it;
        const std::vector<std::string> listed = hashes(pool.peekQueueRecords());
        ASSERT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected) << "step " << step;
    }
}

// The pool holds at most MEMPOOL_MAX_RECORDS records: the next is refused
// with the full reason and nothing is written; once a drain makes room,
// records are taken again. Lookups by hash find each record at its place in
// the listing.
TEST_F(MempoolTest, TheTenThousandAndFirstRecordIsRefused) {
    const std::size_t bound = CMempool::MEMPOOL_MAX_RECORDS;
    ASSERT_EQ(bound, 10000u);
    std::vector<Record> records;
    for (std::size_t i = 1; i <= bound + 1; ++i) records.push_back(transfer(static_cast<int>(i), 5 + i % 3));
    std::string reason;
    // Records from outside stop at nine tenths; the node's own go on.
    const Record fromOutside = makeRecord(CFunctions::JOIN_NETWORK, testKey(9), "", 0, 0, 0, 1700000000);
    for (std::size_t i = 0; i < bound; ++i) {
        if (i == CMempool::MEMPOOL_OUTSIDE_MAX_RECORDS) {
            const Dump full = storeDump();
            EXPECT_FALSE(pool.addToQueue(fromOutside, reason, CMempool::origin::outside));
            EXPECT_EQ(reason, CMempool::MEMPOOL_OUTSIDE_FULL);
            EXPECT_EQ(storeDump(), full);
            EXPECT_EQ(pool.pendingCount(), i);
        }
        ASSERT_TRUE(pool.addToQueue(records[i], reason)) << i << " " << reason;
    }
    EXPECT_EQ(pool.pendingCount(), bound);
    const Dump before = storeDump();
    EXPECT_FALSE(pool.addToQueue(records[bound], reason));
    EXPECT_EQ(reason, CMempool::MEMPOOL_FULL);
    EXPECT_EQ(storeDump(), before);
    // A record already pending is still "known", not refused.
    EXPECT_TRUE(pool.addToQueue(records[17], reason));
    EXPECT_EQ(reason, "");

    for (std::size_t i : {std::size_t(0), std::size_t(4321), bound - 1}) {
        Record found;
        std::int32_t position = -1;
        ASSERT_TRUE(pool.findPending(records[i].hash, found, position)) << i;
        EXPECT_EQ(json(found), json(records[i]));
        EXPECT_EQ(position, static_cast<std::int32_t>(i));
    }
    Record none;
    std::int32_t position = -1;
    EXPECT_FALSE(pool.findPending(records[bound].hash, none, position));
    EXPECT_EQ(position, -1);

    EXPECT_EQ(pool.parseQueueRecords().size(), bound);
    EXPECT_TRUE(pool.addToQueue(records[bound], reason)) << reason;
    EXPECT_EQ(pool.pendingCount(), 1u);
}

// The parsed copy follows the store when it changes behind the mempool: an
// erased store, records written by another program, a reopened store.
TEST_F(MempoolTest, TheParsedCopyFollowsTheStore) {
    Record a = transfer(1), b = transfer(2), c = transfer(3);
    ASSERT_TRUE(pool.addToQueue(a));
    ASSERT_EQ(hashes(pool.peekQueueRecords()), std::vector<std::string>{a.hash});
    CBlockDB().DeleteAll();
    EXPECT_TRUE(pool.peekQueueRecords().empty());
    Record found;
    std::int32_t position = -1;
    EXPECT_FALSE(pool.findPending(a.hash, found, position));

    writeRaw({{recordKey(4, b), json(b)}, {"mempool:hash:" + b.hash, recordKey(4, b)}});
    EXPECT_EQ(hashes(pool.peekQueueRecords()), std::vector<std::string>{b.hash});
    ASSERT_TRUE(pool.findPending(b.hash, found, position));
    EXPECT_EQ(position, 0);

    CBlockDB::closeDatabase();
    writeRaw({{recordKey(5, c), json(c)}, {"mempool:hash:" + c.hash, recordKey(5, c)}});
    EXPECT_EQ(hashes(pool.peekQueueRecords()), (std::vector<std::string>{b.hash, c.hash}));
    ASSERT_TRUE(pool.addToQueue(a));
    EXPECT_EQ(hashes(pool.peekQueueRecords()), (std::vector<std::string>{b.hash, c.hash, a.hash}));
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(MempoolTest, PrintQueueWritesEveryPendingRecord) {
    Record a = transfer(1), b = transfer(2);
    ASSERT_TRUE(pool.addToQueue(a));
    ASSERT_TRUE(pool.addToQueue(b));
    EXPECT_EQ(captureStdout([&] { pool.printQueue(); }), json(a) + json(b));
}

}  // namespace
