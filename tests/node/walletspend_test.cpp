// Sends racing the block builder: 8 clients each send 10 transfers through a
// served node with 4 workers while another thread drains the mempool and
// stores blocks with the builder's own step. The spend lock keeps every
// nonce distinct and consecutive, and the blocks built afterwards admit all
// 80 transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "http/api/json_text.h"
#include "ledger/networktime.h"
#include "node/blockbuilder.h"
#include "support/loopbackclient.h"
#include "support/polluntil.h"
#include "support/routefixture.h"
#include "support/walletchain.h"

using chaintest::testKey;

namespace {

class WalletSpendTest : public routetest::RouteTest {};

// One send over HTTP; the answer's body, empty when the exchange failed.
std::string sendOnce(unsigned short port, const std::string& body) {
    testsupport::LoopbackClient client;
    if (!client.connect(port)) return std::string();
    const std::string text = "POST /api/wallet/send HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!client.send(text)) return std::string();
    const std::string reply = client.readAll(30000);
    const std::size_t start = reply.find("\r\n\r\n");
    return start == std::string::npos ? std::string() : reply.substr(start + 4);
}

TEST_F(WalletSpendTest, SendsRacingTheBuilderTakeConsecutiveNonces) {
    wallettest::writeWallet();
    chaintest::ValidChain chain;
    chain.start(now - 300);
    chain.extend({chain.reward()});
    chain.extend({chain.reward()});  // K0 may spend 1
    const std::string k3 = testKey(3).pub;

    routetest::ServedNode node;  // 4 workers
    std::atomic<bool> sending{true};
    std::atomic<int> built{0};
    std::int64_t lastBuiltSlot = -1;
    // The builder's step on the tip, numbered one above it, whenever records
    // are pending.
    auto buildOne = [&] {
        if (CMempool().pendingCount() == 0) return std::this_thread::yield();
        CBlockDB db;
        const CFunctions::block_structure tip = db.getBlock(db.getLatestBlockId());
        CFunctions::block_structure block;
        if (CBlockBuilder::buildAndStore(db, tip, tip.number, tip.number + 1, std::to_string((tip.number + 1) * 15),
                                         "main", testKey(0).priv, testKey(0).pub, lastBuiltSlot, block))
            ++built;
    };
    std::thread builder([&] {
        while (sending.load()) buildOne();
    });

    std::mutex mutex;
    std::vector<std::string> answers;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                const std::string answer = sendOnce(node.port(), "recipient=" + k3 + "&amount=0.001&fee=0");
                std::lock_guard<std::mutex> lock(mutex);
                answers.push_back(answer);
            }
        });
    for (std::thread& t : clients) t.join();
    sending.store(false);
    builder.join();
    EXPECT_GT(built.load(), 0);

    std::set<std::int64_t> nonces;
    for (const std::string& answer : answers) {
        EXPECT_EQ(http::server3::json_field(answer, "status"), "ok") << answer;
        nonces.insert(http::server3::json_field_long(answer, "nonce"));
    }
    ASSERT_EQ(nonces.size(), 80u);
    EXPECT_EQ(*nonces.begin(), 1);
    EXPECT_EQ(*nonces.rbegin(), 80);

    // The blocks built afterwards take what is left; every transfer is in.
    ASSERT_TRUE(testsupport::pollUntil(
        [&] {
            if (CMempool().pendingCount() == 0) return true;
            buildOne();
            return false;
        },
        std::chrono::milliseconds(60000)))
        << [&] {
               std::string text = "built " + std::to_string(built.load()) + " tip " +
                                  std::to_string(CBlockDB().getLatestBlockId()) + " now " + std::to_string(now) +
                                  " pending nonces:";
               for (const auto& r : CMempool().peekQueueRecords()) text += " " + std::to_string(r.nonce);
               return text;
           }();
    CBlockDB db;
    const CLedgerState::state tip = CLedgerState::build(db, k3, -1);
    EXPECT_EQ(tip.lastTransferNonce.at(testKey(0).pub), 80);
    EXPECT_NEAR(tip.queriedBalance, 0.08, 1e-9);
}

}  // namespace
