// Dispatch: one table of (method, target, body) to the expected status,
// content type and body, over a real store, for every route built here and
// for paths that fall to the legacy page; every answer carries exactly the
// two headers. Also the target decoding, the refusal of the node's own
// requests on the operator routes and the legacy page itself.
#include <gtest/gtest.h>

#include <regex>

#include "chain/mempool.h"
#include "http/api/admin_page.h"
#include "http/api/job_routes.h"
#include "http/api/request_handler.h"
#include "ledger/wallet.h"
#include "net/peerhttp.h"
#include "support/routefixture.h"
#include "support/workdir.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Block;
using chaintest::Record;

namespace {

// The legacy page for a path, as the old clients expect it, with the clock
// value replaced by "T" (see withoutTime).
std::string legacyPage(const std::string& shownPath, const std::string& publicKey = "") {
    std::string page = "Varnel Client v0.0.1. <br><br>";
    if (!publicKey.empty()) page += "Public Key: " + publicKey + "<br>";
    page +=
        "Balance 0<br>My Transactions 0<br><br>Network Users 0<br>Pending Users 0<br>Time T<br>"
        "Block Time 0<br>Block Creator Key <br><br>Blocks Stored 0<br>Network Transactions 0<br>"
        "Pending Transactions 0<br>Request " +
        shownPath + "<br>";
    return page;
}

std::string walletFiles() {
    return testsupport::slurp(CWallet::LEGACY_WALLET_FILE) + testsupport::slurp(CWallet::WALLET_STORE_FILE);
}

std::string withoutTime(const std::string& page) {
    return std::regex_replace(page, std::regex("<br>Time [0-9]+<br>"), "<br>Time T<br>");
}

struct Row {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string type;
    std::string content;
};

class RequestHandlerTest : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        chain.start(now - 40);
        chain.extend({chain.reward()});
        chain.extend({chain.reward()});
        pending = chain.record(CFunctions::JOIN_NETWORK, chaintest::testKey(3), "", 0, 0, 0, "", "");
        ASSERT_TRUE(CMempool().addToQueue(pending));
    }
    std::string text(const Block& b) { return CFunctions().blockJSON(b); }

    chaintest::ValidChain chain;
    Record pending;
};

TEST_F(RequestHandlerTest, RouteTable) {
    const Block& g = chain.blocks[0];
    const Block& b1 = chain.blocks[1];
    const Block& b2 = chain.blocks[2];
    const std::string n0 = std::to_string(g.number), n1 = std::to_string(b1.number), n2 = std::to_string(b2.number);
    const std::string chainRecord = b1.records[0].hash;
    const std::string json = "application/json", plain = "text/plain", html = "text/html";
    const std::string unknownHash(64, 'e');
    CFunctions f;

    const std::vector<Row> rows = {
        // Read routes of blocks.
        {"GET", "/api/blocks/first", "", 200, json, text(g)},
        {"POST", "/api/blocks/latest", "", 200, json, text(b2)},
        {"GET", "/api/blocks/hash/" + b1.hash, "", 200, json, text(b1)},
        {"GET", "/api/blocks/hash/" + b1.hash + "?x=1", "", 404, plain, ""},
        {"GET", "/api/blocks/hash/" + unknownHash, "", 404, plain, ""},
        {"GET", "/api/blocks/" + n1, "", 200, json, text(b1)},
        {"GET", "/api/blocks/" + n1 + "?x=1", "", 200, json, text(b1)},
        {"GET", "/api/blocks/abc", "", 404, plain, ""},
        {"GET", "/api/blocks/" + std::to_string(b2.number + 5), "", 404, plain, ""},
        {"GET", "/api/blocks/after/" + n0, "", 200, json, text(b1)},
        {"GET", "/api/blocks/after/" + n2, "", 404, plain, ""},
        {"GET", "/api/blocks/after-hash/" + g.hash, "", 200, json, text(b1)},
        {"GET", "/api/blocks/after-hash/" + b2.hash, "", 404, plain, ""},
        {"GET", "/api/blocks/batch-after-hash/" + g.hash, "", 200, json, text(b1) + text(b2)},
        {"GET", "/api/blocks/batch-after-hash/" + g.hash + "/1", "", 200, json, text(b1)},
        {"GET", "/api/blocks/batch-after-hash/" + g.hash + "/0", "", 200, json, text(b1)},
        {"GET", "/api/blocks/batch-after-hash/" + g.hash + "/999", "", 200, json, text(b1) + text(b2)},
        {"GET", "/api/blocks/batch-after-hash/" + b2.hash, "", 404, plain, ""},
        {"GET", "/api/blocks/batch-after-hash/" + unknownHash, "", 404, plain, ""},
        // Fixed block paths without "?" reach the block-number route: block 0.
        {"GET", "/api/blocks/submit", "", 404, plain, ""},
        {"GET", "/api/blocks/announce", "", 404, plain, ""},
        // Block announce and submit.
        {"GET", "/api/blocks/announce?block=0&hash=" + b1.hash, "", 400, json,
         R"({"status":"invalid","message":"missing block or hash"})"},
        {"POST", "/api/blocks/announce", R"({"block":"0","hash":"ab"})", 400, json,
         R"({"status":"invalid","message":"missing block or hash"})"},
        // A POST body without a member or form field of a name lacks it:
        // here the hash.
        {"POST", "/api/blocks/announce", R"({"block":"5"})", 400, json,
         R"({"status":"invalid","message":"missing block or hash"})"},
        {"GET", "/api/blocks/announce?block=7&hash=" + b1.hash, "", 200, json,
         R"({"status":"known","block":")" + n1 + R"(","hash":")" + b1.hash + R"("})"},
        {"POST", "/api/blocks/announce", R"({"block":"7","hash":")" + unknownHash + R"("})", 202, json,
         R"({"status":"missing_source","message":"block unknown and no fetch peer supplied"})"},
        {"POST", "/api/blocks/submit", "garbage", 400, json,
         R"({"status":"invalid","stored":"no","canonical":"no","rebroadcast":"no","block":"-1","hash":"",)"
         R"("latest_block_id":")" +
             n2 + R"(","message":"invalid block"})"},
        {"POST", "/api/blocks/submit", text(b1), 202, json,
         R"({"status":"accepted","stored":"yes","canonical":"yes","rebroadcast":"no","block":")" + n1 +
             R"(","hash":")" + b1.hash + R"(","latest_block_id":")" + n2 +
             R"(","message":"block accepted into canonical chain"})"},
        // Records.
        {"GET", "/api/records/hash/" + pending.hash, "", 200, json, f.recordJSON(pending)},
        {"GET", "/api/records/hash/" + chainRecord, "", 200, json, f.recordJSON(b1.records[0])},
        {"GET", "/api/records/hash/" + unknownHash, "", 404, plain, ""},
        {"POST", "/api/records/submit", "", 400, plain, "invalid record"},
        {"GET", "/api/records/submit?record=nothing", "", 400, plain, "invalid record"},
        {"POST", "/api/records/submit", f.recordJSON(pending), 202, plain, "accepted"},
        {"GET", "/api/records/announce?hash=", "", 400, json, R"({"status":"invalid","message":"missing hash"})"},
        {"GET", "/api/records/announce?hash=" + chainRecord, "", 200, json,
         R"({"status":"known","hash":")" + chainRecord + R"(","pending":"no"})"},
        {"POST", "/api/records/announce", R"({"hash":")" + pending.hash + R"("})", 200, json,
         R"({"status":"known","hash":")" + pending.hash + R"(","pending":"yes"})"},
        {"GET", "/api/records/announce?hash=" + unknownHash, "", 202, json,
         R"({"status":"missing_source","message":"record unknown and no fetch peer supplied"})"},
        // Operator routes.
        {"GET", "/api/forks", "", 200, json, R"({"status":"ok","fork_count":"0","variants":[]})"},
        {"GET", "/api/admin/status", "", 200, json, R"({"status":"ok","command_api":"disabled"})"},
        {"GET", "/admin/", "", 200, html, admin_page_html()},
        // Handoff.
        {"GET", "/api/handoff/latest", "", 200, json,
         R"({"status":"empty","message":"No handoff message has been received."})"},
        {"POST", "/api/handoff/submit", "", 400, json, R"({"status":"error","message":"Missing handoff message."})"},
        // The legacy page: unknown paths, routes not built here, and
        // requests that a route's match rule does not take.
        {"GET", "/nothing", "", 200, html, legacyPage("/nothing")},
        {"GET", "/api/peersx", "", 200, html, legacyPage("/api/peersx")},
        {"GET", "/api/admin/command", "", 200, html, legacyPage("/api/admin/command")},
        {"GET", "/api/blockchain/reset", "", 200, html, legacyPage("/api/blockchain/reset")},
        {"GET", "/api/wallet/join", "", 200, html, legacyPage("/api/wallet/join")},
        {"GET", "/api/handoff/submit", "", 200, html, legacyPage("/api/handoff/submit")},
        {"GET", "/api/records/announce", "", 200, html, legacyPage("/api/records/announce")},
        {"GET", "/api/records/submit", "", 200, html, legacyPage("/api/records/submit")},
        {"post", "/api/handoff/submit", "x", 200, html, legacyPage("/api/handoff/submit")},
        {"GET", "/api/blocks", "", 200, html, legacyPage("/api/blocks")},
        {"GET", "/x?a=%3Cb%3E&q=\"'", "", 200, html, legacyPage("/x?a=&lt;b&gt;&amp;q=&quot;&#39;")},
        // The path is decoded once, on its own: "%2F" is a path slash, and a
        // double escape leaves a literal "%3F" in the path, no query.
        {"GET", "/api%2Fblocks%2Ffirst", "", 200, json, text(g)},
        {"GET", "/api/wallet/join%253Fname%253Dbob", "", 200, html, legacyPage("/api/wallet/join%3Fname%3Dbob")},
        // Each query value is decoded apart: an escaped "&" or "=" stays in
        // the value, so this hash is unknown instead of naming a record.
        {"GET", "/api/records/announce?hash=" + chainRecord + "&x=1", "", 200, json,
         R"({"status":"known","hash":")" + chainRecord + R"(","pending":"no"})"},
        {"GET", "/api/records/announce?hash=" + chainRecord + "%26x%3D1", "", 202, json,
         R"({"status":"missing_source","message":"record unknown and no fetch peer supplied"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.target);
        const reply rep = call(row.method, row.target, row.body);
        EXPECT_EQ(static_cast<int>(rep.status), row.status);
        EXPECT_TRUE(hasExactHeaders(rep, row.type));
        EXPECT_EQ(row.type == html ? withoutTime(rep.content) : rep.content, row.content);
    }
}

// A malformed escape, in the path or in any piece of the query, and a path
// that decodes to a byte that would start a query or a fragment, or to a
// control byte: no decoded path ever becomes a query.
TEST_F(RequestHandlerTest, MalformedTargetsGetTheStock400) {
    for (const std::string target :
         {"/api/blocks/first%4", "/x%zz", "/%", "/api/blocks/%G0", "/api/status?a=%zz", "/api/status?a=1&%4=2",
          "/api/status?a=%2&b=1", "/api/wallet/send%3Frecipient=x&amount=1", "/api/wallet/send%3frecipient%3Dx",
          "/api/status%23", "/api/status%00", "/api/status%0A", "/api/status%0d%0aX:1", "/api/status%7F",
          "/api/status#x", "/api/peers/announce%3Furl=http://127.0.0.1:1"}) {
        SCOPED_TRACE(target);
        const reply rep = call("GET", target);
        const reply stock = reply::stock_reply(reply::bad_request);
        EXPECT_EQ(rep.status, reply::bad_request);
        EXPECT_EQ(rep.content, stock.content);
        EXPECT_EQ(headerText(rep), headerText(stock));
    }
}

// Every route that acts as the operator refuses a request the node's peer
// client made (its marker header, with any value), from loopback with the
// right key as from anywhere, before it reads or changes anything; the same
// request without the marker is the route's own to answer.
TEST_F(RequestHandlerTest, NodeRequestsNeverReachOperatorRoutes) {
    testsupport::spit("settings.dat", "wallet_api_key:W\nadmin_api_key:A\nexchange_api_key:E\n");
    ASSERT_TRUE(CWallet::write(chaintest::testKey(0).priv, chaintest::testKey(0).pub));
    const std::string to = chaintest::testKey(3).pub;
    const Headers walletKey = {{"X-Wallet-Api-Key", "W"}};
    const std::vector<Row> routes = {
        {"POST", "/api/admin/command", "api_key=A&command=status", 0, "", ""},
        {"POST", "/api/chain/recover", "api_key=A", 0, "", ""},
        {"POST", "/api/sync", "api_key=A", 0, "", ""},
        {"GET", "/api/wallet/accounts/active?wallet_id=" + chaintest::testKey(0).pub, "", 0, "", ""},
        {"GET", "/api/wallet/accounts/creator?wallet_id=" + chaintest::testKey(0).pub, "", 0, "", ""},
        {"GET", "/api/wallet/accounts/create?label=x", "", 0, "", ""},
        {"GET", "/api/wallet/join?name=bob_1", "", 0, "", ""},
        {"GET", "/api/wallet/setname?name=kay", "", 0, "", ""},
        {"GET", "/api/wallet/send?recipient=" + to + "&amount=0.001&fee=0", "", 0, "", ""},
        {"POST", "/api/exchange/withdraw", "api_key=E&recipient=" + to + "&amount=0.001&fee=0", 0, "", ""},
        {"POST", "/api/blockchain/reset", std::string("api_key=A&confirm=") + RESET_CONFIRMATION, 0, "", ""},
    };
    const std::string refusal = R"({"status":"error","message":"This route does not serve requests made by a node."})";
    for (const Row& route : routes) {
        for (const std::string remote : {"127.0.0.1", kRemote}) {
            for (const std::string marker : {"1", ""}) {
                SCOPED_TRACE(route.method + " " + route.target + " from " + remote + ", marker \"" + marker + "\"");
                Headers headers = walletKey;
                headers.push_back({CPeerHttp::node_header_name, marker});
                const std::string wallet = walletFiles();
                const std::size_t pendingBefore = CMempool().pendingCount();
                const reply rep = call(route.method, route.target, route.body, headers, remote);
                EXPECT_EQ(rep.status, reply::forbidden);
                EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
                EXPECT_EQ(rep.content, refusal);
                EXPECT_EQ(walletFiles(), wallet);
                EXPECT_EQ(CMempool().pendingCount(), pendingBefore);
                EXPECT_EQ(CBlockDB().getLatestBlockId(), chain.blocks.back().number);
            }
        }
        SCOPED_TRACE(route.method + " " + route.target + " without the marker");
        EXPECT_NE(call(route.method, route.target, route.body, walletKey, "127.0.0.1").content, refusal);
        ASSERT_TRUE(wait_for_jobs(std::chrono::seconds(30)));
    }
}

TEST_F(RequestHandlerTest, LegacyPageShowsTheWalletKeyWhenThereIsOne) {
    ASSERT_TRUE(CWallet::write(chaintest::testKey(1).priv, chaintest::testKey(1).pub));
    const reply rep = call("GET", "/nothing");
    EXPECT_EQ(withoutTime(rep.content), legacyPage("/nothing", chaintest::testKey(1).pub));
}

TEST(RequestHandlerTable, EveryBuiltRouteIsInTheDispatchTableOnce) {
    std::map<std::string, int> built;
    for (const auto& entry : request_handler::routes())
        if (entry.handle != nullptr) ++built[entry.paths.front()];
    EXPECT_EQ(built.size(), 46u);  // every row of the table has its function
    for (const auto& [path, count] : built) EXPECT_EQ(count, 1) << path;
    EXPECT_EQ(request_handler::routes().size(), 46u);
}

TEST(RequestHandlerTable, MatchRules) {
    struct Case {
        std::string method, path, taken;  // taken: first path text of the route, "" for none
    };
    const std::vector<Case> cases = {
        {"GET", "/api/peers/announce/xyz?url=http://a", "/api/peers/announce"},
        {"GET", "/api/peers", "/api/peers"},
        {"GET", "/api/peers?x", ""},
        {"GET", "/api/wallet/status?key=1", "/api/wallet/status"},
        {"GET", "/api/wallet/statusx", ""},
        {"GET", "/api/wallet/join?x", "/api/wallet/join"},
        {"POST", "/api/wallet/join", "/api/wallet/join"},
        {"POST", "/api/handoff/submit", "/api/handoff/submit"},
        {"POST", "/api/handoff/submit?x", ""},
        {"GET", "/api/exchange/tx?hash=1", "/api/exchange/tx/"},
        {"GET", "/api/exchange/deposits", ""},
        {"GET", "/api/exchange/withdraw", ""},
        {"POST", "/api/exchange/withdraw", "/api/exchange/withdraw"},
        {"GET", "/api/block-explorer?epoch=2", "/api/block-explorer"},
        {"GET", "/api/mempool?x", ""},
        {"GET", "/admin", "/admin"},
        {"GET", "/api/reorg", "/api/reorgs"},
        {"GET", "/api/blocks/after/5", "/api/blocks/after/"},
        {"GET", "/api/blocks/after-hash/ab", "/api/blocks/after-hash/"},
        {"GET", "/api/blocks/afterx", "/api/blocks/"},
        {"GET", "/api/blocks/submit", "/api/blocks/"},
        {"GET", "/api/blocks/submit?block=1", "/api/blocks/submit"},
    };
    for (const Case& c : cases) {
        const auto* route = request_handler::find_route(c.method, c.path);
        EXPECT_EQ(route == nullptr ? std::string() : route->paths.front(), c.taken) << c.method << " " << c.path;
    }
}

}  // namespace
