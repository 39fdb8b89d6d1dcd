// Submitting a record the node made itself (a wallet route, the console):
// the size check and the mempool in the caller's thread, then the hand-over
// to the gossip thread, which sends it to the relay endpoint and then to the
// peers after the caller has answered (gossip_queue.h). A slow relay or peer
// never holds up a request.
#pragma once

#include <string>

#include "ledger/functions.h"

namespace http {
namespace server3 {

// Queues a signed record and hands it over for relay and gossip.
// - A record that breaks a size limit (CFunctions::isRecordSizeValid): false,
//   error = CFunctions::recordSizeError.
// - An expired heartbeat: true, nothing queued or sent.
// - The mempool refuses it: false, error = "unable to queue record".
// - Otherwise true; what the relay and the peers make of it is not reported.
bool queue_and_broadcast_record(const CFunctions::record_structure& record, std::string& error);

}  // namespace server3
}  // namespace http
