/*
 * Takes a record through a size check, the mempool and then the shared gossip queue, setting error
 * whenever it returns false.
 */
#include "http/record_submission.h"

#include "chain/mempool.h"
#include "http/gossip_queue.h"

namespace http {
namespace server3 {

bool queue_and_broadcast_record(const CFunctions::record_structure& record, std::string& error) {
    const CFunctions functions;
    if (!functions.isRecordSizeValid(record)) {
        error = functions.recordSizeError(record);
        return false;
    }
    // Reported as success with error untouched, although the record is neither queued nor
    // broadcast.
    if (CMempool::isExpiredHeartbeatRecord(record, -1)) return true;
    if (!CMempool().addToQueue(record)) {
        error = "unable to queue record";
        return false;
    }
    gossip_job job;
    job.kind = gossip_job::record;
    job.record_data = record;
    job.relay = true;
    gossip_queue::shared().push(std::move(job));
    return true;
}

}  // namespace server3
}  // namespace http
