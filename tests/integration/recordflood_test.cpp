// The operator's sends and withdrawals on a node program over loopback
// while strangers flood its record route with 11,000 transfers from fresh
// keys that no balance covers, from 220 client addresses (127.0.0.x, each
// its own source) and one more address that posts past its source's
// budget. Every one of the operator's records is accepted and reaches a
// block; every stranger's transfer is refused with its reason, and none is
// pending. The node waits for real 15-second slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/functions.h"
#include "support/chainfixture.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::contains;

struct Node : testsupport::TestNode {
    explicit Node(const std::string& tag) : TestNode("varnel-flood-", tag) {}
};

// One POST of the record's text to "/api/records/submit" from the loopback
// address source; the whole answer, empty when the connection failed.
std::string submitFrom(const std::string& source, unsigned short port, const CFunctions::record_structure& record) {
    const std::string body = CFunctions().recordJSON(record);
    testsupport::LoopbackClient client;
    if (!client.connectFrom(source, port) || !client.send("POST /api/records/submit HTTP/1.0\r\nContent-Length: " +
                                                          std::to_string(body.size()) + "\r\n\r\n" + body))
        return std::string();
    return client.readAll();
}

bool refusedAsUnpaid(const std::string& answer) {
    return answer.rfind("HTTP/1.0 400", 0) == 0 &&
           contains(answer, "\"reason\":\"transfer overspends sender balance\"");
}

bool refusedAsOverBudget(const std::string& answer) {
    return answer.rfind("HTTP/1.0 503", 0) == 0 && contains(answer, "Too many record submit requests.");
}

TEST(RecordFlood, TheOperatorIsServedWhileStrangersPostUnpayableTransfers) {
    Node a("creator");
    testsupport::spit(a.dir.path() + "/settings.dat", "exchange_api_key:ex-key-1\n");
    const long now = static_cast<long>(std::time(nullptr));
    a.args = {"genesis", "flood", "--node-port", std::to_string(a.port), "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", std::to_string(13 - now % 15)}};
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    const std::string payee = chaintest::testKey(1).pub;
    const std::string first = testsupport::sendWhenSpendable(a, payee, "0.01", std::chrono::seconds(60));
    ASSERT_EQ(testsupport::jsonField(first, "status"), "ok") << first << a.log();

    // The strangers' transfers: 220 fresh keys, 50 each, every one the
    // sender's first; and 100 more from one address.
    constexpr int kSources = 220, kPerSource = 50, kOverBudget = 100;
    std::vector<std::string> strangers;
    std::vector<CFunctions::record_structure> flood;
    for (int k = 0; k < kSources + 1; ++k) strangers.push_back(chaintest::testKey(7000 + k).pub);
    const std::int64_t time = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < kSources * kPerSource + kOverBudget; ++i) {
        const int k = i < kSources * kPerSource ? i % kSources : kSources;
        flood.push_back(chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, chaintest::testKey(7000 + k), payee,
                                              1 + 0.001 * i, 0.01, 1, time + i));
    }
    auto sourceOf = [](int i) {
        return "127.0.0." + std::to_string(i < kSources * kPerSource ? 2 + i % kSources : 2 + kSources);
    };

    std::atomic<int> unpaid{0}, overBudget{0}, other{0}, posted{0};
    std::mutex otherMutex;
    std::string otherAnswer;
    std::vector<std::thread> posters;
    const auto floodStart = Clock::now();
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = t; i < static_cast<int>(flood.size()); i += 4) {
                const std::string answer = submitFrom(sourceOf(i), a.port, flood[static_cast<std::size_t>(i)]);
                ++posted;
                if (refusedAsUnpaid(answer)) {
                    ++unpaid;
                } else if (refusedAsOverBudget(answer)) {
                    ++overBudget;
                } else {
                    ++other;
                    std::lock_guard<std::mutex> lock(otherMutex);
                    otherAnswer = answer;
                }
            }
        });

    // Once half the flood is in, the operator: 29 more sends and a keyed
    // withdrawal, each answered at once.
    EXPECT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(120),
                                       [&] { return posted.load() >= static_cast<int>(flood.size()) / 2; }));
    const auto operatorStart = Clock::now();
    const int postedBefore = posted.load();
    std::vector<std::string> operatorHashes{testsupport::jsonField(first, "hash")};
    for (int i = 0; i < 29; ++i) {
        const std::string sent =
            testsupport::nodeApi(a.port, "POST", "/api/wallet/send", "recipient=" + payee + "&amount=0.01&fee=0");
        EXPECT_EQ(testsupport::jsonField(sent, "status"), "ok") << "send " << i << ": " << sent;
        operatorHashes.push_back(testsupport::jsonField(sent, "hash"));
    }
    const std::string withdrawn = testsupport::nodeApi(a.port, "POST", "/api/exchange/withdraw",
                                                       "api_key=ex-key-1&recipient=" + payee + "&amount=0.01&fee=0");
    EXPECT_EQ(testsupport::jsonField(withdrawn, "status"), "accepted") << withdrawn;
    operatorHashes.push_back(testsupport::jsonField(withdrawn, "hash"));
    const auto operatorDone = Clock::now();
    const int postedMeanwhile = posted.load() - postedBefore;
    for (std::thread& p : posters) p.join();
    const auto floodDone = Clock::now();

    EXPECT_EQ(unpaid.load(), kSources * kPerSource + (kOverBudget - 20));
    EXPECT_EQ(overBudget.load(), 20);
    EXPECT_EQ(other.load(), 0) << otherAnswer;
    const std::string pending = testsupport::nodeApi(a.port, "GET", "/api/mempool");
    for (const std::string& key : strangers) ASSERT_FALSE(contains(pending, key)) << pending.substr(0, 2000);

    // Every record of the operator's reaches a block.
    for (const std::string& hash : operatorHashes) {
        ASSERT_EQ(hash.size(), 64u);
        std::string confirmations;
        ASSERT_TRUE(testsupport::pollUntil(
            Clock::now() + std::chrono::seconds(90),
            [&] {
                confirmations = testsupport::nodeApi(a.port, "GET", "/api/exchange/confirmations/" + hash);
                return testsupport::jsonField(confirmations, "transaction_status") == "accepted";
            }))
            << confirmations << a.log();
    }
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::printf(
        "[ figures ] %zu strangers' posts in %lld ms: %d refused unpaid, %d over budget; the operator's 30 "
        "records answered in %lld ms, %d posts meanwhile; all 31 in blocks\n",
        flood.size(), static_cast<long long>(duration_cast<milliseconds>(floodDone - floodStart).count()),
        unpaid.load(), overBudget.load(),
        static_cast<long long>(duration_cast<milliseconds>(operatorDone - operatorStart).count()), postedMeanwhile);
    a.stop();
}

}  // namespace
