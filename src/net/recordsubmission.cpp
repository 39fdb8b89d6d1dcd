#include "net/recordsubmission.h"

#include "chain/walletfigures.h"

bool CRecordSubmission::submit(const CFunctions::record_structure& record, CGossipQueue::reach to, std::string& error) {
    const CWalletFigures::queue_result result = CWalletFigures::queueRecord(record, error);
    if (result != CWalletFigures::queue_result::queued) return result == CWalletFigures::queue_result::skipped;
    CGossipQueue::announceRecord(record, to);
    return true;
}

bool CRecordSubmission::sealAndSubmit(CFunctions::record_structure& record, const std::string& privateKey,
                                      CGossipQueue::reach to, std::string& error) {
    if (CFunctions::sealRecord(record, privateKey)) return submit(record, to, error);
    error = "unable to sign record";
    return false;
}
