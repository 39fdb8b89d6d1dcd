// Block store and mempool benchmarks on generated chains of 1k, 10k and 100k
// blocks, each holding the creator's reward and one transfer.
//
// Signing is slow (about 0.3 ms a signature), so each chain is generated
// once, with the signatures spread over every core, and kept under
// /tmp/varnel-chainstore-bench/<size>; later runs reuse it. Delete that
// directory to generate afresh.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/mempool.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networktime.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"

namespace {

using chaintest::Block;
using chaintest::makeRecord;
using chaintest::Record;
using chaintest::testKey;

const char* const kCacheRoot = "/tmp/varnel-chainstore-bench";
const char* const kCacheFormat = "v2";  // bump when the generated chain changes

// Opens the cached chain of the given size, generating it when missing.
void useChain(std::size_t size) {
    if (benchstore::useCachedStore(kCacheRoot, kCacheFormat, size, "a chain",
                                   [size] { benchstore::putPaymentChain(size); }))
        CMempool().parseQueueRecords();  // nothing pending from an interrupted run
}

// Bytes of heap in use (file pages that leveldb maps are not counted).
std::size_t heapInUse() { return mallinfo2().uordblks; }

// ---------------------------------------------------------------------------
// Navigation

void BM_WalkWholeChain(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    const std::int64_t tip = db.getLatestBlockId();
    std::int64_t steps = 0;
    for (auto _ : state) {
        Block current = db.getBlock(db.getFirstBlockId());
        while (current.number > 0 && current.number != tip) {
            current = db.getNextBlock(current);
            ++steps;
        }
        if (current.number != tip) state.SkipWithError("walk did not reach the tip");
    }
    state.SetItemsProcessed(steps);
    state.counters["blocks"] = static_cast<double>(state.range(0));
}

void BM_ConnectedLatest(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    for (auto _ : state) benchmark::DoNotOptimize(db.getConnectedLatestBlockId());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StepPastTheTip(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    Block tip = db.getBlock(db.getLatestBlockId());
    db.getNextBlock(tip);  // the child index is built on first need
    for (auto _ : state) {
        Block next = db.getNextBlock(tip);
        if (next.number != -1) state.SkipWithError("a block past the tip");
    }
}

// Reopening the store, then the first step past the tip, which builds the
// child index from every stored block text.
void BM_OpenAndBuildChildIndex(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    Block tip = db.getBlock(db.getLatestBlockId());
    double indexBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CBlockDB::closeDatabase();
        CBlockDB::getDatabase();
        malloc_trim(0);
        std::size_t before = heapInUse();
        state.ResumeTiming();
        db.getNextBlock(tip);
        state.PauseTiming();
        indexBytes = static_cast<double>(heapInUse()) - static_cast<double>(before);
        state.ResumeTiming();
    }
    state.counters["index_MB"] = indexBytes / (1024.0 * 1024.0);
    state.counters["bytes_per_block"] = indexBytes / static_cast<double>(state.range(0));
}

void BM_StoredBlockListing(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    for (auto _ : state) benchmark::DoNotOptimize(db.getStoredBlocks().size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------------------
// Mempool

// The chained records of the pending pool, signed once per process.
const std::vector<Record>& pendingRecords(std::size_t count) {
    static std::vector<Record> records;
    if (records.size() >= count) return records;
    const std::int64_t now = CNetworkTime::getEpoch();
    std::vector<Record> made(count);
    parallelwork::forEachIndex(count, [&](std::size_t i) {
        const chaintest::TestKey& sender = testKey(20 + static_cast<int>(i % 4));
        made[i] = makeRecord(CFunctions::TRANSFER_CURRENCY, sender, testKey(30).pub, 1, 0.01,
                             static_cast<std::int64_t>(i) + 1, now);
    });
    records = std::move(made);
    return records;
}

// A new block on the tip moves the generation; the first "already in the
// chain" test after it continues the walk by that one block.
void BM_AcceptedSetAfterNewBlock(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    const Block oldTip = db.getBlock(db.getLatestBlockId());
    Block tip = oldTip;
    std::vector<Block> added;
    CMempool::recordExistsInAcceptedChain(db, "absent");  // the first walk is not timed
    for (auto _ : state) {
        state.PauseTiming();
        Block next = benchstore::unsignedChild(tip, testKey(0), {pendingRecords(1)[0]});
        chaintest::putBlock(next);
        added.push_back(next);
        tip = next;
        state.ResumeTiming();
        // Found however long the chain: the index covers the whole walk.
        benchmark::DoNotOptimize(CMempool::recordExistsInAcceptedChain(db, pendingRecords(1)[0].hash));
    }
    // Back to the chain as it was generated.
    benchstore::removeAbove(oldTip, added);
}

// After a change of an existing link the walk cannot be continued: the set
// is rebuilt by one walk of the whole chain.
void BM_AcceptedSetAfterLinkChange(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    leveldb::DB* handle = CBlockDB::getDatabase();
    for (auto _ : state) {
        state.PauseTiming();
        leveldb::WriteBatch put, remove;
        put.Put(CBlockDB::blockHashKey("bench-dummy"), "x");
        remove.Delete(CBlockDB::blockHashKey("bench-dummy"));  // a stored block text disappears
        CBlockDB::commitBatch(handle, put);
        CBlockDB::commitBatch(handle, remove);
        state.ResumeTiming();
        benchmark::DoNotOptimize(CMempool::recordExistsInAcceptedChain(db, "absent"));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Fills the mempool with 1000 pending records on the chain of the size given.
void fillPending(std::size_t size) {
    useChain(size);
    CMempool pool;
    pool.parseQueueRecords();
    const std::vector<Record>& records = pendingRecords(1000);
    for (std::size_t i = 0; i < 1000; ++i) pool.addToQueue(records[i]);
}

void BM_MempoolAdmitNewRecord(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<Record>& records = pendingRecords(1000 + 4000);
    fillPending(size);
    CMempool pool;
    std::size_t next = 1000;
    CECDSACrypto::clearVerifyCache();  // every admission verifies its signature
    for (auto _ : state) {
        if (next >= records.size()) {
            state.PauseTiming();
            fillPending(size);
            next = 1000;
            CECDSACrypto::clearVerifyCache();
            state.ResumeTiming();
        }
        if (!pool.addToQueue(records[next++])) state.SkipWithError("refused");
    }
    pool.parseQueueRecords();
}

void BM_MempoolAdmitDuplicate(benchmark::State& state) {
    fillPending(static_cast<std::size_t>(state.range(0)));
    CMempool pool;
    const Record& pending = pendingRecords(1000)[500];
    for (auto _ : state) benchmark::DoNotOptimize(pool.addToQueue(pending));
    pool.parseQueueRecords();
}

void BM_MempoolPeek1000(benchmark::State& state) {
    fillPending(static_cast<std::size_t>(state.range(0)));
    CMempool pool;
    for (auto _ : state) {
        std::size_t n = pool.peekQueueRecords().size();
        if (n != 1000) state.SkipWithError("pending count changed");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    pool.parseQueueRecords();
}

void BM_MempoolDrain1000(benchmark::State& state) {
    CMempool pool;
    for (auto _ : state) {
        state.PauseTiming();
        fillPending(static_cast<std::size_t>(state.range(0)));
        state.ResumeTiming();
        if (pool.parseQueueRecords().size() != 1000) state.SkipWithError("drain lost records");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

const std::vector<std::int64_t> kSizes = {1000, 10000, 100000};

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : kSizes) b->Arg(n);
}

BENCHMARK(BM_WalkWholeChain)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectedLatest)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepPastTheTip)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndBuildChildIndex)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoredBlockListing)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptedSetAfterNewBlock)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptedSetAfterLinkChange)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MempoolAdmitNewRecord)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(BM_MempoolAdmitDuplicate)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MempoolPeek1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MempoolDrain1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
