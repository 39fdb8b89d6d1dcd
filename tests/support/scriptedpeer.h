// A scripted peer for tests of the peer client: an HTTP/1.0 server on
// 127.0.0.1 and a free port, written on raw sockets so that a test controls
// every byte of an answer (delays, bodies without a length, bodies that
// never end), that records every request it receives, and that answers each
// one with what the test's script says.
//
// One server can stand for many peers: the peer URLs "url(\"/a\")" and
// "url(\"/b\")" differ, and the requests arrive with the targets
// "/a/api/..." and "/b/api/...", which the script tells apart. A node takes
// URLs of one origin for one server, so peers that must count as servers of
// their own listen on ports of their own (addPort), all answered by the one
// script.
//
// Also a script that serves a chain of blocks the way the block routes do,
// with switches to leave request forms out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ledger/functions.h"

namespace peertest {

// One request as it arrived.
struct PeerRequest {
    std::string method;
    std::string target;                                        // as sent, not decoded
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    // The value of the first header of that name (ASCII case ignored); empty
    // when there is none.
    std::string header(const std::string& name) const;
    // "METHOD target".
    std::string line() const { return method + " " + target; }
    // The target without a leading prefix ("/a/api/status" -> "/api/status"
    // for prefix "/a"); the whole target when it does not begin with it.
    std::string pathAfter(const std::string& prefix) const;
};

// What the peer does with one request.
struct PeerAnswer {
    int status = 200;
    std::string body;
    int delayMs = 0;            // wait before writing anything
    bool declareLength = true;  // send Content-Length
    bool endless = false;       // after the body, bytes without end until the client leaves
    bool noAnswer = false;      // close the connection without a byte
    std::vector<std::pair<std::string, std::string>> headers;  // further header lines
};

PeerAnswer answer(const std::string& body, int status = 200);
PeerAnswer notFound();

// The fields of a form body as a standard form decoder gives them: pairs
// split at "&" and "=", "+" read as a blank and "%XX" as that byte.
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body);
// The decoded value of the first field named key; empty when there is none.
std::string formValue(const std::string& body, const std::string& key);

using Script = std::function<PeerAnswer(const PeerRequest&)>;

class ScriptedPeer {
public:
    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // "http://127.0.0.1:PORT" followed by prefix.
    std::string url(const std::string& prefix = "") const;
    unsigned short port() const { return port_; }
    // Listens on one more port of 127.0.0.1, served like the first; its
    // number. urlOn gives a URL of it.
    unsigned short addPort() const;
    static std::string urlOn(unsigned short port, const std::string& prefix = "");

    // Every request received so far, in arrival order.
    std::vector<PeerRequest> requests() const;
    // Their "METHOD target" lines.
    std::vector<std::string> lines() const;
    // Forgets the requests received so far.
    void clearRequests();
    // Replaces the script for the requests that follow.
    void setScript(Script script);
    // Waits up to timeoutMs until at least count requests arrived.
    bool waitForRequests(std::size_t count, int timeoutMs) const;

private:
    void acceptLoop();
    void serve(int fd);
    // Waits up to ms, returning early (false) when the peer is stopping.
    bool pause(int ms);

    int listenFd_ = -1;
    unsigned short port_ = 0;
    mutable std::vector<int> moreFds_;  // the sockets of addPort; guarded by mutex_
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;                 // guards everything below
    mutable std::condition_variable changed_;  // a request arrived or stop began
    Script script_;
    std::vector<PeerRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptThread_;
};

// Serves a chain of blocks (first block first) as the block routes would,
// and "/api/status" for it. Paths are read after `prefix`.
struct ChainScript {
    std::vector<CFunctions::block_structure> chain;
    std::string prefix;
    // Request forms the peer answers; a form switched off gets a 404.
    bool batch = true;        // "/api/blocks/batch-after-hash/H/N"
    bool afterHash = true;    // "/api/blocks/after-hash/H"
    bool afterNumber = true;  // "/api/blocks/after/N"
    bool byNumber = true;     // "/api/blocks/N"
    bool first = true;        // "/api/blocks/first"
    // "/api/status" members.
    int protocolVersion = 1;
    int rulesVersion = 2;
    std::string genesisMatch = "yes";
    std::string publicKey;
    // When set, the latest block claimed instead of the chain's tip.
    bool claimLatest = false;
    std::int64_t claimedLatest = -1;
    std::string claimedLatestHash;
    // Answers of "/api/blocks/submit": blocks received, and the reply.
    std::function<PeerAnswer(const std::string& blockText)> submit;

    // The answer to a request, or a 404 for any other path.
    PeerAnswer operator()(const PeerRequest& request) const;
    std::string statusJson() const;
};

// The "/api/status" answer of a node with these figures.
std::string statusJson(std::int64_t firstId, const std::string& firstHash, std::int64_t latestId,
                       const std::string& latestHash, int protocolVersion = 1, int rulesVersion = 2,
                       const std::string& genesisMatch = "yes", const std::string& publicKey = "");

}  // namespace peertest
