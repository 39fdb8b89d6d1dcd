/*
 * Turns the mempool's verdict on a record into a bool and an error text, and passes the record to
 * the gossip queue when the verdict is known or stored; sealAndSubmit signs first and then takes
 * the same path.
 */
#include "net/recordsubmission.h"

#include "chain/mempool.h"
#include "chain/store/blockdb.h"

bool CRecordSubmission::submit(const CFunctions::record_structure& record, CGossipQueue::reach to, std::string& error,
                               std::string* mempoolReason) {
    std::string reason;
    switch (CMempool().admit(record, reason, CMempool::origin::own)) {
        case CMempool::admission::oversized: error = reason; return false;
        case CMempool::admission::refused:
            error = NOT_QUEUED;
            // A store that cannot write is named with what to do.
            if (const std::string failure = CBlockDB::writeFailure(); !failure.empty())
                error += ": the block store cannot be written (" + failure +
                         "); free space on the disk that holds ./blockdb";
            // Written on a refusal alone; on the other outcomes the caller's string stays as it
            // was.
            if (mempoolReason) *mempoolReason = reason;
            return false;
        case CMempool::admission::expired: return true;
        case CMempool::admission::known:
        // A record already known is announced again, just like a new one.
        case CMempool::admission::stored: break;
    }
    CGossipQueue::announceRecord(record, to);
    return true;
}

bool CRecordSubmission::sealAndSubmit(CFunctions::record_structure& record, const std::string& privateKey,
                                      CGossipQueue::reach to, std::string& error, std::string* mempoolReason) {
    // Once sealing succeeds, the result and the error text are submit's.
    if (CFunctions::sealRecord(record, privateKey)) return submit(record, to, error, mempoolReason);
    error = "unable to sign record";
    return false;
}
