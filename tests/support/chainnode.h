// A second node for tests and benchmarks of the peer client and of the
// routes that fetch from a peer: this program started again as a child
// process with a store of its own, serving the API routes on 127.0.0.1 and a
// free port until it is killed.
//
// It serves every route of the request handler (blocks, records, handoff)
// and, until the status routes exist, answers "/api/status" and "/api/time"
// itself from its store and clock with the members the peer client reads.
#pragma once

#include <string>
#include <vector>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "support/chainfixture.h"
#include "support/childtest.h"
#include "support/workdir.h"

namespace peertest {

// "/api/status" of the store of the working directory: protocol 1, rules 2,
// first and latest block numbers and hashes, and genesis_match by
// "varnel.conf".
std::string storeStatusJson();
// "/api/time" from the network clock.
std::string clockTimeJson();
// The request handler, with the two answers above for their paths.
void handleNodeRequest(const http::server3::request& req, http::server3::reply& rep);

class ChainNodeProcess {
public:
    // Starts the child running the test or program part `filter` (a gtest
    // filter; a program that is no test program reads the environment only),
    // which stores `chain` (first block first; may be empty) in a fresh
    // store, offers `records` to its mempool (those it refuses stay out) and
    // serves it.
    ChainNodeProcess(const std::string& filter, const std::vector<chaintest::Block>& chain,
                     const std::vector<chaintest::Record>& records = {});
    ~ChainNodeProcess();
    ChainNodeProcess(const ChainNodeProcess&) = delete;
    ChainNodeProcess& operator=(const ChainNodeProcess&) = delete;
    // Empty when the node did not come up.
    const std::string& url() const { return url_; }

private:
    testsupport::TempDir files_;
    testsupport::ChildTest child_;
    std::string url_;
};

// The child's side: when this process was started by ChainNodeProcess,
// stores the chain, queues the records, serves them and never returns;
// otherwise returns false. A test program that starts one defines the test
// its filter names as
//   if (!peertest::serveChainNodeWhenAsked()) GTEST_SKIP() << "run by ChainNodeProcess";
bool serveChainNodeWhenAsked();

}  // namespace peertest
