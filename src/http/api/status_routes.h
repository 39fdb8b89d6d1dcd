// The routes that describe this node to other nodes and to tools:
// "/api/status" (identity, chain ends, genesis, router mapping; peers probe
// it to score and verify this node), "/api/time" (the network clock, from
// which peers estimate their offset), "/api/peers" (a sample of the peer
// registry for peer exchange), "/api/peers/announce" (another node asks to
// be registered) and "/api/schedule/upcoming" (the creators of the coming
// slots).
//
// Every peer polls "/api/status" every sync cycle, so what it reports of the
// store (chain ends, schema, fork count, last tip change, the wallet key's
// public name) is read once per store generation and kept; only the small
// files ("varnel.conf", the wallet) and the in-memory peer and router state
// are read per call.
//
// Every text in these answers passes through json_escape: most of them
// (names, keys, URLs, hashes) came from peers or from files, and valid
// hashes and keys are unchanged by it.
#pragma once

#include <string>
#include <vector>

#include "chain/store/storesummary.h"
#include "http/api/json_text.h"
#include "http/api/route.h"
#include "net/natmapper.h"
#include "net/localpeerclient.h"

class CBlockDB;

namespace http {
namespace server3 {

// Protocol constants these routes write.
constexpr int protocol_version = 1;
constexpr int consensus_rules_version = 2;
// Peers in one "/api/peers" answer, and how many of them are drawn at random
// from the peers that are not preferred (so that newcomers get known).
constexpr int peer_exchange_limit = 24;
constexpr int PEER_EXCHANGE_RANDOM_PEERS = 4;

// The answer of "/api/status"; its last member, "sync_reason", says what
// stops the node from storing blocks (a block store write that failed, as
// on a full disk) and is empty while nothing does.
std::string status_json(CBlockDB& db);
// The answer of "/api/time".
std::string time_json();
// The answer of "/api/peers": this node (when it has an advertised URL) and
// a sample of the registry.
std::string peers_json(CBlockDB& db);

// "fork_count" and the last change of tip ("last_reorg_previous_block",
// "_previous_hash", "_new_block", "_new_hash", "_time"): the members of the
// node and wallet status answers that tell how the tip last moved.
void fork_members(json_object& o, const CStoreSummary::summary& store);
// "nat_enabled", "nat_mapped", "nat_method", "nat_external_address",
// "nat_external_port" and "nat_message": the port mapping as both status
// answers show it.
void nat_members(json_object& o, const CNatMapper::status& nat);

// Reachable, on this genesis, rules compatible and scored -20 or more.
bool peer_exchange_preferred(const CLocalPeerClient::peer_status& status);
// At most limit statuses (a limit outside 1..24 means 24): the preferred ones
// by score, last success and tip (all descending) up to limit minus the
// random slots, then the others in a random order, then the rest of the
// preferred, each while there is room.
std::vector<CLocalPeerClient::peer_status> peer_exchange_sample(std::vector<CLocalPeerClient::peer_status> statuses,
                                                                int limit);

// "/api/status", "/api/time", "/api/peers", "/api/peers/announce",
// "/api/schedule/upcoming".
const route_table& status_routes();

}  // namespace server3
}  // namespace http
