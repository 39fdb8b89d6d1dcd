// The exchange and network views on three node programs over loopback: A
// creates a network, B and C follow it. A transfer from A to B's key shows
// in B's deposits and C's confirmations call it accepted; a withdrawal with
// A's exchange key reaches a block; C shows in A's users once its join is in
// a block. The nodes wait for real 15-second slots.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Node : testsupport::TestNode {
    explicit Node(const std::string& tag) : TestNode("varnel-exchange-nodes-", tag) {}
};

using testsupport::contains;

TEST(ExchangeNodes, DepositsConfirmationsWithdrawalAndUsers) {
    const Clock::time_point testEnd = Clock::now() + std::chrono::seconds(240);
    Node a("a"), b("b"), c("c");
    testsupport::spit(a.dir.path() + "/settings.dat", "exchange_api_key:ex-key-1\n");
    std::string why;
    ASSERT_TRUE(testsupport::startLeaderAndFollowers(a, {&b, &c}, "exchange", why)) << why;
    const std::string keyB = b.publicKey(), keyC = c.publicKey();
    ASSERT_EQ(keyB.size(), 66u);
    ASSERT_EQ(keyC.size(), 66u);
    EXPECT_EQ(testsupport::jsonField(testsupport::nodeApi(a.port, "GET", "/api/exchange/status"), "withdrawal_api"),
              "configured");

    // A's genesis reward is confirmed once a block follows it.
    const std::string sent = testsupport::sendWhenSpendable(a, keyB, "0.25", std::chrono::seconds(45));
    ASSERT_EQ(testsupport::jsonField(sent, "status"), "ok") << sent << a.log();
    const std::string sentHash = testsupport::jsonField(sent, "hash");
    ASSERT_EQ(sentHash.size(), 64u) << sent;

    // The withdrawal: a wrong key is refused (401: no body here), the right
    // one queues.
    const std::string wrong = testsupport::nodeApi(a.port, "POST", "/api/exchange/withdraw",
                                                   "api_key=ex-key-2&recipient=" + keyC + "&amount=0.125");
    EXPECT_EQ(wrong, "");
    const std::string withdrawn = testsupport::nodeApi(a.port, "POST", "/api/exchange/withdraw",
                                                       "api_key=ex-key-1&recipient=" + keyC + "&amount=0.125&fee=0");
    ASSERT_EQ(testsupport::jsonField(withdrawn, "status"), "accepted") << withdrawn;
    const std::string withdrawnHash = testsupport::jsonField(withdrawn, "hash");

    // C joins through its own API.
    const std::string joined = testsupport::nodeApi(c.port, "GET", "/api/wallet/join?name=carol");
    ASSERT_EQ(testsupport::jsonField(joined, "status"), "ok") << joined;

    std::string deposits;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(70),
                                       [&] {
                                           deposits =
                                               testsupport::nodeApi(b.port, "GET", "/api/exchange/deposits/" + keyB);
                                           return contains(deposits, "{\"hash\":\"" + sentHash + "\"");
                                       }))
        << deposits << b.log();
    EXPECT_TRUE(contains(deposits, "\"status\":\"accepted\"")) << deposits;
    for (const std::string& hash : {sentHash, withdrawnHash}) {
        std::string confirmations;
        ASSERT_TRUE(testsupport::pollUntil(
            Clock::now() + std::chrono::seconds(70),
            [&] {
                confirmations = testsupport::nodeApi(c.port, "GET", "/api/exchange/confirmations/" + hash);
                return testsupport::jsonField(confirmations, "transaction_status") == "accepted";
            }))
            << confirmations << c.log();
    }
    const std::string tx = testsupport::nodeApi(a.port, "GET", "/api/exchange/tx?hash=" + withdrawnHash);
    EXPECT_TRUE(contains(tx, "\"to_key\":\"" + keyC + "\"")) << tx;

    std::string users;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(70),
                                       [&] {
                                           users = testsupport::nodeApi(a.port, "GET", "/api/network/users");
                                           return contains(users,
                                                           "{\"public_key\":\"" + keyC + "\",\"name\":\"carol\"");
                                       }))
        << users << a.log();
    EXPECT_LT(Clock::now(), testEnd) << "the whole run stays within its time";

    for (Node* n : {&a, &b, &c}) {
        n->process->signal(SIGTERM);
        const int exit = n->process->waitExit(10000);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << n->log();
    }
}

}  // namespace
