// Block storage: AddBlock, the only way a block enters the store, and
// AddBlocks, which stores a list of blocks with the verdicts AddBlock would
// give them one after another. A block meets the store's own admission
// checks and the storage validator, then is written under its hash and slot
// and, in a second batch, with its canonical entry, the variant counter, the
// repaired next-block links of its parent and the advanced tip.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/rules/chainconstants.h"
#include "chain/chainvalidator.h"
#include "chain/forkadmission.h"
#include "chain/replay/ledgerstate.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/filelogger.h"
#include "ledger/logthrottle.h"
#include "ledger/networkconfig.h"
#include "ledger/textutil.h"

namespace {

using Block = CFunctions::block_structure;
using AddResult = CBlockDB::add_result;
using namespace storekeys;
using storeinternals::commit;
using storeinternals::reportNoDatabase;

// The admission checks made before the store is read, in their order: the
// refusal line for the log, or empty when the block passes. `text` is set to
// the block's stored text once the checks reach it: `made` when given (the
// text form made ahead, moved out), else made here. A genesis is checked against
// "varnel.conf", read into `config`. recordSizesHold: every record's size was
// found valid beside the store (block_verdicts::formHolds), so it is not
// checked again.
std::string admissionRefusal(const Block& block, std::string& text, std::optional<CNetworkConfig>& config,
                             std::string* made = nullptr, bool recordSizesHold = false) {
    if (!(block.previous_block_id < block.number || block.previous_block_id == -1))
        return "Reject block: previous block id is not before block number.\n";
    if (block.previous_block_id < 1) {
        config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
        if (!config->genesisMatches(block.number, block.hash))
            return "Reject block: genesis block does not match varnel.conf.\n";
    }
    if (block.records.size() > chainconstants::kMaxBlockRecords) return "Reject block: too many records.\n";
    CFunctions functions;
    // A few records are compared with those before them; more go in a set.
    constexpr std::size_t kFewRecords = 16;
    std::unordered_set<std::string_view> hashes;
    const auto& records = block.records;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (!recordSizesHold && !functions.isRecordSizeValid(r)) return "Reject block: oversized record.\n";
        if (r.hash.empty()) continue;
        bool seen = false;
        if (records.size() <= kFewRecords) {
            for (std::size_t j = 0; j < i && !seen; ++j) seen = records[j].hash == r.hash;
        } else {
            seen = !hashes.insert(r.hash).second;
        }
        if (seen) return "Reject block: duplicate record hash.\n";
    }
    text = made != nullptr ? std::move(*made) : functions.blockJSON(block);
    if (text.size() > chainconstants::kMaxBlockTextBytes) return "Reject block: serialized block is too large.\n";
    return std::string();
}

// A batch with a note for each of its operations, in their order, for
// what its writer knows of them (storeinternals::commit takes the notes).
struct NotedBatch {
    leveldb::WriteBatch batch;
    storeinternals::BatchNotes notes;

    // Puts the value under key; the operation's note is returned.
    storeinternals::OpNote& put(const std::string& key, const std::string& value) {
        batch.Put(key, value);
        return notes.emplace_back();
    }
};

// The batch runs are written with, kept from one run to the next under the
// store lock that each run holds: its buffer, grown to a run's size once,
// is not grown again from nothing for every run (a run's texts come to
// hundreds of kilobytes, and each growth past the allocator's threshold
// maps fresh pages). Emptied after each run; a buffer grown past kKeptBytes
// is let go.
constexpr std::size_t kKeptBytes = 4 << 20;
NotedBatch& runBatch() REQUIRES(CBlockDB::storeLock()) {
    static NotedBatch batch;
    return batch;
}
void emptyRunBatch(NotedBatch& batch) {
    if (batch.batch.ApproximateSize() > kKeptBytes) {
        batch = NotedBatch();
        return;
    }
    batch.batch.Clear();
    batch.notes.clear();
}

// What a read told of a key's value before a batch: nothing, or what it
// held (none when not stored).
using ReadValue = std::optional<std::optional<std::string>>;

// Notes in `note` what a read found under its key.
void noteRead(storeinternals::OpNote& note, ReadValue read) {
    if (!read) return;
    note.known = true;
    note.before = std::move(*read);
}

// CBlockDB::readKey, noting in `read`, when given, what the store held
// under key (nothing, or the value) where the read tells it, so that the
// write of the batch need not read the key again.
bool readNoting(leveldb::DB* handle, const std::string& key, std::string& value, ReadValue* read) {
    value.clear();
    const leveldb::Status st = handle->Get(leveldb::ReadOptions(), key, &value);
    if (st.ok()) {
        if (read != nullptr) read->emplace(value);
        return !value.empty();
    }
    value.clear();
    if (st.IsNotFound() && read != nullptr) read->emplace(std::nullopt);
    return false;
}

// Blocks judged but not yet written, in their order, so that the index
// writes of a run read them as the store will hold them. A run's numbers
// rise block by block, so a number is found by halving; a hash is asked for
// only where a stale link is repaired, and found by a scan from the latest.
struct PendingBlocks {
    std::vector<const Block*> blocks;

    void add(const Block& b) { blocks.push_back(&b); }
    Block at(CBlockDB& db, std::int64_t number) const {
        auto it = std::lower_bound(blocks.begin(), blocks.end(), number,
                                   [](const Block* b, std::int64_t n) { return b->number < n; });
        return it != blocks.end() && (*it)->number == number ? **it : db.getBlock(number);
    }
    Block withHash(CBlockDB& db, const std::string& hash) const {
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            if ((*it)->hash == hash) return **it;
        return db.getBlockByHash(hash);
    }
};

// Whether text, a block's text form, is the text the block was read from
// (source, which may lack the form's final line break): the text then reads
// back as the block itself.
bool readsBackAsItself(const std::string& text, std::string_view source) {
    if (source.empty() || text.compare(0, source.size(), source) != 0) return false;
    return text.size() == source.size() || (text.size() == source.size() + 1 && text.back() == '\n');
}

// Whether the store may hold keys of one numbered kind (canonical entries,
// their copies, next-block numbers), asked for the rising numbers of a run's blocks: one
// iterator goes along them, so a run of new blocks costs a seek or two where
// a read per block asks every table of the store. False means the store
// holds no such key; true that it may, and the caller reads it. The store
// must not change while it is asked (AddBlocks holds the store lock and
// writes a run only after judging it).
class NumberedKeys {
public:
    explicit NumberedKeys(leveldb::DB* handle) : handle_(handle) {}

    bool mayHold(const std::string& key) {
        if (!it_) it_.reset(handle_->NewIterator(leveldb::ReadOptions()));
        // The iterator stands at the first stored key at or after the one
        // sought last; a key between the two is not stored.
        if (sought_.empty() || key < sought_ || (it_->Valid() && it_->key().compare(key) < 0)) it_->Seek(key);
        sought_ = key;
        if (!it_->status().ok()) return true;
        return it_->Valid() && it_->key() == leveldb::Slice(key);
    }

private:
    leveldb::DB* handle_;
    std::unique_ptr<leveldb::Iterator> it_;
    std::string sought_;
};

// The parent's next-block entries, by number and by hash, for a block that
// takes its number's canonical entry: set when empty or already naming the
// block, repaired when they name no block or one that is not the parent's
// child, else left. Repairs are noted in `log`. True when the parent's
// next-hash entry names the block afterwards, so the store's walk goes on to
// it. What the next-hash entry held is noted with its write.
bool putParentLinks(CBlockDB& db, leveldb::DB* handle, const Block& block, const PendingBlocks& pending,
                    NotedBatch& batch, std::string& log, NumberedKeys* numbers = nullptr) {
    if (block.previous_block_id < 0) return false;
    const std::string want = std::to_string(block.number);
    const std::string numberKey = nextBlockIdKey(block.previous_block_id);
    std::string cur;
    if (!numbers || numbers->mayHold(numberKey)) CBlockDB::readKey(handle, numberKey, cur);
    if (cur.empty() || cur == want) {
        batch.put(numberKey, want);
    } else if (pending.at(db, textutil::parseLeadingDecimal(cur)).number < 1) {
        log += "Repair stale next-block index.\n";
        batch.put(numberKey, want);
    }
    if (block.previous_block_hash.empty()) return false;
    const std::string hashKey = nextHashKey(block.previous_block_hash);
    ReadValue read;
    readNoting(handle, hashKey, cur, &read);
    if (cur.empty() || cur == block.hash) {
        noteRead(batch.put(hashKey, block.hash), std::move(read));
        return true;
    }
    if (!CBlockDB::childConnectsToParent(pending.withHash(db, cur), pending.withHash(db, block.previous_block_hash))) {
        log += "Repair stale next-hash index.\n";
        noteRead(batch.put(hashKey, block.hash), std::move(read));
        return true;
    }
    return false;
}

// The keys of a block that block storage reads and writes, each built once.
struct BlockKeys {
    std::string hash;       // "block:" + its hash
    std::string canonical;  // "canonical:" + its number
    std::string copy;       // "b_" + its number
    explicit BlockKeys(const Block& b)
        : hash(blockHashKey(b.hash)), canonical(canonicalHashKey(b.number)), copy(canonicalBlockKey(b.number)) {}
};

// The block under its hash and its slot; the note of the text's write.
storeinternals::OpNote& putBlockText(const Block& block, const BlockKeys& keys, const std::string& text,
                                     NotedBatch& batch) {
    const std::size_t at = batch.notes.size();
    batch.put(keys.hash, text);
    batch.put(forkBlockKey(block), block.hash);
    return batch.notes[at];
}

// The canonical entry and its copy of a block that takes its number; the
// note of the copy's write.
storeinternals::OpNote& putCanonical(const Block& block, const BlockKeys& keys, const std::string& text,
                                     NotedBatch& batch) {
    batch.put(keys.canonical, block.hash);
    return batch.put(keys.copy, text);
}

// The tip moved to a block.
void putTip(const Block& block, NotedBatch& batch) {
    const std::string number = std::to_string(block.number);
    batch.put(kLatestBlockLegacy, number);
    batch.put(chainMetaKey("latest_block"), number);
    batch.put(chainMetaKey("latest_hash"), block.hash);
}

// Appends the log lines of a stored block to log, in place.
void appendStoredLine(std::string& log, const BlockKeys& keys, const std::string& text) {
    log += "AddBlock to levelDB: \n     key: ";
    log += keys.hash;
    log += "\n     val: ";
    log += text;
    log += "\n";
}

// AddBlock's work on an open store.
AddResult addOne(CBlockDB& db, leveldb::DB* handle, const Block& block) {
    CFileLogger logger;
    // A refusal is often caused by a peer: its line is held to a rate per
    // peer (the caller's source), so a hostile one cannot flood the log.
    auto reject = [&](const std::string& line) {
        CLogThrottle::log(line);
        return AddResult::refused;
    };
    // "varnel.conf" read once for the store: the validator's rules use it too.
    std::optional<CNetworkConfig> config;
    std::string text;
    const std::string refusal = admissionRefusal(block, text, config);
    if (!refusal.empty()) return reject(refusal);

    // From here on a store reads and then writes: one at a time.
    CLockGuard lock(CBlockDB::storeLock());
    const BlockKeys keys(block);
    std::string existing;
    if (CBlockDB::readKey(handle, keys.hash, existing)) {
        // Peers offer blocks held here again and again (each push, each
        // gossip): the line is written once per block.
        CLogThrottle::logOnce(block.hash, "FYI block hash allready exists... \n");
        return AddResult::already_stored;
    }
    std::string reason;
    bool extendsTip = false;
    if (!CChainValidator::validateBlockForStorage(db, block, reason, &extendsTip, config ? &*config : nullptr))
        return reject("Reject block: " + reason + ".\n");
    // A block off the tip met only the form rules so far; it is stored only
    // on a branch that the connected-chain rules accept, so that no key can
    // fill the store with blocks that no chain could ever take.
    if (!extendsTip) {
        if (!config) config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
        if (!CForkAdmission::acceptsBranch(db, block, *config, reason))
            return reject("Reject block: " + reason + ".\n");
    }

    // The block under its hash and slot first; the indexes that point at it
    // in a second batch, so no index ever names a block that is not stored.
    {
        NotedBatch batch;
        putBlockText(block, keys, text, batch);
        if (!commit(handle, batch.batch, false, false))
            return reject("Reject block: the store could not be written.\n");
    }

    NotedBatch batch;
    Block current = db.getBlock(block.number);
    // Only a block that met the full rules may take a number's canonical
    // entry from another block; the best-chain rebuild decides the rest.
    const bool preferred = current.number <= 0 || (extendsTip && CBlockDB::preferBlockVariant(block, current));
    if (preferred) putCanonical(block, keys, text, batch);
    if (current.number >= 1) {
        logger.log("Store same-slot block variant: " + blockHashKey(block.hash) + "\n");
        std::string stored;
        std::int64_t count = 0;
        if (CBlockDB::readKey(handle, forkVariantCountKey(), stored) && CBlockDB::parseLongValue(stored, count))
            count += 1;
        else
            count = CBlockDB::scanForkVariantCount(handle);
        batch.put(forkVariantCountKey(), std::to_string(count));
        if (!preferred) {
            commit(handle, batch.batch, false, false);
            return AddResult::stored;
        }
    }

    std::string log;
    putParentLinks(db, handle, block, PendingBlocks(), batch, log);

    const std::int64_t latest = db.getLatestBlockId();
    bool advance = false;
    if (block.previous_block_id < 1 && latest < 0) {
        advance = true;
    } else if (block.previous_block_id == latest) {
        Block tip = db.getBlock(latest);
        advance = tip.number == latest && !tip.hash.empty() && tip.hash == block.previous_block_hash;
    }
    if (advance) putTip(block, batch);
    commit(handle, batch.batch, false, false);
    // One append for the lines of the block: each append opens and closes the log.
    appendStoredLine(log, keys, text);
    logger.log(log);
    return AddResult::stored;
}

}  // namespace

bool CBlockDB::AddBlock(CFunctions::block_structure block) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("AddBlock");
        return false;
    }
    return addOne(*this, handle, block) != AddResult::refused;
}

CBlockDB::adoption CBlockDB::storeAdoptingFirst(const CFunctions::block_structure& block) {
    CLockGuard lock(storeLock());
    adoption out;
    out.already = getBlockByHash(block.hash).number > 0;
    out.added = AddBlock(block);
    if (!out.already && out.added && getFirstBlockId() == -1 && block.previous_block_id <= 0)
        setFirstBlockId(block.number);
    return out;
}

std::vector<CBlockDB::add_result> CBlockDB::AddBlocks(const std::vector<CFunctions::block_structure>& blocks,
                                                      const std::function<void(std::size_t, bool)>& judged,
                                                      const std::vector<std::string_view>* sources,
                                                      const std::shared_ptr<const std::vector<Block>>& shared,
                                                      std::vector<std::string>* texts,
                                                      const std::vector<block_verdicts>* verdicts) {
    std::vector<add_result> results(blocks.size(), add_result::refused);
    // A handed block shares the caller's list when the caller shares it.
    const bool sharesList = shared != nullptr && shared.get() == &blocks;
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("AddBlocks");
        return results;
    }
    auto tell = [&](std::size_t i, add_result r) {
        results[i] = r;
        if (judged) judged(i, r != add_result::refused);
    };
    CLockGuard lock(storeLock());
    std::optional<CNetworkConfig> config;
    std::size_t i = 0;
    while (i < blocks.size()) {
        std::string existing;
        if (readKey(handle, blockHashKey(blocks[i].hash), existing)) {
            tell(i, add_result::already_stored);
            ++i;
            continue;
        }
        // A run: blocks that extend the stored tip one after another.
        if (!config) config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
        CChainValidator::tip_run run;
        const bool onTip = blocks[i].previous_block_id >= 1 && blocks[i].previous_block_id == getLatestBlockId();
        const bool runs = onTip && (CChainValidator::resumeTipRun(run, blocks[i].previous_block_id, generation()) ||
                                    CChainValidator::startTipRun(*this, run, *config));
        PendingBlocks pending;
        // The run's writes, with what was read here of the keys they write
        // (the run's block texts and next-hash entries): the write does not
        // read them again. A run block whose text reads back as itself is
        // handed to the next rebuild with the writes of its text (under both
        // keys).
        NotedBatch& batch = runBatch();
        emptyRunBatch(batch);  // as every run leaves it, unless one was cut short
        // A block's seven writes at most, and the tip's three.
        batch.notes.reserve(7 * (blocks.size() - i) + 3);
        std::string log;        // the lines of the run's stored blocks
        std::string refused;    // the refusal that ended the run
        std::size_t taken = 0;  // run blocks judged
        bool linked = true;     // the store's walk leads through every stored run block
        std::vector<std::size_t> stored;
        // A number is held when its canonical entry or its copy is stored
        // (what getBlock reads); a parent's next-block number is read when
        // stored.
        NumberedKeys canonical(handle), copies(handle), nextNumbers(handle);
        while (runs && i + taken < blocks.size()) {
            const Block& b = blocks[i + taken];
            const BlockKeys keys(b);
            ReadValue textBefore;  // what the block's text key held, when read
            // Anything but the next block on the tip goes to AddBlock, after
            // the run before it is written.
            if (b.previous_block_id != run.parent.number || b.previous_block_hash != run.parent.hash ||
                b.hash.empty() || (taken > 0 && readNoting(handle, keys.hash, existing, &textBefore)))
                break;
            const bool canonicalHeld = canonical.mayHold(keys.canonical);
            const bool copyHeld = copies.mayHold(keys.copy);
            if ((canonicalHeld || copyHeld) && getBlock(b.number).number > 0) break;
            std::string text;
            const std::size_t at = i + taken;
            std::string* made =
                texts != nullptr && at < texts->size() && !(*texts)[at].empty() ? &(*texts)[at] : nullptr;
            const block_verdicts* known = verdicts != nullptr && at < verdicts->size() ? &(*verdicts)[at] : nullptr;
            std::string refusal = admissionRefusal(b, text, config, made, known != nullptr && known->formHolds);
            std::string reason;
            if (refusal.empty() && !CChainValidator::validateOnTipRun(*this, run, b, reason, known))
                refusal = "Reject block: " + reason + ".\n";
            ++taken;
            if (!refusal.empty()) {
                // The blocks after it name a parent that is not stored: they
                // meet AddBlock one by one.
                refused = refusal;
                tell(i + taken - 1, add_result::refused);
                break;
            }
            const std::size_t textAt = batch.notes.size();
            noteRead(putBlockText(b, keys, text, batch), std::move(textBefore));
            storeinternals::OpNote& copy = putCanonical(b, keys, text, batch);
            // No copy under its number: the store holds no such key.
            if (!copyHeld) noteRead(copy, ReadValue(std::in_place, std::nullopt));
            const std::size_t copyAt = batch.notes.size() - 1;
            linked = putParentLinks(*this, handle, b, pending, batch, log, &nextNumbers);
            pending.add(b);
            appendStoredLine(log, keys, text);
            if (sources && i + taken - 1 < sources->size() && readsBackAsItself(text, (*sources)[i + taken - 1])) {
                std::shared_ptr<const Block> held =
                    sharesList ? std::shared_ptr<const Block>(shared, &b) : std::make_shared<const Block>(b);
                auto block = std::make_shared<const storeinternals::HandedBlock>(
                    storeinternals::HandedBlock{std::move(held), std::move(text)});
                batch.notes[textAt].handed = block;
                batch.notes[copyAt].handed = std::move(block);
            }
            stored.push_back(i + taken - 1);
            tell(i + taken - 1, add_result::stored);
            // The store's walk takes another child of the parent: the run's
            // states are not the walk's past this block.
            if (!linked) break;
        }
        if (taken == 0) {
            tell(i, addOne(*this, handle, blocks[i]));
            ++i;
            continue;
        }
        if (!stored.empty()) {
            putTip(blocks[stored.back()], batch);
            // The rules checked every handed block's form on it, as it is:
            // the journal hands each on to the next rebuild.
            const bool written = commit(handle, batch.batch, false, false, &batch.notes);
            // While the store holds exactly what the run judged, the next
            // call's blocks on its last block go on with it.
            if (written && refused.empty() && linked) {
                // The store's walk now ends at the run's last block, along
                // the run's blocks: the next ledger build of the tip goes on
                // from the run's last state.
                if (run.walkedByLinks) CLedgerState::keepExtendedTip(run.parentState);
                CChainValidator::keepTipRun(std::move(run), generation());
            }
            if (!written) {
                for (std::size_t k : stored) results[k] = add_result::refused;
                log.clear();
                for (std::size_t k = 0; k < stored.size(); ++k)
                    log += "Reject block: the store could not be written.\n";
            }
        }
        // One append for the run's stored blocks, in their order; the
        // refusal that ended it is held to the rate of refusals.
        emptyRunBatch(batch);
        if (!log.empty()) CFileLogger::log(log);
        if (!refused.empty()) CLogThrottle::log(refused);
        i += taken;
    }
    return results;
}
