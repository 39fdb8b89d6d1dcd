// The console's wallet, listing and member views on an empty store and on
// one fixture chain stored through AddBlock, the clock pinned and TZ=UTC:
// each view's exact text, with block numbers, keys, hashes and local times
// filled in from the fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "http/api/json_text.h"
#include "http/api/wallet_history_route.h"
#include "http/api/wallet_record_routes.h"
#include "http/api/wallet_status_route.h"
#include "ledger/settingsfile.h"
#include "node/console/consolediagnostics.h"
#include "node/console/consoleformat.h"
#include "node/console/consolemaintenance.h"
#include "node/console/consolerecords.h"
#include "node/console/consoleselection.h"
#include "node/console/consolestatus.h"
#include "node/console/consoleviews.h"
#include "node/console/consolewallet.h"
#include "support/chainfixture.h"
#include "support/chainoracle.h"
#include "support/consolecommand.h"
#include "support/routefixture.h"
#include "support/walletchain.h"
#include "support/workdir.h"

#include <regex>

using namespace chaintest;

namespace {

// Compares the console's views with expected text, and with the wallet routes, on stores whose
// contents the tests control. fixture() stores a chain and queues pending records, capture() runs
// a view into a string, and fill() puts that chain's numbers, keys, hashes and times into a text
// template, so fixture() has to run before fill(). The agreement test puts the same questions to
// the console and the routes and compares the answers. The last test has no expected text: it
// renders its list of views twice over a changing store, with the kept chain views and after
// dropping them, and the two must match.
std::string shortOf(const std::string& t) { return t.empty() ? "-" : t.size() > 16 ? t.substr(0, 12) + "..." : t; }

// Works out the expected time apart from the view's own formatter. gmtime_r takes no notice of TZ,
// so the two agree only while the local zone is UTC. The text has 19 characters, which fits buf
// with its end mark.
std::string utcTime(const std::string& seconds) {
    const std::time_t when = std::atol(seconds.c_str());
    std::tm tm{};
    gmtime_r(&when, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Takes anything callable with a stream, so a view that also needs a key or a limit comes in as a
// lambda and one that needs just the stream comes in by its name.
std::string capture(const std::function<void(std::ostream&)>& view) {
    std::ostringstream out;
    view(out);
    return out.str();
}

// Pins the time zone as well as the clock, because the history views print local times. It also
// holds the chain and the pending records that the tags of the expected texts point into; both are
// filled by fixture(), which a test calls only if it needs them.
class ConsoleViewsTest : public PinnedClockTest {
protected:
    void SetUp() override {
        PinnedClockTest::SetUp();
        const char* tz = std::getenv("TZ");
        // The value is copied before setenv, which may invalidate the pointer from getenv. An
        // unset TZ and an empty one both leave oldTz_ empty, so hadTz_ is what tells them apart.
        oldTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ now; localtime_r is not required to read it by
        // itself.
        tzset();
    }
    void TearDown() override {
        // A TZ that was not set before is removed again. Setting it to an empty text would not
        // bring back the system's own zone for the tests that follow in this process.
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        PinnedClockTest::TearDown();
    }

    const TestKey& k(int i) { return testKey(i); }

    // The fixture chain, all blocks created by K0 ("kay"):
    //   genesis: K0 joins as "kay"
    //   b1: reward; K1 joins as "bob"; K2 joins as "carol"
    //   b2: reward; K2 renames itself "Carol_2"; K0 pays K1 0.5, fee 0.1
    //   b3: reward; K0 pays itself 0.2, fee 0.05; K1 pays K0 0.1, fee 0.01
    //   b4: reward; votes "Colour" red by K1, "colour" blue by K2, "Colour"
    //       with no value by K0 with fee 0.01
    //   b5: reward; heartbeats of K0 and K1; carry-forwards at checkpoint
    //       b1: K0's 1 (accepted), K0's again (duplicate-period), K1's at
    //       b2 off by 0.000001 (ignored), K1's 0.5 (accepted)
    //   b6 to b25: rewards
    // and in the mempool: K0 pays K3 0.3 fee 0.05, K1 pays K0 0.1, K0 votes.
    void fixture() {
        // A reference to the member, not a local chain, so that fill() later finds these same
        // blocks and records.
        ValidChain& c = chain;
        c.start(now - 300);
        // The reward comes first in each extended block and is its record 0, so the numbering of
        // the others starts at 1: bob's join is {h1.1} and carol's is {h1.2}. Moving a record
        // within a block changes what the tags in the expected texts mean.
        c.extend({c.reward(), c.record(CFunctions::JOIN_NETWORK, k(1), "", 0, 0, 0, "bob"),
                  c.record(CFunctions::JOIN_NETWORK, k(2), "", 0, 0, 0, "carol")});
        // K0 creates the block it pays in, so the fee of 0.1 comes back to it: the history shows
        // -0.6 for the transfer, yet K0's balance falls by just 0.5.
        c.extend({c.reward(), c.record(CFunctions::UPDATE_NAME, k(2), "", 0, 0, 0, "Carol_2"),
                  c.transfer(k(0), k(1).pub, 0.5, 0.1)});
        // The payment to itself leaves K0's balance unchanged, as the fee of 0.05 returns to the
        // block creator. The payment by K1 brings K0 0.1 as receiver and 0.01 as creator, which
        // the history lists as two entries for one record.
        c.extend({c.reward(), c.transfer(k(0), k(0).pub, 0.2, 0.05), c.transfer(k(1), k(0).pub, 0.1, 0.01)});
        // The two spellings of the vote name must be tallied apart, and the vote without a value
        // must show as "-". The fee on K0's vote gives the history a FEE entry whose amount is 0.
        c.extend({c.reward(), c.record(CFunctions::VOTE, k(1), "", 0, 0, 0, "Colour", "red"),
                  c.record(CFunctions::VOTE, k(2), "", 0, 0, 0, "colour", "blue"),
                  c.record(CFunctions::VOTE, k(0), "", 0, 0.01, 0, "Colour", "")});
        // The checkpoints name real block numbers, so these can be taken only once blocks 1 and 2
        // exist.
        const std::string b1 = std::to_string(c.blocks[1].number);
        const std::string b2 = std::to_string(c.blocks[2].number);
        // The amount has to equal the key's balance at the checkpoint: K0 has one reward, 1, after
        // b1, and K1 has the 0.5 it was paid after b2. The order matters as well. K0's second
        // record repeats a period already accepted, while K1's wrong amount comes before its right
        // one and shows that an ignored record does not use up the period.
        c.extend({c.reward(), c.record(CFunctions::HEART_BEAT, k(0)), c.record(CFunctions::HEART_BEAT, k(1)),
                  c.record(CFunctions::CARRY_FORWARD, k(0), k(0).pub, 1, 0, 0, "carry-forward",
                           "checkpoint=" + b1 + ";period=0;reward=1"),
                  c.record(CFunctions::CARRY_FORWARD, k(0), k(0).pub, 1, 0, 0, "carry-forward",
                           "checkpoint=" + b1 + ";period=0;reward=1"),
                  c.record(CFunctions::CARRY_FORWARD, k(1), k(1).pub, 0.500001, 0, 0, "carry-forward",
                           "checkpoint=" + b2 + ";period=0;reward=1"),
                  c.record(CFunctions::CARRY_FORWARD, k(1), k(1).pub, 0.5, 0, 0, "carry-forward",
                           "checkpoint=" + b2 + ";period=0;reward=1")});
        // Twenty more rewards push the transfers of b2 and K0's payment to itself in b3 out of the
        // newest 25 history entries, so the limit of that view is tested too.
        for (int i = 6; i <= 25; ++i) c.extend({c.reward()});
        // The tags index the blocks directly up to {b25}, so a shorter chain has to stop here and
        // not in fill().
        ASSERT_EQ(c.blocks.size(), 26u);
        // The nonces go on from the chain: K0 has sent two transfers and K1 one, so these carry
        // nonce 3 and nonce 2, as the mempool view shows.
        pending = {c.transfer(k(0), k(3).pub, 0.3, 0.05), c.transfer(k(1), k(0).pub, 0.1, 0),
                   c.record(CFunctions::VOTE, k(0), "", 0, 0, 0, "Size", "large")};
        CMempool pool;
        for (const Record& r : pending) ASSERT_TRUE(pool.addToQueue(r));
    }

    // The text with {bN} (block N's number), {hN.M} (the shortened hash of
    // record M of block N), {tN.M} (its time in UTC), {rN.M} (its time as
    // stored), {pM}/{qM} (the shortened hash and the time of pending record
    // M), {KN} (key N) and {sN} (key N shortened) filled in.
    std::string fill(std::string text) {
        // Copies the text character by character and replaces each tag. A '{' is taken as the
        // start of a tag wherever it stands and must have its '}', so a template cannot hold a
        // literal brace.
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != '{') {
                out += text[i++];
                continue;
            }
            // Moves i past the closing brace before the tag is decoded, so that each branch below
            // can simply continue.
            const std::size_t end = text.find('}', i);
            const std::string tag = text.substr(i + 1, end - i - 1);
            i = end + 1;
            const char kind = tag[0];
            // Keys and pending records are numbered on their own, so they are handled before the
            // number is used as a block index: {K3} is valid although no block is meant.
            if (kind == 'K' || kind == 's') {
                const std::string& key = k(std::stoi(tag.substr(1))).pub;
                out += kind == 'K' ? key : shortOf(key);
                continue;
            }
            if (kind == 'p' || kind == 'q') {
                const Record& r = pending[std::stoul(tag.substr(1))];
                out += kind == 'p' ? shortOf(r.hash) : r.time;
                continue;
            }
            // Splits the block number from the record number. For "h10.2" the dot is at 3, so two
            // characters give block 10 and the rest gives record 2; "b24" has no dot and the whole
            // rest is the block number.
            const std::size_t dot = tag.find('.');
            const Block& b =
                chain.blocks[std::stoul(tag.substr(1, dot == std::string::npos ? std::string::npos : dot - 1))];
            if (kind == 'b') {
                out += std::to_string(b.number);
                continue;
            }
            // Reached only by tags with a dot. Letters other than h and t give the time as stored,
            // in seconds, which the listing views print, while the history prints the UTC text of
            // {tN.M}.
            const Record& r = b.records[std::stoul(tag.substr(dot + 1))];
            out += kind == 'h' ? shortOf(r.hash) : kind == 't' ? utcTime(r.time) : r.time;
        }
        return out;
    }

    // Both are read by fill() through the numbers in the tags, so their order is part of the
    // expected texts.
    ValidChain chain;
    std::vector<Record> pending;

private:
    std::string oldTz_;
    bool hadTz_ = false;
};

// Without a call of fixture() nothing is stored. The listings then share one message, the
// confirmed block is -1, and a settlement of 0 carries no record count. The filtered history must
// give the same message as the unfiltered one, not the "No wallet history found." of a filled
// chain.
TEST_F(ConsoleViewsTest, EmptyStore) {
    const std::string none = " No blockchain records found.\n";
    const std::string key = k(0).pub;
    const std::map<std::string, std::function<void(std::ostream&)>> views = {
        {"history", [&](std::ostream& o) { consolewallet::printWalletHistory(o, key, ""); }},
        {"sent", [&](std::ostream& o) { consolewallet::printWalletHistory(o, key, "sent"); }},
        {"blockchain", [](std::ostream& o) { consoleviews::printRecentBlockchainRecords(o, 10); }},
        {"memberships", consoleviews::printMembershipRecords},
        {"carryforwards", consoleviews::printCarryForwardRecords},
        {"votes", consoleviews::printVoteRecords},
    };
    for (const auto& v : views) EXPECT_EQ(capture(v.second), none) << v.first;
    EXPECT_EQ(capture(consoleviews::printMempoolRecords), " Mempool is empty.\n");
    EXPECT_EQ(capture([&](std::ostream& o) { consolewallet::printBalance(o, key); }),
              " Your balance: 0 vnl\n Estimated balance: 0 vnl\n Pending settlement: 0 vnl\n"
              " Confirmed through block: -1\n");
    EXPECT_EQ(capture(consolestatus::printUsers), "Users: \nUser count: 0\n");
}

// The confirmed balance stops one block below the tip. Through b24 K0 has 24 rewards and 1 from
// its carry-forward, less 0.5 to K1, plus 0.11 from K1, which is 24.61. The settlement is the
// reward of b25 less 0.35 plus 0.1, so 0.75, and the estimate is 25.36. Its four records are that
// reward and the three in the mempool, the vote counting although it moves nothing.
TEST_F(ConsoleViewsTest, FixtureChain) {
    fixture();
    const std::string key = k(0).pub;
    // A view and the template of its exact text. The template goes through fill() only when the
    // case is compared, after the fixture has been built.
    struct Case {
        std::string name;
        std::function<void(std::ostream&)> view;
        std::string text;
    };
    // The history holds 25 entries: two for b3's record 2, two from b4 and one reward for each of
    // b5 to b25. Votes and carry-forwards get no entry of their own kind. The sent view still
    // finds the transfers of b2 and b3, which are older than those 25, so the filter must come
    // before the limit. The received view equals the full one because none of the newest 25 is a
    // payment by K0 to another key or to itself.
    const Case cases[] = {
        {"balance", [&](std::ostream& o) { consolewallet::printBalance(o, key); },
         R"V( Your balance: 24.61 vnl
 Estimated balance: 25.36 vnl
 Pending settlement: 0.75 vnl (4 records)
 Confirmed through block: {b24}
)V"},
        {"balance of a key paid by a pending transfer",
         [&](std::ostream& o) { consolewallet::printBalance(o, k(3).pub); },
         " Your balance: 0 vnl\n Estimated balance: 0.3 vnl\n Pending settlement: 0.3 vnl (1 record)\n"
         " Confirmed through block: {b24}\n"},
        {"balance of a key the tip does not touch", [&](std::ostream& o) { consolewallet::printBalance(o, k(2).pub); },
         " Your balance: 0 vnl\n Estimated balance: 0 vnl\n Pending settlement: 0 vnl\n"
         " Confirmed through block: {b24}\n"},
        {"history of a key without entries",
         [&](std::ostream& o) { consolewallet::printWalletHistory(o, k(3).pub, ""); }, " No wallet history found.\n"},
        {"history", [&](std::ostream& o) { consolewallet::printWalletHistory(o, key, ""); },
         R"V( Last 25 wallet history records:
   RECEIVED block {b3} #2 time {t3.2} net 0.1 vnl amt 0.1 fee 0.01 hash {h3.2}
     from: bob ({K1})
       to: kay ({K0})
   FEE block {b3} #2 time {t3.2} net 0.01 vnl amt 0.1 fee 0.01 hash {h3.2}
     from: bob ({K1})
       to: kay ({K0})
   REWARD block {b4} #0 time {t4.0} net 1 vnl amt 1 hash {h4.0}
     from: kay ({K0})
       to: kay ({K0})
   FEE block {b4} #3 time {t4.3} net 0.01 vnl amt 0 fee 0.01 note "Colour" hash {h4.3}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b5} #0 time {t5.0} net 1 vnl amt 1 hash {h5.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b6} #0 time {t6.0} net 1 vnl amt 1 hash {h6.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b7} #0 time {t7.0} net 1 vnl amt 1 hash {h7.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b8} #0 time {t8.0} net 1 vnl amt 1 hash {h8.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b9} #0 time {t9.0} net 1 vnl amt 1 hash {h9.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b10} #0 time {t10.0} net 1 vnl amt 1 hash {h10.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b11} #0 time {t11.0} net 1 vnl amt 1 hash {h11.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b12} #0 time {t12.0} net 1 vnl amt 1 hash {h12.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b13} #0 time {t13.0} net 1 vnl amt 1 hash {h13.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b14} #0 time {t14.0} net 1 vnl amt 1 hash {h14.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b15} #0 time {t15.0} net 1 vnl amt 1 hash {h15.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b16} #0 time {t16.0} net 1 vnl amt 1 hash {h16.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b17} #0 time {t17.0} net 1 vnl amt 1 hash {h17.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b18} #0 time {t18.0} net 1 vnl amt 1 hash {h18.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b19} #0 time {t19.0} net 1 vnl amt 1 hash {h19.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b20} #0 time {t20.0} net 1 vnl amt 1 hash {h20.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b21} #0 time {t21.0} net 1 vnl amt 1 hash {h21.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b22} #0 time {t22.0} net 1 vnl amt 1 hash {h22.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b23} #0 time {t23.0} net 1 vnl amt 1 hash {h23.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b24} #0 time {t24.0} net 1 vnl amt 1 hash {h24.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b25} #0 time {t25.0} net 1 vnl amt 1 hash {h25.0}
     from: kay ({K0})
       to: kay ({K0})
)V"},
        {"sent", [&](std::ostream& o) { consolewallet::printWalletHistory(o, key, "sent"); },
         R"V( Last 2 sent history records:
   SENT block {b2} #2 time {t2.2} net -0.6 vnl amt 0.5 fee 0.1 hash {h2.2}
     from: kay ({K0})
       to: bob ({K1})
   SELF block {b3} #1 time {t3.1} net -0.05 vnl amt 0.2 fee 0.05 hash {h3.1}
     from: kay ({K0})
       to: kay ({K0})
)V"},
        {"received", [&](std::ostream& o) { consolewallet::printWalletHistory(o, key, "received"); },
         R"V( Last 25 received history records:
   RECEIVED block {b3} #2 time {t3.2} net 0.1 vnl amt 0.1 fee 0.01 hash {h3.2}
     from: bob ({K1})
       to: kay ({K0})
   FEE block {b3} #2 time {t3.2} net 0.01 vnl amt 0.1 fee 0.01 hash {h3.2}
     from: bob ({K1})
       to: kay ({K0})
   REWARD block {b4} #0 time {t4.0} net 1 vnl amt 1 hash {h4.0}
     from: kay ({K0})
       to: kay ({K0})
   FEE block {b4} #3 time {t4.3} net 0.01 vnl amt 0 fee 0.01 note "Colour" hash {h4.3}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b5} #0 time {t5.0} net 1 vnl amt 1 hash {h5.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b6} #0 time {t6.0} net 1 vnl amt 1 hash {h6.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b7} #0 time {t7.0} net 1 vnl amt 1 hash {h7.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b8} #0 time {t8.0} net 1 vnl amt 1 hash {h8.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b9} #0 time {t9.0} net 1 vnl amt 1 hash {h9.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b10} #0 time {t10.0} net 1 vnl amt 1 hash {h10.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b11} #0 time {t11.0} net 1 vnl amt 1 hash {h11.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b12} #0 time {t12.0} net 1 vnl amt 1 hash {h12.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b13} #0 time {t13.0} net 1 vnl amt 1 hash {h13.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b14} #0 time {t14.0} net 1 vnl amt 1 hash {h14.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b15} #0 time {t15.0} net 1 vnl amt 1 hash {h15.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b16} #0 time {t16.0} net 1 vnl amt 1 hash {h16.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b17} #0 time {t17.0} net 1 vnl amt 1 hash {h17.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b18} #0 time {t18.0} net 1 vnl amt 1 hash {h18.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b19} #0 time {t19.0} net 1 vnl amt 1 hash {h19.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b20} #0 time {t20.0} net 1 vnl amt 1 hash {h20.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b21} #0 time {t21.0} net 1 vnl amt 1 hash {h21.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b22} #0 time {t22.0} net 1 vnl amt 1 hash {h22.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b23} #0 time {t23.0} net 1 vnl amt 1 hash {h23.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b24} #0 time {t24.0} net 1 vnl amt 1 hash {h24.0}
     from: kay ({K0})
       to: kay ({K0})
   REWARD block {b25} #0 time {t25.0} net 1 vnl amt 1 hash {h25.0}
     from: kay ({K0})
       to: kay ({K0})
)V"},
        {"blockchain", [&](std::ostream& o) { consoleviews::printRecentBlockchainRecords(o, 10); },
         R"V( Last 10 blockchain records:
   block {b16} #0 ISSUE_CURRENCY time {r16.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h16.0}
   block {b17} #0 ISSUE_CURRENCY time {r17.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h17.0}
   block {b18} #0 ISSUE_CURRENCY time {r18.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h18.0}
   block {b19} #0 ISSUE_CURRENCY time {r19.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h19.0}
   block {b20} #0 ISSUE_CURRENCY time {r20.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h20.0}
   block {b21} #0 ISSUE_CURRENCY time {r21.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h21.0}
   block {b22} #0 ISSUE_CURRENCY time {r22.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h22.0}
   block {b23} #0 ISSUE_CURRENCY time {r23.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h23.0}
   block {b24} #0 ISSUE_CURRENCY time {r24.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h24.0}
   block {b25} #0 ISSUE_CURRENCY time {r25.0} net testnet amt 1 fee 0 from {s0} to {s0} hash {h25.0}
 Blockchain stats:
  first block: {b0}
  latest connected block: {b25}
  latest indexed block: {b25}
  connected blocks: 26
  block span: 25 slots (~0.00434028 days)
  records: 41
)V"},
        {"mempool", [&](std::ostream& o) { consoleviews::printMempoolRecords(o); },
         R"V( Mempool records: 3
   mempool #0 TRANSFER_CURRENCY time {q0} net testnet amt 0.3 fee 0.05 nonce 3 from {K0} to {K3} hash {p0}
   mempool #1 TRANSFER_CURRENCY time {q1} net testnet amt 0.1 fee 0 nonce 2 from {K1} to {K0} hash {p1}
   mempool #2 VOTE time {q2} net testnet amt 0 fee 0 from {K0} to - name "Size" value "large" hash {p2}
)V"},
        {"memberships", [&](std::ostream& o) { consoleviews::printMembershipRecords(o); },
         R"V( Membership records:
   block {b0} #0 JOIN_NETWORK time {r0.0} net testnet amt 0 fee 0 member {K0} name "kay" hash {h0.0}
   block {b1} #1 JOIN_NETWORK time {r1.1} net testnet amt 0 fee 0 member {K1} name "bob" hash {h1.1}
   block {b1} #2 JOIN_NETWORK time {r1.2} net testnet amt 0 fee 0 member {K2} name "carol" hash {h1.2}
 Membership count: 3
)V"},
        {"carryforwards", [&](std::ostream& o) { consoleviews::printCarryForwardRecords(o); },
         R"V( Carry-forward records:
   block {b5} #3 CARRY_FORWARD time {r5.3} net testnet amt 1 fee 0 from {K0} to {K0} name "carry-forward" value "checkpoint={b1};period=0;reward=1" hash {h5.3} status accepted
   block {b5} #4 CARRY_FORWARD time {r5.4} net testnet amt 1 fee 0 from {K0} to {K0} name "carry-forward" value "checkpoint={b1};period=0;reward=1" hash {h5.4} status ignored duplicate-period
   block {b5} #5 CARRY_FORWARD time {r5.5} net testnet amt 0.500001 fee 0 from {K1} to {K1} name "carry-forward" value "checkpoint={b2};period=0;reward=1" hash {h5.5} status ignored
   block {b5} #6 CARRY_FORWARD time {r5.6} net testnet amt 0.5 fee 0 from {K1} to {K1} name "carry-forward" value "checkpoint={b2};period=0;reward=1" hash {h5.6} status accepted
 Carry-forward count: 4
 Accepted carry-forwards: 2
 Carry-forward reward: 1 vnl
 Storage profile: desktop
 Carry-forward period: 172800 blocks
 Carry-forward checkpoint age: 172800 blocks
 Prune horizon: 2102400 blocks
)V"},
        {"votes", [&](std::ostream& o) { consoleviews::printVoteRecords(o); },
         R"V( Vote records:
  block {b4} #1 time {r4.1} name "Colour" value "red" voter bob ({K1}) hash {h4.1}
  block {b4} #2 time {r4.2} name "colour" value "blue" voter Carol_2 ({K2}) hash {h4.2}
  block {b4} #3 time {r4.3} name "Colour" value "-" voter kay ({K0}) hash {h4.3}
 Vote count: 3
 Vote tallies:
  Colour
    -: 1
    red: 1
  colour
    blue: 1
)V"},
        {"users", [&](std::ostream& o) { consolestatus::printUsers(o); },
         R"V(Users: 
User count: 3
  user: {K0} 25.61 vnl name "kay"
  user: {K1} 1.39 vnl name "bob"
  user: {K2} 0 vnl name "Carol_2"
)V"},
    };
    // The users view includes the tip, so K0 has 24.61 + 1 = 25.61, and K1 has 0.5 - 0.11 + 1 =
    // 1.39 with its carry-forward. Together that is 27: 25 rewards and two accepted
    // carry-forwards. Memberships keep the name given at the join, "carol", while users and votes
    // show the current one, "Carol_2".
    for (const Case& c : cases) EXPECT_EQ(capture(c.view), fill(c.text)) << c.name;
}

TEST_F(ConsoleViewsTest, Formatters) {
    using namespace consoleformat;
    // The limit is 16 characters: a key of 16 stays whole, and one of 17 is cut to its first 12
    // and three dots.
    EXPECT_EQ(shortKey(""), "-");
    EXPECT_EQ(shortKey("0123456789abcdef"), "0123456789abcdef");
    EXPECT_EQ(shortKey("0123456789abcdefg"), "0123456789ab...");
    // A key with an empty name is shown like one that is not in the map, as the bare key without
    // brackets.
    const std::map<std::string, std::string> names = {{"KEY7", "node-7"}, {"KEY8", ""}};
    EXPECT_EQ(namedAddress("", names), "-");
    EXPECT_EQ(namedAddress("KEY7", names), "node-7 (KEY7)");
    EXPECT_EQ(namedAddress("KEY8", names), "KEY8");
    EXPECT_EQ(namedAddress("KEY9", names), "KEY9");
    // Only a positive number becomes a date; "0", "-5" and plain words come back as they are.
    // Leading digits are enough, so "86400x" reads as one day after the epoch. A control character
    // is replaced by '?', which keeps a stored time from sending escape sequences to the terminal.
    const std::pair<std::string, std::string> times[] = {{"", "-"},
                                                         {"abc", "abc"},
                                                         {"0", "0"},
                                                         {"-5", "-5"},
                                                         {"1700000000", "2023-11-14 22:13:20"},
                                                         {"86400x", "1970-01-02 00:00:00"},
                                                         {"a\x1b[2J", "a?[2J"}};
    for (const auto& t : times) EXPECT_EQ(formatEpochTimeString(t.first), t.second) << t.first;
    // Numbers print without trailing zeros, and a very small one switches to an exponent, which is
    // why the patterns that read nets back from a text also accept an 'e'.
    EXPECT_EQ(number(1.5), "1.5");
    EXPECT_EQ(number(0.1), "0.1");
    EXPECT_EQ(number(0.001), "0.001");
    EXPECT_EQ(number(1e-7), "1e-07");
    EXPECT_EQ(number(10.05), "10.05");

    // With an empty hash the hash part is left out altogether, and no nonce is printed until one
    // is set below. The last argument chooses between shortened keys, here, and whole keys.
    Record r = unsignedRecord(CFunctions::TRANSFER_CURRENCY, k(0).pub, k(1).pub, 1.5, 0.1, "", 1700000000);
    r.network = "main";
    r.hash = "";
    EXPECT_EQ(recordSummary(100, 2, r, false),
              " block 100 #2 TRANSFER_CURRENCY time 1700000000 net main amt 1.5 fee "
              "0.1 from " +
                  shortOf(k(0).pub) + " to " + shortOf(k(1).pub));
    // The same record is changed step by step, so amount and fee carry over. A type without a name
    // prints as UNKNOWN, and an empty time, network or receiver prints as "-" so that the line
    // keeps its columns.
    r.typ = static_cast<CFunctions::transaction_types>(9);
    r.nonce = 4;
    r.time.clear();
    r.network.clear();
    r.rcvkey.clear();
    EXPECT_EQ(mempoolRecordSummary(0, r, true),
              " mempool #0 UNKNOWN time - net - amt 1.5 fee 0.1 nonce 4 from " + k(0).pub + " to -");
    // A join shows its sender as "member" and has no receiver part at all. The name and value are
    // quoted, and the hash of 64 characters is shortened like a key.
    r.typ = CFunctions::JOIN_NETWORK;
    r.name = "node-7";
    r.value = "v";
    r.hash = std::string(64, 'a');
    EXPECT_EQ(recordSummary(5, 0, r, false), " block 5 #0 JOIN_NETWORK time - net - amt 1.5 fee 0.1 nonce 4 member " +
                                                 shortOf(k(0).pub) +
                                                 " name \"node-7\" value \"v\" hash aaaaaaaaaaaa...");
}

// The console and the wallet routes on one store and mempool give the same
// figures: what a send may spend, the next nonce, the pending delta, the
// history, name availability and the default fee.
TEST_F(ConsoleViewsTest, ConsoleAndRoutesAgree) {
    using namespace http::server3;
    fixture();
    wallettest::writeWallet();
    // The console's send asks for no fee and takes this one, while the route requests below pass
    // the same 0.02 themselves, so both sides charge alike.
    testsupport::spit("settings.dat", "fee:0.02\n");
    const std::string key = k(0).pub;
    CBlockDB db;

    // Spendable: the route's refusal names it; the console refuses just
    // above it and sends just within it.
    const std::string refused =
        wallet_send_json(
            routetest::makeRequest("POST", "/api/wallet/send", "recipient=" + k(3).pub + "&amount=1000&fee=0.02"),
            "/api/wallet/send", db)
            .json;
    std::smatch m;
    // Kept in a variable of its own because the match holds iterators into this string.
    const std::string message = json_field(refused, "message");
    ASSERT_TRUE(std::regex_search(message, m, std::regex("Available confirmed balance is ([0-9.]+) VNL"))) << refused;
    const double available = std::stod(m[1].str());
    // Money on its way in does not count: the 0.1 that K1 has pending for K0 and the reward of b25
    // are both left out, which gives 24.26.
    EXPECT_NEAR(available, 24.61 - 0.35, 1e-9) << "confirmed 24.61 less the pending 0.3 and its fee";
    // The input answers the console's questions in their order, first the recipient and then the
    // amount.
    auto send = [&](const std::string& amount) {
        return consoletest::runConsoleCommand(consolerecords::send, k(0), k(3).pub + "\n" + amount + "\n");
    };
    // The amount alone would fit; the fee is what takes it over. With 24.26 available this asks
    // for 24.241, and with 0.02 on top that makes 24.261.
    EXPECT_NE(send(consoleformat::number(available - 0.02 + 0.001)).find("Insuficient balance."), std::string::npos);

    // The next nonce: the console's send and then the route's take
    // consecutive nonces after the pending one.
    EXPECT_NE(send("0.5").find("Sent transfer request. \n"), std::string::npos);
    const std::string routed =
        wallet_send_json(
            routetest::makeRequest("POST", "/api/wallet/send", "recipient=" + k(3).pub + "&amount=0.5&fee=0.02"),
            "/api/wallet/send", db)
            .json;
    EXPECT_EQ(json_field(routed, "status"), "ok") << routed;
    // The chain has K0's nonces 1 and 2 and the fixture's pending transfer has 3, so the console's
    // send took 4 and the route must see it in the mempool to answer 5.
    EXPECT_EQ(json_field_long(routed, "nonce"), 5);
    // Read from the queue itself, so that a nonce reported but not stored would show. Votes are
    // left out because they take no part in this sequence.
    std::vector<std::int64_t> nonces;
    for (const Record& r : CMempool().peekQueueRecords())
        if (r.sndkey == key && r.typ == CFunctions::TRANSFER_CURRENCY) nonces.push_back(r.nonce);
    EXPECT_EQ(nonces, (std::vector<std::int64_t>{3, 4, 5}));

    // The pending delta and count: the console's settlement is the route's
    // mempool delta plus the accepted block after the confirmed one.
    const std::string status = wallet_status_json(db, key);
    EXPECT_EQ(json_field(status, "mempool_pending_balance_delta"), "-1.29") << status;
    EXPECT_EQ(json_field(status, "mempool_pending_wallet_records"), "5") << status;
    EXPECT_NE(capture([&](std::ostream& o) {
                  consolewallet::printBalance(o, key);
              }).find(" Pending settlement: -0.29 vnl (6 records)\n"),
              std::string::npos);
    // The default fee.
    EXPECT_EQ(json_field(status, "transaction_fee"), "0.02");
    EXPECT_EQ(capture(consolerecords::fee), " Default transaction fee: 0.02 vnl\n");

    // The history: the route's entries without the kinds the console does
    // not list, newest 25, against the console's kinds and nets in order.
    const std::string history = wallet_history_json(db, key);
    std::vector<std::string> routeRows;
    // The part between direction and net may not cross a closing brace, so a direction is not
    // paired with the net of a later entry.
    const std::regex row("\"direction\":\"([A-Z_]+)\"[^}]*?\"net\":\"([-0-9.e]+)\"");
    for (auto it = std::sregex_iterator(history.begin(), history.end(), row); it != std::sregex_iterator(); ++it)
        if ((*it)[1] != "VOTE" && (*it)[1] != "CARRY_FORWARD")
            routeRows.push_back((*it)[1].str() + " " + (*it)[2].str());
    // Has to stop the test here, since with fewer rows the next line would step back before the
    // start of the vector.
    ASSERT_GE(routeRows.size(), 25u) << history;
    routeRows.erase(routeRows.begin(), routeRows.end() - 25);
    std::vector<std::string> consoleRows;
    const std::string lines = capture([&](std::ostream& o) { consolewallet::printWalletHistory(o, key, ""); });
    // Starts with the line break before an entry, which the heading supplies for the first one.
    // Exactly three spaces and a kind in capitals keep the from and to lines out.
    const std::regex line("\n   ([A-Z_]+) block [0-9]+ #[0-9]+ time [-0-9: ]+ net ([-0-9.e]+) vnl");
    for (auto it = std::sregex_iterator(lines.begin(), lines.end(), line); it != std::sregex_iterator(); ++it)
        consoleRows.push_back((*it)[1].str() + " " + (*it)[2].str());
    EXPECT_EQ(consoleRows, routeRows);

    // Name availability: taken in another case, free, the owner's own.
    struct NameCase {
        std::string name;
        bool available;
    };
    // K2 joined as "carol" and renamed itself, so "carol_2" tests the current name and not the one
    // from the join. K0 is "kay", so "KAY" is its own name in capitals and must not count as
    // taken.
    for (const NameCase& c :
         {NameCase{"BOB", false}, NameCase{"carol_2", false}, NameCase{"fresh-name", true}, NameCase{"KAY", true}}) {
        const std::string console = consoletest::runConsoleCommand(consolerecords::setName, k(0), c.name + "\n");
        const std::string route =
            wallet_setname_json(routetest::makeRequest("POST", "/api/wallet/setname", "name=" + c.name),
                                "/api/wallet/setname", db)
                .json;
        // Only the "already taken" message is compared, so the two sides may word the rest of
        // their answers differently.
        EXPECT_EQ(console.find("already taken") == std::string::npos, c.available) << c.name << console;
        EXPECT_EQ(route.find("already taken") == std::string::npos, c.available) << c.name << route;
    }
}

// Every console view that reads the chain, rendered with the chain views
// kept as the store's changes left them, and again after every kept view was
// dropped: the two texts are the same after each kind of change. The views
// of a key are rendered for each probe key, "network" and "printchain" with
// the session's chain scan, kept across the changes like the console's.
TEST_F(ConsoleViewsTest, KeptViewsMatchAFreshWalkAfterEveryChange) {
    using chainoracle::RandomStore;
    using Scans = std::map<std::string, CFunctions>;
    using Render = std::function<void(std::ostream&, const std::string&, CFunctions&)>;
    // Fits a view that needs just the stream to the common signature. The function pointer is
    // captured by value, so the returned callable stays valid after this call.
    auto plain = [](void (*view)(std::ostream&)) -> Render {
        return [view](std::ostream& o, const std::string&, CFunctions&) { view(o); };
    };
    struct View {
        std::string name;
        bool keyed;
        Render render;
    };
    const View views[] = {
        // First the views that may write the store: a scan moves a stored tip
        // number that the links do not end at, and "chain" keeps the
        // connected tip's number, so that every later view of both passes
        // reads one store.
        {"network", true,
         [](std::ostream& o, const std::string& key, CFunctions& scan) {
             consolestatus::printNetwork(o, scan, key, 0);
         }},
        {"printchain", true,
         [](std::ostream& o, const std::string& key, CFunctions& scan) {
             consolemaintenance::printChain(o, scan, key);
         }},
        {"chain", false, plain(consolediagnostics::printChainDiagnostics)},
        {"balance", true,
         [](std::ostream& o, const std::string& key, CFunctions&) { consolewallet::printBalance(o, key); }},
        {"history", true,
         [](std::ostream& o, const std::string& key, CFunctions&) { consolewallet::printWalletHistory(o, key, ""); }},
        {"sent", true,
         [](std::ostream& o, const std::string& key, CFunctions&) {
             consolewallet::printWalletHistory(o, key, "sent");
         }},
        {"received", true,
         [](std::ostream& o, const std::string& key, CFunctions&) {
             consolewallet::printWalletHistory(o, key, "received");
         }},
        {"nextblock", true,
         [](std::ostream& o, const std::string& key, CFunctions&) {
             consoleselection::printNextBlockSelection(o, key);
         }},
        {"blockchain", false,
         [](std::ostream& o, const std::string&, CFunctions&) { consoleviews::printRecentBlockchainRecords(o, 10); }},
        {"blockchain 60", false,
         [](std::ostream& o, const std::string&, CFunctions&) { consoleviews::printRecentBlockchainRecords(o, 60); }},
        {"mempool", false, plain(consoleviews::printMempoolRecords)},
        {"memberships", false, plain(consoleviews::printMembershipRecords)},
        {"carryforwards", false, plain(consoleviews::printCarryForwardRecords)},
        {"votes", false, plain(consoleviews::printVoteRecords)},
        {"users", false, plain(consolestatus::printUsers)},
        {"chainid", false, plain(consolediagnostics::printChainIdentity)},
        {"forks", false, plain(consolediagnostics::printForkDiagnostics)},
        {"reorgs", false, plain(consolediagnostics::printReorgDiagnostics)},
    };
    // Signed pending records of probe keys, so that the balance and mempool
    // views have a pending part; queued again after a DeleteAll erased them.
    const std::vector<Record> pending = {
        makeRecord(CFunctions::TRANSFER_CURRENCY, k(1), k(2).pub, 0.25, 0.01, 1, now * 15),
        makeRecord(CFunctions::VOTE, k(2), "", 0, 0, 0, now * 15, "Colour", "red")};

    // Each view of each probe key by name; the rendering order is the same
    // for both passes. The clock runs on within the pinned slot, so the
    // seconds left in it are masked.
    const std::regex seconds("Seconds until next block: [0-9]+");
    auto render = [&](const RandomStore& store, Scans& scans) {
        std::vector<std::pair<std::string, std::string>> texts;
        for (const View& v : views) {
            // A view without a key is rendered once, with an empty key that it ignores. A keyed
            // one is rendered for each probe key of the store as it is now.
            const std::vector<std::string> keys = v.keyed ? store.probeKeys() : std::vector<std::string>{""};
            for (const std::string& key : keys) {
                std::ostringstream out;
                // The scan is created on the first use of its key and then reused, so "network"
                // and "printchain" for one key work on the same scan.
                v.render(out, key, scans[key]);
                texts.emplace_back(v.name + (v.keyed ? " " + shortOf(key) : ""),
                                   std::regex_replace(out.str(), seconds, "Seconds until next block: S"));
            }
        }
        return texts;
    };
    // The session's scans are the console's own figures, kept by it (an
    // empty store leaves their balance as it was); the fresh pass drops the
    // chain's kept views only.
    Scans sessions;
    auto check = [&](const RandomStore& store) {
        // One second into the slot again, so that both passes read one slot.
        pinClockToSlotStart();
        // Runs on every check, so the queue must also report success for a record that it still
        // holds from the check before.
        for (const Record& r : pending) ASSERT_TRUE(CMempool().addToQueue(r));
        const auto kept = render(store, sessions);
        // Stands between the two passes so that the first reads what the changes left behind and
        // the second has to build it again from the store. The rebuilt views stay, and the next
        // change is applied on top of them.
        clearChainCaches();
        const auto walked = render(store, sessions);
        // The texts are compared by position, so both passes must have rendered the same number
        // before any index is used.
        ASSERT_EQ(kept.size(), walked.size());
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].second, walked[i].second) << kept[i].first;
    };

    // Random changes for a few seeds, then each kind of change in turn right
    // after the kept views were brought up to date.
    RandomStore::run(1, 6, 50, check, true);
    // A fatal assertion inside the check returns only from the lambda, so the test has to look for
    // it and stop by itself.
    if (HasFatalFailure()) return;
    RandomStore store(7, true);
    store.start();
    for (int kind = 0; kind < RandomStore::kChanges; ++kind) {
        const auto change = static_cast<RandomStore::Change>(kind);
        // Three extensions and a check come before each change, so that it meets views that are
        // filled and up to date. A difference caused by the extensions themselves is then reported
        // under its own trace, which ends with this block, and not blamed on the change.
        for (int i = 0; i < 3; ++i) store.apply(RandomStore::kExtend);
        {
            SCOPED_TRACE(std::string("seed 7 extends before ") + RandomStore::name(change));
            ASSERT_NO_FATAL_FAILURE(check(store));
        }
        // The only step between the two checks, so a difference found next comes from this kind of
        // change, and the trace names it.
        store.apply(change);
        SCOPED_TRACE(std::string("seed 7 ") + RandomStore::name(change));
        ASSERT_NO_FATAL_FAILURE(check(store));
    }
}

}  // namespace
