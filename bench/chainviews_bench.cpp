// The chain views (record index, chain order, connected tip, store
// summary, fork variants, selection snapshots, tip ancestry) on generated
// chains of 1k and 100k blocks in one run: warm (asked again with nothing
// changed), after one new tip block, and the first call after the store was
// opened, alone and as after a start-up; and the resident memory of
// the process with every view built against the same process before, once
// it read the whole chain.
//
// Blocks hold the creator's reward and one transfer, every 100th also a
// carry-forward claim, and every 50th number has a second block off the
// chain (a fork variant); none is signed (the views check no signatures),
// so a chain is generated in seconds. Each is kept under
// /tmp/varnel-chainviews-bench/<format>-<size>; delete it to generate afresh.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/replay/chainorder.h"
#include "chain/replay/connectedtip.h"
#include "chain/replay/ledgerstate.h"
#include "chain/replay/recordindex.h"
#include "chain/replay/selectionsnapshots.h"
#include "chain/replay/tipancestry.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"
#include "support/chainoracle.h"

namespace {

using chaintest::Block;
using chaintest::Record;
using chaintest::testKey;

const char* const kCacheRoot = "/tmp/varnel-chainviews-bench";
const char* const kCacheFormat = "v2";  // bump when the generated chain changes
constexpr int kPayers = 4;

Record unsignedRecord(CFunctions::transaction_types typ, const std::string& from, const std::string& to, double amount,
                      double fee, std::int64_t time, const std::string& value = std::string()) {
    return chaintest::unsignedRecord(typ, from, to, amount, fee, value, time);
}

// The records of the block after `parent`, the i-th of the chain.
std::vector<Record> recordsFor(std::size_t i, const Block& parent) {
    const std::int64_t time = (parent.number + 2) * 15;
    const chaintest::TestKey& creator = testKey(0);
    const chaintest::TestKey& payer = testKey(1 + static_cast<int>(i % kPayers));
    const chaintest::TestKey& payee = testKey(1 + static_cast<int>((i + 1) % kPayers));
    std::vector<Record> records{unsignedRecord(CFunctions::ISSUE_CURRENCY, creator.pub, creator.pub, 1, 0, time),
                                unsignedRecord(CFunctions::TRANSFER_CURRENCY, payer.pub, payee.pub, 0.25, 0.01, time)};
    records.back().nonce = static_cast<std::int64_t>(i);
    records.back().hash = CFunctions().getRecordHash(records.back());
    if (i % 100 == 99)
        records.push_back(unsignedRecord(
            CFunctions::CARRY_FORWARD, payer.pub, payer.pub, 1, 0, time,
            "checkpoint=" + std::to_string(parent.number) + ";period=" + std::to_string(i / 100) + ";reward=1"));
    return records;
}

void generateChain(std::size_t size) {
    for (int i = 0; i <= kPayers; ++i) testKey(i);
    std::vector<Block> blocks;
    blocks.reserve(size);
    blocks.push_back(chaintest::makeBlock(10, nullptr, testKey(0), {}));
    for (std::size_t i = 1; i < size; ++i)
        blocks.push_back(benchstore::unsignedChild(blocks.back(), testKey(0), recordsFor(i, blocks.back())));
    chaintest::putBlocks(blocks);
    chaintest::PutOptions variant;
    variant.canonical = false;
    variant.link = false;
    variant.tip = false;
    for (std::size_t i = 50; i < size; i += 50) {
        std::vector<Record> records = recordsFor(i, blocks[i - 1]);
        records.pop_back();
        chaintest::putBlock(benchstore::unsignedChild(blocks[i - 1], testKey(1), std::move(records)), variant);
    }
}

void useChain(std::size_t size) {
    benchstore::useCachedStore(kCacheRoot, kCacheFormat, size, "a chain", [size] { generateChain(size); });
}

// One call of each view, as a view of the next layers makes it.
struct View {
    const char* name;
    void (*call)(CBlockDB& db, const Block& tip);
};

const View kViews[] = {
    {"record_index",
     [](CBlockDB& db, const Block& tip) { benchmark::DoNotOptimize(CRecordIndex::find(db, tip.records.back().hash)); }},
    {"key_entries",
     [](CBlockDB& db, const Block& tip) {
         benchmark::DoNotOptimize(CRecordIndex::entriesOf(db, tip.records.back().sndkey, 500));
     }},
    // The last 50 carry-forward claims: 10 on the chain of 1k blocks, 50 on
    // the chain of 100k, so this one lists five times as many at 100k.
    {"chain_order",
     [](CBlockDB& db, const Block&) {
         benchmark::DoNotOptimize(CChainOrder::records(db, CFunctions::CARRY_FORWARD, 50));
     }},
    // The last 50 transfers: as many at both sizes.
    {"chain_order_transfers",
     [](CBlockDB& db, const Block&) {
         benchmark::DoNotOptimize(CChainOrder::records(db, CFunctions::TRANSFER_CURRENCY, 50));
     }},
    {"connected_tip", [](CBlockDB& db, const Block&) { benchmark::DoNotOptimize(CConnectedTip::current(db)); }},
    {"store_summary", [](CBlockDB& db, const Block&) { benchmark::DoNotOptimize(CStoreSummary::current(db)); }},
    {"fork_variants", [](CBlockDB& db, const Block&) { benchmark::DoNotOptimize(CStoreSummary::variants(db)); }},
    {"snapshots",
     [](CBlockDB& db, const Block&) {
         const benchstore::EpochWindow w = benchstore::tipEpochWindow(db);
         benchmark::DoNotOptimize(CSelectionSnapshots::expectedCreators(db, w.from, w.to));
     }},
    {"ancestry",
     [](CBlockDB& db, const Block&) {
         const benchstore::EpochWindow w = benchstore::tipEpochWindow(db);
         benchmark::DoNotOptimize(CTipAncestry::inRange(db, w.from, w.to));
     }},
};

const View& viewOf(benchmark::State& state) { return kViews[state.range(1)]; }

void BM_Warm(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const View& view = viewOf(state);
    state.SetLabel(view.name);
    CBlockDB db;
    const Block tip = db.getBlock(db.getLatestBlockId());
    view.call(db, tip);
    for (auto _ : state) view.call(db, tip);
}

void BM_AfterOneBlock(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const View& view = viewOf(state);
    state.SetLabel(view.name);
    CBlockDB db;
    const Block oldTip = db.getBlock(db.getLatestBlockId());
    Block tip = oldTip;
    std::vector<Block> added;
    // The ledger's tip state is built, as at a running node, so that a view
    // going on from the tip's state (the snapshots) finds it.
    CLedgerState::buildCore(db, -1);
    view.call(db, tip);
    std::size_t i = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Block next = benchstore::unsignedChild(tip, testKey(0), recordsFor(i++, tip));
        chaintest::putBlock(next);
        added.push_back(next);
        tip = next;
        state.ResumeTiming();
        view.call(db, tip);
    }
    benchstore::removeAbove(oldTip, added);
}

// The store opened afresh with every chain cache dropped, untimed; its tip.
Block reopenCold(CBlockDB& db) {
    CBlockDB::closeDatabase();
    clearChainCaches();
    return db.getBlock(db.getLatestBlockId());
}

// The first call of the view after the store was opened afresh; with
// `childIndex`, after its child index was built as well (untimed).
void firstCall(benchmark::State& state, bool childIndex) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const View& view = viewOf(state);
    state.SetLabel(view.name);
    CBlockDB db;
    for (auto _ : state) {
        state.PauseTiming();
        const Block tip = reopenCold(db);
        if (childIndex) benchmark::DoNotOptimize(db.getNextBlockByHash(tip));
        state.ResumeTiming();
        view.call(db, tip);
    }
}

void BM_FirstAfterOpen(benchmark::State& state) { firstCall(state, false); }

// The first call after a start-up: the store opened afresh with the
// store's child index built (untimed), as the start-up's best-chain rebuild
// leaves it (its full read of the block texts makes the index). The rebuild
// itself cannot run here: it validates, and these chains are unsigned, so
// it would cut them back to their first block. A step past the tip builds
// the index instead.
void BM_FirstAfterStartup(benchmark::State& state) { firstCall(state, true); }

// Its anonymous part (the heap and stacks, not the store's mapped table
// files), in bytes.
double anonymousBytes() {
    std::ifstream status("/proc/self/status");
    std::string name;
    double kb = 0;
    while (status >> name) {
        if (name == "RssAnon:") {
            status >> kb;
            break;
        }
        std::getline(status, name);
    }
    return kb * 1024.0;
}

// Every view built once at the size, after the store was opened afresh and
// the whole chain read once by a plain walk (so that the store's own caches
// are as full with the views as without them): the growth of the resident
// set and of the heap in use, and what the views say they keep.
void BM_Memory(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    double rss = 0, anon = 0, heap = 0;
    std::vector<double> perView(sizeof kViews / sizeof kViews[0]);
    for (auto _ : state) {
        state.PauseTiming();
        CBlockDB db;
        const Block tip = reopenCold(db);
        benchmark::DoNotOptimize(chainoracle::walk(true).size());
        malloc_trim(0);
        const double rssBefore = benchstore::residentBytes();
        const double anonBefore = anonymousBytes();
        const double heapBefore = static_cast<double>(mallinfo2().uordblks);
        state.ResumeTiming();
        for (std::size_t i = 0; i < perView.size(); ++i) {
            const double before = static_cast<double>(mallinfo2().uordblks);
            kViews[i].call(db, tip);
            perView[i] = static_cast<double>(mallinfo2().uordblks) - before;
        }
        state.PauseTiming();
        rss = benchstore::residentBytes() - rssBefore;
        anon = anonymousBytes() - anonBefore;
        heap = static_cast<double>(mallinfo2().uordblks) - heapBefore;
        state.ResumeTiming();
    }
    state.counters["rss_MB"] = rss / (1024.0 * 1024.0);
    state.counters["rss_anon_MB"] = anon / (1024.0 * 1024.0);
    state.counters["heap_MB"] = heap / (1024.0 * 1024.0);
    for (std::size_t i = 0; i < perView.size(); ++i)
        state.counters[std::string(kViews[i].name) + "_MB"] = perView[i] / (1024.0 * 1024.0);
    state.counters["snapshots_kept_MB"] = static_cast<double>(CSelectionSnapshots::keptBytes()) / (1024.0 * 1024.0);
    state.counters["ancestry_kept_MB"] = static_cast<double>(CTipAncestry::keptBytes()) / (1024.0 * 1024.0);
}

void sizesAndViews(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {1000, 100000})
        for (std::int64_t v = 0; v < static_cast<std::int64_t>(sizeof kViews / sizeof kViews[0]); ++v) b->Args({n, v});
}

BENCHMARK(BM_Warm)->Apply(sizesAndViews)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AfterOneBlock)->Apply(sizesAndViews)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_FirstAfterOpen)->Apply(sizesAndViews)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FirstAfterStartup)->Apply(sizesAndViews)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Memory)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
