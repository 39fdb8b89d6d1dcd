// What the storage rules find of a block from the block alone, with no
// ledger, store or clock (CBlockRules::verdictsOf). A pulled batch has them
// worked out on the thread that reads it while the batch before it is
// stored; block storage hands them to the rules, which then do not work them
// out again and still make every check that reads the ledger, the store,
// the clock or a signature in its own place, so that each verdict and each
// refusal stays the same.
#pragma once

#include <vector>

#include "ledger/ecdsacrypto.h"

struct block_verdicts {
    bool hashesHold = false;  // CBlockRules::hashesHold(block)
    // The storage rules' checks of the block's form that need neither the
    // clock nor a signature all pass: number, hash, header characters,
    // CBlockRules::unsignedIntegrityRefusal, the genesis link, and every
    // record's size and characters (CFunctions::isRecordSizeValid).
    bool formHolds = false;
    // With formHolds: the verification cache's keys (CECDSACrypto::verifyIdOf)
    // of the block's signature and of each record's, in record order, so
    // that the signature checks look the cache up without working them out.
    CECDSACrypto::verify_id signatureId{};
    std::vector<CECDSACrypto::verify_id> recordSignatureIds;
};
