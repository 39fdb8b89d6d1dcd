// The users and mempool views on a real store and the real mempool: exact
// answers on an empty store and mempool, on the generated wallet chain (the
// balances recomputed in python) and with a mempool of 1000 records; the
// kept mempool answer against one made afresh after every kind of change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "chain/mempool.h"
#include "http/api/json_text.h"
#include "http/api/network_views.h"
#include "chain/store/blockdb.h"
#include "ledger/networktime.h"
#include "support/routefixture.h"
#include "support/walletchain.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Record;
using chaintest::testKey;

namespace {

class NetworkViewsTest : public RouteTest {
protected:
    chaintest::ValidChain chain;
};

void expectAnswer(const std::string& method, const std::string& target, const std::string& body) {
    SCOPED_TRACE(method + " " + target);
    const reply rep = call(method, target, method == "POST" ? "x=1" : "");
    EXPECT_EQ(rep.status, reply::ok);
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    EXPECT_EQ(rep.content, body);
}

TEST_F(NetworkViewsTest, EmptyStoreAndMempool) {
    for (const char* method : {"GET", "POST"}) {
        expectAnswer(method, "/api/network/users", R"({"status":"ok","users":[]})");
        expectAnswer(method, "/api/mempool", R"({"status":"ok","records":[]})");
    }
}

TEST_F(NetworkViewsTest, UsersOfTheWalletChain) {
    wallettest::buildWalletChain(chain, now - 40);
    // K2 holds no balance entry; K1 has a balance but is no member.
    const std::string k0 = double_text(std::strtod(wallettest::pythonFigures(testKey(0).pub).balance.c_str(), nullptr));
    expectAnswer("GET", "/api/network/users",
                 R"({"status":"ok","users":[{"public_key":")" + testKey(0).pub + R"(","name":"kay","balance":")" + k0 +
                     R"("},{"public_key":")" + testKey(2).pub + R"(","name":"Alice_01","balance":"0"}]})");
    // A member without a public name.
    chain.extend({chain.reward(), chain.record(CFunctions::JOIN_NETWORK, testKey(3))});
    const reply rep = call("GET", "/api/network/users");
    EXPECT_NE(rep.content.find(R"({"public_key":")" + testKey(3).pub + R"(","name":"","balance":"0"}]})"),
              std::string::npos);
}

TEST_F(NetworkViewsTest, MempoolRecords) {
    chain.start(now - 10);
    const std::int64_t t = CNetworkTime::getEpoch();
    const Record transfer =
        chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(3).pub, 0.5, 0.0625, 3, t);
    const Record join = chaintest::makeRecord(CFunctions::JOIN_NETWORK, testKey(1), "", 0, 0, 0, t, "bob");
    CMempool mempool;
    ASSERT_TRUE(mempool.addToQueue(transfer));
    ASSERT_TRUE(mempool.addToQueue(join));
    const std::string k0 = testKey(0).pub, k1 = testKey(1).pub, k3 = testKey(3).pub;
    expectAnswer("GET", "/api/mempool",
                 R"({"status":"ok","records":[{"index":"0","type":"TRANSFER_CURRENCY","network":")" + transfer.network +
                     R"(","time":")" + transfer.time + R"(","nonce":"3","amount":"0.5","fee":"0.0625","from_key":")" +
                     k0 + R"(","to_key":")" + k3 + R"(","member_key":")" + k0 + R"(","name":"","value":"","hash":")" +
                     transfer.hash + R"("},{"index":"1","type":"JOIN_NETWORK","network":")" + join.network +
                     R"(","time":")" + join.time + R"(","amount":"0","fee":"0","from_key":")" + k1 +
                     R"(","to_key":"","member_key":")" + k1 + R"(","name":"bob","value":"","hash":")" + join.hash +
                     R"("}]})");
}

// The list has no length limit: 1000 pending records, in the mempool's
// order.
TEST_F(NetworkViewsTest, ThousandPendingRecords) {
    chain.start(now - 10);
    const std::int64_t t = CNetworkTime::getEpoch();
    CMempool mempool;
    std::vector<std::string> hashes;
    for (int i = 0; i < 1000; ++i) {
        const Record r =
            chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(i % 4), testKey(5).pub, 0.001, 0, i + 1, t);
        ASSERT_TRUE(mempool.addToQueue(r));
        hashes.push_back(r.hash);
    }
    const std::string json = mempool_json();
    std::size_t count = 0;
    for (std::size_t at = json.find("\"hash\":\""); at != std::string::npos; at = json.find("\"hash\":\"", at + 1)) {
        ASSERT_LT(count, hashes.size());
        EXPECT_EQ(json.substr(at + 8, hashes[count].size()), hashes[count]);
        ++count;
    }
    EXPECT_EQ(count, 1000u);
    EXPECT_NE(json.find(R"({"index":"999",)"), std::string::npos);
}

// The listing read straight from the store and "queue.dat", without the
// mempool: its record keys in key order, then the file's lines.
std::vector<Record> listingFromTheStore() {
    std::vector<Record> out;
    const CFunctions functions;
    for (const auto& [key, text] : chaintest::storeDump())
        if (key.rfind("mempool:record:", 0) == 0) out.push_back(functions.parseRecordJson(text));
    std::ifstream in(CMempool::LEGACY_QUEUE_FILE);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(functions.parseRecordJson(line));
    return out;
}

// After every kind of change the route answers what a fresh build over the
// store answers, and while nothing changes the listing is the kept one.
TEST_F(NetworkViewsTest, KeptMempoolAnswerFollowsEveryChange) {
    chain.start(now - 10);
    const std::int64_t t = CNetworkTime::getEpoch();
    CMempool mempool;
    auto transfer = [&](int nonce) {
        return chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(5).pub, 0.25, 0, nonce, t);
    };
    std::size_t expected = 0;
    auto check = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const std::string answer = call("GET", "/api/mempool").content;
        const std::vector<Record> listing = listingFromTheStore();
        EXPECT_EQ(listing.size(), expected);
        EXPECT_EQ(answer, mempool_json(listing));
        EXPECT_EQ(mempool_json(), answer);
        // Unchanged: the same view, the same answer.
        const std::shared_ptr<const CMempool::view> a = mempool.pendingView(), b = mempool.pendingView();
        EXPECT_EQ(a, b);
        EXPECT_EQ(call("GET", "/api/mempool").content, answer);
    };
    check("empty");
    std::vector<Record> added;
    for (int i = 1; i <= 4; ++i) {
        added.push_back(transfer(i));
        ASSERT_TRUE(mempool.addToQueue(added.back()));
        ++expected;
        check("added " + std::to_string(i));
    }
    // A block takes two of them: both are pruned.
    ASSERT_NO_FATAL_FAILURE(chain.extend({chain.reward(), added[0], added[1]}));
    expected -= 2;
    check("a block holds two");
    // A heartbeat admitted, then expired a day and more later.
    ASSERT_TRUE(mempool.addToQueue(chaintest::makeRecord(CFunctions::HEART_BEAT, testKey(1), "", 0, 0, 0, t)));
    ++expected;
    check("heartbeat");
    CNetworkTime::setOffset(CNetworkTime::getOffset() + 2 * 86400);
    --expected;
    check("heartbeat expired");
    // A record written behind the mempool's back, then "queue.dat".
    const Record raw = transfer(7);
    chaintest::writeRaw({{CMempool::mempoolRecordKey(99, raw.hash), CFunctions().recordJSON(raw)},
                         {"mempool:hash:" + raw.hash, CMempool::mempoolRecordKey(99, raw.hash)}});
    ++expected;
    check("written behind the mempool");
    {
        std::ofstream out(CMempool::LEGACY_QUEUE_FILE, std::ios::app);
        out << CFunctions().recordJSON(transfer(8));
    }
    ++expected;
    check("queue.dat");
    // The block builder's drain.
    EXPECT_EQ(mempool.parseQueueRecords().size(), expected);
    expected = 0;
    check("drained");
    ASSERT_TRUE(mempool.addToQueue(transfer(9)));
    ++expected;
    check("added after the drain");
    CBlockDB().DeleteAll();
    expected = 0;
    check("store erased");
}

}  // namespace
