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
    // The base class's SetUp comes first because genesis() builds on the chain that the base
    // prepares. Without the genesis block, key 0 would be no member, and the rows about a member
    // or the taken name "zero" would lose their ground.
    void SetUp() override {
        LoneCreatorChainTest::SetUp();
        genesis();
    }

    gossiptest::GossipRecorder gossip;
};

// All cases run in order against one store and one mempool, so a record that an earlier row sends
// is still pending for the later ones.
TEST_F(NameRecordTest, EachRequestGetsItsRefusalOrItsRecord) {
    constexpr auto M = Order::membership_first;
    constexpr auto N = Order::name_first;
    constexpr auto JOIN = CFunctions::JOIN_NETWORK;
    constexpr auto UPDATE = CFunctions::UPDATE_NAME;
    struct Case {
        const char* what;
        Kind kind;
        std::string name;
        int key;  // of the wallet; -1: a private key that cannot sign, with key 1's public key
        // Handed to submit as the caller's own claim about the key; the rows keep it in step with
        // the chain, true for key 0 alone.
        bool joined;
        Order order;
        Refusal refusal;
        // Refused rows fill this in too, but it is compared only after a send.
        CFunctions::transaction_types type;  // of a sent record
    };
    // Row order matters at the end: "alice_01" tests a pending name only because "Alice_01" was
    // sent two rows before. The two "both wrong" rows differ in precedence alone, so the same
    // request gives not_joined or name_taken.
    const std::vector<Case> cases = {
        {"a name too short", Kind::join, "ab", 1, false, M, Refusal::bad_name, JOIN},
        {"a name too long", Kind::join, std::string(33, 'a'), 1, false, M, Refusal::bad_name, JOIN},
        {"a dot in the name", Kind::join, "a.b", 1, false, M, Refusal::bad_name, JOIN},
        {"the name rule before the membership", Kind::set_name, "a b", 1, false, M, Refusal::bad_name, UPDATE},
        {"a join of a member", Kind::join, "zero2", 0, true, M, Refusal::already_joined, JOIN},
        {"a rename of a stranger", Kind::set_name, "alice", 1, false, M, Refusal::not_joined, UPDATE},
        {"another member's name in another case", Kind::join, "ZERO", 1, false, M, Refusal::name_taken, JOIN},
        {"both wrong, membership first", Kind::set_name, "zero", 1, false, M, Refusal::not_joined, UPDATE},
        {"both wrong, name first", Kind::set_name, "zero", 1, false, N, Refusal::name_taken, UPDATE},
        {"a key that cannot sign", Kind::join, "alice", -1, false, M, Refusal::not_sent, JOIN},
        {"a join under a free name", Kind::join, "Alice_01", 1, false, M, Refusal::none, JOIN},
        {"a member renaming itself in another case", Kind::set_name, "ZERO", 0, true, N, Refusal::none, UPDATE},
        {"a join under a name only pending", Kind::join, "alice_01", 2, false, M, Refusal::none, JOIN},
    };
    std::vector<std::string> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Key -1 falls back to key 1, so testKey never sees a negative index and the public key
        // stays valid. Only the private key "zz" is bad, which lets the request pass the name and
        // membership rules and fail at signing.
        const int key = c.key < 0 ? 1 : c.key;
        CBlockDB db;
        const CNameRecord::result r =
            CNameRecord::submit(db, c.kind, c.name, c.key < 0 ? "zz" : testKey(key).priv, testKey(key).pub, c.joined,
                                CGossipQueue::reach::peers, c.order);
        EXPECT_EQ(r.reason, c.refusal);
        EXPECT_EQ(r.sent, c.refusal == Refusal::none);
        // Only a failed send carries error text; the refusals by rule leave it empty and speak
        // through the reason.
        EXPECT_EQ(r.error, c.refusal == Refusal::not_sent ? "unable to sign record" : "");
        if (!r.sent) continue;
        EXPECT_EQ(r.rec.typ, c.type);
        // Names are compared without regard to case yet not rewritten: "ZERO" from key 0 stays
        // "ZERO" in its record.
        EXPECT_EQ(r.rec.name, c.name) << "stored as given";
        EXPECT_EQ(r.rec.sndkey, testKey(key).pub);
        EXPECT_EQ(CMempool::recordRefusal(r.rec), "") << "hashed and signed";
        sent.push_back(r.rec.hash);
    }
    // Comparing whole lists in order catches a missing, extra or reordered record; three hashes
    // are expected, one for each row with Refusal::none.
    std::vector<std::string> pending;
    for (const Record& p : CMempool().peekQueueRecords()) pending.push_back(p.hash);
    EXPECT_EQ(pending, sent) << "only the sent records are queued";
    EXPECT_EQ(gossip.recordHashes(), sent);
}

}  // namespace
