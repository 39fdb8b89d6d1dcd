// The wallet routes on three node programs over loopback: A creates a
// network, B and C follow it. A send through A's API to B's key reaches a
// block, and B's status and history show it; a join and then a name from
// C's API reach blocks and show in A's wallet status for C's key. The nodes
// wait for real 15-second slots.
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
    explicit Node(const std::string& tag) : TestNode("varnel-wallet-nodes-", tag) {}
};

using testsupport::contains;

TEST(WalletNodes, SendJoinAndNameAcrossThreeNodes) {
    const Clock::time_point testEnd = Clock::now() + std::chrono::seconds(240);
    Node a("a"), b("b"), c("c");
    std::string why;
    ASSERT_TRUE(testsupport::startLeaderAndFollowers(a, {&b, &c}, "wallets", why)) << why;
    const std::string keyB = b.publicKey(), keyC = c.publicKey();
    ASSERT_EQ(keyB.size(), 66u);
    ASSERT_EQ(keyC.size(), 66u);

    // A's genesis reward is confirmed once a block follows it.
    const std::string sent = testsupport::sendWhenSpendable(a, keyB, "0.25", std::chrono::seconds(45));
    ASSERT_EQ(testsupport::jsonField(sent, "status"), "ok") << sent << a.log();
    const std::string sentHash = testsupport::jsonField(sent, "hash");
    ASSERT_EQ(sentHash.size(), 64u) << sent;

    // C joins through its own API.
    const std::string joined = testsupport::nodeApi(c.port, "GET", "/api/wallet/join?name=carol");
    ASSERT_EQ(testsupport::jsonField(joined, "status"), "ok") << joined;

    // B sees the transfer in a block: its history and its status.
    std::string history, status;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(70),
                                       [&] {
                                           history = testsupport::nodeApi(b.port, "GET", "/api/wallet/history");
                                           return contains(history, "\"direction\":\"RECEIVED\"") &&
                                                  contains(history, sentHash);
                                       }))
        << history << b.log();
    EXPECT_TRUE(contains(history, "\"net\":\"0.25\"")) << history;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
        status = testsupport::nodeApi(b.port, "GET", "/api/wallet/status");
        return testsupport::jsonField(status, "tip_balance") == "0.25";
    })) << status;
    EXPECT_EQ(testsupport::jsonField(status, "public_key"), keyB);

    // Once C's join is in a block, C names itself.
    std::string named;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(70),
                                       [&] {
                                           named = testsupport::nodeApi(c.port, "POST", "/api/wallet/setname",
                                                                        "name=Carol-2");
                                           return testsupport::jsonField(named, "status") == "ok";
                                       }))
        << named << c.log();

    // A's operator adds C's key pair as an account: A's status for it shows
    // the name once the name record is in a block.
    testsupport::spit(a.dir.path() + "/wallets.dat", testsupport::slurp(a.dir.path() + "/wallets.dat") + "wallet\t" +
                                                         keyC + "\tCarol\t" + c.privateKey() + "\t" + keyC + "\n");
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(70),
                                       [&] {
                                           status = testsupport::nodeApi(a.port, "GET",
                                                                         "/api/wallet/status?wallet_id=" + keyC);
                                           return testsupport::jsonField(status, "public_name") == "Carol-2";
                                       }))
        << status << a.log();
    EXPECT_EQ(testsupport::jsonField(status, "public_key"), keyC);
    EXPECT_EQ(testsupport::jsonField(status, "user_count"), "2");
    EXPECT_LT(Clock::now(), testEnd) << "the whole run stays within its time";

    for (Node* n : {&a, &b, &c}) {
        n->process->signal(SIGTERM);
        const int exit = n->process->waitExit(10000);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << n->log();
    }
}

}  // namespace
