#include "chain/chainscan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/rules/blockrules.h"
#include "chain/store/chain.h"
#include "chain/rules/chainconstants.h"
#include "chain/replay/chainwalker.h"
#include "chain/rules/hashset.h"
#include "chain/rules/recordrules.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/store/userdb.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/fileio.h"
#include "ledger/filelogger.h"
#include "ledger/parallelwork.h"
#include "ledger/textutil.h"
#include "ledger/wallet.h"

namespace {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;

const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kReset = "\x1b[0m";

// A legacy block file holding an unclosed brace is not read past this much
// text: no block text comes near it (a block holds at most
// chainconstants::kMaxBlockRecords records of at most 2 KiB each).
constexpr std::size_t kLegacyBufferLimit = 16u * 1024u * 1024u;

// Peer texts shown on a terminal have their control bytes replaced.
using textutil::printable;

std::string shortKey(const std::string& key) { return printable(std::string_view(key).substr(0, 8)); }

// The stream's default double format (six significant digits), independent
// of the global locale.
std::string defaultDouble(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

const char* typeTag(CFunctions::transaction_types typ) {
    switch (typ) {
        case CFunctions::JOIN_NETWORK: return "JOIN_NET";
        case CFunctions::ISSUE_CURRENCY: return "ISSUE   ";
        case CFunctions::TRANSFER_CURRENCY: return "TRANSFER";
        case CFunctions::CARRY_FORWARD: return "CARRY_F ";
        case CFunctions::PERIOD_SUMMARY: return "SUMMARY ";
        case CFunctions::VOTE: return "VOTE    ";
        case CFunctions::HEART_BEAT: return "HEART BT";
        case CFunctions::UPDATE_NAME: return "UPD_NAME";
    }
    return "";
}

// One walk of the chain with everything the scan and the carry-forward rule
// set take from it. Process-wide and used only under the scan lock.
struct Walk {
    // What the walk saw of the store: its trail (the last block number in
    // it is numbers.back()).
    std::uint64_t generation = 0;  // store generation when the walk (or its last extension) began
    CChainWalker::Trail trail;
    std::int64_t latest = -1;            // the latest block number the rule set stopped at
    std::int64_t frozenAt = -1;          // index of the block after which the rule set stopped, -1 none
    bool snapshotWithoutLatest = false;  // a snapshot test met a store without latest block
    std::vector<std::int64_t> numbers;   // the blocks walked, in order
    Block lastBlock;

    // Keys met, numbered once.
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::uint32_t> keyIds;

    // The scan's rules: records met once by hash, carry-forward keys that
    // earned credit, and the credits in walk order.
    CHashSet seen;
    std::unordered_set<std::string> creditedCarryForwardKeys;
    struct Credit {
        std::uint32_t block;  // index into numbers
        std::uint32_t key;
        double amount;
    };
    std::vector<Credit> credits;

    // The carry-forward rule set: running balances and, per key, its
    // balance after each block that changed it.
    std::vector<double> ruleBalance;
    std::vector<std::vector<std::pair<std::int64_t, double>>> ruleHistory;
    std::vector<std::uint32_t> touchedAt;  // per key: 1 + index of the last block that changed it
    std::unordered_set<std::string> ruleCarryForwardKeys;

    std::uint32_t keyId(const std::string& key) {
        auto found = keyIds.find(key);
        if (found != keyIds.end()) return found->second;
        std::uint32_t id = static_cast<std::uint32_t>(keys.size());
        keys.push_back(key);
        keyIds.emplace(key, id);
        ruleBalance.push_back(0);
        ruleHistory.emplace_back();
        touchedAt.push_back(0);
        return id;
    }

    bool ruleStopped() const { return frozenAt >= 0; }

    // The rule set's balance of key after the walked blocks numbered up to n.
    double ruleBalanceAt(const std::string& key, std::int64_t n) const {
        if (key.empty() || trail.first < 0 || latest < 0) return 0;
        auto found = keyIds.find(key);
        if (found == keyIds.end()) return 0;
        const auto& h = ruleHistory[found->second];
        auto it = std::upper_bound(h.begin(), h.end(), n, [](std::int64_t v, const std::pair<std::int64_t, double>& e) {
            return v < e.first;
        });
        return it == h.begin() ? 0 : std::prev(it)->second;
    }
};

std::shared_ptr<Walk>& keptWalk() {
    static std::shared_ptr<Walk> walk;
    return walk;
}

// The rule set's effect of one record of block b.
void applyRuleSet(Walk& w, const Block& b, const Record& r, std::uint32_t blockIndex,
                  std::vector<std::uint32_t>& touched) {
    auto add = [&](const std::string& key, double delta) {
        if (key.empty()) return;
        std::uint32_t id = w.keyId(key);
        w.ruleBalance[id] += delta;
        if (w.touchedAt[id] != blockIndex + 1) {
            w.touchedAt[id] = blockIndex + 1;
            touched.push_back(id);
        }
    };
    switch (r.typ) {
        case CFunctions::ISSUE_CURRENCY: add(r.rcvkey, r.amt); break;
        case CFunctions::TRANSFER_CURRENCY:
            add(r.rcvkey, r.amt);
            if (r.sndkey != r.rcvkey) add(r.sndkey, -(r.amt + r.fee));
            add(b.creator_key, r.fee);
            break;
        case CFunctions::VOTE:
            add(r.sndkey, -r.fee);
            add(b.creator_key, r.fee);
            break;
        default:
            if (CLedgerState::isBasicCarryForwardRecord(r, b.number)) {
                std::string key = CLedgerState::carryForwardKey(r);
                if (!key.empty() && w.ruleCarryForwardKeys.insert(key).second) add(r.sndkey, 1);
            }
            break;
    }
}

std::string blockHeader(std::int64_t counter, const Block& b) {
    std::string out = "\nBlock ";
    out += CFunctions::formatInt(counter);
    out += " \n  previous block: ";
    out += CFunctions::formatInt(b.previous_block_id);
    out += "\n  number: ";
    out += CFunctions::formatInt(b.number);
    out += "\n  creator: ";
    out += printable(b.creator_key);
    out += "\n";
    return out;
}

// The block line of the listing: its hash, then the outcome of the block's
// own checks (number, hash, Merkle root, creator signature).
std::string blockFooter(const Block& b) {
    std::string out = "  hash: ";
    out += printable(b.hash);
    out += " ";
    std::string reason;
    if (CBlockRules::checkBlockIntegrity(b, reason)) {
        out += kGreen;
        out += "    [BLOCK_OK]";
    } else {
        out += kRed;
        out += "    [ERROR] ";
        out += reason;
    }
    out += kReset;
    out += "\n";
    return out;
}

// Adds one block to the walk; when `listed` is given, puts there the
// positions of the records that the listing shows (those not skipped).
void applyBlock(Walk& w, const Block& b, std::vector<std::uint32_t>* listed) {
    const std::uint32_t bi = static_cast<std::uint32_t>(w.numbers.size());
    w.numbers.push_back(b.number);
    if (listed) listed->clear();

    std::vector<std::uint32_t> touched;
    for (std::uint32_t ri = 0; ri < b.records.size(); ++ri) {
        const Record& r = b.records[ri];
        // The rule set counts every record, repeated ones too.
        if (!w.ruleStopped()) applyRuleSet(w, b, r, bi, touched);

        if (!r.hash.empty() && !w.seen.insert(r.hash)) continue;
        switch (r.typ) {
            case CFunctions::CARRY_FORWARD:
                if (CLedgerState::isBasicCarryForwardRecord(r, b.number)) {
                    std::string key = CLedgerState::carryForwardKey(r);
                    if (!key.empty() && !w.creditedCarryForwardKeys.count(key)) {
                        if (w.latest < 0) w.snapshotWithoutLatest = true;
                        // Checkpoints lie below this block, so the history
                        // holds only the blocks before it.
                        if (recordrules::carryForwardSnapshotMatches(
                                r, [&](std::int64_t checkpoint) { return w.ruleBalanceAt(r.rcvkey, checkpoint); })) {
                            w.creditedCarryForwardKeys.insert(key);
                            w.credits.push_back({bi, w.keyId(r.sndkey), 1});
                        }
                    }
                }
                break;
            case CFunctions::ISSUE_CURRENCY:
                if (!r.rcvkey.empty())
                    w.credits.push_back({bi, w.keyId(r.rcvkey), recordrules::cappedIssueAmount(r.amt)});
                break;
            case CFunctions::TRANSFER_CURRENCY:
                if (!r.rcvkey.empty()) w.credits.push_back({bi, w.keyId(r.rcvkey), r.amt});
                break;
            default: break;
        }
        if (listed) listed->push_back(ri);
    }

    if (!w.ruleStopped()) {
        for (std::uint32_t id : touched) {
            auto& h = w.ruleHistory[id];
            h.emplace_back(b.number, w.ruleBalance[id]);
        }
        // The rule set stops after the block numbered as the latest block.
        if (b.number == w.latest) w.frozenAt = bi;
    }
}

// The verbose listing. Its checks (record hashes, record and block
// signatures) are independent of each other, so the blocks of a stretch are
// formatted on every core and then printed in walk order.
class Listing {
public:
    explicit Listing(bool on) : on_(on) {}
    bool on() const { return on_; }
    std::vector<std::uint32_t>* slot() { return on_ ? &listed_ : nullptr; }
    // Takes the block just applied, with the positions applyBlock left.
    void add(std::int64_t counter, const Block& b) {
        if (!on_) return;
        pending_.push_back({counter, b, listed_});
        if (pending_.size() >= kStretch) flush();
    }
    void flush() {
        if (pending_.empty()) return;
        std::vector<std::string> text(pending_.size());
        parallelwork::forEachIndex(pending_.size(), [&](std::size_t i) {
            const Entry& e = pending_[i];
            std::string out = blockHeader(e.counter, e.block);
            for (std::uint32_t ri : e.listed) out += CChainScan::recordLine(e.block.records[ri]);
            out += blockFooter(e.block);
            text[i] = std::move(out);
        });
        std::string all;
        for (const std::string& t : text) all += t;
        std::cout << all << std::flush;
        pending_.clear();
    }

private:
    struct Entry {
        std::int64_t counter;
        Block block;
        std::vector<std::uint32_t> listed;
    };
    static constexpr std::size_t kStretch = 256;
    bool on_;
    std::vector<std::uint32_t> listed_;
    std::vector<Entry> pending_;
};

// Walks on from w.lastBlock to where the links end.
void walkOn(CChainWalker& walker, Walk& w, Listing& listing) {
    Block current = w.lastBlock;
    std::int64_t visited = static_cast<std::int64_t>(w.numbers.size());
    walker.walkOn(current, visited, CChainWalker::Bounds(), [&](const Block& next, const Block&) {
        applyBlock(w, next, listing.slot());
        listing.add(static_cast<std::int64_t>(w.numbers.size()), next);
    });
    if (!walker.viaNext()) w.trail.viaNext = false;
    w.lastBlock = std::move(current);
}

// A kept walk may be continued when the chain walk's resume rule allows it
// and continuing it gives what a fresh walk under the current latest block
// number would: its rule set did not stop before its last block and the
// latest number is not below that block's.
bool resumable(const Walk& w, std::uint64_t epoch, std::int64_t first, const std::string& firstHash,
               std::int64_t latest) {
    CChainWalker::Trail trail = w.trail;
    trail.last = w.numbers.empty() ? -1 : w.numbers.back();
    if (!CChainWalker::mayContinue(trail, epoch, first, firstHash, latest) || w.snapshotWithoutLatest) return false;
    const std::int64_t last = static_cast<std::int64_t>(w.numbers.size()) - 1;
    return w.frozenAt < 0 || w.frozenAt == last;
}

// The walk of the store as it is now: the kept one when the store has not
// changed, the kept one continued when only blocks were added on it, else a
// new one (always new when verbose, which lists every block). Null for a
// store without first block. Called under the scan lock.
std::shared_ptr<Walk> currentWalk(CBlockDB& db, bool verbose) {
    const std::uint64_t generation = CBlockDB::generation();
    CChainWalker walker(db);
    const std::uint64_t epoch = walker.epoch();
    const std::int64_t first = db.getFirstBlockId();
    if (first < 0) return nullptr;
    std::shared_ptr<Walk>& kept = keptWalk();
    if (!verbose && kept && kept->generation == generation && kept->trail.first == first) return kept;

    const std::int64_t latest = db.getLatestBlockId();
    Block firstBlock = db.getBlock(first);
    if (!verbose && kept && resumable(*kept, epoch, first, firstBlock.hash, latest)) {
        Walk& w = *kept;
        w.generation = generation;
        w.latest = latest;
        w.frozenAt = latest == w.numbers.back() ? static_cast<std::int64_t>(w.numbers.size()) - 1 : -1;
        Listing none(false);
        walkOn(walker, w, none);
        return kept;
    }

    auto w = std::make_shared<Walk>();
    w->generation = generation;
    w->trail.linkEpoch = epoch;
    w->trail.first = first;
    w->trail.firstHash = firstBlock.hash;
    w->latest = latest;
    if (firstBlock.number > 0) {
        Listing listing(verbose);
        applyBlock(*w, firstBlock, listing.slot());
        listing.add(1, firstBlock);
        w->lastBlock = std::move(firstBlock);
        walkOn(walker, *w, listing);
        listing.flush();
    }
    if (!walker.viaNext()) w->trail.viaNext = false;
    kept = w;
    return w;
}

// Where the links from the first block end now; -1 when nothing is reached.
// Called with a walk that visited a block.
std::int64_t connectedEnd(CBlockDB& db, const Walk& w) {
    CChainWalker walker(db);
    const std::int64_t first = db.getFirstBlockId();
    if (first < 0) return -1;
    Block current = db.getBlock(first);
    CChainWalker::Trail trail = w.trail;
    trail.last = w.numbers.back();
    // When the walk may be continued, its path still stands; only its end may have grown.
    if (CChainWalker::mayContinue(trail, walker.epoch(), first, current.hash, std::numeric_limits<std::int64_t>::max()))
        current = w.lastBlock;
    if (current.number <= 0) return -1;
    std::int64_t visited = 0;
    walker.walkOn(current, visited, CChainWalker::Bounds(), [](const Block&, const Block&) {});
    return current.number;
}

// Moves the stored tip to where the walk ended. Under the store lock, so a
// block store or a best-chain rebuild never interleaves; when the store
// changed since the walk, the end is found again first.
void repairTip(CBlockDB& db, const Walk& w) {
    if (w.numbers.empty()) return;
    std::int64_t end = w.numbers.back();
    if (end == db.getLatestBlockId()) return;
    std::lock_guard<std::recursive_mutex> lock(CBlockDB::storeLock());
    const std::int64_t latest = db.getLatestBlockId();
    if (end == latest) return;
    if (CBlockDB::generation() != w.generation) end = connectedEnd(db, w);
    if (end > 0 && end != latest) db.setLatestBlockId(end);
}

// Adds the walk's credits of the blocks numbered above the index's scanned
// block id to the user index, block by block, each block's entries before
// the scanned id that covers them. Returns the entries written.
std::vector<CFunctions::user_structure> creditUserIndex(const Walk& w) {
    std::vector<CFunctions::user_structure> written;
    if (w.numbers.empty() || CUserDB::getDatabase() == nullptr) return written;
    const std::int64_t scanned = CUserDB::getScannedBlockId();
    const std::size_t start =
        static_cast<std::size_t>(std::upper_bound(w.numbers.begin(), w.numbers.end(), scanned) - w.numbers.begin());
    if (start >= w.numbers.size()) return written;

    auto credit = std::lower_bound(w.credits.begin(), w.credits.end(), start,
                                   [](const Walk::Credit& c, std::size_t block) { return c.block < block; });
    std::unordered_map<std::uint32_t, std::size_t> entryOf;  // key id -> index into written
    std::vector<std::size_t> dirty;
    bool lastWritten = false;
    for (std::size_t bi = start; bi < w.numbers.size(); ++bi) {
        dirty.clear();
        for (; credit != w.credits.end() && credit->block == bi; ++credit) {
            auto found = entryOf.find(credit->key);
            std::size_t at;
            if (found == entryOf.end()) {
                const std::string& key = w.keys[credit->key];
                CFunctions::user_structure entry = CUserDB::getUser(key);
                if (entry.public_key != key) entry.public_key = key;
                at = written.size();
                written.push_back(std::move(entry));
                entryOf.emplace(credit->key, at);
            } else {
                at = found->second;
            }
            written[at].balance += credit->amount;
            if (std::find(dirty.begin(), dirty.end(), at) == dirty.end()) dirty.push_back(at);
        }
        lastWritten = false;
        if (dirty.empty()) continue;
        for (std::size_t at : dirty) CUserDB::setUser(written[at]);
        CUserDB::setScannedBlockId(w.numbers[bi]);
        lastWritten = true;
    }
    if (!lastWritten) CUserDB::setScannedBlockId(w.numbers.back());
    return written;
}

// The legacy reader's handling of one block text.
void readLegacyBlock(CFunctions& status, std::string_view text, const std::string& walletKey, bool verbose) {
    auto value = [text](std::string_view marker) { return CFunctions::findSection(text, marker, "\""); };
    Block& b = status.lastScannedBlock;
    b.records.clear();
    b.creator_key = std::string(value("\"creator_key\":\""));
    b.network = std::string(value("\"network\":\""));
    b.number = textutil::parseLeadingDecimal(value("\"number\":\""));
    b.time = std::string(value("\"time\":\""));
    b.hash = std::string(value("\"hash\":\""));
    b.signature = std::string(value("\"signature\":\""));

    std::string out;
    if (verbose) {
        out += "    Block ";
        out += CFunctions::formatInt(b.number);
        out += " creator: ";
        out += printable(b.creator_key);
        out += "\n";
    }
    // The records are walked by offset: each is read once, however many
    // the block holds.
    std::string_view records = CFunctions::findBalancedSection(text, "\"records\":").first;
    while (!records.empty()) {
        auto [one, next] = CFunctions::findBalancedSection(records, "\"record\":");
        if (one.empty()) break;
        records = records.substr(next);
        b.records.push_back(CFunctions::readRecord(one));
        const Record& r = b.records.back();
        if (r.typ == CFunctions::JOIN_NETWORK) {
            status.memberCount += 1;
            CSelector::addUser(r.sndkey);
            if (r.sndkey == walletKey) status.queriedJoined = true;
        } else if (r.typ == CFunctions::ISSUE_CURRENCY) {
            status.totalIssued += r.amt;
        }
        if (verbose) out += CChainScan::recordLine(r);
    }
    if (!b.records.empty()) {
        if (b.time.empty()) b.time = b.records.front().time;
        if (b.previous_block_id < 1 && b.network.empty()) b.network = b.records.front().network;
    }
    if (verbose) {
        out += "    Validation [n/a] \n    Hash ";
        out += printable(b.hash);
        out += " prev ";
        out += printable(b.previous_block_hash);
        out += "\n";
        std::cout << out;
    }
    CChain::setLatestBlock(b);
}

bool isLegacyBlockFileName(const std::string& name) {
    // "block_" + four digits + ".dat"
    if (name.size() != 14 || !textutil::startsWith(name, "block_") || name.compare(10, 4, ".dat") != 0) return false;
    for (std::size_t i = 6; i < 10; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

void noteFailure(std::string& error, const std::string& what) {
    if (!error.empty()) error += "; ";
    error += what;
}

// Removes one named file of the node; a missing file is fine, a directory or
// a failed removal is reported.
bool removeNodeFile(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            noteFailure(error, "cannot read " + path.filename().string() + ": " + ec.message());
            return false;
        }
        return true;
    }
    if (st.type() == std::filesystem::file_type::directory) {
        noteFailure(error, "not removed, a directory: " + path.filename().string());
        return false;
    }
    std::filesystem::remove(path, ec);
    if (ec) {
        noteFailure(error, "cannot remove " + path.filename().string() + ": " + ec.message());
        return false;
    }
    return true;
}

}  // namespace

std::recursive_mutex& CChainScan::scanLock() {
    static std::recursive_mutex mutex;
    return mutex;
}

void CChainScan::clearCache() {
    std::lock_guard<std::recursive_mutex> lock(scanLock());
    keptWalk().reset();
}

void CChainScan::scanChain(const std::string& key, bool verbose) {
    CFunctions& s = status_;
    s.scannedUsers.clear();
    s.queriedJoined = false;
    s.queriedActive = false;
    s.queriedNeedsHeartbeat = false;
    s.heartbeatSeen = false;
    s.queriedLastHeartbeat = -1;
    s.totalIssued = 0;
    s.memberCount = 0;
    CSelector::clearUsers();

    CBlockDB db;
    {
        std::lock_guard<std::recursive_mutex> lock(scanLock());
        std::shared_ptr<Walk> walk = currentWalk(db, verbose);
        if (!walk) return;
        s.scannedUsers = creditUserIndex(*walk);
        repairTip(db, *walk);
    }

    applyLedgerState(s, CLedgerState::build(db, key, -1));
}

void CChainScan::applyLedgerState(CFunctions& s, const CLedgerState::state& state) {
    s.queriedBalance = state.queriedBalance;
    s.totalIssued = state.totalIssued;
    s.memberCount = static_cast<double>(state.memberList.size());
    s.queriedJoined = state.queriedJoined;
    s.queriedActive = state.queriedActive;
    s.queriedNeedsHeartbeat = state.queriedNeedsHeartbeat;
    s.heartbeatSeen = state.heartbeatSeen;
    s.queriedLastHeartbeat = state.queriedLastHeartbeat;
    s.lastScannedBlock = state.lastBlock;
    CSelector::setUsers(state.activeMemberKeys);
}

CFunctions::block_structure CChainScan::getLastBlock(const std::string&) const { return status_.lastScannedBlock; }

double CChainScan::accountBalanceAtBlockForCarryForward(CBlockDB& db, const std::string& key, std::int64_t block) {
    if (key.empty()) return 0;
    std::lock_guard<std::recursive_mutex> lock(scanLock());
    if (db.getFirstBlockId() < 0 || db.getLatestBlockId() < 0) return 0;
    std::shared_ptr<Walk> walk = currentWalk(db, false);
    return walk ? walk->ruleBalanceAt(key, block) : 0;
}

bool CChainScan::carryForwardSnapshotMatches(CBlockDB& db, const CFunctions::record_structure& record) {
    return recordrules::carryForwardSnapshotMatches(record, [&](std::int64_t checkpoint) {
        return accountBalanceAtBlockForCarryForward(db, record.rcvkey, checkpoint);
    });
}

std::string CChainScan::recordLine(const CFunctions::record_structure& r) {
    std::string out = "        ";
    out += typeTag(r.typ);
    out += "  sender: ";
    out += shortKey(r.sndkey);
    out += " -> ";
    out += shortKey(r.rcvkey);
    out += " amt: ";
    out += defaultDouble(r.amt);
    out += " time: ";
    out += printable(r.time);
    out += " net: ";
    out += printable(r.network);
    out += " typ ";
    out += CFunctions::formatInt(r.typ);
    out += "  ";
    out += " fee ";
    out += CFunctions::formatDouble(r.fee);
    out += " ";
    try {
        const std::string computed = CFunctions().getRecordHash(r);
        std::string checks;
        if (computed == r.hash) {
            checks += kGreen;
            checks += " [HASH_OK]";
        } else {
            checks += "\n";
            checks += kRed;
            checks += "        [HASH_ERROR] ";
            checks += computed;
            checks += " == ";
            checks += printable(r.hash);
        }
        checks += kReset;
        // The signature signs the stored hash, as every validator checks it.
        if (CECDSACrypto().VerifyMessageCompressed(r.hash, r.sig, r.sndkey)) {
            checks += kGreen;
            checks += "    [SIG_OK]";
        } else {
            checks += kRed;
            checks += "    [SIG_ERROR]";
        }
        checks += kReset;
        out += checks;
    } catch (const std::exception&) {
        out += "ERROR\n";
        return out;
    }
    out += "\n";
    return out;
}

std::string CChainScan::blockFileName(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "block_%04d.dat", local.tm_year + 1900);
    return buf;
}

std::string CChainScan::currentBlockFileName() { return blockFileName(std::time(nullptr)); }

long CChainScan::addToBlockFile(const CFunctions::block_structure& block) {
    const std::string text = CFunctions().blockJSON(block);
    const std::string name = currentBlockFileName();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // One write call: with O_APPEND the text lands whole at the end.
    bool ok = fileio::writeAll(fd, text, nullptr, fileio::ShortWrite::Fail);
    if (::close(fd) != 0) ok = false;
    if (!ok) return -1;
    status_.lastScannedBlock = block;
    return 0;
}

long CChainScan::parseBlockFile(const std::string& key, bool verbose) {
    CFileLogger::log(" WARNING: CALLING DEPRICATED FUNCTION parseBlockFile() \n");
    std::string walletKey = key;
    std::string privateKey, publicKey;
    if (CWallet::read(privateKey, publicKey)) walletKey = publicKey;
    privateKey.assign(privateKey.size(), '\0');

    status_.totalIssued = 0;
    status_.memberCount = 0;
    std::ifstream in(currentBlockFileName(), std::ios::binary);
    if (!in) return 0;

    // The text read and not yet handed out as blocks lies from `consumed`
    // on; from `open` on (when set), braces are counted up to `scanned`.
    // Blocks are taken by offset, and the handed-out front is dropped only
    // once it is the larger part of the buffer, so every byte is copied a
    // bounded number of times however many blocks a line holds.
    std::string buffer;
    std::size_t consumed = 0;
    std::size_t open = std::string::npos;
    std::size_t scanned = 0;
    textutil::BraceCount count;
    std::string line;
    while (std::getline(in, line)) {
        buffer += line;
        while (true) {
            if (open == std::string::npos) {
                open = buffer.find('{', consumed);
                if (open == std::string::npos) {
                    buffer.clear();  // text before any block is never part of one
                    consumed = 0;
                    scanned = 0;
                    break;
                }
                scanned = open;
                count = textutil::BraceCount();
            }
            const std::size_t close = textutil::findClosingBrace(buffer, scanned, count);
            if (close == std::string::npos) {
                scanned = buffer.size();
                break;
            }
            readLegacyBlock(status_, std::string_view(buffer).substr(open, close - open + 1), walletKey, verbose);
            consumed = close + 1;
            open = std::string::npos;
        }
        if (consumed > 0 && consumed >= buffer.size() - consumed) {
            buffer.erase(0, consumed);
            if (open != std::string::npos) open -= consumed;
            scanned -= consumed;
            consumed = 0;
        }
        if (buffer.size() - consumed > kLegacyBufferLimit) break;  // an unclosed brace: no block text follows
    }
    if (verbose) std::cout << std::flush;
    return 0;
}

bool CChainScan::DeleteAll(std::string& error) {
    error.clear();
    bool ok = true;
    std::error_code ec;
    std::vector<std::filesystem::path> blockFiles;
    for (std::filesystem::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!isLegacyBlockFileName(path.filename().string())) continue;
        std::error_code sec;
        if (it->symlink_status(sec).type() != std::filesystem::file_type::regular) continue;
        blockFiles.push_back(path);
    }
    if (ec) {
        noteFailure(error, "cannot list the working directory: " + ec.message());
        ok = false;
    }
    for (const auto& path : blockFiles) ok = removeNodeFile(path, error) && ok;
    ok = removeNodeFile("queue.dat", error) && ok;
    ok = removeNodeFile("chain.index", error) && ok;
    return ok;
}

bool CChainScan::DeleteAll() {
    std::string error;
    return DeleteAll(error);
}

bool CChainScan::IsChainUpToDate() { return CBlockDB().getLatestBlockId() >= 0; }

double CChainScan::SyncProgress() { return IsChainUpToDate() ? 100.0 : 0.0; }
