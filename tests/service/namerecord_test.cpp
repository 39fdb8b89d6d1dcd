// The name record action on a real store: the name rule, the membership,
// the name held by another member (in the order each caller asks for), and
// a sent join or name update in the mempool and the gossip queue.
#include "service/namerecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "support/chainfixture.h"
#include "support/gossiprecorder.h"

namespace {

using chaintest::Record;
using chaintest::testKey;
using Kind = CNameRecord::kind;
using Order = CNameRecord::precedence;
using Refusal = CNameRecord::refusal;

// Key 0 is the one member, under the name "zero".
class NameRecordTest : public chaintest::LoneCreatorChainTest {
protected:
    void SetUp() override {
        LoneCreatorChainTest::SetUp();
        genesis();
    }

    CNameRecord::result submit(Kind what, const std::string& name, int key, bool joined,
                               Order order = Order::membership_first, const std::string& privateKey = std::string()) {
        CBlockDB db;
        return CNameRecord::submit(db, what, name, privateKey.empty() ? testKey(key).priv : privateKey,
                                   testKey(key).pub, joined, CGossipQueue::reach::peers, order);
    }

    gossiptest::GossipRecorder gossip;
};

TEST_F(NameRecordTest, RefusalsQueueNothing) {
    struct Case {
        const char* what;
        Kind kind;
        std::string name;
        int key;
        bool joined;
        Order order;
        std::string privateKey;
        Refusal refusal;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a name too short", Kind::join, "ab", 1, false, Order::membership_first, "", Refusal::bad_name, ""},
        {"a name too long", Kind::join, std::string(33, 'a'), 1, false, Order::membership_first, "", Refusal::bad_name,
         ""},
        {"a dot in the name", Kind::join, "a.b", 1, false, Order::membership_first, "", Refusal::bad_name, ""},
        {"the name rule before the membership", Kind::set_name, "a b", 1, false, Order::membership_first, "",
         Refusal::bad_name, ""},
        {"a join of a member", Kind::join, "zero2", 0, true, Order::membership_first, "", Refusal::already_joined, ""},
        {"a rename of a stranger", Kind::set_name, "alice", 1, false, Order::membership_first, "", Refusal::not_joined,
         ""},
        {"another member's name in another case", Kind::join, "ZERO", 1, false, Order::membership_first, "",
         Refusal::name_taken, ""},
        {"both wrong, membership first", Kind::set_name, "zero", 1, false, Order::membership_first, "",
         Refusal::not_joined, ""},
        {"both wrong, name first", Kind::set_name, "zero", 1, false, Order::name_first, "", Refusal::name_taken, ""},
        {"a key that cannot sign", Kind::join, "alice", 1, false, Order::membership_first, "zz", Refusal::not_sent,
         "unable to sign record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CNameRecord::result r = submit(c.kind, c.name, c.key, c.joined, c.order, c.privateKey);
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.reason, c.refusal);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_TRUE(CMempool().peekQueueRecords().empty());
    EXPECT_TRUE(gossip.recordHashes().empty());
}

TEST_F(NameRecordTest, SentRecordsAreQueuedAndHandedOver) {
    struct Case {
        const char* what;
        Kind kind;
        std::string name;
        int key;
        bool joined;
        CFunctions::transaction_types type;
    };
    const std::vector<Case> cases = {
        {"a join under a free name", Kind::join, "Alice_01", 1, false, CFunctions::JOIN_NETWORK},
        {"a member renaming itself in another case", Kind::set_name, "ZERO", 0, true, CFunctions::UPDATE_NAME},
        {"a join under a name only pending", Kind::join, "alice_01", 2, false, CFunctions::JOIN_NETWORK},
    };
    std::vector<std::string> hashes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CNameRecord::result r = submit(c.kind, c.name, c.key, c.joined);
        ASSERT_TRUE(r.sent) << r.error;
        EXPECT_EQ(r.reason, Refusal::none);
        EXPECT_EQ(r.rec.typ, c.type);
        EXPECT_EQ(r.rec.name, c.name) << "stored as given";
        EXPECT_EQ(r.rec.sndkey, testKey(c.key).pub);
        EXPECT_EQ(CMempool::recordRefusal(r.rec), "") << "hashed and signed";
        hashes.push_back(r.rec.hash);
    }
    std::vector<std::string> pending;
    for (const Record& p : CMempool().peekQueueRecords()) pending.push_back(p.hash);
    EXPECT_EQ(pending, hashes);
    EXPECT_EQ(gossip.recordHashes(), hashes);
}

}  // namespace
