// The store's own share of a first sync: leveldb alone, opened with the
// block store's options and environment and nothing of the node above it,
// writing the keys and bytes that a sync of a generated chain writes, in
// the batches it writes them, with the lookups block storage makes before
// each block, then reading each block text back once and waiting until
// leveldb's background compaction is done. bench/firstsync.py measures the
// node's first sync against it.
//
// Per block of a pulled run (block storage's AddBlocks, one run per answer
// of max_blocks_per_sync_request blocks):
//   lookups, all of keys not there yet: "block:" + hash (is it stored?),
//     "canonical:" + number and "b_" + number (is its number taken?),
//     "next_block_" + parent number and "next:" + parent hash (the parent's
//     links), and, in the write path, the former values of the batch's
//     "block:", "b_" and "next:" keys: eight;
//   writes: "block:" + hash and "b_" + number (the block's text), "slot:" +
//     number + ":" + hash, "canonical:" + number and "next:" + parent hash
//     (the hash), "next_block_" + parent number (the number);
// per run: two lookups of the tip number and the tip's three keys in the
// run's batch; per pull call (pull_budget_blocks blocks) the rebuild's
// synced batch of the tip's keys and "chain:connected_latest". The first
// block, which has no parent, is written alone. The read-back is one lookup
// of each block's "block:" key. Counters: the time of each part, lookups,
// keys and bytes (key and value) written per block, the store's size.
//
// The keys and texts are those of the chain that rebuild_bench generates
// and keeps under /tmp/varnel-rebuild-bench ("rebuild_bench --generate=N"
// makes a missing one), read from that store before the timed run; a sync
// of that chain writes the same bytes.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backgroundquiet.h"
#include "chain/store/blockdb.h"
#include "chain/store/leveldbhandle.h"
#include "chain/store/storekeys.h"
#include "net/peerlimits.h"
#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace storekeys;
using Clock = std::chrono::steady_clock;

const char* const kStoreRoot = "/tmp/varnel-rebuild-bench";
const char* const kStoreFormat = "v1";  // rebuild_bench's kCacheFormat

struct ChainBlock {
    std::int64_t number = 0;
    std::string hash;
    std::string text;
    std::string slotKey;
};

// The canonical chain of the generated store of `size` blocks, first block
// first, read along its next-block links; empty when the store is missing
// or holds another chain.
std::vector<ChainBlock> readGeneratedChain(std::size_t size) {
    const fs::path path = fs::path(kStoreRoot) / (std::string(kStoreFormat) + "-" + std::to_string(size)) / "blockdb";
    std::vector<ChainBlock> chain;
    if (!fs::exists(path / "CURRENT")) return chain;
    leveldb::DB* opened = nullptr;
    if (!leveldb::DB::Open(leveldb::Options(), path.string(), &opened).ok()) return chain;
    const std::unique_ptr<leveldb::DB> db(opened);
    auto read = [&](const std::string& key) {
        std::string value;
        return db->Get(leveldb::ReadOptions(), key, &value).ok() ? value : std::string();
    };
    std::int64_t number = 0, latest = 0;
    if (!CBlockDB::parseLongValue(read(chainMetaKey("first_block")), number) ||
        !CBlockDB::parseLongValue(read(chainMetaKey("latest_block")), latest))
        return chain;
    chain.reserve(size);
    while (chain.size() < size) {
        ChainBlock b;
        b.number = number;
        b.hash = read(canonicalHashKey(number));
        b.text = read(blockHashKey(b.hash));
        if (b.hash.empty() || b.text.empty()) return {};
        CFunctions::block_structure header;
        header.number = number;
        header.hash = b.hash;
        b.slotKey = forkBlockKey(header);
        chain.push_back(std::move(b));
        if (number == latest || !CBlockDB::parseLongValue(read(nextBlockIdKey(number)), number)) break;
    }
    if (chain.size() != size || chain.back().number != latest) chain.clear();
    return chain;
}

// What one run of the reference did.
struct Tally {
    double gets = 0, keys = 0, bytes = 0;
};

class ReferenceStore {
public:
    explicit ReferenceStore(leveldb::DB* db) : db_(db) {}

    void get(const std::string& key) {
        std::string value;
        db_->Get(leveldb::ReadOptions(), key, &value);
        ++tally.gets;
    }
    void put(leveldb::WriteBatch& batch, const std::string& key, const std::string& value) {
        batch.Put(key, value);
        ++tally.keys;
        tally.bytes += static_cast<double>(key.size() + value.size());
    }
    bool write(leveldb::WriteBatch& batch, bool sync) {
        leveldb::WriteOptions options;
        options.sync = sync;
        return db_->Write(options, &batch).ok();
    }

    // One run of blocks on `parent` (null for the first block), as block
    // storage stores it.
    bool storeRun(const ChainBlock* parent, const ChainBlock* begin, const ChainBlock* end) {
        get(chainMetaKey("latest_block"));
        get(chainMetaKey("latest_block"));
        leveldb::WriteBatch batch;
        const ChainBlock* p = parent;
        for (const ChainBlock* b = begin; b != end; p = b++) {
            get(blockHashKey(b->hash));
            get(canonicalHashKey(b->number));
            get(canonicalBlockKey(b->number));
            put(batch, blockHashKey(b->hash), b->text);
            put(batch, b->slotKey, b->hash);
            put(batch, canonicalHashKey(b->number), b->hash);
            put(batch, canonicalBlockKey(b->number), b->text);
            if (p == nullptr) continue;
            get(nextBlockIdKey(p->number));
            get(nextHashKey(p->hash));
            put(batch, nextBlockIdKey(p->number), std::to_string(b->number));
            put(batch, nextHashKey(p->hash), b->hash);
        }
        putTip(batch, end[-1]);
        // The write path reads the former values of the texts and links.
        for (p = parent; begin != end; p = begin++) {
            get(blockHashKey(begin->hash));
            get(canonicalBlockKey(begin->number));
            if (p != nullptr) get(nextHashKey(p->hash));
        }
        return write(batch, false);
    }

    // The rebuild after a pull call: the tip and the connected tip, synced.
    bool rebuilt(const ChainBlock& tip) {
        leveldb::WriteBatch batch;
        putTip(batch, tip);
        put(batch, chainMetaKey("connected_latest"), std::to_string(tip.number));
        return write(batch, true);
    }

    Tally tally;

private:
    void putTip(leveldb::WriteBatch& batch, const ChainBlock& tip) {
        const std::string number = std::to_string(tip.number);
        put(batch, latestBlockLegacyKey(), number);
        put(batch, chainMetaKey("latest_block"), number);
        put(batch, chainMetaKey("latest_hash"), tip.hash);
    }

    leveldb::DB* db_;
};

// Argument: the chain's size. One timed run per iteration, from opening an
// empty store to the end of leveldb's compaction after the read-back.
void BM_LeveldbReference(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<ChainBlock> chain = readGeneratedChain(size);
    if (chain.empty())
        return state.SkipWithError(
            ("no generated store of that size: run rebuild_bench --generate=" + std::to_string(size) + " first")
                .c_str());
    const std::size_t perRun = peerlimits::max_blocks_per_sync_request;
    const std::size_t perCall = peerlimits::pull_budget_blocks;
    Tally tally;
    double writeSeconds = 0, readSeconds = 0, tailSeconds = 0, storeBytes = 0;
    for (auto _ : state) {
        testsupport::ScopedWorkDir dir("varnel-leveldbref", true);
        const Clock::time_point start = Clock::now();
        std::unique_ptr<leveldb::DB> db(
            leveldbhandle::openReporting(CBlockDB::storeOptions(), (fs::path(dir.path()) / "blockdb").string(), ""));
        if (!db) return state.SkipWithError("the store did not open");
        ReferenceStore store(db.get());
        const ChainBlock* first = chain.data();
        bool ok = store.storeRun(nullptr, first, first + 1);
        std::size_t sinceRebuild = 0;
        for (std::size_t at = 1; ok && at < size; at += perRun) {
            const std::size_t end = std::min(size, at + perRun);
            ok = store.storeRun(&chain[at - 1], first + at, first + end);
            sinceRebuild += end - at;
            if (ok && (sinceRebuild >= perCall || end == size)) {
                ok = store.rebuilt(chain[end - 1]);
                sinceRebuild = 0;
            }
        }
        if (!ok) return state.SkipWithError("a write failed");
        const Clock::time_point written = Clock::now();
        for (const ChainBlock& b : chain) store.get(blockHashKey(b.hash));
        const Clock::time_point read = Clock::now();
        const Clock::time_point idle = backgroundquiet::lastBusy(read);
        state.SetIterationTime(std::chrono::duration<double>(idle - start).count());
        writeSeconds += std::chrono::duration<double>(written - start).count();
        readSeconds += std::chrono::duration<double>(read - written).count();
        tailSeconds += std::chrono::duration<double>(idle - read).count();
        tally = store.tally;
        db.reset();
        storeBytes = 0;
        for (const auto& f : fs::directory_iterator(fs::path(dir.path()) / "blockdb"))
            storeBytes += static_cast<double>(f.file_size());
    }
    const double runs = static_cast<double>(state.iterations());
    const double blocks = static_cast<double>(size);
    state.counters["write_s"] = writeSeconds / runs;
    state.counters["readback_s"] = readSeconds / runs;
    state.counters["compaction_tail_s"] = tailSeconds / runs;
    state.counters["gets_per_block"] = tally.gets / blocks;
    state.counters["keys_per_block"] = tally.keys / blocks;
    state.counters["bytes_per_block"] = tally.bytes / blocks;
    state.counters["store_mb"] = storeBytes / 1e6;
}
BENCHMARK(BM_LeveldbReference)
    ->ArgName("blocks")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
