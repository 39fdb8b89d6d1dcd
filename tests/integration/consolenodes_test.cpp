// The console's wallet and status words on two node programs over loopback,
// each console on a pipe: A creates a network, B follows it. A's "send" to
// B's key reaches a block, and B's "balance" and "history" show it; A's
// "peers" lists B and its "network" counts it. The nodes wait for real
// 15-second slots.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>

#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::NodeProcess;

// The network time offset that puts A 13 seconds into a slot at start-up.
std::string leaderOffset() {
    const long now = static_cast<long>(std::time(nullptr));
    return std::to_string(13 - now % 15);
}

// Runs one console command with its answers and returns what it printed
// up to the next prompt.
std::string command(NodeProcess& node, const std::string& lines) {
    const std::size_t prompts = [&] {
        std::size_t n = 0;
        const std::string out = node.output();
        for (std::size_t at = out.find('>'); at != std::string::npos; at = out.find('>', at + 1)) ++n;
        return n;
    }();
    const std::size_t start = node.output().size();
    node.send(lines);
    if (!node.waitForCount(">", prompts + 1, 30000)) return std::string();
    const std::string out = node.output().substr(start);
    const std::size_t end = out.rfind('>');
    return out.substr(0, end);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ConsoleNodes, SendBalanceHistoryPeersAndNetwork) {
    testsupport::TestNode a("varnel-console-nodes-", "a"), b("varnel-console-nodes-", "b");
    a.process = std::make_unique<NodeProcess>(
        a.dir.path(), std::vector<std::string>{"genesis", "--node-port", std::to_string(a.port), "--public-url", a.url},
        NodeProcess::input::pipe,
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", a.dir.path()}, {"DISPLAY", ""}, {"VARNEL_NETWORK_TIME_OFFSET", leaderOffset()}});
    ASSERT_TRUE(a.process->waitForOutput(" quit                    - shutdown the application.\n\n>", 30000))
        << a.log();
    b.process = std::make_unique<NodeProcess>(
        b.dir.path(),
        std::vector<std::string>{"--node-port", std::to_string(b.port), "--public-url", b.url, "--peer", a.url},
        NodeProcess::input::pipe,
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", b.dir.path()}, {"DISPLAY", ""}, {"VARNEL_NETWORK_TIME_OFFSET", ""}});
    ASSERT_TRUE(b.process->waitForOutput(" quit                    - shutdown the application.\n\n>", 30000))
        << b.log();
    const std::string keyB = b.publicKey();
    ASSERT_EQ(keyB.size(), 66u);

    // The settings and record words whose answers do not depend on time.
    const std::string keyA = a.publicKey();
    ASSERT_EQ(keyA.size(), 66u);
    struct Exchange {
        std::string input, output;
    };
    const Exchange exchanges[] = {
        {"fee\n", " Default transaction fee: 0 vnl\n"},
        {"setfee 0.01\n", " Default transaction fee set to 0.01 vnl.\n"},
        {"setfee\n0.2\n", "Enter default transaction fee: \n\n Fee not changed. Use a number from 0 to 0.1 vnl.\n"},
        {"fee\n", " Default transaction fee: 0.01 vnl\n"},
        {"setfee 0\n", " Default transaction fee set to 0 vnl.\n"},
        {"receive\n", "Your receiving address is: " + keyA + "\n\n"},
        {"creatormode\n",
         " Block creator mode: on\n Use creatormode on to send heartbeats and create blocks, or creatormode off for a "
         "passive wallet.\n"},
        {"creatormode maybe\n", " Use creatormode on or creatormode off.\n"},
        {"join\nfree_name\n", "Enter public user name: \n\nAllready joined network. \n"},
        {"setname\nx\n",
         "Enter new public user name: \n\nName update not sent. Use 3-32 characters: letters, numbers, "
         "dash, or underscore.\n"},
        {"heartbeat\n", "Heartbeat queued and broadcast. Eligibility renews after a block includes this record.\n"},
        {"vote\nColour\nblue\n",
         " Vote name: \n Vote value: \nVote queued and broadcast. It will appear in votes "
         "after a block includes it.\n Name: Colour\n Value: blue\n"},
        {"send\n" + keyB.substr(0, 65) + "\n1\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 1 to user: " + keyB.substr(0, 65) +
             " \n\nInvalid destination address. Unable to send transfer request. \n"},
        {"send\n" + keyB + "\n1,5\n", "Enter destination address: \n\nEnter amount to send: \n\nSending 1,5 to user: " +
                                          keyB + " \n\nInvalid amount. Unable to send transfer request. \n"},
    };
    for (const Exchange& e : exchanges) EXPECT_EQ(command(*a.process, e.input), e.output) << e.input;

    // A's genesis reward is spendable once a block follows it.
    const std::string sending =
        "Enter destination address: \n\nEnter amount to send: \n\nSending 0.25 to user: " + keyB + " \n\n";
    std::string sent;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(60),
                                       [&] {
                                           sent = command(*a.process, "send\n" + keyB + "\n0.25\n");
                                           return contains(sent, "Sent transfer request. \n");
                                       }))
        << sent << a.log();
    EXPECT_EQ(sent, sending + "Sent transfer request. \n");

    // B's history and then its confirmed balance show it.
    std::string history, balance;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(70),
                                       [&] {
                                           history = command(*b.process, "history\n");
                                           return contains(history, " RECEIVED block ");
                                       }))
        << history << b.log();
    EXPECT_EQ(history.substr(0, 32), " Last 1 wallet history records:\n");
    EXPECT_TRUE(contains(history, " net 0.25 vnl amt 0.25 ")) << history;
    EXPECT_TRUE(contains(history, "\n       to: " + keyB + "\n")) << history;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
        balance = command(*b.process, "balance\n");
        return contains(balance, " Your balance: 0.25 vnl\n");
    })) << balance;
    EXPECT_TRUE(contains(balance, " Pending settlement: 0 vnl\n")) << balance;

    // A knows B as a peer.
    std::string peers;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        peers = command(*a.process, "peers\n");
        return contains(peers, "  " + b.url + "\n");
    })) << peers;
    EXPECT_TRUE(contains(peers, " Local peers: 1\n")) << peers;
    EXPECT_TRUE(contains(peers, "    reachable: yes\n    genesis match: yes\n")) << peers;
    const std::string network = command(*a.process, "network\n");
    EXPECT_TRUE(contains(network, " Network up to date: yes\n")) << network;
    EXPECT_TRUE(contains(network, " Local peers: 1\n")) << network;
    EXPECT_TRUE(contains(network, " Joined network: yes\n")) << network;

    for (testsupport::TestNode* n : {&a, &b}) {
        n->process->send("quit\n");
        const int exit = n->process->waitExit(20000);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << n->log();
    }
}

}  // namespace
