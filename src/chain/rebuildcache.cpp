#include "chain/rebuildcache.h"

#include <leveldb/db.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "chain/store/blockdb.h"
#include "chain/store/storeinternals.h"
#include "ledger/parallelwork.h"

namespace bestchain {

using namespace storekeys;

namespace {

std::atomic<std::uint64_t> g_textsParsed{0};
std::atomic<std::uint64_t> g_formCheckedAppends{0};
std::atomic<std::uint64_t> g_runBlocksTaken{0};
std::atomic<std::uint64_t> g_runBlocksUncompared{0};

// Every text the view parses goes through here, so that tests can count them.
std::vector<Block> parseText(std::string_view text) {
    g_textsParsed.fetch_add(1, std::memory_order_relaxed);
    return CFunctions::readBlocks(text);
}

}  // namespace

RebuildWork rebuildWork() {
    return RebuildWork{g_textsParsed.load(), g_formCheckedAppends.load(), g_runBlocksTaken.load(),
                       g_runBlocksUncompared.load()};
}

void countFormCheckedAppend() { g_formCheckedAppends.fetch_add(1, std::memory_order_relaxed); }

void countUncomparedRun(std::size_t blocks) { g_runBlocksUncompared.fetch_add(blocks, std::memory_order_relaxed); }

bool Pass::read(leveldb::DB* db, const std::string& key, std::string& value) const {
    std::string_view found;
    if (!view(db, key, value, found)) return false;
    // A value the store gave is in value already; one of `values` is copied.
    if (found.data() != value.data()) value.assign(found);
    return true;
}

bool Pass::view(leveldb::DB* db, const std::string& key, std::string& storage, std::string_view& value) const {
    auto known = values.find(key);
    if (known == values.end()) {
        if (!db->Get(leveldb::ReadOptions(), key, &storage).ok()) return false;
        value = storage;
        return true;
    }
    if (!known->second.held()) return false;
    value = known->second.text();
    return true;
}

bool Pass::holds(leveldb::DB* db, const std::string& key, const std::string& expected) const {
    std::string storage;
    std::string_view value;
    if (!view(db, key, storage, value)) return false;
    // A handed text compared with itself (the index writes ask for the very
    // text block storage wrote) is equal without reading it through.
    return (value.data() == expected.data() && value.size() == expected.size()) || value == expected;
}

std::uint32_t RebuildCache::intern(const std::string& hash) {
    bool added = false;
    const std::uint32_t id = ids_.intern(hash, added);
    if (added) heads_.emplace_back();
    return id;
}

std::string RebuildCache::firstKey(std::uint32_t id) const {
    const Head& h = heads_[id];
    std::string best;
    auto consider = [&](std::string key) {
        if (best.empty() || key < best) best = std::move(key);
    };
    if (h.canonicalCopy) consider(canonicalBlockKey(h.number));
    if (!h.others.empty()) consider(copyPrefix(h.others.front().kind) + h.others.front().suffix);
    if (h.hashCopy) consider(CBlockDB::blockHashKey(ids_.hashOf(id)));
    return best;
}

void RebuildCache::setHead(std::uint32_t id, std::shared_ptr<const Block> held, Pass& pass) {
    // Interned first: it may move heads_.
    const std::uint32_t parent = held->previous_block_hash.empty() ? kNone : intern(held->previous_block_hash);
    linkHead(id, parent, std::move(held), pass);
}

void RebuildCache::linkHead(std::uint32_t id, std::uint32_t parent, std::shared_ptr<const Block> held, Pass& pass) {
    const Block& b = *held;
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
            std::vector<std::uint32_t>& siblings = heads_[h.parent].children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
        }
        if (parent != kNone) heads_[parent].children.push_back(id);
    }
    h.number = b.number;
    h.previousId = b.previous_block_id;
    h.parent = parent;
    h.records = static_cast<std::uint32_t>(b.records.size());
    pass.blocks[id] = std::move(held);
    pass.formChecked.erase(id);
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
    // A handed text holds its handed block alone, taken as it is.
    const std::shared_ptr<const storeinternals::HandedBlock> handed = parsed ? parsed->handed : nullptr;
    std::vector<Block> blocks;
    if (!handed) blocks = parsed ? std::move(parsed->blocks) : parseText(value);
    const std::size_t count = handed ? 1 : blocks.size();
    for (std::size_t j = 0; j < count; ++j) {
        const Block& b = handed ? *handed->block : blocks[j];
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
        if (handed) {
            setHead(id, handed->block, pass);
            pass.formChecked[id] = handed.get();
        } else {
            setHead(id, std::make_shared<const Block>(std::move(blocks[j])), pass);
        }
    }
}

void RebuildCache::removeCopy(std::uint32_t id, const std::string& key) {
    Head& h = heads_[id];
    const CopyKind kind = *copyKindOf(key);
    if (kind == kHashCopy && h.hashCopy && key == CBlockDB::blockHashKey(ids_.hashOf(id))) {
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
            p.blocks = parseText(chunk[i].second);
            for (const Block& b : p.blocks) p.texts.push_back(functions.blockJSON(b));
        });
        for (std::size_t i = 0; i < chunk.size(); ++i)
            addCopies(chunk[i].first, chunk[i].second, pass, fresh, ahead[i] ? &parsed[i] : nullptr);
        chunk.clear();
    };
    // The store's child index is made from the same read when it is not
    // built yet (at start-up), so that nobody reads every text again for it.
    storeinternals::ChildIndexFeed children(handle);
    loaded_ = storeinternals::forEachBlockText(handle, [&](std::string_view key, std::string_view text) {
        children.add(key, text);
        chunk.emplace_back(key, text);
        if (chunk.size() >= kChunk) takeChunk();
    });
    takeChunk();
    if (loaded_) children.finish();
    pass.touched.clear();
    pass.movedSameText.clear();
    pass.born.clear();
    pass.texts.clear();
}

void RebuildCache::apply(leveldb::DB* handle, const std::string& key, Pass& pass, ReadAhead& ahead) {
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
    std::unordered_set<std::uint32_t> fresh;
    if (ahead.found) addCopies(key, ahead.value, pass, fresh, &ahead.parsed);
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
        if (pass.read(handle, firstKey(id), text))
            for (Block& b : parseText(text))
                if (b.number > 0 && b.hash == hashOf(id)) {
                    found = std::move(b);
                    break;
                }
        if (found.number <= 0) {
            // The store no longer matches what the journal told: read afresh.
            loaded_ = false;
            return;
        }
        setHead(id, std::make_shared<const Block>(std::move(found)), pass);
    }
}

std::size_t RebuildCache::takeRun(const storeinternals::HandedRun& run, Pass& pass) {
    // Each block as the key-by-key path takes its keys: its own key makes
    // it alive (its header from the handed block), its number's copy then
    // becomes its first copy; every other key of the run holds no copy.
    // That holds while no block is alive already, no number's copy is taken
    // and no other copy of the view sits under one of the keys; the first
    // block for which it does not hold is left as it is, with the rest.
    std::size_t taken = 0;
    dirtyRunIds.reserve(dirtyRunIds.size() + run.size());
    // Room for the run in the pass's maps at once, not grown block by block.
    pass.blocks.reserve(pass.blocks.size() + run.size());
    pass.formChecked.reserve(pass.formChecked.size() + run.size());
    for (; taken < run.size(); ++taken) {
        const std::shared_ptr<const storeinternals::HandedBlock>& handed = run[taken];
        const Block& b = *handed->block;
        if (b.number <= 0 || b.hash.empty()) break;
        if (!holds_.empty() &&
            (holds_.count(CBlockDB::blockHashKey(b.hash)) || holds_.count(canonicalBlockKey(b.number))))
            break;
        // Its number's copy, looked up once: taken already, or now its.
        const auto [canonical, vacant] = canonicalAt_.try_emplace(b.number, kNone);
        if (!vacant) break;
        std::uint32_t& canonicalId = canonical->second;  // stays where it is
        bool added = false;
        const std::uint32_t id = ids_.internNew(b.hash, added);
        if (added) heads_.emplace_back();
        if (heads_[id].alive()) {
            canonicalAt_.erase(canonical);
            break;
        }
        Head& h = heads_[id];
        h.number = b.number;
        h.hashCopy = true;
        bornSinceWrite.push_back(id);
        // Not in pass.born yet: only a later key of the pass asks, and if
        // one follows, sync puts the run's blocks there first.
        if (h.inOrder) {
            orderSorted_ = false;  // it died and lives again, perhaps at another number
        } else {
            if (!order_.empty() && heads_[order_.back()].number > b.number) orderSorted_ = false;
            order_.push_back(id);
            h.inOrder = true;
        }
        // The block before it in the run is its parent (the journal saw to
        // it): its id is known.
        if (taken == 0)
            setHead(id, handed->block, pass);
        else
            linkHead(id, dirtyRunIds.back(), handed->block, pass);
        pass.formChecked[id] = handed.get();
        // setHead may have moved heads_.
        heads_[id].canonicalCopy = true;
        canonicalId = id;
        dirtyRunIds.push_back(id);
    }
    dirtyRun.insert(dirtyRun.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(taken));
    pass.run.assign(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(taken));
    g_runBlocksTaken.fetch_add(taken, std::memory_order_relaxed);
    return taken;
}

void RebuildCache::expandDirtyRun(Pass& pass) {
    if (dirtyRun.empty()) return;
    std::vector<std::string> keys;
    storeinternals::WrittenValues values;
    storeinternals::expandRun(dirtyRun, keys, values);
    dirty.insert(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    // Only the pass's own run: an earlier one's keys may have been written
    // again since, beyond what the pass's values tell.
    if (!pass.run.empty()) {
        keys.clear();
        storeinternals::expandRun(pass.run, keys, pass.values);
        pass.run.clear();
    }
    dirtyRun.clear();
    dirtyRunIds.clear();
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

void RebuildCache::sync(leveldb::DB* handle, const std::string& config, bool journal, std::vector<std::string>& keys,
                        storeinternals::HandedRun& run, Pass& pass) {
    if (config != config_) {
        replay.reset();
        replayIds.clear();
    }
    // A run handed whole is taken as one unit as far as it can be; the
    // rest of it is taken key by key like any other keys.
    const std::size_t taken = journal && loaded_ && keys.empty() ? takeRun(run, pass) : 0;
    const bool runTaken = !run.empty() && taken == run.size();
    if (!runTaken && !run.empty()) {
        if (taken > 0) {
            // The blocks taken are then what the key-by-key path would have
            // made of their keys: written in this pass, born in it, their
            // values known; no longer a run of their own.
            std::vector<std::string> takenKeys;
            storeinternals::expandRun(pass.run, takenKeys, pass.values);
            for (std::string& key : takenKeys) pass.journalKeys.insert(std::move(key));
            for (std::size_t i = dirtyRunIds.size() - taken; i < dirtyRunIds.size(); ++i)
                pass.born.insert(dirtyRunIds[i]);
            dirtyRun.resize(dirtyRun.size() - taken);
            dirtyRunIds.resize(dirtyRunIds.size() - taken);
            pass.run.clear();
        }
        const storeinternals::HandedRun rest(run.begin() + static_cast<std::ptrdiff_t>(taken), run.end());
        storeinternals::expandRun(rest, keys, pass.values);
    }
    run.clear();
    if (journal && loaded_ && !runTaken) {
        pass.handle = handle;
        // Each key once, in the journal's order; the whole set is known
        // before the first key is taken, since taking one reads it.
        std::vector<const std::string*> unique;
        unique.reserve(keys.size());
        pass.journalKeys.reserve(keys.size());
        // Each key moves into the set; the set's entries stay where they are.
        for (std::string& key : keys) {
            auto [at, added] = pass.journalKeys.insert(std::move(key));
            if (added) unique.push_back(&*at);
        }
        // The texts of the copy keys read and parsed on every core first
        // (block storage, which writes them, waits for the store lock the
        // rebuild holds), a chunk at a time so that the texts held stay
        // few; then each key is taken in order as it came.
        constexpr std::size_t kChunk = 1024;
        std::vector<ReadAhead> ahead(std::min(kChunk, unique.size()));
        std::vector<std::size_t> heavy;  // slots of the chunk that read the store or parse
        for (std::size_t from = 0; from < unique.size() && loaded_; from += kChunk) {
            const std::size_t count = std::min(kChunk, unique.size() - from);
            // What the writes left in each key, here; a text block storage
            // handed over reads back as its block and needs no parsing.
            heavy.clear();
            for (std::size_t slot = 0; slot < count; ++slot) {
                ReadAhead& a = ahead[slot];
                a = ReadAhead();
                const std::string& key = *unique[from + slot];
                if (!copyKindOf(key)) continue;
                auto known = pass.values.find(key);
                if (known == pass.values.end()) {
                    heavy.push_back(slot);
                    continue;
                }
                a.found = known->second.held();
                if (!a.found) continue;
                a.value = known->second.text();
                a.parsed.handed = known->second.handed;
                if (!a.parsed.handed) heavy.push_back(slot);
            }
            // The rest read from the store and parsed on every core (a few
            // stay on this thread, which starts none for them).
            parallelwork::forEachIndex(heavy.size(), [&](std::size_t k) {
                ReadAhead& a = ahead[heavy[k]];
                if (!a.found) {
                    a.found = handle->Get(leveldb::ReadOptions(), *unique[from + heavy[k]], &a.read).ok();
                    if (!a.found) return;
                    a.value = a.read;
                }
                a.parsed.blocks = parseText(a.value);
            });
            for (std::size_t slot = 0; slot < count && loaded_; ++slot)
                apply(handle, *unique[from + slot], pass, ahead[slot]);
        }
        // Every key was taken (else the view is read afresh below and the
        // keys written since are dropped anyway).
        if (loaded_) {
            if (dirty.empty())
                dirty.swap(pass.journalKeys);
            else
                dirty.insert(pass.journalKeys.begin(), pass.journalKeys.end());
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
        dirtyRun.clear();
        dirtyRunIds.clear();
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
    if (known != pass.blocks.end()) return *known->second;
    auto out = std::make_shared<Block>();
    out->number = -1;
    std::string text;
    if (heads_[id].alive() && pass.read(handle, firstKey(id), text))
        for (Block& b : parseText(text))
            if (b.number > 0 && b.hash == hashOf(id)) {
                *out = std::move(b);
                break;
            }
    const Block& block = *out;
    pass.blocks[id] = std::move(out);
    return block;
}

}  // namespace bestchain
