/*
 * Computes from a plain list of blocks what the chain views should answer, and produces random
 * stores to compare them on. walk reads the list from the store; findRecord, keyEntries and
 * carryForwardCredits work on that list alone and keep nothing between calls. RandomStore changes
 * the real store and mirrors it in two lists: chain_, on which new blocks are built, and all_,
 * from which repeated records and probe hashes are taken. RandomStore::run ties this together by
 * drawing a change, applying it and calling the check. A store needs start, or a first change that
 * starts it, before the other changes have a block to build on.
 */
#include "support/chainoracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/store/storekeys.h"

namespace chainoracle {

using chaintest::testKey;

std::vector<Block> walk(bool toTip) {
    CBlockDB db;
    std::vector<Block> out;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t tip = db.getLatestBlockId();
    if (first < 0 || (toTip && tip < 0)) return out;
    Block current = db.getBlock(first);
    while (current.number > 0) {
        out.push_back(current);
        // With toTip the walk ends here once the tip is reached; if the links end sooner, the
        // blocks found so far are returned.
        if (toTip && current.number == tip) break;
        Block next = db.getNextBlock(current);
        // Numbers must rise, so links that form a circle cannot keep the walk going: from 105, a
        // next block 103 ends it.
        if (next.number <= 0 || next.number <= current.number) break;
        current = std::move(next);
    }
    return out;
}

// Scans in walk order and stops at the first match: a hash at index 2 of block 101 and index 0 of
// block 104 gives 101 and 2. An empty hash is never found, even if a record has one.
Place findRecord(const std::vector<Block>& walk, const std::string& hash) {
    Place place;
    if (hash.empty()) return place;
    for (const Block& b : walk)
        for (std::size_t i = 0; i < b.records.size(); ++i)
            if (b.records[i].hash == hash) {
                place.found = true;
                place.number = b.number;
                place.blockHash = b.hash;
                place.index = static_cast<int>(i);
                return place;
            }
    return place;
}

namespace {

// Calls visit(block, index) for every record of the walk that the ledger
// replays: each non-empty hash only where it first occurs.
template <class Visit>
void forFirstOccurrences(const std::vector<Block>& walk, Visit visit) {
    std::set<std::string> seen;
    for (const Block& b : walk)
        for (std::size_t i = 0; i < b.records.size(); ++i) {
            const Record& r = b.records[i];
            // The set spans the whole walk, so a repeat is skipped within one block as well as in
            // a later one. Records with an empty hash are visited each time. The index passed on
            // is the position in the block, with skipped records counted.
            if (!r.hash.empty() && !seen.insert(r.hash).second) continue;
            visit(b, static_cast<int>(i));
        }
}

}  // namespace

// One record can give several entries, in the order of their roles. A transfer with a fee from a
// key to itself, in a block that key created, gives roles 0, 1 and 2.
std::vector<KeyEntry> keyEntries(const std::vector<Block>& walk, const std::string& key) {
    std::vector<KeyEntry> out;
    if (key.empty()) return out;
    forFirstOccurrences(walk, [&](const Block& b, int i) {
        const Record& r = b.records[static_cast<std::size_t>(i)];
        if (r.sndkey == key) out.push_back({b.number, i, 0});
        if (r.rcvkey == key) out.push_back({b.number, i, 1});
        const bool paysFee = (r.typ == CFunctions::TRANSFER_CURRENCY || r.typ == CFunctions::VOTE) && r.fee > 0;
        if (paysFee && b.creator_key == key) out.push_back({b.number, i, 2});
    });
    return out;
}

std::vector<Credit> carryForwardCredits(const std::vector<Block>& walk) {
    // Balances by issue, transfer and vote records alone, per key after each
    // block: the snapshot a carry-forward amount is compared with.
    std::map<std::string, std::vector<std::pair<std::int64_t, double>>> history;
    // Keeps one entry per key and block number, the balance after the block's last change. In
    // block 100, +1 and then -0.26 leave the single entry (100, 0.74); +0.25 in block 103 adds
    // (103, 0.99). Entries stay sorted because the walk's numbers rise.
    auto add = [&](const std::string& key, std::int64_t number, double delta) {
        if (key.empty()) return;
        auto& h = history[key];
        const double next = (h.empty() ? 0.0 : h.back().second) + delta;
        if (!h.empty() && h.back().first == number)
            h.back().second = next;
        else
            h.emplace_back(number, next);
    };
    // Takes the last entry at or below the number. With entries (100, 1) and (103, 0.75), 102
    // gives 1, 103 gives 0.75 and 99 gives 0. A key without history also gives 0.
    auto snapshot = [&](const std::string& key, std::int64_t number) {
        double value = 0;
        for (const auto& [n, v] : history[key])
            if (n <= number) value = v;
        return value;
    };
    std::set<std::string> credited;
    std::vector<Credit> out;
    forFirstOccurrences(walk, [&](const Block& b, int i) {
        const Record& r = b.records[static_cast<std::size_t>(i)];
        switch (r.typ) {
            // An amount above 1 or below 0 counts as 1; 0.5 stays 0.5.
            case CFunctions::ISSUE_CURRENCY: add(r.rcvkey, b.number, r.amt > 1 || r.amt < 0 ? 1 : r.amt); break;
            // The fee moves from the sender to the block's creator: amount 0.25 with fee 0.01
            // takes 0.26 from the sender and gives 0.25 to the recipient and 0.01 to the creator.
            // A key in two of these places gets both changes.
            case CFunctions::TRANSFER_CURRENCY:
                add(r.rcvkey, b.number, r.amt);
                add(r.sndkey, b.number, -(r.amt + r.fee));
                add(b.creator_key, b.number, r.fee);
                break;
            case CFunctions::VOTE:
                add(r.sndkey, b.number, -r.fee);
                add(b.creator_key, b.number, r.fee);
                break;
            case CFunctions::CARRY_FORWARD: {
                int credit = 0;
                const std::int64_t checkpoint = CLedgerState::parseCarryForwardValueLong(r.value, "checkpoint");
                const std::string key = CLedgerState::carryForwardKey(r);
                // The insert must stay last in this condition. A claim that fails an earlier test
                // then does not use up its key, and a later correct claim with the same key can
                // still earn. A second correct claim fails at the insert.
                if (CLedgerState::isBasicCarryForwardRecord(r, b.number) && checkpoint >= 0 && !key.empty() &&
                    std::fabs(r.amt - snapshot(r.rcvkey, checkpoint)) < 0.000001 && credited.insert(key).second)
                    credit = 1;
                // Claims that earn nothing are listed too, so the result lines up with the
                // carry-forward records visited.
                out.push_back({b.number, i, credit});
                break;
            }
            default: break;
        }
    });
    return out;
}

// ---------------------------------------------------------------------------
// RandomStore

const char* RandomStore::name(Change change) {
    // In the order of the enum Change, which is the index here; a new kind needs its name at the
    // same position.
    static const char* const names[] = {"extend", "variant", "repeat",    "carry-forward",
                                        "break",  "reorg",   "deleteall", "reopen"};
    return change < kChanges ? names[change] : "?";
}

// The weights also follow the order of the enum. They add up to 23, so a new tip block comes in 10
// of 23 draws and deleteall in 1. The random choices of a store come from rng_, so adding or
// moving a draw changes the stores that a seed produces.
RandomStore::Change RandomStore::draw() {
    // Weights: mostly new tip blocks, the rest now and then.
    static const int weights[kChanges] = {10, 3, 3, 2, 1, 2, 1, 1};
    std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
    return static_cast<Change>(pick(rng_));
}

std::vector<Record> RandomStore::randomRecords(const Block* parent) {
    std::vector<Record> records;
    const std::int64_t time = parent == nullptr ? 0 : (parent->number + 1) * 15;
    const chaintest::TestKey& creator = testKey(0);
    // There is always this one record, so picking a random record from a stored block never
    // divides by zero.
    records.push_back(chaintest::unsignedRecord(CFunctions::ISSUE_CURRENCY, creator.pub, creator.pub, 1, 0, "", -1));
    const int extra = static_cast<int>(rng_() % 3);
    for (int i = 0; i < extra; ++i) {
        // Senders are keys 1 to 3 and recipients keys 0 to 3, so a transfer can go back to its
        // sender or to the block creator, key 0. Nothing checks balances, which may fall below 0.
        const std::string from = testKey(1 + static_cast<int>(rng_() % 3)).pub;
        const std::string to = testKey(static_cast<int>(rng_() % 4)).pub;
        if (rng_() % 4 == 0)
            records.push_back(chaintest::unsignedRecord(CFunctions::VOTE, from, "", 0, (rng_() % 2) * 0.01, "", -1));
        else
            records.push_back(
                chaintest::unsignedRecord(CFunctions::TRANSFER_CURRENCY, from, to, 0.25, (rng_() % 2) * 0.01, "", -1));
    }
    // Without members_ no number is drawn here, so the sequence of a seed is not shifted by this
    // feature.
    if (members_ && rng_() % 2 == 0) records.push_back(memberRecord());
    (void)time;
    return records;
}

Record RandomStore::memberRecord() {
    static const char* const names[] = {"ann", "Ann", "bob", "cy-1", ""};
    static const char* const values[] = {"red", "blue", ""};
    static const CFunctions::transaction_types types[] = {CFunctions::JOIN_NETWORK, CFunctions::UPDATE_NAME,
                                                          CFunctions::HEART_BEAT, CFunctions::VOTE};
    const CFunctions::transaction_types typ = types[rng_() % 4];
    Record r = chaintest::unsignedRecord(typ, testKey(static_cast<int>(rng_() % 4)).pub, "", 0,
                                         typ == CFunctions::VOTE ? (rng_() % 2) * 0.01 : 0, "", -1);
    // A vote gets one of two names that differ in case and a value that may be empty; a join or
    // name update may get an empty name. Heartbeats are left without either.
    if (typ == CFunctions::VOTE) {
        r.name = rng_() % 2 == 0 ? "Colour" : "colour";
        r.value = values[rng_() % 3];
    } else if (typ != CFunctions::HEART_BEAT) {
        r.name = names[rng_() % 5];
    }
    // Taken after name and value are set, so that the hash belongs to the finished record.
    r.hash = CFunctions().getRecordHash(r);
    return r;
}

Block RandomStore::childOf(const Block& parent, std::vector<Record> records) {
    // Leaves gaps of up to three numbers: a parent 105 gets a child from 106 to 109. The time
    // follows the number, so block 107 has time 1605.
    const std::int64_t number = parent.number + 1 + static_cast<std::int64_t>(rng_() % 4);
    return chaintest::makeBlock(number, &parent, testKey(0), std::move(records), number * 15);
}

void RandomStore::putTip(const Block& block) {
    // Throws before the lists change, so they do not name a block that the store failed to take.
    if (!chaintest::putBlock(block)) throw std::runtime_error("putBlock failed");
    chain_.push_back(block);
    all_.push_back(block);
}

void RandomStore::start() {
    // The first number is 100 to 109, above 0 as walk needs to enter its loop.
    const std::int64_t number = 100 + static_cast<std::int64_t>(rng_() % 10);
    Block genesis = chaintest::makeBlock(number, nullptr, testKey(0), randomRecords(nullptr), number * 15);
    chaintest::PutOptions options;
    options.first = true;
    if (!chaintest::putBlock(genesis, options)) throw std::runtime_error("putBlock failed");
    chain_.assign(1, genesis);
    all_.push_back(genesis);
}

void RandomStore::apply(Change change) {
    // Past this line chain_ holds at least one block for the kinds that use it, so chain_.back()
    // is valid. Reopening needs no block and is done even on an empty store.
    if (chain_.empty() && change != kReopen) return start();
    switch (change) {
        case kExtend: putTip(childOf(chain_.back(), randomRecords(&chain_.back()))); break;
        case kVariant: {
            // A second block of a stored number, off the walk; now and then
            // named canonical for its number.
            if (chain_.size() < 2) return putTip(childOf(chain_.back(), randomRecords(&chain_.back())));
            // Leaves out index 0, since a variant needs a parent: with four blocks this is 1 to 3.
            const std::size_t at = 1 + rng_() % (chain_.size() - 1);
            const Block& parent = chain_[at - 1];
            // Another creator and a time one second later set it apart from the stored block of
            // the same number: 1606 against 1605 for block 107.
            Block variant = chaintest::makeBlock(chain_[at].number, &parent, testKey(1), randomRecords(&parent),
                                                 chain_[at].number * 15 + 1);
            chaintest::PutOptions options;
            options.canonical = rng_() % 3 == 0;
            options.link = false;
            options.tip = false;
            if (!chaintest::putBlock(variant, options)) throw std::runtime_error("putBlock failed");
            // Added to all_ alone; chain_ goes on describing the branch that new blocks extend.
            all_.push_back(variant);
            break;
        }
        case kRepeat: {
            // A new tip block holding a copy of a record stored before.
            std::vector<Record> records = randomRecords(&chain_.back());
            // Draws from all_, so the record may come from a variant or an abandoned branch. Its
            // copy can then be the first occurrence on the walk rather than a repeat.
            const Block& from = all_[rng_() % all_.size()];
            records.push_back(from.records[rng_() % from.records.size()]);
            putTip(childOf(chain_.back(), std::move(records)));
            break;
        }
        case kCarryForward: {
            // A claim whose amount is the claimant's snapshot (so it earns,
            // once per period) or, now and then, is off by a unit.
            const chaintest::TestKey& key = testKey(static_cast<int>(rng_() % 4));
            const std::int64_t checkpoint = chain_[rng_() % chain_.size()].number;
            CBlockDB db;
            // Read before the new block is stored. The checkpoint is a number from chain_, so it
            // is never above the current tip.
            double snapshot = CLedgerState::balanceAtBlock(db, key.pub, checkpoint);
            // A whole unit is far above the tolerance of 0.000001 in carryForwardCredits, so this
            // changed amount no longer matches the balance.
            if (rng_() % 4 == 0) snapshot += 1;
            const std::string value =
                "checkpoint=" + std::to_string(checkpoint) + ";period=" + std::to_string(rng_() % 3) + ";reward=1";
            std::vector<Record> records = randomRecords(&chain_.back());
            records.push_back(
                chaintest::unsignedRecord(CFunctions::CARRY_FORWARD, key.pub, key.pub, snapshot, 0, value, -1));
            putTip(childOf(chain_.back(), std::move(records)));
            break;
        }
        case kBreakLink: {
            // A block's child is lost with its links: the walk ends there.
            if (chain_.size() < 3) return putTip(childOf(chain_.back(), randomRecords(&chain_.back())));
            // The child is never the tip: with five blocks, at is 0 to 2 and the lost child 1 to
            // 3. chain_ is not shortened, so later blocks still go on its end although a walk may
            // stop before them.
            const std::size_t at = rng_() % (chain_.size() - 2);
            const Block& parent = chain_[at];
            const Block& child = chain_[at + 1];
            chaintest::writeRaw({}, {CBlockDB::nextHashKey(parent.hash), storekeys::nextBlockIdKey(parent.number),
                                     CBlockDB::blockHashKey(child.hash), storekeys::canonicalBlockKey(child.number),
                                     CBlockDB::canonicalHashKey(child.number)});
            break;
        }
        case kReorg: {
            // A branch from a block of the chain becomes the chain, with the
            // record of the change of tip.
            const std::size_t at = rng_() % chain_.size();
            // Keeps the blocks up to and including the branch point. With five blocks and at 2,
            // three stay and one to three new ones follow; if at is the tip, the branch merely
            // extends the chain.
            std::vector<Block> chain(chain_.begin(), chain_.begin() + static_cast<std::ptrdiff_t>(at + 1));
            const int length = 1 + static_cast<int>(rng_() % 3);
            for (int i = 0; i < length; ++i) {
                Block b = childOf(chain.back(), randomRecords(&chain.back()));
                // The branch is stored first and linked later by repointChain, when its blocks are
                // all in the store.
                if (!chaintest::putBlock(b, chaintest::PutOptions::storeOnly()))
                    throw std::runtime_error("putBlock failed");
                all_.push_back(b);
                chain.push_back(std::move(b));
            }
            // The record first: the store generation moves with the new
            // links, as with a rebuild, which writes both in one batch.
            const Block& old = chain_.back();
            // The time grows with the number of blocks stored, 1700000012 for twelve, so
            // reorganisations get different times as long as all_ is not cleared between them.
            chaintest::writeRaw({{CBlockDB::reorgMetaKey("previous_block"), std::to_string(old.number)},
                                 {CBlockDB::reorgMetaKey("previous_hash"), old.hash},
                                 {CBlockDB::reorgMetaKey("new_block"), std::to_string(chain.back().number)},
                                 {CBlockDB::reorgMetaKey("new_hash"), chain.back().hash},
                                 {CBlockDB::reorgMetaKey("time"), std::to_string(1700000000 + all_.size())},
                                 {CBlockDB::reorgMetaKey("reason"), "best chain index rebuilt"}});
            chaintest::repointChain(chain);
            // Must follow the write above, because old refers to a block inside chain_.
            chain_ = std::move(chain);
            break;
        }
        case kDeleteAll:
            chaintest::captureStdout([] { CBlockDB().DeleteAll(); });
            // With both lists empty, the next change other than a reopen starts a new chain, and
            // probeHashes no longer offers the deleted hashes.
            chain_.clear();
            all_.clear();
            break;
        case kReopen:
            // The lists stay as they are: after closing and opening, the store must still hold the
            // same blocks.
            CBlockDB::closeDatabase();
            CBlockDB::getDatabase();
            break;
        case kChanges: break;
    }
}

// Both seeds are included: seeds 1 to 3 with 40 steps give 120 checks if none fails fatally. The
// first block alone is not checked, as the check follows a change.
void RandomStore::run(unsigned first, unsigned last, int steps, const std::function<void(const RandomStore&)>& check,
                      bool members) {
    for (unsigned seed = first; seed <= last; ++seed) {
        RandomStore store(seed, members);
        store.start();
        for (int step = 0; step < steps; ++step) {
            const Change change = store.draw();
            store.apply(change);
            SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + " step " + std::to_string(step) + " " +
                         name(change));
            check(store);
            // A fatal assertion leaves just the function it stands in, here check, so the loops
            // have to be ended by hand.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Includes hashes from variants and abandoned branches, which a view must report as absent unless
// the walk holds them too. Repeated hashes are not removed.
std::vector<std::string> RandomStore::probeHashes() const {
    std::vector<std::string> hashes{std::string(), std::string(64, 'a'), "not a hash"};
    for (const Block& b : all_)
        for (const Record& r : b.records) hashes.push_back(r.hash);
    return hashes;
}

std::vector<std::string> RandomStore::probeKeys() const {
    std::vector<std::string> keys{std::string()};
    // Records and blocks made here use keys 0 to 3, so key 4, like the empty key, tests the answer
    // for a key without entries.
    for (int i = 0; i < 5; ++i) keys.push_back(testKey(i).pub);
    return keys;
}

}  // namespace chainoracle
