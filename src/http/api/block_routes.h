// The block routes: the server side of block exchange between nodes.
//
// Read routes hand out stored blocks in the block text form (first, latest,
// by hash, by number, the block after a number or hash, and a batch after a
// hash); an absent block is answered 404 with an empty text/plain body.
// "/api/blocks/announce" names a block by number and hash and lets this node
// fetch it from the announcer (CInboundAnnounce, net/inbound/inboundannounce.h);
// "/api/blocks/submit" carries the block texts. A block taken in is stored,
// and announced on when it extends the chain and is recent, by
// CReceivedBlock::store (net/inbound/receivedblock.h).
#pragma once

#include "http/api/route.h"

namespace http {
namespace server3 {

// "/api/blocks/first", "/api/blocks/latest", "/api/blocks/announce",
// "/api/blocks/submit", "/api/blocks/hash/", "/api/blocks/batch-after-hash/",
// "/api/blocks/" (by number), "/api/blocks/after/", "/api/blocks/after-hash/".
const route_table& block_routes();

}  // namespace server3
}  // namespace http
