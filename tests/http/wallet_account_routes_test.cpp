// Wallet account routes against real wallet files and a real store: the
// account list with its ledger figures, choosing the active and the creator
// account, creating accounts, their refusals, the account selection of the
// wallet routes, and the limit to local clients or the configured key -
// tried with requests from outside addresses (forged forwarding headers
// included) and, where the machine lets a test make a network namespace, one
// real HTTP request from a non-loopback address inside one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "http/api/json_text.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_handler.h"
#include "http/server/server.h"
#include "http/api/wallet_account_routes.h"
#include "ledger/wallet.h"
#include "support/childtest.h"
#include "support/outsidenamespace.h"
#include "support/routefixture.h"

using namespace http::server3;
using namespace routetest;
using chaintest::testKey;

namespace {

const std::string K0 = testKey(0).pub;
const std::string K1 = testKey(1).pub;
const std::string K2 = testKey(2).pub;

const char kLimited[] = R"({"status":"error","message":"Wallet API is limited to local clients."})";
const char kRequired[] = R"({"status":"error","message":"wallet_id is required."})";
const char kNotFound[] = R"({"status":"not_found","message":"Wallet account was not found."})";
const char kCreateFailed[] = R"({"status":"error","message":"Unable to create wallet account."})";

// A store line of "wallets.dat".
std::string storeLine(const std::string& id, const std::string& label, const chaintest::TestKey& key) {
    return "wallet\t" + id + "\t" + label + "\t" + key.priv + "\t" + key.pub + "\n";
}

class WalletAccountRoutesTest : public RouteTest {
protected:
    // K0 "Main" (active and creator) and K1 "Savings".
    void writeTwoAccounts() {
        testsupport::spit(CWallet::WALLET_STORE_FILE, "active:" + K0 + "\ncreator:" + K0 + "\n" +
                                                          storeLine(K0, "Main", testKey(0)) +
                                                          storeLine(K1, "Savings", testKey(1)));
    }
    std::string store() { return testsupport::slurp(CWallet::WALLET_STORE_FILE); }
    std::string list() { return wallet_accounts_json(db); }

    CBlockDB db;
    chaintest::ValidChain chain;  // created by K0
};

// One account object of the list, members in their order.
std::string accountJson(const std::string& id, const std::string& label, const std::string& key,
                        const std::string& name, bool active, bool creator, const std::string& balance,
                        const std::string& estimated, bool joined, bool heartbeat, std::int64_t last) {
    return json_object()
        .text("wallet_id", id)
        .text("label", label)
        .text("public_key", key)
        .text("public_name", name)
        .flag("active", active)
        .flag("creator", creator)
        .stored("balance", balance)
        .stored("estimated_balance", estimated)
        .flag("joined", joined)
        .flag("active_heartbeat", heartbeat)
        .number("last_heartbeat_block", last)
        .str();
}

TEST_F(WalletAccountRoutesTest, ListWithoutWalletFiles) {
    const reply rep = localCall("GET", "/api/wallet/accounts");
    EXPECT_EQ(rep.status, reply::ok);
    EXPECT_EQ(rep.content, R"({"status":"ok","active_wallet_id":"","creator_wallet_id":"","accounts":[]})");
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
}

// Names, membership, heartbeats and both balances come from the chain; ids
// and labels as stored, escaped. The member who joined but never sent a
// heartbeat counts as active only while no heartbeat is in the chain.
TEST_F(WalletAccountRoutesTest, ListShowsLedgerFigures) {
    testsupport::spit(CWallet::WALLET_STORE_FILE,
                      "active:" + K1 + "\ncreator:" + K0 + "\n" + storeLine(K0, "Main", testKey(0)) +
                          storeLine("k2-id", "Say \"hi\"\\", testKey(2)) + storeLine(K1, "Savings", testKey(1)));
    chain.start(now - 40);
    chain.extend({chain.reward(), chain.record(CFunctions::JOIN_NETWORK, testKey(2), "", 0, 0, 0, "zed")});
    const std::string head =
        R"({"status":"ok","active_wallet_id":")" + K1 + R"(","creator_wallet_id":")" + K0 + R"(","accounts":[)";

    // The confirmed block is the genesis: no balance there yet.
    EXPECT_EQ(localCall("GET", "/api/wallet/accounts").content,
              head + accountJson(K0, "Main", K0, "kay", false, true, "0", "1", true, true, -1) + "," +
                  accountJson("k2-id", "Say \"hi\"\\", K2, "zed", false, false, "0", "0", true, true, -1) + "," +
                  accountJson(K1, "Savings", K1, "", true, false, "0", "0", false, false, -1) + "]}");
    EXPECT_NE(localCall("GET", "/api/wallet/accounts").content.find(R"("label":"Say \"hi\"\\")"), std::string::npos);

    const CFunctions::block_structure& withHeartbeat =
        chain.extend({chain.reward(), chain.transfer(chain.creator(), K1, 0.25, 0),
                      chain.record(CFunctions::HEART_BEAT, testKey(0))});
    EXPECT_EQ(localCall("GET", "/api/wallet/accounts").content,
              head + accountJson(K0, "Main", K0, "kay", false, true, "1", "1.75", true, true, withHeartbeat.number) +
                  "," + accountJson("k2-id", "Say \"hi\"\\", K2, "zed", false, false, "0", "0", true, false, -1) + "," +
                  accountJson(K1, "Savings", K1, "", true, false, "0", "0.25", false, false, -1) + "]}");
}

// The routes in sequence from a local client: each row sees the files the
// rows before it left. A choose answer is the list built after the change.
TEST_F(WalletAccountRoutesTest, RouteTable) {
    writeTwoAccounts();
    chain.start(now - 40);
    enum Expect { List, Created, Exact, LegacyPage };
    struct Case {
        std::string method, target, body;
        int status;
        Expect expect;
        std::string content;  // Exact: the body; Created: the label as stored
        std::string active, creator;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/wallet/accounts/active?address=" + K1, "", 200, List, "", K1, K0},
        {"GET", "/api/wallet/accounts/active?wallet_id=" + K0 + "&address=" + K1, "", 200, List, "", K0, K0},
        {"POST", "/api/wallet/accounts/active", "wallet_id=" + K1, 200, List, "", K1, K0},
        {"POST", "/api/wallet/accounts/creator", R"({"wallet_id":")" + K1 + "\"}", 200, List, "", K1, K1},
        // A posted address alone names the account, as a form or as JSON.
        {"POST", "/api/wallet/accounts/creator", "address=" + K0, 200, List, "", K1, K0},
        {"POST", "/api/wallet/accounts/active", R"({"address":")" + K0 + "\"}", 200, List, "", K0, K0},
        {"HEAD", "/api/wallet/accounts/creator?wallet_id=" + K1, "", 200, List, "", K0, K1},
        {"GET", "/api/wallet/accounts/active?wallet_id=", "", 400, Exact, kRequired, K0, K1},
        {"GET", "/api/wallet/accounts/creator?wallet_id=&address=", "", 400, Exact, kRequired, K0, K1},
        {"POST", "/api/wallet/accounts/active", "", 400, Exact, kRequired, K0, K1},
        {"GET", "/api/wallet/accounts/active?wallet_id=nobody", "", 404, Exact, kNotFound, K0, K1},
        {"POST", "/api/wallet/accounts/creator", "wallet_id=" + K2, 404, Exact, kNotFound, K0, K1},
        // Without "?" only a POST takes these paths.
        {"GET", "/api/wallet/accounts/active", "", 200, LegacyPage, "", K0, K1},
        {"POST", "/api/wallet/accounts/create", R"({"label":"Trip"})", 201, Created, "Trip", K0, K1},
        {"GET", "/api/wallet/accounts/create?label=%20Trip%09Fund%20", "", 201, Created, "Trip Fund", K0, K1},
        {"POST", "/api/wallet/accounts/create", "label=", 201, Created, "Account", K0, K1},
        {"GET", "/api/wallet/accounts/create?label=a%22b%5C", "", 201, Created, "a\"b\\", K0, K1},
        {"POST", "/api/wallet/accounts", "ignored", 200, List, "", K0, K1},
    };
    std::size_t accounts = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const reply rep = call(c.method, c.target, c.body, {}, "127.0.0.1");
        EXPECT_EQ(static_cast<int>(rep.status), c.status);
        EXPECT_TRUE(hasExactHeaders(rep, c.expect == LegacyPage ? "text/html" : "application/json"));
        switch (c.expect) {
            case List: EXPECT_EQ(rep.content, list()); break;
            case Exact: EXPECT_EQ(rep.content, c.content); break;
            case LegacyPage:
                EXPECT_NE(rep.content.find("Request /api/wallet/accounts/active<br>"), std::string::npos);
                break;
            case Created: {
                const std::vector<CWallet::account> all = CWallet::listAccounts();
                ASSERT_EQ(all.size(), ++accounts);
                const CWallet::account& made = all.back();
                EXPECT_EQ(made.label, c.content);
                EXPECT_EQ(made.id, made.publicKey);
                EXPECT_EQ(made.publicKey.size(), 66u);
                EXPECT_EQ(rep.content, R"({"status":"ok","message":"Wallet account created.","wallet_id":")" + made.id +
                                           R"(","label":")" + json_escape(c.content) + R"(","public_key":")" +
                                           made.publicKey + "\"}");
                break;
            }
        }
        EXPECT_EQ(CWallet::activeAccountId(), c.active);
        EXPECT_EQ(CWallet::creatorAccountId(), c.creator);
    }
}

// A first account needs no wallet file before it; a wallet store that
// cannot be rewritten makes the choose routes answer 404 and the create
// route 400.
TEST_F(WalletAccountRoutesTest, CreateFirstAccountAndUnwritableStore) {
    const reply first = call("POST", "/api/wallet/accounts/create", "label=Main", {}, "127.0.0.1");
    ASSERT_EQ(first.status, reply::created);
    const std::string id = CWallet::activeAccountId();
    EXPECT_EQ(CWallet::creatorAccountId(), id);
    EXPECT_FALSE(std::filesystem::exists(CWallet::LEGACY_WALLET_FILE));

    // A directory where the store should be: it reads as empty and cannot be
    // replaced; the legacy pair is all the wallet has.
    std::filesystem::remove(CWallet::WALLET_STORE_FILE);
    std::filesystem::create_directory(CWallet::WALLET_STORE_FILE);
    testsupport::spit(CWallet::LEGACY_WALLET_FILE, "private:" + testKey(0).priv + "\npublic:" + K0 + "\n");
    for (const char* route : {"active", "creator"}) {
        const reply rep =
            call("GET", std::string("/api/wallet/accounts/") + route + "?wallet_id=" + K0, "", {}, "127.0.0.1");
        EXPECT_EQ(rep.status, reply::not_found) << route;
        EXPECT_EQ(rep.content, kNotFound) << route;
    }
    const reply create = call("GET", "/api/wallet/accounts/create?label=x", "", {}, "127.0.0.1");
    EXPECT_EQ(create.status, reply::bad_request);
    EXPECT_EQ(create.content, kCreateFailed);
}

TEST_F(WalletAccountRoutesTest, SelectedWalletKeys) {
    struct Case {
        std::string method, target, body;
        std::string key;  // the public key chosen; empty: none can be had
    };
    const std::vector<Case> withStore = {
        {"GET", "/api/wallet/status?wallet_id=" + K1, "", K1},
        {"GET", "/api/wallet/status?address=" + K1, "", K1},
        {"GET", "/api/wallet/status?wallet_id=" + K1 + "&address=" + K0, "", K1},
        {"POST", "/api/wallet/send", R"({"to":"x","address":")" + K1 + "\"}", K1},
        // No account named, or none that matches: the active account.
        {"GET", "/api/wallet/status", "", K0},
        {"GET", "/api/wallet/status?wallet_id=unknown", "", K0},
        {"POST", "/api/wallet/send", "amount=1", K0},
    };
    writeTwoAccounts();
    for (const Case& c : withStore) {
        std::string priv = "untouched", pub = "untouched";
        const request req = makeRequest(c.method, c.target, c.body);
        EXPECT_TRUE(selected_wallet_keys(req, c.target, priv, pub)) << c.target << " " << c.body;
        EXPECT_EQ(pub, c.key) << c.target << " " << c.body;
        EXPECT_EQ(priv, c.key == K1 ? testKey(1).priv : testKey(0).priv);
    }

    std::filesystem::remove(CWallet::WALLET_STORE_FILE);
    std::string priv = "untouched", pub = "untouched";
    EXPECT_FALSE(selected_wallet_keys(makeRequest("GET", "/api/wallet/status"), "/api/wallet/status", priv, pub));
    EXPECT_EQ(pub, "untouched");
    // Only the legacy file: its pair, by way of a new store.
    testsupport::spit(CWallet::LEGACY_WALLET_FILE, "private:" + testKey(2).priv + "\npublic:" + K2 + "\n");
    const std::string target = "/api/wallet/status?wallet_id=" + K1;
    EXPECT_TRUE(selected_wallet_keys(makeRequest("GET", target), target, priv, pub));
    EXPECT_EQ(pub, K2);
    EXPECT_TRUE(std::filesystem::exists(CWallet::WALLET_STORE_FILE));
}

TEST_F(WalletAccountRoutesTest, PublicNames) {
    chain.start(now - 40);
    chain.extend({chain.record(CFunctions::JOIN_NETWORK, testKey(2), "", 0, 0, 0, "Zed")});
    const std::map<std::string, std::string> names = CWalletFigures::memberNames(db);
    EXPECT_EQ(CWalletFigures::nameForKey(names, K0), "kay");
    EXPECT_EQ(CWalletFigures::nameForKey(names, K2), "Zed");  // as stored, not lower-cased
    EXPECT_EQ(CWalletFigures::nameForKey(names, K1), "");
}

// Who may list or change accounts. Loopback sockets may; every other one only with
// the key of "settings.dat" in the key header. A forwarding header never
// makes an outside socket local, and on a loopback socket it tells of a
// proxy in front, so the client is not local.
TEST_F(WalletAccountRoutesTest, LimitedToLocalClientsOrTheKey) {
    const std::string secret = "s3cret-Key";
    struct Case {
        std::string remote;
        Headers headers;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {}, true},
        {"127.8.9.10", {}, true},
        {"::1", {}, true},
        {"::ffff:127.0.0.1", {}, true},
        // A proxy in front of a loopback socket: whoever is behind it is
        // no local client, whatever its header says.
        {"127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}}, false},
        {"127.0.0.1", {{"Forwarded", "for=127.0.0.1"}}, false},
        {"192.0.2.10", {}, false},
        {"192.0.2.10", {{"X-Forwarded-For", "127.0.0.1"}}, false},
        {"192.0.2.10", {{"X-Real-IP", "127.0.0.1"}}, false},
        {"2001:db8::5", {{"X-Forwarded-For", "::1"}}, false},
        {"::ffff:192.0.2.10", {{"X-Forwarded-For", "127.0.0.1"}}, false},
        {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, false},
        {"", {}, false},
        // The key, in a header whose name is matched ignoring case.
        {"192.0.2.10", {{"X-Wallet-Api-Key", secret}}, true},
        {"192.0.2.10", {{"x-wallet-api-key", secret}, {"X-Forwarded-For", "127.0.0.1"}}, true},
        {"", {{"X-Wallet-Api-Key", secret}}, true},
        {"192.0.2.10", {{"X-Wallet-Api-Key", "s3cret-Kez"}}, false},
        {"192.0.2.10", {{"X-Wallet-Api-Key", "S3CRET-KEY"}}, false},
        {"192.0.2.10", {{"X-Wallet-Api-Key", "s3cret-Ke"}}, false},
        {"192.0.2.10", {{"X-Wallet-Api-Key", secret + "y"}}, false},
        {"192.0.2.10", {{"X-Wallet-Api-Key", ""}}, false},
        // Only the first value of a repeated header counts.
        {"192.0.2.10", {{"X-Wallet-Api-Key", "wrong"}, {"X-Wallet-Api-Key", secret}}, false},
        // Sent anywhere but in the header, the key does not count.
        {"192.0.2.10", {{"X-Api-Key", secret}}, false},
    };
    struct Route {
        std::string target;
        int status;  // when allowed
    };
    const std::vector<Route> routes = {
        {"/api/wallet/accounts", 200},  // it names the node's keys and balances
        {"/api/wallet/accounts/active?wallet_id=" + K1, 200},
        {"/api/wallet/accounts/creator?address=" + K1, 200},
        {"/api/wallet/accounts/create?label=x", 201},
    };
    writeTwoAccounts();
    testsupport::spit("settings.dat", "fee:0.01\nwallet_api_key:" + secret + "\nwallet_api_key:other\n");
    for (const Route& route : routes) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(route.target + ", case " + std::to_string(i) + " from \"" + c.remote + "\"");
            const std::string before = store();
            gossip_rate_limiter::shared().clear();  // failed keys are counted per source
            const reply rep = call("GET", route.target, "", c.headers, c.remote);
            EXPECT_EQ(static_cast<int>(rep.status), c.allowed ? route.status : 403);
            EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
            if (!c.allowed) {
                EXPECT_EQ(rep.content, kLimited);
                EXPECT_EQ(store(), before);
            }
        }
    }
}

// Without a usable key line only loopback clients may change accounts: no
// file, no line, a first line with an empty key (a later one is not read),
// or a key line that is not at a line start.
TEST_F(WalletAccountRoutesTest, NoUsableKeyConfigured) {
    writeTwoAccounts();
    const std::string target = "/api/wallet/accounts/active?wallet_id=" + K1;
    for (const std::string& settings :
         {std::string(), std::string("fee:0.01\n"), std::string("wallet_api_key:\nwallet_api_key:k\n"),
          std::string(" wallet_api_key:k\n"), std::string("wallet_api_key:k\r\n")}) {
        SCOPED_TRACE(settings);
        if (settings.empty())
            std::filesystem::remove("settings.dat");
        else
            testsupport::spit("settings.dat", settings);
        for (const std::string& key : {std::string("k"), std::string()}) {
            const reply rep = call("GET", target, "", {{"X-Wallet-Api-Key", key}}, "192.0.2.10");
            EXPECT_EQ(rep.status, reply::forbidden);
            EXPECT_EQ(rep.content, kLimited);
        }
        EXPECT_EQ(call("GET", target, "", {}, "127.0.0.1").status, reply::ok);
    }
}

// ---------------------------------------------------------------------------
// One real request from a non-loopback address (outsidenamespace.h): a
// forged local client and a stranger are refused the operator routes and the
// views that name the node's accounts, which the wallet key opens.
const char kNamespaceVariable[] = "VARNEL_WALLET_NAMESPACE";
const char kNamespaceFdVariable[] = "VARNEL_WALLET_NAMESPACE_FD";

// One POST from the outside address; the whole answer.
std::string outsideRequest(unsigned short port, const std::string& headers, const std::string& body,
                           const std::string& path = "/api/wallet/accounts/creator") {
    return testsupport::outsideRequest(port, path, headers, body);
}

// The child's work, after entering the namespace. Empty when it passed.
std::string requestFromOutsideAddress() {
    chaintest::ScopedStoreDir dir("varnel-wallet-namespace");
    CWallet::account second;
    if (!CWallet::write(testKey(0).priv, K0) || !CWallet::createAccount("Second", second))
        return "cannot write the wallet";
    testsupport::spit("settings.dat", "wallet_api_key:namespace-key\n");
    return testsupport::serveApiOnOutsideAddress([&](unsigned short port) {
        std::string failure;
        const std::string body = "wallet_id=" + second.id;

        const std::string forged = outsideRequest(port, "X-Forwarded-For: 127.0.0.1\r\n", body);
        const std::string refusal = "HTTP/1.0 403 Forbidden\r\nContent-Length: " + std::to_string(strlen(kLimited)) +
                                    "\r\nContent-Type: application/json\r\n\r\n" + kLimited;
        if (forged != refusal) failure = "forged forwarding header answered: " + forged;
        if (failure.empty() && CWallet::creatorAccountId() != K0) failure = "creator changed by a stranger";
        const std::string send = outsideRequest(port, "Host: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n",
                                                "recipient=" + K1 + "&amount=1&fee=0", "/api/wallet/send");
        if (failure.empty() && send != refusal) failure = "send from a stranger answered: " + send;
        if (failure.empty() && CMempool().pendingCount() != 0) failure = "a stranger's send was queued";

        // The views that name the node's accounts: refused to a stranger, also
        // one that forges a local client; served with the key.
        for (const char* view : {"/api/wallet/accounts", "/api/wallet/status", "/api/wallet/history"}) {
            for (const char* headers : {"", "Host: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n"}) {
                const std::string answer = outsideRequest(port, headers, "", view);
                if (failure.empty() && answer != refusal)
                    failure = std::string(view) + " answered a stranger: " + answer;
            }
            const std::string keyed = outsideRequest(port, "X-Wallet-Api-Key: namespace-key\r\n", "", view);
            if (failure.empty() && keyed.compare(0, 17, "HTTP/1.0 200 OK\r\n") != 0)
                failure = std::string(view) + " with the key answered: " + keyed;
        }

        const std::string keyed = outsideRequest(port, "X-Wallet-Api-Key: namespace-key\r\n", body);
        if (failure.empty() && keyed.compare(0, 17, "HTTP/1.0 200 OK\r\n") != 0)
            failure = "request with the key answered: " + keyed;
        if (failure.empty() && CWallet::creatorAccountId() != second.id) failure = "creator not changed with the key";

        return failure;
    });
}

TEST(WalletNamespace, Serve) {
    if (!testsupport::serveInOutsideNamespace(kNamespaceVariable, kNamespaceFdVariable, requestFromOutsideAddress))
        GTEST_SKIP() << "run by OutsideAddress";
}

TEST(WalletNamespace, OutsideAddress) {
    testsupport::expectOutsideNamespaceChildPassed("WalletNamespace.Serve", kNamespaceVariable, kNamespaceFdVariable);
}

}  // namespace
