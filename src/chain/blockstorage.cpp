// Block storage: AddBlock, the only way a block enters the store. It
// applies the store's own admission checks and the storage validator, then
// writes the block under its hash and slot in one batch and, in a second
// batch, its canonical entry, the variant counter, the repaired next-block
// links of its parent and the advanced tip.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "chain/blockdb.h"
#include "chain/chainconstants.h"
#include "chain/chainvalidator.h"
#include "chain/forkadmission.h"
#include "chain/storeinternals.h"
#include "chain/storekeys.h"
#include "ledger/filelogger.h"
#include "ledger/networkconfig.h"
#include "ledger/textutil.h"

namespace {

using Block = CFunctions::block_structure;
using namespace storekeys;
using storeinternals::commit;
using storeinternals::reportNoDatabase;

}  // namespace

bool CBlockDB::AddBlock(CFunctions::block_structure block) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("AddBlock");
        return false;
    }
    CFileLogger logger;
    auto reject = [&](const std::string& line) {
        logger.log(line);
        return false;
    };
    if (!(block.previous_block_id < block.number || block.previous_block_id == -1))
        return reject("Reject block: previous block id is not before block number.\n");
    // "varnel.conf" read once for the store: the validator's rules use it too.
    std::optional<CNetworkConfig> config;
    if (block.previous_block_id < 1) {
        config = CNetworkConfig::load("varnel.conf");
        if (!config->genesisMatches(block.number, block.hash))
            return reject("Reject block: genesis block does not match varnel.conf.\n");
    }
    if (block.records.size() > chainconstants::kMaxBlockRecords) return reject("Reject block: too many records.\n");
    CFunctions functions;
    {
        std::unordered_set<std::string> hashes;
        for (const auto& r : block.records) {
            if (!functions.isRecordSizeValid(r)) return reject("Reject block: oversized record.\n");
            if (!r.hash.empty() && !hashes.insert(r.hash).second)
                return reject("Reject block: duplicate record hash.\n");
        }
    }
    const std::string text = functions.blockJSON(block);
    if (text.size() > 131072) return reject("Reject block: serialized block is too large.\n");

    // From here on a store reads and then writes: one at a time.
    std::lock_guard<std::recursive_mutex> lock(storeLock());
    std::string existing;
    if (readKey(handle, blockHashKey(block.hash), existing)) {
        logger.log("FYI block hash allready exists... \n");
        return true;
    }
    std::string reason;
    bool extendsTip = false;
    if (!CChainValidator::validateBlockForStorage(*this, block, reason, &extendsTip, config ? &*config : nullptr))
        return reject("Reject block: " + reason + ".\n");
    // A block off the tip met only the form rules so far; it is stored only
    // on a branch that the connected-chain rules accept, so that no key can
    // fill the store with blocks that no chain could ever take.
    if (!extendsTip) {
        if (!config) config = CNetworkConfig::load("varnel.conf");
        if (!CForkAdmission::acceptsBranch(*this, block, *config, reason))
            return reject("Reject block: " + reason + ".\n");
    }

    // The block under its hash and slot first; the indexes that point at it
    // in a second batch, so no index ever names a block that is not stored.
    {
        leveldb::WriteBatch batch;
        batch.Put(blockHashKey(block.hash), text);
        batch.Put(forkBlockKey(block), block.hash);
        if (!commit(handle, batch, false, false)) return reject("Reject block: the store could not be written.\n");
    }

    leveldb::WriteBatch batch;
    Block current = getBlock(block.number);
    // Only a block that met the full rules may take a number's canonical
    // entry from another block; the best-chain rebuild decides the rest.
    const bool preferred = current.number <= 0 || (extendsTip && preferBlockVariant(block, current));
    if (preferred) {
        batch.Put(canonicalHashKey(block.number), block.hash);
        batch.Put(canonicalBlockKey(block.number), text);
    }
    if (current.number >= 1) {
        logger.log("Store same-slot block variant: " + blockHashKey(block.hash) + "\n");
        std::string stored;
        std::int64_t count = 0;
        if (readKey(handle, forkVariantCountKey(), stored) && parseLongValue(stored, count))
            count += 1;
        else
            count = scanForkVariantCount(handle);
        batch.Put(forkVariantCountKey(), std::to_string(count));
        if (!preferred) {
            commit(handle, batch, false, false);
            return true;
        }
    }

    if (block.previous_block_id >= 0) {
        const std::string want = std::to_string(block.number);
        const std::string numberKey = nextBlockIdKey(block.previous_block_id);
        std::string cur;
        readKey(handle, numberKey, cur);
        if (cur.empty() || cur == want) {
            batch.Put(numberKey, want);
        } else if (getBlock(textutil::parseLeadingDecimal(cur)).number < 1) {
            logger.log("Repair stale next-block index.\n");
            batch.Put(numberKey, want);
        }
        if (!block.previous_block_hash.empty()) {
            const std::string hashKey = nextHashKey(block.previous_block_hash);
            readKey(handle, hashKey, cur);
            if (cur.empty() || cur == block.hash) {
                batch.Put(hashKey, block.hash);
            } else if (!childConnectsToParent(getBlockByHash(cur), getBlockByHash(block.previous_block_hash))) {
                logger.log("Repair stale next-hash index.\n");
                batch.Put(hashKey, block.hash);
            }
        }
    }

    const std::int64_t latest = getLatestBlockId();
    bool advance = false;
    if (block.previous_block_id < 1 && latest < 0) {
        advance = true;
    } else if (block.previous_block_id == latest) {
        Block tip = getBlock(latest);
        advance = tip.number == latest && !tip.hash.empty() && tip.hash == block.previous_block_hash;
    }
    if (advance) {
        const std::string number = std::to_string(block.number);
        batch.Put(kLatestBlockLegacy, number);
        batch.Put(chainMetaKey("latest_block"), number);
        batch.Put(chainMetaKey("latest_hash"), block.hash);
    }
    commit(handle, batch, false, false);
    // One append for the three lines: each append opens and closes the log.
    logger.log("AddBlock to levelDB: \n     key: " + blockHashKey(block.hash) + "\n     val: " + text + "\n");
    return true;
}
