// The console's "network" and "peers" views without peers, the clock
// pinned: the exact page on an empty store and on a small chain, and the
// empty peer list.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "chain/mempool.h"
#include "ledger/networktime.h"
#include "node/console/consolestatus.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

// Checks the exact text of the console's network page and of its empty peer list. Each network
// case prints the page for one key into a string and compares it with the text of a Page, which
// holds just the figures that vary while the rest of the wording is fixed. The page is printed
// from the store as it stands, so the empty case has to come before the chain is built.
class ConsoleStatusTest : public PinnedClockTest {
protected:
    std::string network(const std::string& key) {
        std::ostringstream out;
        // A new scan for each page, so no scan state carries over from an earlier call.
        CFunctions scan;
        consolestatus::printNetwork(out, scan, key, 0);
        return out.str();
    }
};

// The page for the figures that differ between the cases.
struct Page {
    // The tests fill these by position, so a change of order here has to be made in each Page
    // there too.
    std::string upToDate, sync, first, latest, joined, active, due, lastHeartbeat, balance, issued, users;
    // Issued supply and ledger total both print issued and the difference is fixed at 0, so a case
    // matches only while the balances add up to the supply.
    std::string text() const {
        return " Network up to date: " + upToDate + "\n Sync Progress: " + sync + "% \n First block: " + first +
               "\n Latest block: " + latest +
               "\n Genesis match: yes\n Storage profile: desktop\n Carry-forward period: 172800 blocks\n"
               " Retention target: 2102400 blocks\n Network time offset: " +
               std::to_string(CNetworkTime::getOffset()) +
               "s\n Clock status: " + (CNetworkTime::isClockHealthy() ? "ok" : "check local clock") +
               "\n Block creator mode: on\n Joined network: " + joined + "\n Active heartbeat: " + active +
               "\n Heartbeat renewal due: " + due + "\n Last heartbeat block: " + lastHeartbeat +
               "\n Your balance: " + balance + " vnl\n Issued supply: " + issued +
               " vnl\n Ledger balance total: " + issued + " vnl\n Supply difference: 0 vnl\n User count: " + users +
               "\n Blockchain size:  0MB\n Pending transactions:  0\n Peers: 0\n Local peers: 0\n"
               " Public peer mode: off\n";
    }
};

TEST_F(ConsoleStatusTest, NetworkWithoutPeers) {
    EXPECT_EQ(network(testKey(0).pub), (Page{"no ", "0", "-1", "-1", "no", "no", "no", "-", "0", "0", "0"}).text());

    // K0 and K1 members; only K0 sent a heartbeat, so K1 is not active.
    ValidChain chain;
    chain.start(now - 300);
    // Each block after the start pays K0 a reward of 1, so three blocks give K0 a balance of 3 and
    // an issued supply of 3, with nothing for K1.
    chain.extend({chain.reward(), chain.record(CFunctions::JOIN_NETWORK, testKey(1), "", 0, 0, 0, "bob")});
    chain.extend({chain.reward(), chain.record(CFunctions::HEART_BEAT, testKey(0))});
    chain.extend({chain.reward()});
    const std::string first = std::to_string(chain.blocks[0].number);
    const std::string latest = std::to_string(chain.tip().number);
    EXPECT_EQ(network(testKey(0).pub), (Page{"yes", "100", first, latest, "yes", "yes", "no",
                                             std::to_string(chain.blocks[2].number), "3", "3", "2"})
                                           .text());
    EXPECT_EQ(network(testKey(1).pub),
              (Page{"yes", "100", first, latest, "yes", "no", "yes", "-", "0", "3", "2"}).text());
}

TEST_F(ConsoleStatusTest, PeersWithAnEmptyRegistry) {
    std::ostringstream peers;
    consolestatus::printPeers(peers);
    EXPECT_EQ(peers.str(),
              " Local peers: 0\n  No local peers configured. Start a wallet normally or use --peer http://host:port\n");
}

}  // namespace
