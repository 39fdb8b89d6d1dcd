// Records from outside dated more than a day ahead, posted to a follower's
// record route over loopback: each is refused with its reason and goes to no
// peer, while records of the present and of an hour ahead, posted beside
// them, are queued and reach the leader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chain/mempool.h"
#include "ledger/functions.h"
#include "support/chainfixture.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::contains;

struct Node : testsupport::TestNode {
    explicit Node(const std::string& tag) : TestNode("varnel-future-", tag) {}
};

// The whole answer to a POST of the record's text to the record route.
std::string post(unsigned short port, const CFunctions::record_structure& record) {
    const std::string body = CFunctions().recordJSON(record);
    return testsupport::exchange(port, "POST /api/records/submit HTTP/1.0\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Whether the node holds the record, pending or in a block.
bool holds(unsigned short port, const std::string& hash) {
    return testsupport::jsonField(testsupport::nodeApi(port, "GET", "/api/records/hash/" + hash), "hash") == hash;
}

TEST(FutureRecords, AreRefusedWithTheirReasonAndNeverRelayed) {
    Node a("leader"), b("follower");
    std::string why;
    ASSERT_TRUE(testsupport::startLeaderAndFollowers(a, {&b}, "future", why)) << why;
    const std::int64_t now =
        std::stoll(testsupport::jsonField(testsupport::nodeApi(b.port, "GET", "/api/time"), "epoch"));

    // Joins of fresh keys, which the ledger takes from anyone: only the time
    // differs.
    struct Case {
        const char* what;
        std::int64_t time;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"two days ahead", now + 2 * 86400, true},
        {"2^62 seconds", std::int64_t{1} << 62, true},
        {"an hour ahead", now + 3600, false},
        {"now", now, false},
    };
    std::vector<CFunctions::record_structure> records;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        records.push_back(chaintest::makeRecord(
            CFunctions::JOIN_NETWORK, chaintest::testKey(8100 + static_cast<int>(i)), "", 0, 0, 0, cases[i].time));
        const std::string answer = post(b.port, records.back());
        if (cases[i].refused) {
            EXPECT_EQ(answer.rfind("HTTP/1.0 400", 0), 0u) << answer;
            EXPECT_TRUE(contains(answer, std::string("\"reason\":\"") + CMempool::RECORD_IN_FUTURE + "\"")) << answer;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.0 202", 0), 0u) << answer;
        }
    }

    // The records accepted reach the leader; by then the others would have
    // too, had the follower relayed them.
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].refused) continue;
        EXPECT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(60), [&] {
            return holds(a.port, records[i].hash);
        })) << b.log();
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (!cases[i].refused) continue;
        EXPECT_FALSE(holds(b.port, records[i].hash));
        EXPECT_FALSE(holds(a.port, records[i].hash));
    }
}

}  // namespace
