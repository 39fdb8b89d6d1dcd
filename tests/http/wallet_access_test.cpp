// Who may call the wallet routes that sign or change accounts: the key in
// its header, or a loopback client whose request is no cross-site browser
// request (Host, Origin, Sec-Fetch-Site), and the limit on failed keys.
// Every refused request leaves the wallet files and the mempool as they
// were.
#include <gtest/gtest.h>

#include <filesystem>

#include "chain/mempool.h"
#include "http/rate_limiter.h"
#include "http/wallet_access.h"
#include "ledger/wallet.h"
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

TEST(WalletAccessRule, SameSiteHeaders) {
    struct Case {
        Headers headers;
        bool sameSite;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{{"Host", "localhost"}}, true},
        {{{"Host", "LocalHost:8080"}}, true},
        {{{"Host", "127.0.0.1"}}, true},
        {{{"Host", "127.255.1.2:80"}}, true},
        {{{"Host", "[::1]"}}, true},
        {{{"Host", "[::1]:8080"}}, true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}}, true},
        {{{"Host", "localhost:1"}, {"Origin", "http://localhost:1"}, {"Sec-Fetch-Site", "same-origin"}}, true},
        {{{"Sec-Fetch-Site", "none"}}, true},
        // DNS rebinding: a name of the attacker's that resolves to 127.0.0.1.
        {{{"Host", "evil.example"}}, false},
        {{{"Host", "127.0.0.1.evil.example"}}, false},
        {{{"Host", "localhost.evil.example"}}, false},
        {{{"Host", "128.0.0.1"}}, false},
        {{{"Host", "0x7f.0.0.1"}}, false},
        {{{"Host", "[::2]"}}, false},
        {{{"Host", "[::1]x"}}, false},
        {{{"Host", "127.0.0.1:80x"}}, false},
        {{{"Host", ""}}, false},
        // Cross-site: a page elsewhere posting to the node.
        {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}}, false},
        {{{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}, false},
        {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}}, false},
        {{{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false},
        {{{"Origin", "http://127.0.0.1"}}, false},
        {{{"Sec-Fetch-Site", "cross-site"}}, false},
        {{{"Sec-Fetch-Site", "same-site"}}, false},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", ""}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const request req = makeRequest("GET", "/api/wallet/send?x=1", "", cases[i].headers, "127.0.0.1");
        EXPECT_EQ(is_same_site_request(req), cases[i].sameSite) << "case " << i;
    }
}

// Remote address x headers x key against every signing route: served
// exactly when the key is right, or the client is local and the headers
// show no cross-site request.
TEST_F(WalletAccessTest, AccessTable) {
    struct HeaderSet {
        const char* what;
        Headers headers;
        bool sameSite;
    };
    const std::vector<HeaderSet> headerSets = {
        {"none", {}, true},
        {"local host", {{"Host", "127.0.0.1:8080"}}, true},
        {"local origin", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, true},
        {"fetch none", {{"Host", "[::1]:8080"}, {"Sec-Fetch-Site", "none"}}, true},
        {"rebinding host", {{"Host", "evil.example"}}, false},
        {"cross origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}}, false},
        {"cross-site", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false},
        {"evil all",
         {{"Host", "evil.example"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         false},
    };
    enum Key { Right, Wrong, Absent };
    for (const Route& route : signingRoutes()) {
        for (const std::string& remote : {std::string(kRemote), std::string("127.0.0.1")}) {
            for (const HeaderSet& set : headerSets) {
                for (Key key : {Right, Wrong, Absent}) {
                    SCOPED_TRACE(route.target + " from " + remote + ", headers " + set.what + ", key " +
                                 std::to_string(key));
                    Headers headers = set.headers;
                    if (key != Absent) headers.push_back({"X-Wallet-Api-Key", key == Right ? kSecret : "guess"});
                    const bool served = key == Right || (remote == "127.0.0.1" && set.sameSite);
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

}  // namespace
