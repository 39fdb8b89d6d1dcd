// The best-chain rebuild's view of the stored blocks: every stored block's
// identity (hash interned to a dense id, number, parent, record count and
// the keys holding its copies), kept between rebuilds and brought up to date
// from the store's journal of changed chain-index keys, so that only changed
// keys are read and parsed again (and a key still holding the text block
// storage handed over is not parsed at all), and a run of blocks a pull
// appended is taken as one unit rather than key by key; with it, the replay
// and the chain the last rebuild validated and wrote.
//
// A plain data structure: the rebuild owns the one instance and guards it
// with CBlockDB::storeLock(). Only the rebuild's own files (bestchain.cpp,
// branchchoice.cpp, indexwrites.cpp) include this header, and the rebuild's
// tests, for its work counts (rebuildWork).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain/replay/connectedchain.h"
#include "chain/store/hashids.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/functions.h"

namespace leveldb {
class DB;
}  // namespace leveldb

namespace bestchain {

using Block = CFunctions::block_structure;
using storekeys::CopyKind;

constexpr std::uint32_t kNone = CHashIds::kNone;

// What a step of the rebuild came to: a chain, no chain, or a kept view
// found stale (the rebuild reads the store afresh and starts over).
enum class Outcome { kChain, kNone, kStale };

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
    // The ids whose header names it as parent (alive or not, linking or not).
    std::vector<std::uint32_t> children;
    bool alive() const { return hashCopy || canonicalCopy || !others.empty(); }
};

// What one rebuild learnt from the keys it read: the whole blocks it parsed
// and, after a full read, which keys hold the exact text of their block.
struct Pass {
    // A handed block is held as block storage's own (not copied).
    std::unordered_map<std::uint32_t, std::shared_ptr<const Block>> blocks;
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
    // What the writes since the last pass left in their keys: a key found
    // here is not read back from the store (block storage has just
    // written most of them).
    storeinternals::WrittenValues values;
    // The heads whose block in `blocks` is a handed one (from `values`):
    // block storage checked its own form, which the replay does not repeat,
    // and its text form is the handed text.
    std::unordered_map<std::uint32_t, const storeinternals::HandedBlock*> formChecked;
    // The run the journal handed whole, when this pass took it as one unit
    // (RebuildCache::sync): its keys are in neither journalKeys nor values.
    storeinternals::HandedRun run;

    // The value of key: from `values` when a write since the last pass left
    // it, else from the store. False when the key holds nothing.
    bool read(leveldb::DB* handle, const std::string& key, std::string& value) const;
    // read without a copy: value views the text where `values` holds it,
    // else in storage, where the store's text is read.
    bool view(leveldb::DB* handle, const std::string& key, std::string& storage, std::string_view& value) const;
    // Whether key holds exactly expected (from `values` when a write since
    // the last pass left it, else from the store), compared in place.
    bool holds(leveldb::DB* handle, const std::string& key, const std::string& expected) const;
};

// A stored text parsed ahead, on every core, while the store is read in
// full: its blocks and the text each of them writes as.
struct ParsedText {
    std::vector<Block> blocks;
    std::vector<std::string> texts;
    // The handed block the text is the text of (blocks is then empty: the
    // handed block is taken as it is).
    std::shared_ptr<const storeinternals::HandedBlock> handed;
};

// A changed key read and parsed ahead, on every core, before the journal's
// keys are taken one by one: whether the store holds it, and its text and
// blocks.
struct ReadAhead {
    bool found = false;
    std::string_view value;  // the text: in the pass's written values, else in `read`
    std::string read;        // the text as read from the store
    ParsedText parsed;
};

// Counts of the rebuild's work since the process started, for tests that
// show what a hand-over from block storage spares: the stored texts the
// view parsed, the blocks the replay took without checking their form
// again, the blocks of runs the view took as one unit, and the blocks of
// such runs whose keys the index writes did not compare one by one.
struct RebuildWork {
    std::uint64_t textsParsed = 0;
    std::uint64_t formCheckedAppends = 0;
    std::uint64_t runBlocksTaken = 0;
    std::uint64_t runBlocksUncompared = 0;
};
RebuildWork rebuildWork();
// Counts one replayed block whose form block storage had checked.
void countFormCheckedAppend();
// Counts the blocks of a run whose index keys were not compared.
void countUncomparedRun(std::size_t blocks);

// What the rebuild keeps between calls; the one instance is guarded by
// CBlockDB::storeLock() (bestchain.cpp).
class RebuildCache {
public:
    // Brings the view of stored blocks up to date: from the keys written
    // since the last sync when the store could tell them (journal), else by
    // reading every block text. The keys are taken (moved into the pass);
    // so is run, the blocks the journal handed whole instead of keys.
    void sync(leveldb::DB* handle, const std::string& config, bool journal, std::vector<std::string>& keys,
              storeinternals::HandedRun& run, Pass& pass);
    // The session of the store's change journal that the view follows.
    std::uint64_t& journalSession() { return session_; }
    // Forgets everything (the next sync reads the store afresh).
    void drop() { *this = RebuildCache(); }
    // Whether the view (and the replay) were made for this configuration.
    bool madeFor(const std::string& config) const { return config_ == config; }

    std::uint32_t find(const std::string& hash) const { return ids_.find(hash); }
    const std::string& hashOf(std::uint32_t id) const { return ids_.hashOf(id); }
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
    // Runs taken whole since the write, in order, with the ids of their
    // blocks: their keys are written since as well, though not in dirty.
    storeinternals::HandedRun dirtyRun;
    std::vector<std::uint32_t> dirtyRunIds;
    // Puts the keys of dirtyRun into dirty, and what the pass's own run left
    // in them into its values: what the key-by-key path would hold.
    void expandDirtyRun(Pass& pass);
    std::unordered_set<std::uint32_t> touchedSinceWrite;
    // The first block number the written chain was chosen for.
    std::int64_t writtenFirst = -1;
    // Heads that came alive since the last write, in the order they did.
    std::vector<std::uint32_t> bornSinceWrite;
    // The ids whose header names id as parent (alive or not, linking or not).
    const std::vector<std::uint32_t>& childrenOf(std::uint32_t id) const { return heads_[id].children; }

private:
    std::uint32_t intern(const std::string& hash);
    // The key of the copy the listing takes; empty for a block no key holds.
    std::string firstKey(std::uint32_t id) const;
    void readAll(leveldb::DB* handle, Pass& pass);
    // Takes the run as one unit, block by block while each comes alive
    // under its own two keys with no other copy of the view in the way, as
    // the key-by-key path would take them; the blocks taken go to the
    // pass's run. Returns how many were (the rest is left as it is).
    std::size_t takeRun(const storeinternals::HandedRun& run, Pass& pass);
    // ahead: the key read and parsed ahead (taken).
    void apply(leveldb::DB* handle, const std::string& key, Pass& pass, ReadAhead& ahead);
    // Adds the copies that value holds under key; ids whose header this
    // set go to fresh. parsed, when given, is value parsed ahead (taken).
    void addCopies(const std::string& key, std::string_view value, Pass& pass, std::unordered_set<std::uint32_t>& fresh,
                   ParsedText* parsed = nullptr);
    // Removes key from the copies of id.
    void removeCopy(std::uint32_t id, const std::string& key);
    // Takes the header of id from b, its first copy.
    void setHead(std::uint32_t id, std::shared_ptr<const Block> b, Pass& pass);
    // setHead with the id of b's previous hash known (parent).
    void linkHead(std::uint32_t id, std::uint32_t parent, std::shared_ptr<const Block> b, Pass& pass);
    // Truncates the replay before the first block whose copy was replaced.
    void forgetReplayFrom(const std::unordered_set<std::uint32_t>& touched);

    bool loaded_ = false;
    std::uint64_t session_ = 0;
    std::string config_;
    CHashIds ids_;  // every hash met, with heads_ by its id
    std::vector<Head> heads_;
    // The block whose "b_" + number flag stands for that key.
    std::unordered_map<std::int64_t, std::uint32_t> canonicalAt_;
    // Keys in the heads' other copies, with the ids they hold there.
    std::unordered_map<std::string, std::vector<std::uint32_t>> holds_;
    std::vector<std::uint32_t> order_;
    bool orderSorted_ = true;
    CFunctions functions_;
};

}  // namespace bestchain
