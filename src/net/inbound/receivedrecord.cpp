/*
 * Offers the record to the mempool first; the gossip queue's answer is ignored, so a failed
 * hand-over still returns true.
 */
#include "net/inbound/receivedrecord.h"

#include "chain/mempool.h"
#include "net/gossipqueue.h"

bool CReceivedRecord::take(const CFunctions::record_structure& record, bool announceOn, std::string& reason) {
    if (!CMempool().addToQueue(record, reason, CMempool::origin::outside)) return false;
    if (announceOn) CGossipQueue::announceRecord(record, CGossipQueue::reach::peers);
    return true;
}
