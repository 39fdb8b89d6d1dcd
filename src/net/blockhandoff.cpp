/*
 * Joins the fields of a block handoff into one text and returns its digest, keeping no state.
 */
#include "net/blockhandoff.h"

#include "ledger/ecdsacrypto.h"

std::string CBlockHandoff::handoffHash(std::int64_t blockNumber, const std::string& blockHash,
                                       const std::string& parentHash, const std::string& creator, std::int64_t nextSlot,
                                       const std::string& nextCreator, const std::string& memberSetHash) {
    // Without the separators, block 12 with hash "3a" and block 1 with hash "23a" would both begin
    // "123a"; empty fields still keep their place.
    const std::string seed = std::to_string(blockNumber) + "|" + blockHash + "|" + parentHash + "|" + creator + "|" +
                             std::to_string(nextSlot) + "|" + nextCreator + "|" + memberSetHash;
    return CECDSACrypto::sha256Hex(seed);
}
