// Shared parts of the peer client's tests: a fixture with a fresh store and
// working directory (where "peers.dat" and "varnel.conf" live), an empty
// registry, the network clock pinned into a slot and the registry's local
// clock injected; and valid chains built without storing them, for peers
// to serve.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/localpeerclient.h"
#include "support/chainfixture.h"
#include "support/scriptedpeer.h"

namespace peertest {

using Status = CLocalPeerClient::peer_status;

// The registry's clock while a PeerClientTest runs: local Unix seconds.
void setLocalNow(std::int64_t seconds);
std::int64_t localNowForTest();

class PeerClientTest : public chaintest::PinnedClockTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The registry entry of a URL (an empty one when it has none).
    static Status entry(const std::string& url);
    // "peers.dat" as it stands.
    static std::string cacheText();
};

// A valid chain of `count` blocks (genesis first) at consecutive slots
// ending `below` slots under the current slot, created by key 0, which the
// genesis makes the only member. Not stored.
std::vector<chaintest::Block> validChain(std::size_t count, std::int64_t below = 5);
// A valid child of `parent` at `number`, with the creator's reward so that
// siblings differ. Not stored.
chaintest::Block validChild(const chaintest::Block& parent, std::int64_t number, int salt = 0);
// Stores the blocks through AddBlock (the first one also becomes the first
// block) and rebuilds the best chain; fails the test when one is refused.
void storeChain(const std::vector<chaintest::Block>& blocks);

// Many peers behind one scripted server: each prefix is one peer, which
// answers "/api/status" with the body set for it (no answer when none is
// set) and any other path through `other` (a 404 when it is not set). Each
// prefix (without its trailing slashes) is served on a port of its own, so
// that the node takes each for a server of its own.
class StatusPeers {
public:
    StatusPeers();
    void set(const std::string& prefix, const std::string& statusBody);
    void setOther(Script other);
    std::string url(const std::string& prefix) const;
    ScriptedPeer& peer() { return peer_; }

private:
    PeerAnswer answerFor(const PeerRequest& request);

    mutable std::mutex mutex_;                             // guards the three below
    std::map<std::string, std::string> bodies_;            // prefix -> "/api/status" body
    mutable std::map<std::string, unsigned short> ports_;  // prefix -> its port
    Script other_;
    ScriptedPeer peer_;  // last: its threads use the members above
};

}  // namespace peertest
