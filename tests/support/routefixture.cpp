/*
 * Drives the API routes in two ways: call hands a built request straight to a handler, and
 * ServedNode puts a handler behind a real HTTP server on a thread of its own. RouteTest brackets
 * each test, clearing the shared rate table before it and waiting for the shared queues after it.
 */
#include "support/routefixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chain/store/blockdb.h"
#include "chain/replay/ledgerstate.h"
#include "chain/mempool.h"
#include "net/inbound/announcequeue.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_handler.h"
#include "net/peerfetch.h"
#include "support/workdir.h"

namespace routetest {

using namespace http::server3;

const char kRemote[] = "192.0.2.10";

request makeRequest(const std::string& method, const std::string& target, const std::string& body,
                    const Headers& headers, const std::string& remote) {
    request req;
    req.method = method;
    req.uri = target;
    req.body = body;
    req.version_major = 1;
    req.version_minor = 0;
    for (const auto& [name, value] : headers) req.headers.push_back({name, value});
    req.remote_address = remote;
    return req;
}

reply call(const request& req) {
    // A new handler for each call carries nothing over from the last one, but process-wide state
    // such as the shared rate limiter does persist between calls.
    request_handler handler(".");
    reply rep;
    handler.handle_request(req, rep);
    return rep;
}

reply call(const std::string& method, const std::string& target, const std::string& body, const Headers& headers,
           const std::string& remote) {
    return call(makeRequest(method, target, body, headers, remote));
}

reply localCall(const std::string& method, const std::string& target, const std::string& body, const Headers& headers) {
    return call(method, target, body, headers, "127.0.0.1");
}

std::string headerText(const reply& rep) {
    std::string text;
    for (const header& h : rep.headers) text += (text.empty() ? "" : "|") + h.name + ": " + h.value;
    return text;
}

::testing::AssertionResult hasExactHeaders(const reply& rep, const std::string& type) {
    // Compared as one text, so an extra header or another order fails as well. Two bytes of
    // text/plain must give "Content-Length: 2|Content-Type: text/plain".
    const std::string expected = "Content-Length: " + std::to_string(rep.content.size()) + "|Content-Type: " + type;
    if (headerText(rep) == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "headers \"" << headerText(rep) << "\", expected \"" << expected << "\"";
}

ServedNode::ServedNode() {
    auto handler = std::make_shared<request_handler>(".");
    // The callback holds its own shared_ptr, which keeps the handler alive after this constructor
    // returns.
    server_ = std::make_unique<server>(
        "127.0.0.1", "0", [handler](const request& req, reply& rep) { handler->handle_request(req, rep); });
    thread_ = std::thread([this] { server_->run(); });
}

ServedNode::~ServedNode() {
    // run has to end before join can return, and the thread must be joined before the members are
    // destroyed.
    server_->stop();
    thread_.join();
}

void RouteTest::SetUp() {
    PinnedClockTest::SetUp();
    CPeerFetch::initialize();
    gossip_rate_limiter::shared().clear();
    gossip_rate_limiter::shared().set_clock(nullptr);
}

void RouteTest::TearDown() {
    // Both queues are shared by the whole process, so they are waited for while this test's store
    // and working directory still stand.
    CAnnounceQueue::shared().waitIdle(15000);
    CGossipQueue::shared().waitIdle(10000);
    PinnedClockTest::TearDown();
}

}  // namespace routetest
