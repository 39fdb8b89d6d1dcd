#include "chain/indexwrites.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "chain/store/blockdb.h"
#include "ledger/parallelwork.h"
#include "ledger/textutil.h"

namespace bestchain {

using namespace storekeys;

Outcome addIndexWrites(leveldb::DB* handle, RebuildCache& cache, Pass& pass, const std::vector<std::uint32_t>& chain,
                       bool onWrittenTip, std::vector<std::int64_t>& numbers, leveldb::WriteBatch& batch) {
    const std::size_t n = cache.size();
    // Positions of the chain whose canonical entry and block texts are
    // compared with the store: all after a full read, else those past the
    // written chain and those whose keys were written since.
    std::size_t common = 0;
    if (onWrittenTip) {
        common = cache.writtenNumbers.size();
        // The blocks past the written chain are exactly a run this pass took
        // whole, and nothing else was written since: each of the run's keys
        // holds what the chain wants of it (its block's handed text, hash and
        // links, as block storage wrote them), and no key of the written
        // chain changed. Nothing to compare.
        const bool plainAppend = cache.dirty.empty() && cache.touchedSinceWrite.empty() && !pass.run.empty() &&
                                 cache.dirtyRun.size() == pass.run.size() &&
                                 chain.size() == common + cache.dirtyRunIds.size() &&
                                 std::equal(cache.dirtyRunIds.begin(), cache.dirtyRunIds.end(),
                                            chain.begin() + static_cast<std::ptrdiff_t>(common));
        numbers.swap(cache.writtenNumbers);
        for (std::size_t i = common; i < chain.size(); ++i) numbers.push_back(cache.head(chain[i]).number);
        if (plainAppend) {
            countUncomparedRun(chain.size() - common);
            return Outcome::kChain;
        }
    }
    cache.expandDirtyRun(pass);
    if (!onWrittenTip) {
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
        if (pass.read(handle, key, value)) return value;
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
        // Keys written since: their store values (the next-block keys read
        // on every core first), and what the chain wants of them wherever
        // they lie.
        auto isNextKey = [](const std::string& key) {
            return startsWith(key, kNextHashPrefix) || startsWith(key, kNextBlockPrefix);
        };
        std::vector<const std::string*> nextKeys;
        for (const std::string& key : cache.dirty)
            if (isNextKey(key)) nextKeys.push_back(&key);
        std::vector<std::optional<std::string>> nextValues(nextKeys.size());
        parallelwork::forEachIndex(nextKeys.size(), [&](std::size_t k) { nextValues[k] = read(*nextKeys[k]); });
        std::size_t nextRead = 0;
        for (const std::string& key : cache.dirty) {
            if (isNextKey(key)) {
                now[key] = std::move(nextValues[nextRead++]);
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
    // The blocks first, in order (reading one may add it to the pass); then
    // each position compared with the store on every core, a chunk at a
    // time so that the texts held stay few (block storage, which writes
    // these keys, waits for the store lock the rebuild holds); then the
    // chunk's writes, in the order of the positions.
    std::vector<const Block*> blocks(check.size());
    for (std::size_t k = 0; k < check.size(); ++k) {
        blocks[k] = &cache.block(handle, chain[check[k]], pass);
        if (blocks[k]->number <= 0) return Outcome::kStale;
    }
    struct Verdict {
        bool canonicalOk = false, hashTextOk = false, copyOk = false;
        std::string text;
        const std::string* handedText = nullptr;  // the handed block's text form, when it is one
        const std::string& textForm() const { return handedText ? *handedText : text; }
    };
    constexpr std::size_t kChunk = 1024;
    std::vector<Verdict> verdicts(std::min(kChunk, check.size()));
    parallelwork::forEachIndexInChunks(
        check.size(), kChunk,
        [&](std::size_t k, std::size_t slot) {
            const std::size_t i = check[k];
            const std::uint32_t id = chain[i];
            const std::string& hash = cache.hashOf(id);
            const Block& b = *blocks[k];
            const CFunctions functions;
            Verdict& v = verdicts[slot];
            v = Verdict();
            if (pass.fullRead) {
                auto c = canonicalNow.find(CBlockDB::canonicalHashKey(numbers[i]));
                v.canonicalOk = c != canonicalNow.end() && c->second == hash;
                v.hashTextOk = pass.hashTextExact.count(id) > 0;
                auto copy = pass.copyExact.find(canonicalBlockKey(numbers[i]));
                v.copyOk = copy != pass.copyExact.end() && copy->second == id;
                if (!v.hashTextOk || !v.copyOk) v.text = functions.blockJSON(b);
            } else {
                // A handed block's text form is the text block storage wrote.
                auto handed = pass.formChecked.find(id);
                if (handed != pass.formChecked.end())
                    v.handedText = &handed->second->text;
                else
                    v.text = functions.blockJSON(b);
                v.canonicalOk = pass.holds(handle, CBlockDB::canonicalHashKey(numbers[i]), hash);
                v.hashTextOk = pass.holds(handle, CBlockDB::blockHashKey(hash), v.textForm());
                v.copyOk = pass.holds(handle, canonicalBlockKey(numbers[i]), v.textForm());
            }
        },
        [&](std::size_t k, std::size_t slot) {
            const std::size_t i = check[k];
            const std::string& hash = cache.hashOf(chain[i]);
            const Verdict& v = verdicts[slot];
            if (!v.canonicalOk) batch.Put(CBlockDB::canonicalHashKey(numbers[i]), hash);
            if (!v.hashTextOk) batch.Put(CBlockDB::blockHashKey(hash), v.textForm());
            if (!v.copyOk) batch.Put(canonicalBlockKey(numbers[i]), v.textForm());
            return true;
        });
    return Outcome::kChain;
}

}  // namespace bestchain
