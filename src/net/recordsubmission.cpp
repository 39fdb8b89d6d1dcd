#include "net/recordsubmission.h"

#include "chain/walletfigures.h"

bool CRecordSubmission::submit(const CFunctions::record_structure& record, CGossipQueue::reach to, std::string& error) {
    const CWalletFigures::queue_result result = CWalletFigures::queueRecord(record, error);
    if (result != CWalletFigures::queue_result::queued) return result == CWalletFigures::queue_result::skipped;
    CGossipQueue::announceRecord(record, to);
    return true;
}
