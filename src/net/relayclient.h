// The relay endpoint client: a relay endpoint is an outside HTTP service that
// stores messages addressed from one public key to another and hands them
// out on request, so that nodes that cannot reach each other directly can
// still exchange records, blocks and block requests. Every exchange is one
// form POST to the endpoint named by the "relay_endpoint:" setting followed
// by "/relay.php" (CServiceSettings); with no valid endpoint set, the client
// makes no request and every operation goes on as after a request that
// failed (an empty reply).
//
// Every form value (keys, record and block texts, numbers) is
// percent-encoded, so a value can never rewrite the form. Only the public
// key of the wallet ever leaves the node.
//
// Objects carry no state: the running flag and the list of known relay
// nodes are process-wide. The module stands ready; the node does not start
// its poll loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/functions.h"
#include "ledger/threadsafety.h"

class CRelayClient {
public:
    // One relay node the client learned.
    struct node_status {
        std::string public_key;   // the node's public key
        bool status_flag = true;  // true when created
    };

    // Sets `running`, unless a poll loop is still running (it may be winding
    // down after exit(), and a new object must not re-arm it).
    CRelayClient();
    ~CRelayClient() = default;

    // The poll loop: records, blocks (and the legacy block file reader after
    // blocks arrived), block requests, then a pause of 2 s, while `running`
    // holds. Prints "Relay Network Shutdown." at its end. The arguments play
    // no part.
    void relayNetworkThread(int argc, char** argv);

    // Fetches the records addressed to this node and queues those with a
    // sender or recipient key in the mempool (which checks hash and
    // signature); at most peerlimits::relay_max_record_lines lines are read.
    void receiveRecords();
    // Fetches the blocks addressed to this node and stores them; true when
    // the reply held at least one readable block.
    bool receiveBlocks();
    // Fetches one block request and answers it with the block asked for and
    // the one after it; a request whose block is not stored or that names
    // no requester is not answered.
    void receiveRequestBlocks();

    // Send to every known relay node. Records and blocks past the size
    // limits are not sent (a log line says so). Each send is bounded by
    // 5 s a node, so a caller must not run these where it answers a client.
    void sendRecord(const CFunctions::record_structure& record);
    void sendBlock(const CFunctions::block_structure& block);
    void sendRequestBlocks(std::int64_t number);

    // Learns relay nodes from the endpoint: every "public_key" value longer
    // than 10 characters that is not known yet is added, up to
    // peerlimits::relay_max_nodes nodes. The argument plays no part; the
    // result is always empty.
    std::string getNewNetworkPeer(const std::string& unused);

    // A copy of the known relay nodes, in the order learned.
    std::vector<node_status> getPeers();

    // Clears `running`: the poll loop and its requests end within about a
    // second.
    void exit();

    // Set by construction (see above), cleared by exit().
    static std::atomic<bool> running;

    // Empties the node list (tests only: the list otherwise only grows).
    static void forgetNodesForTest();

private:
    static CMutex nodesMutex;
    static std::vector<node_status> node_statuses GUARDED_BY(nodesMutex);  // known relay nodes
};
