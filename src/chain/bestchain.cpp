// The best-chain rebuild: over every stored block, the longest branch from
// the first block that the connected-chain rules accept becomes the
// canonical chain, with its canonical entries, next-block links, tip and the
// record of a changed tip written in one synced batch.
//
// A node rebuilds after every store, so the rebuild keeps what it learnt:
//  - the identity of every stored block (number, parent, record count and
//    the keys holding its copies), brought up to date from the store's
//    journal of changed chain-index keys, so that only changed keys are read
//    and parsed again;
//  - the connected-chain replay of the chain it validated last, so that a
//    chain built on it is validated from where it ended, and a branch that
//    leaves it within the replay's undo depth from where it leaves;
//  - the chain it wrote last, so that only the keys of blocks past the point
//    where the new chain leaves it, and keys written since, are compared.
// Every result equals that of a rebuild from nothing: whatever cannot be
// brought up to date (a reopened or erased store, a failed write, a changed
// configuration) is dropped and made again.
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/chainvalidator.h"
#include "chain/replay/connectedchain.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/filelogger.h"
#include "ledger/networkconfig.h"
#include "ledger/parallelverifier.h"
#include "ledger/parallelwork.h"

namespace {

using Block = CFunctions::block_structure;
using namespace storekeys;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// What decides between two branches: their length, the number they end at,
// and their first blocks by the variant rule.
struct BranchFigures {
    std::int64_t length;
    std::int64_t tip;
    std::size_t records;
    const std::string* hash;
};

bool preferBranch(const BranchFigures& candidate, const BranchFigures& current) {
    if (candidate.length != current.length) return candidate.length > current.length;
    if (candidate.tip != current.tip) return candidate.tip > current.tip;
    if (candidate.records != current.records) return candidate.records > current.records;
    return *candidate.hash < *current.hash;
}

// A stored block as the listing of stored blocks gives it: the first copy in
// key order, parsed. Only what the choice of branch reads is kept; the whole
// block is read again from its first copy when it is validated or written.
//
// Nearly every block is held by "block:" + its own hash and, when canonical,
// by "b_" + its number: those two copies are flags. Any other key holding it
// (a legacy copy, a copy under another block's key) is listed apart.
struct Head {
    struct Copy {
        CopyKind kind;
        std::string suffix;  // the key text after its prefix
    };
    std::int64_t number = 0;
    std::int64_t previousId = 0;
    std::uint32_t parent = kNone;  // the id of its previous hash, if it has one
    std::uint32_t records = 0;
    bool hashCopy = false;       // "block:" + its own hash holds it
    bool canonicalCopy = false;  // "b_" + its number holds it
    bool inOrder = false;        // it stands in the order by number
    std::vector<Copy> others;    // every other key holding it
    bool alive() const { return hashCopy || canonicalCopy || !others.empty(); }
};

// What one rebuild learnt from the keys it read: the whole blocks it parsed
// and, after a full read, which keys hold the exact text of their block.
struct Pass {
    std::unordered_map<std::uint32_t, Block> blocks;
    bool fullRead = false;
    std::unordered_map<std::uint32_t, std::string> texts;      // after a full read: the text of each block
    std::unordered_set<std::uint32_t> hashTextExact;           // "block:" + hash holds the block's text
    std::unordered_map<std::string, std::uint32_t> copyExact;  // "b_" key -> id whose text it holds
    std::unordered_set<std::uint32_t> touched;                 // heads whose first copy was replaced
    // Heads whose first copy moved to another key holding the very same
    // text: what a replay read of them still holds.
    std::unordered_set<std::uint32_t> movedSameText;
    // Heads that no key held when this pass began: no replay read them and
    // no rebuild wrote them, so a later key of this pass taking their first
    // copy replaces nothing (block storage writes a block's own key first
    // and its canonical copy, which comes first in key order, after it).
    std::unordered_set<std::uint32_t> born;
    // The keys this pass takes from the journal; the handle it reads.
    std::unordered_set<std::string> journalKeys;
    leveldb::DB* handle = nullptr;
};

// A stored text parsed ahead, on every core, while the store is read in
// full: its blocks and the text each of them writes as.
struct ParsedText {
    std::vector<Block> blocks;
    std::vector<std::string> texts;
};

// What the rebuild keeps between calls; guarded by CBlockDB::storeLock().
class RebuildCache {
public:
    // Brings the view of stored blocks up to date: from the keys written
    // since the last sync when the store could tell them (journal), else by
    // reading every block text.
    void sync(leveldb::DB* handle, const std::string& config, bool journal, const std::vector<std::string>& keys,
              Pass& pass);
    // The session of the store's change journal that the view follows.
    std::uint64_t& journalSession() { return session_; }
    // Forgets everything (the next sync reads the store afresh).
    void drop() { *this = RebuildCache(); }
    // Whether the view (and the replay) were made for this configuration.
    bool madeFor(const std::string& config) const { return config_ == config; }

    std::uint32_t find(const std::string& hash) const {
        auto it = ids_.find(hash);
        return it == ids_.end() ? kNone : it->second;
    }
    const std::string& hashOf(std::uint32_t id) const { return *names_[id]; }
    const Head& head(std::uint32_t id) const { return heads_[id]; }
    std::size_t size() const { return heads_.size(); }
    // Living heads, ascending by number.
    const std::vector<std::uint32_t>& order();
    // The whole block of a living head, from the pass or its first copy; a
    // block numbered -1 when the copy no longer holds it.
    const Block& block(leveldb::DB* handle, std::uint32_t id, Pass& pass);

    // The connected-chain replay of the chain validated last, and the ids of
    // its blocks.
    std::unique_ptr<CConnectedChain> replay;
    std::vector<std::uint32_t> replayIds;
    // The chain the last rebuild wrote, and every chain-index key written
    // since (by anyone, that rebuild included).
    bool written = false;
    std::vector<std::uint32_t> writtenIds;
    std::vector<std::int64_t> writtenNumbers;
    std::unordered_set<std::string> dirty;
    std::unordered_set<std::uint32_t> touchedSinceWrite;
    // The first block number the written chain was chosen for.
    std::int64_t writtenFirst = -1;
    // Heads that came alive since the last write, in the order they did.
    std::vector<std::uint32_t> bornSinceWrite;
    // The ids whose header names id as parent (alive or not, linking or not).
    const std::vector<std::uint32_t>& childrenOf(std::uint32_t id) const {
        static const std::vector<std::uint32_t> none;
        auto it = children_.find(id);
        return it == children_.end() ? none : it->second;
    }

private:
    std::uint32_t intern(const std::string& hash);
    // The key of the copy the listing takes; empty for a block no key holds.
    std::string firstKey(std::uint32_t id) const;
    void readAll(leveldb::DB* handle, Pass& pass);
    void apply(leveldb::DB* handle, const std::string& key, Pass& pass);
    // Adds the copies that value holds under key; ids whose header this
    // set go to fresh. parsed, when given, is value parsed ahead (taken).
    void addCopies(const std::string& key, std::string_view value, Pass& pass, std::unordered_set<std::uint32_t>& fresh,
                   ParsedText* parsed = nullptr);
    // Removes key from the copies of id.
    void removeCopy(std::uint32_t id, const std::string& key);
    // Takes the header of id from b, its first copy.
    void setHead(std::uint32_t id, Block&& b, Pass& pass);
    // Truncates the replay before the first block whose copy was replaced.
    void forgetReplayFrom(const std::unordered_set<std::uint32_t>& touched);

    bool loaded_ = false;
    std::uint64_t session_ = 0;
    std::string config_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<const std::string*> names_;  // the keys of ids_, which never move
    std::vector<Head> heads_;
    // The block whose "b_" + number flag stands for that key.
    std::unordered_map<std::int64_t, std::uint32_t> canonicalAt_;
    // Keys in the heads' other copies, with the ids they hold there.
    std::unordered_map<std::string, std::vector<std::uint32_t>> holds_;
    std::vector<std::uint32_t> order_;
    bool orderSorted_ = true;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
    CFunctions functions_;
};

RebuildCache g_cache;

// What the last rebuild found, so that a rebuild of an unchanged store under
// an unchanged configuration answers at once.
struct RebuildMemo {
    bool valid = false;
    std::uint64_t generation = 0;
    std::string config;
    std::int64_t result = -1;
};
RebuildMemo g_rebuildMemo;  // guarded by CBlockDB::storeLock()

std::uint32_t RebuildCache::intern(const std::string& hash) {
    auto [at, inserted] = ids_.emplace(hash, static_cast<std::uint32_t>(names_.size()));
    if (inserted) {
        names_.push_back(&at->first);
        heads_.emplace_back();
    }
    return at->second;
}

std::string RebuildCache::firstKey(std::uint32_t id) const {
    const Head& h = heads_[id];
    std::string best;
    auto consider = [&](std::string key) {
        if (best.empty() || key < best) best = std::move(key);
    };
    if (h.canonicalCopy) consider(canonicalBlockKey(h.number));
    if (!h.others.empty()) consider(copyPrefix(h.others.front().kind) + h.others.front().suffix);
    if (h.hashCopy) consider(CBlockDB::blockHashKey(*names_[id]));
    return best;
}

void RebuildCache::setHead(std::uint32_t id, Block&& b, Pass& pass) {
    // Interned first: it may move heads_.
    const std::uint32_t parent = b.previous_block_hash.empty() ? kNone : intern(b.previous_block_hash);
    Head& h = heads_[id];
    if (h.number != b.number) {
        if (h.inOrder) orderSorted_ = false;
        if (h.canonicalCopy) {
            // "b_" + the old number no longer follows from the header: it
            // becomes an other copy.
            const std::string key = canonicalBlockKey(h.number);
            canonicalAt_.erase(h.number);
            h.canonicalCopy = false;
            Head::Copy c{kCanonicalCopy, key.substr(std::string_view(kCanonicalCopyPrefix).size())};
            auto at = std::lower_bound(
                h.others.begin(), h.others.end(), key,
                [](const Head::Copy& x, const std::string& k) { return copyPrefix(x.kind) + x.suffix < k; });
            h.others.insert(at, std::move(c));
            holds_[key].push_back(id);
        }
    }
    if (h.parent != parent) {
        if (h.parent != kNone) {
            std::vector<std::uint32_t>& siblings = children_[h.parent];
            siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
        }
        if (parent != kNone) children_[parent].push_back(id);
    }
    h.number = b.number;
    h.previousId = b.previous_block_id;
    h.parent = parent;
    h.records = static_cast<std::uint32_t>(b.records.size());
    pass.blocks[id] = std::move(b);
}

void RebuildCache::addCopies(const std::string& key, std::string_view value, Pass& pass,
                             std::unordered_set<std::uint32_t>& fresh, ParsedText* parsed) {
    const std::optional<CopyKind> kind = copyKindOf(key);
    if (!kind) return;
    const std::string suffix = key.substr(std::string_view(copyPrefix(*kind)).size());
    if (pass.fullRead && *kind == kHashCopy) {
        // The usual second copy of a block read in full: its text is exactly
        // that of the copy read before it (under "b_"), so it holds that one
        // block and nothing needs parsing.
        const std::uint32_t id = find(suffix);
        auto text = id == kNone ? pass.texts.end() : pass.texts.find(id);
        if (text != pass.texts.end() && text->second == value && !heads_[id].hashCopy) {
            heads_[id].hashCopy = true;
            pass.hashTextExact.insert(id);
            return;
        }
    }
    std::vector<std::uint32_t> held;
    std::vector<Block> blocks = parsed ? std::move(parsed->blocks) : CFunctions::readBlocks(value);
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        Block& b = blocks[j];
        if (b.number <= 0 || b.hash.empty()) continue;
        const std::uint32_t id = intern(b.hash);
        if (std::find(held.begin(), held.end(), id) != held.end()) continue;  // the first copy in a text counts
        held.push_back(id);
        Head& h = heads_[id];
        const bool wasAlive = h.alive();
        const std::string before = firstKey(id);
        if (!wasAlive) h.number = b.number;  // this copy gives the header
        const bool ownHashKey = *kind == kHashCopy && suffix == b.hash;
        if ((ownHashKey && h.hashCopy) || (h.canonicalCopy && key == canonicalBlockKey(h.number)))
            continue;  // known already
        if (ownHashKey) {
            h.hashCopy = true;
        } else if (*kind == kCanonicalCopy && !h.canonicalCopy && h.number == b.number &&
                   key == canonicalBlockKey(b.number) && !canonicalAt_.count(b.number)) {
            h.canonicalCopy = true;
            canonicalAt_[b.number] = id;
        } else {
            auto at = std::lower_bound(
                h.others.begin(), h.others.end(), key,
                [](const Head::Copy& x, const std::string& k) { return copyPrefix(x.kind) + x.suffix < k; });
            if (at != h.others.end() && copyPrefix(at->kind) + at->suffix == key) continue;  // known already
            h.others.insert(at, Head::Copy{*kind, suffix});
            holds_[key].push_back(id);
        }
        if (!wasAlive) bornSinceWrite.push_back(id);
        // A head that died earlier in this pass was touched then.
        if (!wasAlive && !pass.fullRead && !pass.touched.count(id)) pass.born.insert(id);
        if (!wasAlive && h.inOrder) {
            orderSorted_ = false;  // it died and lives again, perhaps at another number
        } else if (!wasAlive) {
            if (!order_.empty() && heads_[order_.back()].number > b.number) orderSorted_ = false;
            order_.push_back(id);
            h.inOrder = true;
        }
        if (pass.fullRead) {
            // The exact-text flags compare with the text of the first copy.
            auto known = pass.texts.find(id);
            auto textOfBlock = [&] {
                return parsed && j < parsed->texts.size() ? std::move(parsed->texts[j]) : functions_.blockJSON(b);
            };
            const std::string& text =
                known != pass.texts.end() && firstKey(id) != key ? known->second : (pass.texts[id] = textOfBlock());
            if (value == text) {
                if (ownHashKey) pass.hashTextExact.insert(id);
                if (*kind == kCanonicalCopy) pass.copyExact[key] = id;
            }
        }
        if (firstKey(id) == before) continue;
        // This key now holds the copy the listing takes. When it holds the
        // text of the copy that held it before (block storage and the
        // rebuild write one text under both keys of a block), a replay of
        // the block stays what it was; the copy before must not itself be
        // written in this pass, so that its text is the one replayed.
        if (wasAlive && !pass.born.count(id)) {
            std::string previous;
            const bool same = pass.handle != nullptr && !pass.journalKeys.count(before) &&
                              pass.handle->Get(leveldb::ReadOptions(), before, &previous).ok() && previous == value;
            (same ? pass.movedSameText : pass.touched).insert(id);
        }
        fresh.insert(id);
        setHead(id, std::move(b), pass);
    }
}

void RebuildCache::removeCopy(std::uint32_t id, const std::string& key) {
    Head& h = heads_[id];
    const CopyKind kind = *copyKindOf(key);
    if (kind == kHashCopy && h.hashCopy && key == CBlockDB::blockHashKey(*names_[id])) {
        h.hashCopy = false;
        return;
    }
    if (kind == kCanonicalCopy && h.canonicalCopy && key == canonicalBlockKey(h.number)) {
        h.canonicalCopy = false;
        canonicalAt_.erase(h.number);
        return;
    }
    auto at = std::find_if(h.others.begin(), h.others.end(),
                           [&](const Head::Copy& c) { return copyPrefix(c.kind) + c.suffix == key; });
    if (at != h.others.end()) h.others.erase(at);
}

void RebuildCache::readAll(leveldb::DB* handle, Pass& pass) {
    const std::uint64_t session = session_;
    drop();
    session_ = session;
    pass.fullRead = true;
    pass.handle = nullptr;
    std::unordered_set<std::uint32_t> fresh;
    // Keys arrive in order, so the first key holding a block gives its
    // head. They are taken a chunk at a time: the chunk's canonical copies
    // parsed on every core first (parsing is most of a full read), then
    // each key taken in order as it came. A block's own "block:" copy comes
    // after its canonical one and nearly always holds the same text, which
    // needs no parsing; any other is parsed when taken.
    constexpr std::size_t kChunk = 1024;
    std::vector<std::pair<std::string, std::string>> chunk;
    std::vector<ParsedText> parsed;
    std::vector<char> ahead;  // per key of the chunk: parsed on every core
    auto takeChunk = [&] {
        parsed.assign(chunk.size(), ParsedText());
        ahead.assign(chunk.size(), 0);
        for (std::size_t i = 0; i < chunk.size(); ++i) ahead[i] = copyKindOf(chunk[i].first) != kHashCopy;
        parallelwork::forEachIndex(chunk.size(), [&](std::size_t i) {
            if (!ahead[i]) return;
            const CFunctions functions;
            ParsedText& p = parsed[i];
            p.blocks = CFunctions::readBlocks(chunk[i].second);
            for (const Block& b : p.blocks) p.texts.push_back(functions.blockJSON(b));
        });
        for (std::size_t i = 0; i < chunk.size(); ++i)
            addCopies(chunk[i].first, chunk[i].second, pass, fresh, ahead[i] ? &parsed[i] : nullptr);
        chunk.clear();
    };
    loaded_ = storeinternals::forEachBlockText(handle, [&](std::string_view key, std::string_view text) {
        chunk.emplace_back(key, text);
        if (chunk.size() >= kChunk) takeChunk();
    });
    takeChunk();
    pass.touched.clear();
    pass.movedSameText.clear();
    pass.born.clear();
    pass.texts.clear();
}

void RebuildCache::apply(leveldb::DB* handle, const std::string& key, Pass& pass) {
    const std::optional<CopyKind> kind = copyKindOf(key);
    if (!kind) return;
    // The ids the key held before.
    std::vector<std::uint32_t> before;
    auto held = holds_.find(key);
    if (held != holds_.end()) {
        before = std::move(held->second);
        holds_.erase(held);
    }
    if (*kind == kHashCopy) {
        const std::uint32_t id = find(key.substr(std::string_view(kBlockPrefix).size()));
        if (id != kNone && heads_[id].hashCopy) before.push_back(id);
    } else if (*kind == kCanonicalCopy) {
        std::int64_t number = 0;
        if (CBlockDB::parseLongValue(key.substr(std::string_view(kCanonicalCopyPrefix).size()), number)) {
            auto at = canonicalAt_.find(number);
            if (at != canonicalAt_.end() && canonicalBlockKey(number) == key) before.push_back(at->second);
        }
    }
    std::vector<std::uint32_t> firstLost;
    for (std::uint32_t id : before) {
        const std::string first = firstKey(id);
        removeCopy(id, key);
        if (first == key) firstLost.push_back(id);
    }
    std::string value;
    std::unordered_set<std::uint32_t> fresh;
    if (handle->Get(leveldb::ReadOptions(), key, &value).ok()) addCopies(key, value, pass, fresh);
    // A block whose first copy was this key and that took no header from it
    // again: its next copy, read again, gives it now.
    for (std::uint32_t id : firstLost) {
        pass.touched.insert(id);
        if (fresh.count(id)) continue;
        const Head& h = heads_[id];
        if (!h.alive()) {
            orderSorted_ = false;
            continue;
        }
        std::string text;
        Block found;
        found.number = -1;
        if (handle->Get(leveldb::ReadOptions(), firstKey(id), &text).ok())
            for (Block& b : CFunctions::readBlocks(text))
                if (b.number > 0 && b.hash == hashOf(id)) {
                    found = std::move(b);
                    break;
                }
        if (found.number <= 0) {
            // The store no longer matches what the journal told: read afresh.
            loaded_ = false;
            return;
        }
        setHead(id, std::move(found), pass);
    }
}

void RebuildCache::forgetReplayFrom(const std::unordered_set<std::uint32_t>& touched) {
    if (!replay || touched.empty()) return;
    std::size_t keep = replayIds.size();
    for (std::size_t i = 0; i < replayIds.size(); ++i)
        if (touched.count(replayIds[i])) {
            keep = i;
            break;
        }
    while (replayIds.size() > keep) {
        if (!replay->pop()) {
            replay.reset();
            replayIds.clear();
            return;
        }
        replayIds.pop_back();
    }
}

void RebuildCache::sync(leveldb::DB* handle, const std::string& config, bool journal,
                        const std::vector<std::string>& keys, Pass& pass) {
    if (config != config_) {
        replay.reset();
        replayIds.clear();
    }
    if (journal && loaded_) {
        pass.handle = handle;
        pass.journalKeys.insert(keys.begin(), keys.end());
        std::unordered_set<std::string> seen;
        for (const std::string& key : keys) {
            if (!seen.insert(key).second) continue;
            apply(handle, key, pass);
            if (!loaded_) break;
            dirty.insert(key);
        }
    }
    if (!journal || !loaded_) {
        // Everything is read again; the replay and the written chain stay
        // only when every block keeps its id and first copy, which a fresh
        // read cannot tell: both go.
        readAll(handle, pass);
        replay.reset();
        replayIds.clear();
        written = false;
        dirty.clear();
        touchedSinceWrite.clear();
    }
    config_ = config;
    forgetReplayFrom(pass.touched);
    touchedSinceWrite.insert(pass.touched.begin(), pass.touched.end());
    touchedSinceWrite.insert(pass.movedSameText.begin(), pass.movedSameText.end());
}

const std::vector<std::uint32_t>& RebuildCache::order() {
    if (!orderSorted_) {
        order_.clear();
        for (std::uint32_t id = 0; id < heads_.size(); ++id) {
            heads_[id].inOrder = heads_[id].alive();
            if (heads_[id].inOrder) order_.push_back(id);
        }
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return heads_[a].number < heads_[b].number; });
        orderSorted_ = true;
    }
    return order_;
}

const Block& RebuildCache::block(leveldb::DB* handle, std::uint32_t id, Pass& pass) {
    auto known = pass.blocks.find(id);
    if (known != pass.blocks.end()) return known->second;
    Block& out = pass.blocks[id];
    out.number = -1;
    std::string text;
    if (heads_[id].alive() && handle->Get(leveldb::ReadOptions(), firstKey(id), &text).ok())
        for (Block& b : CFunctions::readBlocks(text))
            if (b.number > 0 && b.hash == hashOf(id)) {
                out = std::move(b);
                break;
            }
    return out;
}

enum class Outcome { kChain, kNone, kStale };

// A rebuild that read the whole store frees the parsed copy of every block
// at once, millions of small chunks scattered between what it keeps. glibc
// puts such frees on one unsorted list and sorts at most 10,000 of them per
// later allocation that the bins cannot serve, so the first block stored
// after a start would spend tens of milliseconds sorting them. They are
// sorted here instead, by enough such allocations to take every free chunk,
// while the rebuild that read the whole chain is still the one paying.
void settleFreedMemory() {
#if defined(__GLIBC__)
    constexpr std::size_t kSortedPerAllocation = 10000;
    // Larger than any chunk a freed block leaves, below the threshold at
    // which a free consolidates the heap and returns memory.
    constexpr std::size_t kProbeBytes = 48 * 1024;
    const std::size_t freeChunks = mallinfo2().ordblks;
    for (std::size_t sorted = 0; sorted <= freeChunks; sorted += kSortedPerAllocation) {
        void* probe = std::malloc(kProbeBytes);
        if (probe == nullptr) break;
        // Touched, so that the allocation is not elided.
        static_cast<volatile char*>(probe)[0] = 0;
        std::free(probe);
    }
#endif
}

// The signatures of chain, warmed a chunk ahead of its replay; the blocks
// read stay in the pass for the replay.
CParallelVerifier::lookahead warmingAhead(leveldb::DB* handle, RebuildCache& cache, Pass& pass,
                                          const std::vector<std::uint32_t>& chain) {
    return CParallelVerifier::lookahead(chain.size(), [handle, &cache, &pass, &chain](std::size_t i) -> const Block& {
        return cache.block(handle, chain[i], pass);
    });
}

// Chooses the longest branch from the first block that the connected-chain
// rules accept, into chain (ids, first block first).
// The choice when every change since the last write is blocks built on its
// tip: the written chain, then the best branch from its tip among the blocks
// under it. It equals the choice over every stored block: each block of the
// written chain keeps its branch, now longer, while no other branch changed;
// and the tip had no child that the rules had not refused already. False
// when the changes are of any other kind (the full choice then runs).
bool chooseOnWrittenTip(RebuildCache& cache, const Pass& pass, std::int64_t first, std::vector<std::uint32_t>& chain) {
    if (!cache.written || !cache.replay || cache.writtenFirst != first || cache.writtenIds.empty()) return false;
    if (!pass.touched.empty() || !cache.touchedSinceWrite.empty()) return false;
    if (cache.replayIds.size() != cache.writtenIds.size() || cache.replayIds.back() != cache.writtenIds.back())
        return false;
    const std::uint32_t tip = cache.writtenIds.back();
    auto linksToParent = [&](std::uint32_t id) {
        const Head& h = cache.head(id);
        return h.alive() && h.parent != kNone && cache.head(h.parent).alive() &&
               h.previousId == cache.head(h.parent).number && h.previousId < h.number;
    };
    const std::unordered_set<std::uint32_t> born(cache.bornSinceWrite.begin(), cache.bornSinceWrite.end());
    for (std::uint32_t id : born) {
        const Head& h = cache.head(id);
        if (!h.alive()) return false;
        if (h.number == first) return false;  // a new root, or a new canonical entry at the first number
        if (!linksToParent(id)) continue;     // hangs on no stored block: no branch holds it
        if (h.parent != tip && !born.count(h.parent)) return false;
    }
    for (std::uint32_t c : cache.childrenOf(tip))
        if (linksToParent(c) && !born.count(c)) return false;  // a child the rules refused before

    // Branch figures of every block under the tip, children before parents.
    std::vector<std::uint32_t> under{tip};
    for (std::size_t i = 0; i < under.size(); ++i)
        for (std::uint32_t c : cache.childrenOf(under[i]))
            if (linksToParent(c) && cache.head(c).parent == under[i]) under.push_back(c);
    std::unordered_map<std::uint32_t, std::int64_t> lengths, tips;
    std::unordered_map<std::uint32_t, std::uint32_t> chosen;
    auto figures = [&](std::uint32_t id) {
        return BranchFigures{lengths[id], tips[id], cache.head(id).records, &cache.hashOf(id)};
    };
    for (auto it = under.rbegin(); it != under.rend(); ++it) {
        const std::uint32_t id = *it;
        std::uint32_t best = kNone;
        for (std::uint32_t c : cache.childrenOf(id))
            if (linksToParent(c) && cache.head(c).parent == id &&
                (best == kNone || preferBranch(figures(c), figures(best))))
                best = c;
        chosen[id] = best;
        lengths[id] = best == kNone ? 1 : lengths[best] + 1;
        tips[id] = best == kNone ? cache.head(id).number : tips[best];
    }
    // The written chain is taken, not copied: a rebuild after one new block
    // then costs the same on a chain of any length. A refused block gives it
    // back (chooseValidChain); the write after the choice puts it back.
    chain.clear();
    chain.swap(cache.writtenIds);
    for (std::uint32_t cur = chosen[tip]; cur != kNone; cur = chosen[cur]) chain.push_back(cur);
    return true;
}

// replayedFrom receives the position from which the chosen chain was
// replayed in this call (0: the whole chain); onWrittenTip whether it is
// the written chain and blocks built on its tip (chooseOnWrittenTip).
Outcome chooseValidChain(leveldb::DB* handle, RebuildCache& cache, Pass& pass, std::int64_t first,
                         const CNetworkConfig& networkConfig, std::vector<std::uint32_t>& chain,
                         std::size_t& replayedFrom, bool& onWrittenTip) {
    onWrittenTip = false;
    if (chooseOnWrittenTip(cache, pass, first, chain)) {
        // Only the blocks past the written chain are replayed; a refused one
        // leaves the choice to the full pass below.
        CConnectedChain& r = *cache.replay;
        const std::size_t common = cache.replayIds.size();
        CParallelVerifier::lookahead ahead = warmingAhead(handle, cache, pass, chain);
        std::string reason;
        bool accepted = true;
        for (std::size_t i = common; i < chain.size(); ++i) {
            ahead.reach(i);
            const Block& b = cache.block(handle, chain[i], pass);
            if (b.number <= 0) return Outcome::kStale;
            if (!r.append(b, reason)) {
                accepted = false;
                break;
            }
            cache.replayIds.push_back(chain[i]);
        }
        if (accepted) {
            replayedFrom = common;
            onWrittenTip = true;
            return Outcome::kChain;
        }
        chain.resize(common);
        cache.writtenIds.swap(chain);
        chain.clear();
    }
    const std::vector<std::uint32_t>& order = cache.order();
    if (order.empty()) return Outcome::kNone;
    const std::size_t n = cache.size();

    // The stored children of each block that link to it (by the store's
    // link rule: the child names its parent by hash and number and comes
    // after it), and the blocks that may start the chain.
    auto linksToParent = [&](const Head& h) {
        return h.parent != kNone && cache.head(h.parent).alive() && h.previousId == cache.head(h.parent).number &&
               h.previousId < h.number;
    };
    std::vector<std::uint32_t> childStart(n + 1, 0), childList;
    std::vector<std::uint32_t> roots;
    for (std::uint32_t id : order) {
        const Head& h = cache.head(id);
        if (h.number == first && h.previousId < 1) roots.push_back(id);
        if (linksToParent(h)) ++childStart[h.parent + 1];
    }
    for (std::size_t i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
    childList.resize(childStart[n]);
    {
        std::vector<std::uint32_t> fill(childStart.begin(), childStart.end() - 1);
        for (std::uint32_t id : order)
            if (linksToParent(cache.head(id))) childList[fill[cache.head(id).parent]++] = id;
    }
    if (roots.empty()) {
        // The block the first number's entry names, also when it names a
        // parent; every block that entry can name is in the listing.
        const std::uint32_t id = cache.find(CBlockDB().getBlock(first).hash);
        if (id == kNone || !cache.head(id).alive()) return Outcome::kNone;
        roots.push_back(id);
    }

    // Choose the longest branch; when the connected-chain rules refuse a
    // block of it, that block and everything built on it are left out and
    // the choice is made again, so no number of longer invalid branches can
    // pull the tip back. Each round leaves out a different stored block, so
    // the rounds end. Children always carry higher numbers than their
    // parent, so one pass from the highest number down settles every branch.
    std::vector<char> excluded(n, 0);
    std::vector<std::int64_t> lengths(n, 1), tips(n, 0);
    std::vector<std::uint32_t> chosen(n, kNone);
    auto figures = [&](std::uint32_t id) {
        return BranchFigures{lengths[id], tips[id], cache.head(id).records, &cache.hashOf(id)};
    };
    if (!cache.replay) {
        cache.replay = std::make_unique<CConnectedChain>(networkConfig);
        cache.replayIds.clear();
    }
    for (std::size_t round = 0; round <= order.size(); ++round) {
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const std::uint32_t id = *it;
            if (excluded[id]) continue;
            std::uint32_t best = kNone;
            for (std::uint32_t k = childStart[id]; k < childStart[id + 1]; ++k) {
                const std::uint32_t c = childList[k];
                if (excluded[c]) continue;
                if (best == kNone || preferBranch(figures(c), figures(best))) best = c;
            }
            chosen[id] = best;
            lengths[id] = best == kNone ? 1 : lengths[best] + 1;
            tips[id] = best == kNone ? cache.head(id).number : tips[best];
        }
        std::uint32_t root = kNone;
        for (std::uint32_t r : roots)
            if (!excluded[r] && (root == kNone || preferBranch(figures(r), figures(root)))) root = r;
        chain.clear();
        for (std::uint32_t cur = root; cur != kNone; cur = chosen[cur]) chain.push_back(cur);
        if (chain.empty()) return Outcome::kNone;

        // Validate from where the kept replay leaves this chain.
        CConnectedChain& replay = *cache.replay;
        std::size_t common = 0;
        while (common < chain.size() && common < cache.replayIds.size() && cache.replayIds[common] == chain[common])
            ++common;
        if (cache.replayIds.size() - common > replay.undoable()) {
            cache.replay = std::make_unique<CConnectedChain>(networkConfig);
            cache.replayIds.clear();
            common = 0;
        }
        CConnectedChain& r = *cache.replay;
        while (cache.replayIds.size() > common) {
            r.pop();
            cache.replayIds.pop_back();
        }
        std::size_t refused = chain.size();
        std::string reason;
        // Signatures checked on every core a chunk of blocks ahead of the
        // replay, which then finds them in the verification cache; a refused
        // block wastes at most the two chunks past it.
        replayedFrom = common;
        CParallelVerifier::lookahead ahead = warmingAhead(handle, cache, pass, chain);
        for (std::size_t i = common; i < chain.size(); ++i) {
            ahead.reach(i);
            const Block& b = cache.block(handle, chain[i], pass);
            if (b.number <= 0) return Outcome::kStale;
            if (!r.append(b, reason)) {
                refused = i;
                break;
            }
            cache.replayIds.push_back(chain[i]);
        }
        if (refused == chain.size()) break;
        // A refused first block leaves the other roots to try.
        excluded[chain[refused]] = 1;
        chain.clear();
    }
    return chain.empty() ? Outcome::kNone : Outcome::kChain;
}

// Adds to batch every next-block link, canonical entry and block text that
// makes the store's indexes those of chain; numbers receives the numbers of
// its blocks. onWrittenTip: chain is the written chain and blocks after it,
// none of whose headers changed; the numbers of the written chain are taken
// from the cache then, which gets them back after the write.
Outcome addIndexWrites(leveldb::DB* handle, RebuildCache& cache, Pass& pass, const std::vector<std::uint32_t>& chain,
                       bool onWrittenTip, std::vector<std::int64_t>& numbers, leveldb::WriteBatch& batch) {
    const std::size_t n = cache.size();
    // Positions of the chain whose canonical entry and block texts are
    // compared with the store: all after a full read, else those past the
    // written chain and those whose keys were written since.
    std::size_t common = 0;
    if (onWrittenTip) {
        common = cache.writtenNumbers.size();
        numbers.swap(cache.writtenNumbers);
        for (std::size_t i = common; i < chain.size(); ++i) numbers.push_back(cache.head(chain[i]).number);
    } else {
        numbers.resize(chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i) numbers[i] = cache.head(chain[i]).number;
    }
    if (cache.written && !onWrittenTip)
        while (common < chain.size() && common < cache.writtenIds.size() && cache.writtenIds[common] == chain[common] &&
               cache.writtenNumbers[common] == numbers[common])
            ++common;
    // Numbers rise along the chain: a block's position follows from its number.
    auto positionOfNumber = [&](std::int64_t number) -> std::int64_t {
        auto at = std::lower_bound(numbers.begin(), numbers.end(), number);
        return at != numbers.end() && *at == number ? at - numbers.begin() : -1;
    };
    auto positionOf = [&](std::uint32_t id) -> std::int64_t {
        if (id >= n) return -1;
        const std::int64_t at = positionOfNumber(cache.head(id).number);
        return at >= 0 && chain[static_cast<std::size_t>(at)] == id ? at : -1;
    };
    std::vector<std::size_t> check;
    auto nextKeysOf = [&](std::size_t i, std::vector<std::pair<std::string, std::string>>& out, const auto& ids,
                          const auto& nums) {
        out.emplace_back(nextBlockIdKey(nums[i]), std::to_string(nums[i + 1]));
        out.emplace_back(CBlockDB::nextHashKey(cache.hashOf(ids[i])), cache.hashOf(ids[i + 1]));
    };
    std::unordered_map<std::string, std::string> want;                // wanted next-block values by key
    std::unordered_map<std::string, std::optional<std::string>> now;  // their values in the store
    auto read = [&](const std::string& key) -> std::optional<std::string> {
        std::string value;
        if (handle->Get(leveldb::ReadOptions(), key, &value).ok()) return value;
        return std::nullopt;
    };
    if (!cache.written) {
        for (std::size_t i = 0; i < chain.size(); ++i) check.push_back(i);
        std::vector<std::pair<std::string, std::string>> links;
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) nextKeysOf(i, links, chain, numbers);
        want.insert(links.begin(), links.end());
        // Every link in the store: those the chain does not want go, those
        // it wants as they are stay; the rest of want is written below.
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
        for (const char* prefix : {kNextBlockPrefix, kNextHashPrefix})
            for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
                auto w = want.find(it->key().ToString());
                if (w == want.end())
                    batch.Delete(it->key());
                else if (it->value() == leveldb::Slice(w->second))
                    want.erase(w);
            }
    } else {
        const std::size_t from = common > 0 ? common - 1 : 0;
        for (std::size_t i = common; i < chain.size(); ++i) check.push_back(i);
        std::vector<std::pair<std::string, std::string>> links, wrote;
        for (std::size_t i = from; i + 1 < chain.size(); ++i) nextKeysOf(i, links, chain, numbers);
        for (std::size_t i = from; i + 1 < cache.writtenIds.size(); ++i)
            nextKeysOf(i, wrote, cache.writtenIds, cache.writtenNumbers);
        want.insert(links.begin(), links.end());
        for (auto& [key, value] : wrote) now.emplace(key, value);
        for (auto& [key, value] : links) now.emplace(key, std::nullopt);
        // Keys written since: their store values, and what the chain wants
        // of them wherever they lie.
        for (const std::string& key : cache.dirty) {
            if (startsWith(key, kNextHashPrefix) || startsWith(key, kNextBlockPrefix)) {
                now[key] = read(key);
                std::int64_t pos = -1;
                if (startsWith(key, kNextHashPrefix)) {
                    const std::uint32_t id = cache.find(key.substr(std::string_view(kNextHashPrefix).size()));
                    pos = id == kNone ? -1 : positionOf(id);
                } else {
                    std::int64_t number = 0;
                    if (CBlockDB::parseLongValue(key.substr(std::string_view(kNextBlockPrefix).size()), number) &&
                        nextBlockIdKey(number) == key)
                        pos = positionOfNumber(number);
                }
                if (pos >= 0 && static_cast<std::size_t>(pos) + 1 < chain.size() &&
                    static_cast<std::size_t>(pos) < from) {
                    std::vector<std::pair<std::string, std::string>> one;
                    nextKeysOf(static_cast<std::size_t>(pos), one, chain, numbers);
                    for (auto& [k, v] : one)
                        if (k == key) want[k] = v;
                }
                continue;
            }
            std::int64_t pos = -1;
            if (startsWith(key, kBlockPrefix)) {
                const std::uint32_t id = cache.find(key.substr(std::string_view(kBlockPrefix).size()));
                pos = id == kNone ? -1 : positionOf(id);
            } else {
                const std::string_view prefix = startsWith(key, kCanonicalPrefix)       ? kCanonicalPrefix
                                                : startsWith(key, kCanonicalCopyPrefix) ? kCanonicalCopyPrefix
                                                                                        : "";
                std::int64_t number = 0;
                if (!prefix.empty() && CBlockDB::parseLongValue(key.substr(prefix.size()), number))
                    pos = positionOfNumber(number);
            }
            if (pos >= 0 && static_cast<std::size_t>(pos) < common) check.push_back(static_cast<std::size_t>(pos));
        }
        for (std::uint32_t id : cache.touchedSinceWrite)
            if (const std::int64_t at = positionOf(id); at >= 0 && static_cast<std::size_t>(at) < common)
                check.push_back(static_cast<std::size_t>(at));
        std::sort(check.begin(), check.end());
        check.erase(std::unique(check.begin(), check.end()), check.end());
    }
    for (const auto& [key, value] : now) {
        auto w = want.find(key);
        if (w == want.end()) {
            if (value) batch.Delete(key);
        } else if (!value || *value != w->second) {
            batch.Put(key, w->second);
        }
    }
    for (const auto& [key, value] : want)
        if (!now.count(key)) batch.Put(key, value);

    std::unordered_map<std::string, std::string> canonicalNow;
    if (!cache.written) {
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
        for (it->Seek(kCanonicalPrefix); it->Valid() && it->key().starts_with(kCanonicalPrefix); it->Next())
            canonicalNow.emplace(it->key().ToString(), it->value().ToString());
    }
    CFunctions functions;
    for (std::size_t i : check) {
        const std::uint32_t id = chain[i];
        const std::string& hash = cache.hashOf(id);
        const Block& b = cache.block(handle, id, pass);
        if (b.number <= 0) return Outcome::kStale;
        const std::string ckey = CBlockDB::canonicalHashKey(numbers[i]);
        const std::string copyKey = canonicalBlockKey(numbers[i]);
        bool canonicalOk, hashTextOk, copyOk;
        std::string text;
        if (pass.fullRead) {
            auto c = canonicalNow.find(ckey);
            canonicalOk = c != canonicalNow.end() && c->second == hash;
            hashTextOk = pass.hashTextExact.count(id) > 0;
            auto copy = pass.copyExact.find(copyKey);
            copyOk = copy != pass.copyExact.end() && copy->second == id;
            if (!hashTextOk || !copyOk) text = functions.blockJSON(b);
        } else {
            text = functions.blockJSON(b);
            canonicalOk = read(ckey) == hash;
            hashTextOk = read(CBlockDB::blockHashKey(hash)) == text;
            copyOk = read(copyKey) == text;
        }
        if (!canonicalOk) batch.Put(ckey, hash);
        if (!hashTextOk) batch.Put(CBlockDB::blockHashKey(hash), text);
        if (!copyOk) batch.Put(copyKey, text);
    }
    return Outcome::kChain;
}

}  // namespace

bool CBlockDB::preferChainChild(const Block& candidate, const Block& current,
                                const std::unordered_map<std::string, std::int64_t>& lengths,
                                const std::unordered_map<std::string, std::int64_t>& tips) {
    if (current.number <= 0) return true;
    auto figures = [&](const Block& b) {
        auto l = lengths.find(b.hash);
        auto t = tips.find(b.hash);
        return BranchFigures{l == lengths.end() ? 1 : l->second, t == tips.end() ? b.number : t->second,
                             b.records.size(), &b.hash};
    };
    return preferBranch(figures(candidate), figures(current));
}

std::string storeinternals::replayConfigKey(const CNetworkConfig& c) {
    return c.network + "|" + std::to_string(c.genesis_block) + "|" + c.genesis_hash + "|" + c.recovery_public_key +
           "|" + (c.strict_genesis ? "1" : "0");
}

const CConnectedChain* storeinternals::keptRebuildReplay(const CNetworkConfig& config) {
    if (!g_cache.replay || !g_cache.madeFor(replayConfigKey(config))) return nullptr;
    return g_cache.replay.get();
}

void CBlockDB::clearRebuildCache() {
    std::lock_guard<std::recursive_mutex> lock(storeLock());
    g_cache.drop();
    g_rebuildMemo = RebuildMemo();
}

std::int64_t CBlockDB::rebuildBestChainIndex() {
    // One lock for stores and rebuilds: their read-then-write steps never
    // interleave, and two rebuilds never overlap.
    std::lock_guard<std::recursive_mutex> lock(storeLock());
    const std::int64_t first = getFirstBlockId();
    if (first < 0) return -1;
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return -1;
    const CNetworkConfig networkConfig = CNetworkConfig::load("varnel.conf");
    const std::string config = storeinternals::replayConfigKey(networkConfig);
    if (g_rebuildMemo.valid && g_rebuildMemo.generation == generation() && g_rebuildMemo.config == config)
        return g_rebuildMemo.result;

    const std::int64_t latest = getLatestBlockId();
    const Block old = latest > 0 ? getBlock(latest) : Block();

    RebuildCache& cache = g_cache;
    // A first copy that no longer holds its block means the kept view is
    // stale (it never should be): it is read afresh and the rebuild starts
    // over, once.
    auto startOverAfresh = [&]() -> std::int64_t {
        CFileLogger().log("Rebuild: the kept view of stored blocks was stale; reading the store afresh.\n");
        cache.drop();
        return rebuildBestChainIndex();
    };
    Pass pass;
    {
        std::vector<std::string> keys;
        const bool journal = storeinternals::takeChainIndexChanges(cache.journalSession(), keys);
        cache.sync(handle, config, journal, keys, pass);
    }
    std::vector<std::uint32_t> chain;
    std::size_t replayedFrom = 0;
    bool onWrittenTip = false;
    switch (chooseValidChain(handle, cache, pass, first, networkConfig, chain, replayedFrom, onWrittenTip)) {
        case Outcome::kNone: return -1;
        case Outcome::kStale: return startOverAfresh();
        case Outcome::kChain: break;
    }
    const Block& tip = cache.block(handle, chain.back(), pass);

    // Every index change, the tip and the record go into one batch: a kill
    // leaves either the old indexes or the new ones.
    leveldb::WriteBatch batch;
    std::vector<std::int64_t> numbers;
    if (addIndexWrites(handle, cache, pass, chain, onWrittenTip, numbers, batch) == Outcome::kStale)
        return startOverAfresh();
    const std::string tipNumber = std::to_string(tip.number);
    batch.Put(kLatestBlockLegacy, tipNumber);
    batch.Put(chainMetaKey("latest_block"), tipNumber);
    batch.Put(chainMetaKey("latest_hash"), tip.hash);
    batch.Put(chainMetaKey("connected_latest"), tipNumber);
    const bool reorg =
        old.number > 0 && !old.hash.empty() && !tip.hash.empty() && tip.number > 0 && old.hash != tip.hash;
    if (reorg) {
        batch.Put(reorgMetaKey("previous_block"), std::to_string(old.number));
        batch.Put(reorgMetaKey("previous_hash"), old.hash);
        batch.Put(reorgMetaKey("new_block"), tipNumber);
        batch.Put(reorgMetaKey("new_hash"), tip.hash);
        batch.Put(reorgMetaKey("time"), std::to_string(static_cast<std::int64_t>(std::time(nullptr))));
        batch.Put(reorgMetaKey("reason"), "best chain index rebuilt");
    }
    const std::uint64_t before = generation();
    if (!commitBatch(handle, batch, true)) {
        cache.drop();
        return -1;
    }
    cache.written = true;
    // Moved, not copied; `writtenChain` stands for the chain from here on.
    cache.writtenIds.swap(chain);
    const std::vector<std::uint32_t>& writtenChain = cache.writtenIds;
    cache.writtenNumbers = std::move(numbers);
    cache.dirty.clear();
    cache.touchedSinceWrite.clear();
    cache.bornSinceWrite.clear();
    cache.writtenFirst = first;
    if (reorg)
        CFileLogger().log("Chain reorg: " + std::to_string(old.number) + " " + old.hash + " -> " + tipNumber + " " +
                          tip.hash + "\n");
    // The memo stands only when nothing but this rebuild's own batch moved
    // the generation: a write outside the store lock in between would
    // otherwise be taken for part of this result.
    g_rebuildMemo.valid = generation() == before + 1;
    g_rebuildMemo.generation = before + 1;
    g_rebuildMemo.config = config;
    g_rebuildMemo.result = tip.number;
    // A rebuild that replayed the whole chain (after a start, or a change
    // too deep for its kept replay) holds every block of it: the ledger
    // replay of the same chain is made from them too, so that the next
    // block stored does not walk the store from the first block again. Only
    // while the store holds exactly what this rebuild wrote, so that the
    // walk it stands for goes along these blocks.
    if (replayedFrom == 0 && g_rebuildMemo.valid && cache.head(writtenChain.front()).number == first) {
        const std::vector<std::int64_t> boundaries = {
            CSelector::getSelectionBoundaryBlock(tip.number + 1, first),
            CSelector::getSelectionBoundaryBlock(std::max(tip.number, CSelector::getCurrentTimeBlock()) + 1, first)};
        CLedgerState::keepReplayOf(
            writtenChain.size(),
            [&](std::size_t i) -> const Block& { return cache.block(handle, writtenChain[i], pass); }, boundaries);
        // The first reads and the states of the next block on the tip, made
        // now while the store is being read anyway.
        CChainValidator::prepareTipState(*this);
    }
    if (pass.fullRead) {
        const std::int64_t result = tip.number;
        pass = Pass();
        settleFreedMemory();
        return result;
    }
    return tip.number;
}
