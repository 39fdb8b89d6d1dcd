// Reading the block store: the shared read routines, the link and variant
// rules that every part of the store applies, the chain metadata (first
// block, tip, schema version) and the two block reads, by number and by
// hash.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/textutil.h"

namespace {

using Block = CFunctions::block_structure;
using namespace storekeys;
using storeinternals::chainEnd;
using storeinternals::commit;
using storeinternals::noBlock;
using storeinternals::reportNoDatabase;

// Parsed copies of the block texts read last by hash. Validating one block
// reads its parent, the parent's recent ancestors and the tip several times
// over, and parsing a text costs far more than reading it; a slot answers
// only for the very text it was parsed from, so a changed text is parsed
// afresh and every answer is the parse of what the store holds. Slots are
// chosen by the hash, so memory stays bounded.
class ParsedBlocks {
public:
    // The parse of text, the block with this hash; with `keep` false a
    // parse made afresh is not kept.
    Block parse(const std::string& hash, const std::string& text, bool keep = true) {
        if (text.empty()) return noBlock();
        if (text.size() > kMaxText) return CBlockDB::parseSingleBlockJson(text);
        const std::size_t at = std::hash<std::string>()(hash) % kSlots;
        {
            CLockGuard lock(mutex_);
            const Slot& slot = slots_[at];
            if (slot.hash == hash && slot.text == text) return slot.block;
        }
        Block block = CBlockDB::parseSingleBlockJson(text);
        if (!keep) return block;
        CLockGuard lock(mutex_);
        Slot& slot = slots_[at];
        slot.hash = hash;
        slot.text = text;
        slot.block = block;
        return block;
    }

private:
    // Enough for the ancestors and the tip that one validation reads; with
    // texts of at most 32 KiB kept (most blocks are far smaller), the slots
    // hold a few tens of megabytes at the very most.
    static constexpr std::size_t kSlots = 256;
    static constexpr std::size_t kMaxText = 32 * 1024;
    struct Slot {
        std::string hash;
        std::string text;
        Block block;
    };
    CMutex mutex_;
    Slot slots_[kSlots] GUARDED_BY(mutex_);
};

ParsedBlocks& parsedBlocks() {
    static ParsedBlocks* cache = new ParsedBlocks();  // never destroyed: reads may run at exit
    return *cache;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared routines

bool CBlockDB::readKey(leveldb::DB* handle, const std::string& key, std::string& value, bool fillCache) {
    value.clear();
    if (handle == nullptr) return false;
    leveldb::ReadOptions options;
    options.fill_cache = fillCache;
    leveldb::Status st = handle->Get(options, key, &value);
    if (!st.ok()) {
        value.clear();
        return false;
    }
    return !value.empty();
}

bool CBlockDB::parseLongValue(const std::string& text, std::int64_t& number) {
    return textutil::parseStrictDecimal(text, number, textutil::DecimalLead::BlanksAndSign);
}

bool CBlockDB::readLongKey(leveldb::DB* handle, const std::string& key, std::int64_t& number) {
    std::string value;
    return readKey(handle, key, value) && parseLongValue(value, number);
}

CFunctions::block_structure CBlockDB::parseSingleBlockJson(const std::string& text) {
    if (text.empty()) return noBlock();
    std::vector<Block> blocks = CFunctions::readBlocks(text);
    if (blocks.empty()) return noBlock();
    return std::move(blocks.front());
}

std::string CBlockDB::rawCanonicalHash(leveldb::DB* handle, std::int64_t number) {
    std::string value;
    if (readKey(handle, canonicalHashKey(number), value)) return value;
    if (readKey(handle, canonicalBlockKey(number), value)) return parseSingleBlockJson(value).hash;
    return std::string();
}

CFunctions::block_structure CBlockDB::rawBlockByHash(leveldb::DB* handle, const std::string& hash) {
    std::string value;
    if (!readKey(handle, blockHashKey(hash), value)) return noBlock();
    return parsedBlocks().parse(hash, value);
}

bool CBlockDB::childConnectsToParent(const CFunctions::block_structure& child,
                                     const CFunctions::block_structure& parent) {
    return child.number > 0 && parent.number > 0 && child.previous_block_id == parent.number &&
           child.previous_block_id < child.number && !child.previous_block_hash.empty() && !parent.hash.empty() &&
           child.previous_block_hash == parent.hash;
}

bool CBlockDB::preferBlockVariant(const CFunctions::block_structure& candidate,
                                  const CFunctions::block_structure& current) {
    if (current.number < 1) return true;
    if (candidate.records.size() == current.records.size()) return candidate.hash < current.hash;
    return candidate.records.size() > current.records.size();
}

// ---------------------------------------------------------------------------
// Metadata

std::int64_t storeinternals::chainEnd(leveldb::DB* handle, const std::string& key, const char* legacy) {
    std::string value;
    if (!CBlockDB::readKey(handle, key, value)) CBlockDB::readKey(handle, legacy, value);
    std::int64_t number = -1;
    return CBlockDB::parseLongValue(value, number) ? number : -1;
}

std::int64_t CBlockDB::getFirstBlockId() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getFirstBlockId");
        return -1;
    }
    return chainEnd(handle, chainMetaKey("first_block"), kFirstBlockLegacy);
}

std::int64_t CBlockDB::getLatestBlockId() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getLatestBlockId");
        return -1;
    }
    return chainEnd(handle, chainMetaKey("latest_block"), kLatestBlockLegacy);
}

void CBlockDB::setFirstBlockId(std::int64_t number) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("setFirstBlockId");
        return;
    }
    leveldb::WriteBatch batch;
    batch.Put(kFirstBlockLegacy, std::to_string(number));
    batch.Put(chainMetaKey("first_block"), std::to_string(number));
    commit(handle, batch, false, false);
}

void CBlockDB::setLatestBlockId(std::int64_t number) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("setLatestBlockId");
        return;
    }
    // The tip number and the tip hash change together.
    Block tip = getBlock(number);
    leveldb::WriteBatch batch;
    batch.Put(kLatestBlockLegacy, std::to_string(number));
    batch.Put(chainMetaKey("latest_block"), std::to_string(number));
    if (!tip.hash.empty()) batch.Put(chainMetaKey("latest_hash"), tip.hash);
    commit(handle, batch, false, false);
}

int CBlockDB::getSchemaVersion() {
    leveldb::DB* handle = getDatabase();
    std::int64_t version = 0;
    if (handle == nullptr || !readLongKey(handle, schemaVersionKey(), version)) return 0;
    if (version > INT32_MAX || version < INT32_MIN) return 0;
    return static_cast<int>(version);
}

std::string CBlockDB::getLatestBlockHash() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return std::string();
    std::string hash;
    if (readKey(handle, chainMetaKey("latest_hash"), hash)) return hash;
    std::int64_t latest = getLatestBlockId();
    if (latest > 0) return getBlock(latest).hash;
    return std::string();
}

// ---------------------------------------------------------------------------
// Block reads

CFunctions::block_structure CBlockDB::getBlock(std::int64_t number) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getBlock");
        return noBlock();
    }
    std::string value;
    if (readKey(handle, canonicalHashKey(number), value)) {
        Block block = getBlockByHash(value);
        if (block.number > 0) return block;
    }
    readKey(handle, canonicalBlockKey(number), value);
    return parseSingleBlockJson(value);
}

CFunctions::block_structure CBlockDB::getBlockByHash(const std::string& hash, bool keep) {
    if (hash.empty()) return noBlock();
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getBlockByHash");
        return noBlock();
    }
    std::string value;
    readKey(handle, blockHashKey(hash), value, keep);
    return parsedBlocks().parse(hash, value, keep);
}
