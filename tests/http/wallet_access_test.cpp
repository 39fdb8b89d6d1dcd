// Who may call the wallet routes that sign, change or show accounts: the
// key in its header, or a loopback client whose request is no cross-site
// browser request (Host, Origin, Sec-Fetch-Site), and the limit on failed
// keys, also over real HTTP for the admin key. Every refused request leaves
// the wallet files and the mempool as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "chain/mempool.h"
#include "http/api/rate_limiter.h"
#include "http/api/wallet_access.h"
#include "ledger/wallet.h"
#include "net/localpeerclient.h"
#include "support/loopbackclient.h"
#include "support/routefixture.h"

using namespace http::server3;
using namespace routetest;
using chaintest::testKey;

namespace {

const std::string K0 = testKey(0).pub;
const std::string K1 = testKey(1).pub;
const char kSecret[] = "s3cret-Key";

const char kLimited[] = R"({"status":"error","message":"Wallet API is limited to local clients."})";
const char kTooMany[] = R"({"status":"rate_limited","message":"Too many failed key attempts."})";

std::string storeLine(const std::string& label, const chaintest::TestKey& key) {
    return "wallet\t" + key.pub + "\t" + label + "\t" + key.priv + "\t" + key.pub + "\n";
}

class WalletAccessTest : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        testsupport::spit(CWallet::WALLET_STORE_FILE, "active:" + K0 + "\ncreator:" + K0 + "\n" +
                                                          storeLine("Main", testKey(0)) +
                                                          storeLine("Savings", testKey(1)));
        testsupport::spit("settings.dat", std::string("wallet_api_key:") + kSecret + "\n");
        chain.start(now - 40);
        chain.extend({chain.reward()});
        chain.extend({chain.reward()});  // K0 may spend 1
    }
    // What a refused request must leave unchanged.
    std::string walletFiles() {
        std::string text = testsupport::slurp(CWallet::WALLET_STORE_FILE);
        if (std::filesystem::exists(CWallet::LEGACY_WALLET_FILE))
            text += testsupport::slurp(CWallet::LEGACY_WALLET_FILE);
        return text;
    }
    std::size_t pending() { return CMempool().pendingCount(); }

    chaintest::ValidChain chain;
};

// The routes that sign or change accounts, each with a request it serves.
struct Route {
    std::string target;
    int status;  // when served
};
std::vector<Route> signingRoutes() {
    return {
        {"/api/wallet/accounts/active?wallet_id=" + K1, 200},
        {"/api/wallet/accounts/creator?wallet_id=" + K1, 200},
        {"/api/wallet/accounts/create?label=x", 201},
        {"/api/wallet/join?name=bob_1&wallet_id=" + K1, 202},
        {"/api/wallet/setname?name=kay&wallet_id=" + K0, 202},
        {"/api/wallet/send?recipient=" + testKey(3).pub + "&amount=0.001&wallet_id=" + K0, 202},
    };
}

// The headers of a request from 127.0.0.1: whether it may rely on being
// local (sameSite) and whether a browser marks it as sent by another site,
// which refuses it even with a key (marked).
TEST(WalletAccessRule, SameSiteHeaders) {
    struct Case {
        Headers headers;
        bool sameSite;
        bool marked;
    };
    const std::vector<Case> cases = {
        {{}, true, false},
        {{{"Host", "localhost"}}, true, false},
        {{{"Host", "LocalHost:8080"}}, true, false},
        {{{"Host", "127.0.0.1"}}, true, false},
        {{{"Host", "127.255.1.2:80"}}, true, false},
        {{{"Host", "[::1]"}}, true, false},
        {{{"Host", "[::1]:8080"}}, true, false},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}}, true, false},
        {{{"Host", "localhost:1"}, {"Origin", "http://localhost:1"}, {"Sec-Fetch-Site", "same-origin"}}, true, false},
        {{{"Sec-Fetch-Site", "none"}}, true, false},
        // DNS rebinding: a name of the attacker's that resolves to 127.0.0.1.
        // Without browser headers too it is no name of the node's on a
        // loopback connection.
        {{{"Host", "evil.example"}}, false, true},
        {{{"Host", "127.0.0.1.evil.example"}}, false, true},
        {{{"Host", "localhost.evil.example"}}, false, true},
        {{{"Host", "128.0.0.1"}}, false, true},
        {{{"Host", "[::2]"}}, false, true},
        {{{"Host", "[::1]x"}}, false, true},
        {{{"Host", "127.0.0.1:80x"}}, false, true},
        {{{"Host", ""}}, false, true},
        // Another spelling of a loopback address is a name of this machine,
        // though not one the local rule takes.
        {{{"Host", "0x7f.0.0.1"}}, false, false},
        // The page's own origin under that name: no name of this node on a
        // loopback connection.
        {{{"Host", "evil.example:8080"}, {"Origin", "http://evil.example:8080"}}, false, true},
        // Cross-site: a page elsewhere posting to the node.
        {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}}, false, true},
        {{{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}, false, true},
        {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}}, false, true},
        {{{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false, true},
        {{{"Origin", "http://127.0.0.1"}}, false, true},
        {{{"Sec-Fetch-Site", "cross-site"}}, false, true},
        {{{"Sec-Fetch-Site", "same-site"}}, false, true},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", ""}}, false, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const request req = makeRequest("GET", "/api/wallet/send?x=1", "", cases[i].headers, "127.0.0.1");
        EXPECT_EQ(is_same_site_request(req), cases[i].sameSite) << "case " << i;
        EXPECT_EQ(has_cross_site_marks(req), cases[i].marked) << "case " << i;
    }
    // From another address a name of the node's is its own origin.
    const Headers named = {{"Host", "node.example:8080"}, {"Origin", "http://node.example:8080"}};
    EXPECT_FALSE(has_cross_site_marks(makeRequest("POST", "/api/wallet/send", "", named, kRemote)));
    EXPECT_TRUE(has_cross_site_marks(
        makeRequest("POST", "/api/wallet/send", "", {{"Host", "node.example"}, {"Origin", "http://x"}}, kRemote)));
}

// A loopback client's Host must be a name of the node's: localhost and
// this machine's addresses in any spelling, the machine's own host name,
// the host of the advertised URL.
TEST(WalletAccessRule, TheNodesOwnNames) {
    char machine[256] = {};
    ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
    CLocalPeerClient::setAdvertisedPeer("http://node.example:8080");
    for (const std::string& host :
         std::vector<std::string>{"localhost.", "LOCALHOST:1", "0x7f.1", "[::ffff:127.0.0.1]:80",
                                  std::string(machine) + ":8080", "Node.Example", "node.example:9"}) {
        EXPECT_TRUE(is_own_host(host)) << host;
        EXPECT_FALSE(has_cross_site_marks(makeRequest("GET", "/", "", {{"Host", host}}, "127.0.0.1"))) << host;
    }
    for (const std::string& host :
         std::vector<std::string>{"node.example.evil", "evil.example", "example:8080", "node.example:x", ""}) {
        EXPECT_FALSE(is_own_host(host)) << host;
        EXPECT_TRUE(has_cross_site_marks(makeRequest("GET", "/", "", {{"Host", host}}, "127.0.0.1"))) << host;
        // From another address any Host is fine.
        EXPECT_FALSE(has_cross_site_marks(makeRequest("GET", "/", "", {{"Host", host}}, kRemote))) << host;
    }
    CLocalPeerClient::setAdvertisedPeer("");
}

// Remote address x headers x key against every signing route and every
// wallet view: served exactly when no browser marks the request as sent by
// another site, and the key is right or the client is local and its Host
// names loopback.
TEST_F(WalletAccessTest, AccessTable) {
    enum Marks { None, Always, OnLoopback };
    struct HeaderSet {
        const char* what;
        Headers headers;
        bool sameSite;
        Marks marks;
    };
    const std::vector<HeaderSet> headerSets = {
        {"none", {}, true, None},
        {"local host", {{"Host", "127.0.0.1:8080"}}, true, None},
        {"local origin", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, true, None},
        {"fetch none", {{"Host", "[::1]:8080"}, {"Sec-Fetch-Site", "none"}}, true, None},
        {"rebinding host", {{"Host", "evil.example"}}, false, OnLoopback},
        {"rebinding origin", {{"Host", "evil.example"}, {"Origin", "http://evil.example"}}, false, OnLoopback},
        {"cross origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}}, false, Always},
        {"cross-site", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false, Always},
        {"evil all",
         {{"Host", "evil.example"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         false,
         Always},
    };
    std::vector<Route> routes = signingRoutes();
    for (const char* view : {"/api/wallet/accounts", "/api/wallet/status", "/api/wallet/history"})
        routes.push_back({view, 200});
    enum Key { Right, Wrong, Absent };
    for (const Route& route : routes) {
        for (const std::string& remote : {std::string(kRemote), std::string("127.0.0.1")}) {
            for (const HeaderSet& set : headerSets) {
                for (Key key : {Right, Wrong, Absent}) {
                    SCOPED_TRACE(route.target + " from " + remote + ", headers " + set.what + ", key " +
                                 std::to_string(key));
                    Headers headers = set.headers;
                    if (key != Absent) headers.push_back({"X-Wallet-Api-Key", key == Right ? kSecret : "guess"});
                    const bool local = remote == "127.0.0.1";
                    const bool marked = set.marks == Always || (set.marks == OnLoopback && local);
                    const bool served = !marked && (key == Right || (local && set.sameSite));
                    gossip_rate_limiter::shared().clear();
                    const std::string filesBefore = walletFiles();
                    const std::size_t pendingBefore = pending();
                    const reply rep = call("GET", route.target, "", headers, remote);
                    EXPECT_EQ(static_cast<int>(rep.status), served ? route.status : 403);
                    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
                    if (!served) {
                        EXPECT_EQ(rep.content, kLimited);
                        EXPECT_EQ(walletFiles(), filesBefore);
                        EXPECT_EQ(pending(), pendingBefore);
                    }
                }
            }
        }
    }
}

// Behind a reverse proxy on this machine that "settings.dat" trusts, the
// name the operator's browser uses is the node's own: the admin page and a
// keyed browser client are served. A page that reaches the node directly
// under such a name is still marked, with or without a forged forwarding
// header the proxy would not have added.
TEST_F(WalletAccessTest, TheTrustedProxysNameIsTheNodesOwnOrigin) {
    testsupport::spit("settings.dat", std::string("wallet_api_key:") + kSecret + "\ntrusted_proxy:127.0.0.1\n");
    const Headers page = {{"Host", "node.example"}, {"Origin", "http://node.example"}};
    Headers proxied = page;
    proxied.push_back({"X-Forwarded-For", "203.0.113.5"});
    EXPECT_FALSE(has_cross_site_marks(makeRequest("POST", "/api/admin/command", "", proxied, "127.0.0.1")));
    Headers overTls = proxied;
    overTls[1].second = "https://node.example";
    EXPECT_FALSE(has_cross_site_marks(makeRequest("POST", "/api/admin/command", "", overTls, "127.0.0.1")));
    overTls[1].second = "https://other.example";
    EXPECT_TRUE(has_cross_site_marks(makeRequest("POST", "/api/admin/command", "", overTls, "127.0.0.1")));
    proxied.push_back({"X-Wallet-Api-Key", kSecret});
    EXPECT_EQ(call("GET", "/api/wallet/accounts", "", proxied, "127.0.0.1").status, reply::ok);

    EXPECT_TRUE(has_cross_site_marks(makeRequest("POST", "/api/admin/command", "", page, "127.0.0.1")));
    Headers direct = page;
    direct[1].second = "https://node.example";
    EXPECT_TRUE(has_cross_site_marks(makeRequest("POST", "/api/admin/command", "", direct, "127.0.0.1")));
    Headers forged = page;
    forged.push_back({"X-Forwarded-For", "127.0.0.1"});
    EXPECT_TRUE(has_cross_site_marks(makeRequest("POST", "/api/admin/command", "", forged, "127.0.0.1")));
}

// Ten wrong keys from one source are refused as forbidden; from the
// eleventh on, every keyed request of that source (the right key too) gets
// 503 unread, while other sources and unkeyed local requests go on; the
// next window starts afresh.
TEST_F(WalletAccessTest, FailedKeyLimit) {
    std::int64_t clock = 1000000;
    gossip_rate_limiter::shared().set_clock([&clock] { return clock; });
    const std::string target = signingRoutes().front().target;
    for (int i = 1; i <= key_failure_limit; ++i) {
        const reply rep = call("GET", target, "", {{"X-Wallet-Api-Key", "guess" + std::to_string(i)}});
        EXPECT_EQ(rep.status, reply::forbidden) << i;
    }
    const std::string filesBefore = walletFiles();
    for (const char* key : {"guess11", kSecret}) {
        const reply rep = call("GET", target, "", {{"X-Wallet-Api-Key", key}});
        EXPECT_EQ(rep.status, reply::service_unavailable) << key;
        EXPECT_EQ(rep.content, kTooMany);
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    }
    EXPECT_EQ(walletFiles(), filesBefore);
    EXPECT_EQ(call("GET", target, "", {{"X-Wallet-Api-Key", kSecret}}, "192.0.2.77").status, reply::ok);
    EXPECT_EQ(call("GET", target, "", {}, "127.0.0.1").status, reply::ok);

    clock += 60;
    EXPECT_EQ(call("GET", target, "", {{"X-Wallet-Api-Key", kSecret}}).status, reply::ok);
    gossip_rate_limiter::shared().set_clock(nullptr);
}

// ---------------------------------------------------------------------------
// Over real HTTP on 127.0.0.1: the operator's admin key, sent as the admin
// page sends it, is served after a page elsewhere made the operator's
// browser post eleven wrong keys, and after another local client made
// thirty guesses with forged forwarding headers, whose guesses themselves
// meet the limit.

const char kAdminKey[] = "operator-key-1";

std::string postText(const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.0\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string bodyOf(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

class KeyFailuresOverHttp : public RouteTest {};

TEST_F(KeyFailuresOverHttp, OperatorServedAfterCrossSiteAndForgedGuesses) {
    testsupport::spit("settings.dat", std::string("admin_api_key:") + kAdminKey + "\n");
    ServedNode node;
    const unsigned short port = node.port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string command = std::string("api_key=") + kAdminKey + "&command=status";

    // fetch(..., {mode: "no-cors"}) from a page elsewhere.
    const std::string elsewhere = "Host: " + host +
                                  "\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
                                  "Content-Type: text/plain\r\n";
    for (int i = 0; i <= key_failure_limit; ++i) {
        const std::string answer = testsupport::exchange(
            port, postText("/api/admin/command", elsewhere, "api_key=guess" + std::to_string(i) + "&command=status"));
        EXPECT_EQ(statusLine(answer), "HTTP/1.0 403 Forbidden") << i;
        EXPECT_EQ(bodyOf(answer), R"({"status":"error","message":"Requests from another site are refused."})");
    }

    // Guesses from 127.0.0.2, each naming the operator or another client.
    for (int i = 0; i < 30; ++i) {
        const std::string forged = i % 2 == 0 ? std::string("127.0.0.1") : "10.0.0." + std::to_string(i);
        const std::string answer = testsupport::exchangeFrom(
            "127.0.0.2", port,
            postText("/api/admin/command", "X-Forwarded-For: " + forged + "\r\nX-Real-IP: " + forged + "\r\n",
                     "api_key=guess&command=status"));
        EXPECT_EQ(statusLine(answer),
                  i < key_failure_limit ? "HTTP/1.0 401 Unauthorized" : "HTTP/1.0 503 Service Unavailable")
            << i;
    }
    EXPECT_EQ(bodyOf(testsupport::exchangeFrom("127.0.0.2", port, postText("/api/admin/command", "", command))),
              R"({"status":"rate_limited","message":"Too many failed key attempts."})");

    // The operator, from the admin page.
    const std::string page = "Host: " + host + "\r\nOrigin: http://" + host +
                             "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\n";
    const std::string served = testsupport::exchange(port, postText("/api/admin/command", page, command));
    EXPECT_EQ(statusLine(served), "HTTP/1.0 200 OK");
    EXPECT_EQ(bodyOf(served).rfind(R"({"status":"ok","command":"status","output":{"status":"ok",)", 0), 0u)
        << bodyOf(served);
    const std::string reset = testsupport::exchange(
        port, postText("/api/blockchain/reset", page, std::string("api_key=") + kAdminKey + "&confirm=no"));
    EXPECT_EQ(bodyOf(reset), R"({"status":"error","message":"Reset confirmation is required."})");
    // A key in a query is refused unread.
    const std::string query =
        testsupport::exchange(port, "GET /api/admin/command?" + command + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(statusLine(query), "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(bodyOf(query), R"({"status":"error","message":"Send the key in the request body."})");
}

}  // namespace
