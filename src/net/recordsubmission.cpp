#include "net/recordsubmission.h"

#include "chain/walletfigures.h"
#include "net/gossipqueue.h"

namespace http {
namespace server3 {

bool queue_and_broadcast_record(const CFunctions::record_structure& record, std::string& error) {
    const CWalletFigures::queue_result result = CWalletFigures::queueRecord(record, error);
    if (result != CWalletFigures::queue_result::queued) return result == CWalletFigures::queue_result::skipped;
    gossip_job job;
    job.kind = gossip_job::record;
    job.record_data = record;
    job.relay = true;
    gossip_queue::shared().push(std::move(job));
    return true;
}

}  // namespace server3
}  // namespace http
