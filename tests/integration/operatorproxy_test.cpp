// The operator's routes on a node program over loopback when strangers
// forge the headers of a reverse proxy or reach the node under a name of
// their own.
//
// Behind a proxy: a loopback connection that carries a forwarding header
// is no local client while no proxy is trusted; with "trusted_proxy:" the
// client is the rightmost node of the chain that is not the proxy, so the
// chains a proxy makes of a stranger's forged "127.0.0.1" name the stranger
// (203.0.113.7), who gets no wallet. The operator's own loopback calls,
// without headers, are served throughout.
//
// DNS rebinding: keyed requests from a loopback client under a Host that is
// no name of the node's are refused before the key is read and are not
// counted, so twenty-four wrong keys of a rebinding page leave the
// operator's key working; a client the trusted proxy forwards keeps any
// Host and its own failure count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/chainfixture.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/workdir.h"

namespace {

using testsupport::contains;

struct Node : testsupport::TestNode {
    explicit Node(const std::string& tag) : TestNode("varnel-operator-proxy-", tag) {}
    // A node that makes the genesis of its own network at once.
    void startCreator(const std::string& network) {
        const long now = static_cast<long>(std::time(nullptr));
        args = {"genesis", network, "--node-port", std::to_string(port), "--headless"};
        env = {{"HOME", dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", std::to_string(13 - now % 15)}};
        start();
    }
    void settings(const std::string& lines) const { testsupport::spit(dir.path() + "/settings.dat", lines); }
};

// The status code and body of one HTTP/1.0 request to 127.0.0.1:port with
// the given header lines (each ended by CR LF); 0 when nothing came.
struct Answer {
    int status = 0;
    std::string body;
};
Answer request(unsigned short port, const std::string& method, const std::string& target, const std::string& headers,
               const std::string& body = std::string()) {
    std::string text = method + " " + target + " HTTP/1.0\r\n" + headers;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string answer = testsupport::exchange(port, text + "\r\n" + body, 10000);
    Answer a;
    const std::size_t split = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.0 ", 0) != 0 || split == std::string::npos) return a;
    a.status = std::atoi(answer.c_str() + 9);
    a.body = answer.substr(split + 4);
    return a;
}

const char kLimited[] = R"({"status":"error","message":"Wallet API is limited to local clients."})";

TEST(OperatorProxy, ForgedForwardingHeadersGetNoWalletWithOrWithoutATrustedProxy) {
    Node a("wallet");
    a.startCreator("proxied");
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    const std::string payee = chaintest::testKey(1).pub;
    const std::string stranger = chaintest::testKey(2).pub;
    // The operator's own call: served once the first reward is spendable.
    const std::string first = testsupport::sendWhenSpendable(a, payee, "0.01", std::chrono::seconds(60));
    ASSERT_EQ(testsupport::jsonField(first, "status"), "ok") << first << a.log();

    const std::string send = "recipient=" + stranger + "&amount=0.5&fee=0";
    auto refusedEverywhere = [&](const std::string& headers, const std::string& what) {
        SCOPED_TRACE(what);
        const Answer accounts = request(a.port, "GET", "/api/wallet/accounts", headers);
        EXPECT_EQ(accounts.status, 403);
        EXPECT_EQ(accounts.body, kLimited);
        const Answer sent = request(a.port, "POST", "/api/wallet/send", headers, send);
        EXPECT_EQ(sent.status, 403);
        EXPECT_EQ(sent.body, kLimited);
    };
    auto operatorServed = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const Answer accounts = request(a.port, "GET", "/api/wallet/accounts", "");
        EXPECT_EQ(accounts.status, 200) << accounts.body;
        EXPECT_TRUE(contains(accounts.body, a.publicKey())) << accounts.body;
        const Answer sent =
            request(a.port, "POST", "/api/wallet/send", "", "recipient=" + payee + "&amount=0.01&fee=0");
        EXPECT_EQ(sent.status, 202) << sent.body;
    };

    // No proxy trusted: a loopback socket with any forwarding header.
    for (const char* headers : {"X-Forwarded-For: 127.0.0.1\r\n", "X-Real-IP: 127.0.0.1\r\n",
                                "Forwarded: for=127.0.0.1\r\n", "Host: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n"})
        refusedEverywhere(headers, std::string("no proxy trusted, ") + headers);
    operatorServed("no proxy trusted");

    // The proxy trusted: what it forwards of a stranger at 203.0.113.7 who
    // sent "127.0.0.1" himself, as proxies append (to the header, on a line
    // of their own, to one header while passing another on as sent).
    a.settings("trusted_proxy:127.0.0.1\n");
    for (const char* headers : {
             "X-Forwarded-For: 127.0.0.1, 203.0.113.7\r\n",
             "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.7\r\n",
             "X-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.7\r\n",
             "X-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 203.0.113.7\r\n",
             "Forwarded: for=127.0.0.1, for=203.0.113.7\r\n",
             "Host: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1, 203.0.113.7\r\nX-Real-IP: 203.0.113.7\r\n",
         })
        refusedEverywhere(headers, std::string("proxy trusted, ") + headers);
    operatorServed("proxy trusted");

    // Nothing of the stranger's was queued.
    const std::string pending = testsupport::nodeApi(a.port, "GET", "/api/mempool");
    EXPECT_FALSE(contains(pending, stranger)) << pending;
    a.stop();
}

TEST(OperatorProxy, RebindingGuessesLeaveTheOperatorsKeyWorking) {
    Node b("admin");
    b.settings("admin_api_key:operator-key-1\n");
    b.startCreator("rebinding");
    ASSERT_TRUE(b.process->waitForOutput(" Headless mode.          [on] \n")) << b.log();
    const std::string port = std::to_string(b.port);
    auto command = [&](const std::string& headers, const std::string& key) {
        return request(b.port, "POST", "/api/admin/command",
                       headers + "Content-Type: application/x-www-form-urlencoded\r\n",
                       "api_key=" + key + "&command=status");
    };
    const std::string refusal = R"({"status":"error","message":"Requests from another site are refused."})";

    // A page at evil.example, its name rebound to 127.0.0.1: no Origin
    // (a page's own GET sends none), then with a forwarding header of its
    // own.
    for (int i = 0; i < 12; ++i) {
        for (const std::string& extra : {std::string(), std::string("X-Forwarded-For: 198.51.100.9\r\n")}) {
            const Answer guess = command("Host: evil.example:" + port + "\r\n" + extra, "guess" + std::to_string(i));
            EXPECT_EQ(guess.status, 403) << i << " " << extra;
            EXPECT_EQ(guess.body, refusal);
        }
    }
    // The operator, from the admin page and from a script on the machine.
    for (const std::string& headers : {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n",
                                       "Host: localhost:" + port + "\r\n", std::string()}) {
        const Answer served = command(headers, "operator-key-1");
        EXPECT_EQ(served.status, 200) << headers << served.body;
        EXPECT_EQ(served.body.rfind(R"({"status":"ok","command":"status",)", 0), 0u) << served.body;
    }

    // Behind the trusted proxy the operator at 198.51.100.4 reaches the node
    // under the proxy's name with the key; a stranger's wrong keys through
    // the proxy count against the stranger alone.
    b.settings("admin_api_key:operator-key-1\ntrusted_proxy:127.0.0.1\n");
    const std::string proxied = "Host: node.example\r\nX-Forwarded-For: ";
    EXPECT_EQ(command(proxied + "198.51.100.4\r\n", "operator-key-1").status, 200);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(command(proxied + "203.0.113.7\r\n", "guess").status, i < 10 ? 401 : 503) << i;
    EXPECT_EQ(command(proxied + "203.0.113.7\r\n", "operator-key-1").status, 503);
    EXPECT_EQ(command(proxied + "198.51.100.4\r\n", "operator-key-1").status, 200);
    EXPECT_EQ(command("Host: 127.0.0.1:" + port + "\r\n", "operator-key-1").status, 200);
    b.stop();
}

}  // namespace
