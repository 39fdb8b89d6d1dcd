// Shared helpers for tests of the API routes: calling the request handler
// directly, serving it over 127.0.0.1 in this process, and recording what
// the routes hand to the gossip queue. A second node that serves the routes
// as a peer from a store of its own is peertest::ChainNodeProcess
// (support/chainnode.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "http/server/server.h"
#include "support/chainfixture.h"
#include "support/gossiprecorder.h"

namespace routetest {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The address requests come from unless a test says otherwise.
extern const char kRemote[];  // "192.0.2.10", a documentation address

// A request as the connection would hand it to the handler.
http::server3::request makeRequest(const std::string& method, const std::string& target,
                                   const std::string& body = std::string(), const Headers& headers = {},
                                   const std::string& remote = kRemote);
// handle_request of a fresh handler.
http::server3::reply call(const std::string& method, const std::string& target, const std::string& body = std::string(),
                          const Headers& headers = {}, const std::string& remote = kRemote);
http::server3::reply call(const http::server3::request& req);
// call from 127.0.0.1, a local client of the routes that serve only those
// or a key.
http::server3::reply localCall(const std::string& method, const std::string& target,
                               const std::string& body = std::string(), const Headers& headers = {});

// The reply's headers as "name: value" lines joined by "|".
std::string headerText(const http::server3::reply& rep);
// True when the reply carries exactly "Content-Length" (the content's size)
// then "Content-Type" (the given type).
::testing::AssertionResult hasExactHeaders(const http::server3::reply& rep, const std::string& type);

// What the routes hand to the gossip queue (support/gossiprecorder.h).
using gossiptest::GossipRecorder;

// The request handler served by the HTTP server on 127.0.0.1 and a free port,
// on a thread of its own, stopped and joined on destruction.
class ServedNode {
public:
    ServedNode();
    ~ServedNode();
    unsigned short port() const { return server_->port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

private:
    std::unique_ptr<http::server3::server> server_;
    std::thread thread_;
};

// Test fixture: a fresh store in a temporary working directory, the network
// clock pinned to one second into a slot (`now` is that slot), the shared
// rate table empty; the gossip queue is drained after each test.
class RouteTest : public chaintest::PinnedClockTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace routetest
