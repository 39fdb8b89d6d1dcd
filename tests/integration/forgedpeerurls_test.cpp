// Peer URLs that try to make a node call its own wallet routes, against a
// real node program that can spend: a creator whose first reward is
// confirmed, with one configured peer that mirrors the node's own answers
// (so the node keeps making blocks) and lists the forged URLs in its
// "/api/peers". Each URL hides a query for "/api/wallet/send", the account,
// join or name route behind escapes of "?", "&", "=", "#", "/" or "%", once
// or twice, in upper or lower case hex; a status probe of it would request
// URL + "/api/status" from the node itself.
//
// Announced, listed, or requested the way a probe would (with the node's
// marker), none queues a transfer, a join or a name, and none changes the
// accounts; no such URL enters the registry.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "net/peerfetch.h"
#include "net/peerhttp.h"
#include "support/chainfixture.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/scriptedpeer.h"
#include "support/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::contains;

// One way to hide a query in a URL path: the texts that stand for "?",
// "&", "=" and "/" between the route's segments, and what follows the
// parameters so that the probe's "/api/status" lands in a last parameter or
// a fragment.
struct Encoding {
    const char* name;
    const char* question;
    const char* amp;
    const char* equals;
    const char* slash;
    const char* tail;
};

const Encoding kEncodings[] = {
    {"single, upper", "%3F", "%26", "%3D", "/", "%26x%3D"},
    {"single, lower", "%3f", "%26", "%3d", "/", "%26x%3d"},
    {"double, upper", "%253F", "%2526", "%253D", "/", "%2526x%253D"},
    {"double, lower", "%253f", "%2526", "%253d", "/", "%2526x%253d"},
    {"fragment, single", "%3F", "%26", "%3D", "/", "%23"},
    {"fragment, double", "%253F", "%2526", "%253D", "/", "%2523"},
    {"slashes, single, upper", "%3F", "%26", "%3D", "%2F", "%23"},
    {"slashes, double, lower", "%253f", "%2526", "%253d", "%252f", "%2523"},
    {"percent thrice", "%25253F", "%252526", "%25253D", "/", "%252526x%25253D"},
    {"mixed depths", "%3F", "%2526", "%3d", "%2f", "%2523"},
    {"plain query", "?", "&", "=", "/", "&x="},
};

// A route of the node's own operator and the parameters a forged URL sends.
struct Target {
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> params;
};

std::string forgedUrl(const std::string& base, const Target& t, const Encoding& e) {
    std::string url = base;
    for (std::size_t i = 0; i < t.segments.size(); ++i) url += (i == 0 ? "/" : e.slash) + t.segments[i];
    for (std::size_t i = 0; i < t.params.size(); ++i)
        url += (i == 0 ? e.question : e.amp) + t.params[i].first + e.equals + t.params[i].second;
    return url + e.tail;
}

// What the node answered: the status code and the body.
struct Answer {
    int status = 0;
    std::string body;
};

// One request from the loopback address source, so that each source stays
// under the announce limit of its own.
Answer ask(unsigned short port, const std::string& source, const std::string& head, const std::string& body = "") {
    testsupport::LoopbackClient client;
    Answer a;
    if (!client.connectFrom(source, port)) return a;
    std::string request = head + "\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!client.send(request + "\r\n" + body)) return a;
    const std::string text = client.readAll(10000);
    const std::size_t split = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.0 ", 0) != 0 || split == std::string::npos) return a;
    a.status = std::atoi(text.c_str() + 9);
    a.body = text.substr(split + 4);
    return a;
}

TEST(ForgedPeerUrls, NeitherAnnouncedNorListedNorProbedUrlsActAsTheOperator) {
    testsupport::TestNode a("varnel-forged-urls-", "a");
    const std::string stranger = chaintest::testKey(5).pub;
    const std::vector<Target> targets = {
        {{"api", "wallet", "send"}, {{"recipient", stranger}, {"amount", "0.5"}, {"fee", "0"}}},
        {{"api", "wallet", "accounts", "create"}, {{"label", "forged"}}},
        {{"api", "wallet", "join"}, {{"name", "forged_join"}}},
        {{"api", "wallet", "setname"}, {{"name", "forged_name"}}},
    };
    std::vector<std::string> forged;
    for (const Encoding& e : kEncodings)
        for (const Target& t : targets) forged.push_back(forgedUrl(a.url, t, e));

    // A peer that lists the forged URLs and answers everything else as the
    // node itself does, so the node takes it for a peer on its own chain.
    std::string list = R"({"protocol_version":"1","consensus_rules_version":"2","peers":[)";
    for (std::size_t i = 0; i < forged.size(); ++i)
        list += (i ? "," : "") + std::string(R"({"url":")") + forged[i] + "\"}";
    list += "]}";
    peertest::ScriptedPeer mirror([&](const peertest::PeerRequest& r) {
        if (r.target == "/api/peers") return peertest::answer(list);
        const std::string body = testsupport::nodeApi(a.port, r.method, r.target, r.body);
        return body.empty() ? peertest::notFound() : peertest::answer(body);
    });

    const long now = static_cast<long>(std::time(nullptr));
    a.args = {"genesis", "forged",     "--node-port", std::to_string(a.port), "--public-url", a.url,
              "--peer",  mirror.url(), "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", std::to_string(13 - now % 15)}};
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();

    // The first reward is confirmed: a forged send of 0.5 would be paid.
    std::string status;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(90),
                                       [&] {
                                           status = testsupport::nodeApi(a.port, "GET", "/api/wallet/status");
                                           return std::atof(testsupport::jsonField(status, "balance").c_str()) >= 1;
                                       }))
        << status << a.log();
    const std::string wallets = testsupport::slurp(a.dir.path() + "/wallets.dat");
    const std::string walletKey = testsupport::slurp(a.dir.path() + "/wallet.dat");

    // Announced, by form and by JSON, each encoding from a source of its own.
    const std::string refused = R"({"status":"error","message":"Peer could not be verified."})";
    for (std::size_t i = 0; i < forged.size(); ++i) {
        SCOPED_TRACE(forged[i]);
        const std::string source = "127.0.0." + std::to_string(20 + i / targets.size());
        const std::string body =
            i % 2 == 0 ? "url=" + CPeerFetch::urlEncode(forged[i]) : R"({"url":")" + forged[i] + "\"}";
        const Answer answer = ask(a.port, source, "POST /api/peers/announce HTTP/1.0", body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, refused);
    }

    // What a probe of each would request, marker and all, is no call of a
    // wallet route: a path that decodes to a query is refused, a twice
    // escaped one is a plain path no route takes (the legacy page), and a
    // real query reaches a route that refuses the node's own request.
    const std::string ownRequest =
        R"({"status":"error","message":"This route does not serve requests made by a node."})";
    for (const std::string& url : forged) {
        SCOPED_TRACE(url);
        const std::string target = url.substr(a.url.size()) + "/api/status";
        const Answer answer = ask(a.port, "127.0.0.1", "GET " + target + " HTTP/1.0\r\n" + CPeerHttp::node_header_line);
        const bool badRequest = answer.status == 400 && contains(answer.body, "400 Bad Request");
        const bool legacyPage = answer.status == 200 && answer.body.rfind("Varnel Client v0.0.1. ", 0) == 0;
        const bool refusedAsOwn = answer.status == 403 && answer.body == ownRequest;
        EXPECT_TRUE(badRequest || legacyPage || refusedAsOwn) << answer.status << " " << answer.body;
    }

    // Listed by the peer: by the third list it serves, the node has read
    // the first two through (discovery probes what it keeps in turn).
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(60), [&] {
        int lists = 0;
        for (const std::string& line : mirror.lines()) lists += line == "GET /api/peers" ? 1 : 0;
        return lists >= 3;
    })) << a.log();
    for (const peertest::PeerRequest& r : mirror.requests())
        EXPECT_EQ(r.header(CPeerHttp::node_header_name), "1") << r.line();

    // Nothing was queued, mined, named or created, and no forged URL is a
    // peer.
    const std::string mempool = testsupport::nodeApi(a.port, "GET", "/api/mempool");
    EXPECT_FALSE(contains(mempool, stranger)) << mempool;
    EXPECT_FALSE(contains(mempool, "forged")) << mempool;
    const std::string deposits = testsupport::nodeApi(a.port, "GET", "/api/exchange/deposits/" + stranger);
    EXPECT_TRUE(contains(deposits, "\"deposits\":[]")) << deposits;
    const std::string users = testsupport::nodeApi(a.port, "GET", "/api/network/users");
    EXPECT_FALSE(contains(users, "forged")) << users;
    EXPECT_EQ(testsupport::slurp(a.dir.path() + "/wallets.dat"), wallets);
    EXPECT_EQ(testsupport::slurp(a.dir.path() + "/wallet.dat"), walletKey);
    const std::string peers = testsupport::nodeApi(a.port, "GET", "/api/peers");
    EXPECT_FALSE(contains(peers, "/api/wallet")) << peers;
    EXPECT_FALSE(contains(testsupport::slurp(a.dir.path() + "/peers.dat"), "/api/wallet"));

    a.process->signal(SIGTERM);
    const int exit = a.process->waitExit(15000);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << a.log();
}

}  // namespace
