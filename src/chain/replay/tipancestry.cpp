#include "chain/replay/tipancestry.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "chain/rules/hashset.h"
#include "chain/store/blockdb.h"
#include "chain/store/generationcache.h"
#include "ledger/threadsafety.h"

namespace {

using block = CFunctions::block_structure;

// The ancestry, oldest block first; numbers rise strictly along it.
struct ancestry {
    std::int64_t first = -1;                           // the first block number it ends at
    std::uint64_t linkEpoch = 0;                       // the store's block texts it was read from
    bool byNumber = false;                             // a step went by a previous number
    std::vector<std::int64_t> numbers;                 // block numbers
    std::vector<CPackedHash> hashes;                   // block hashes, packed
    std::unordered_map<std::size_t, std::string> odd;  // hashes not in normal form, by position
};

struct View {
    CMutex mutex;
    CGenerationCache<ancestry> kept GUARDED_BY(mutex);  // the ancestry at its generation
};

View& view() {
    static View v;
    return v;
}

std::string hashAt(const ancestry& a, std::size_t i) {
    if (a.hashes[i].isNormal()) return a.hashes[i].text();
    auto it = a.odd.find(i);
    return it == a.odd.end() ? std::string() : it->second;
}

// The position of the block numbered `number` with hash `hash`, or npos.
std::size_t find(const ancestry& a, std::int64_t number, const std::string& hash) {
    auto it = std::lower_bound(a.numbers.begin(), a.numbers.end(), number);
    if (it == a.numbers.end() || *it != number) return std::string::npos;
    const std::size_t i = static_cast<std::size_t>(it - a.numbers.begin());
    return hashAt(a, i) == hash ? i : std::string::npos;
}

// True when the kept part of `a` still stands for the store's block texts,
// moving its epoch to the store's.
bool stillHolds(ancestry& a, std::int64_t first) {
    if (a.numbers.empty() || a.first != first || a.byNumber) return false;
    std::uint64_t now = 0;
    std::vector<std::string> keys;
    if (!CBlockDB::linkChangesSince(a.linkEpoch, now, keys)) return false;
    const std::string blockPrefix = CBlockDB::blockHashKey("");
    for (const std::string& key : keys)
        if (key.compare(0, blockPrefix.size(), blockPrefix) == 0) return false;
    a.linkEpoch = now;
    return true;
}

// Steps back from the tip until the kept ancestry is met (when `keep`) or
// the ancestry ends, then puts the steps above the part kept.
void stepBack(CBlockDB& db, ancestry& a, bool keep, std::int64_t first, std::int64_t latest) {
    std::vector<block> above;  // newest first
    std::size_t meet = std::string::npos;
    bool byNumber = false;
    block cur = db.getBlock(latest);
    while (cur.number > 0) {
        if (keep && (meet = find(a, cur.number, cur.hash)) != std::string::npos) break;
        cur.records.clear();
        above.push_back(cur);
        if (cur.number == first || cur.previous_block_id < 1) break;
        block parent = cur.previous_block_hash.empty() ? block() : db.getBlockByHash(cur.previous_block_hash);
        if (parent.number < 1) {
            parent = db.getBlock(cur.previous_block_id);
            byNumber = byNumber || parent.number >= 1;
        }
        if (parent.number < 1 || parent.number >= cur.number) break;
        cur = std::move(parent);
    }
    const std::size_t kept = meet == std::string::npos ? 0 : meet + 1;
    for (auto it = a.odd.begin(); it != a.odd.end();) it = it->first >= kept ? a.odd.erase(it) : std::next(it);
    a.numbers.resize(kept);
    a.hashes.resize(kept);
    a.byNumber = (kept > 0 && a.byNumber) || byNumber;
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
        const CPackedHash packed = CPackedHash::of(it->hash);
        if (!packed.isNormal()) a.odd.emplace(a.hashes.size(), it->hash);
        a.numbers.push_back(it->number);
        a.hashes.push_back(packed);
    }
}

// The ancestry brought to the store's generation.
const ancestry& current(View& v, CBlockDB& db) REQUIRES(v.mutex) {
    const std::uint64_t generation = CBlockDB::generation();
    if (const ancestry* a = v.kept.find(generation)) return *a;
    const std::uint64_t epoch = CBlockDB::linkEpoch();
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    ancestry& a = v.kept.value();
    const bool keep = v.kept.kept() && stillHolds(a, first);
    if (!keep) a = ancestry();
    a.first = first;
    a.linkEpoch = keep ? a.linkEpoch : epoch;
    if (first >= 0 && latest >= 0) stepBack(db, a, keep, first, latest);
    v.kept.stamp(generation);
    return a;
}

std::vector<CTipAncestry::entry> entries(const ancestry& a, std::size_t from, std::size_t to) {
    std::vector<CTipAncestry::entry> out;
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) out.push_back({a.numbers[i], hashAt(a, i)});
    return out;
}

}  // namespace

std::vector<CTipAncestry::entry> CTipAncestry::inRange(CBlockDB& db, std::int64_t low, std::int64_t high) {
    View& v = view();
    CLockGuard lock(v.mutex);
    const ancestry& a = current(v, db);
    if (high < low) return {};
    const auto from = std::lower_bound(a.numbers.begin(), a.numbers.end(), low);
    const auto to = std::upper_bound(from, a.numbers.end(), high);
    return entries(a, static_cast<std::size_t>(from - a.numbers.begin()),
                   static_cast<std::size_t>(to - a.numbers.begin()));
}

std::vector<CTipAncestry::entry> CTipAncestry::newest(CBlockDB& db, std::size_t count) {
    View& v = view();
    CLockGuard lock(v.mutex);
    const ancestry& a = current(v, db);
    const std::size_t n = a.numbers.size();
    return entries(a, n - std::min(n, count), n);
}

std::size_t CTipAncestry::size(CBlockDB& db) {
    View& v = view();
    CLockGuard lock(v.mutex);
    return current(v, db).numbers.size();
}

std::size_t CTipAncestry::keptBytes() {
    View& v = view();
    CLockGuard lock(v.mutex);
    const ancestry& a = v.kept.value();
    std::size_t n =
        sizeof(ancestry) + a.numbers.capacity() * sizeof(std::int64_t) + a.hashes.capacity() * sizeof(CPackedHash);
    for (const auto& [i, text] : a.odd) n += sizeof(i) + sizeof(text) + text.capacity();
    return n;
}

void CTipAncestry::clearCache() {
    View& v = view();
    CLockGuard lock(v.mutex);
    v.kept.clear();
}
