// The selection snapshots and the tip ancestry on generated chains of 1k and
// 100k blocks, in one run: the first call after opening the store, warm
// calls, and calls after one new tip block; and the ledger's next tip build
// after a build at an old selection boundary, against one without it.
//
// A view call draws the expected creators of the three epochs around the tip
// (300 slots, what the explorer's epoch view shows) or lists the ancestry's
// blocks of those epochs. The chains are stored unsigned (nothing here
// validates): every block holds its creator's reward, and every tenth one a
// heartbeat of one of four members, who all join in the first block. Each
// chain is made once and kept under /tmp/varnel-views-bench/.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "chain/replay/selectionsnapshots.h"
#include "chain/replay/tipancestry.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"

namespace {

using chaintest::Block;
using chaintest::Record;
using chaintest::testKey;

const char* const kCacheRoot = "/tmp/varnel-views-bench";
const char* const kCacheFormat = "v1";  // bump when the generated chain changes
constexpr int kMembers = 4;

const chaintest::TestKey& member(std::size_t i) { return testKey(70 + static_cast<int>(i % kMembers)); }

Block nextBlock(const Block& parent, std::size_t i) {
    const auto& creator = member(i);
    std::vector<Record> records{chaintest::unsignedRecord(CFunctions::ISSUE_CURRENCY, creator.pub, creator.pub, 1)};
    if (i % 10 == 0) records.push_back(chaintest::unsignedRecord(CFunctions::HEART_BEAT, member(i / 10).pub));
    return benchstore::unsignedChild(parent, creator, std::move(records));
}

std::vector<Block> makeChain(std::size_t size) {
    std::vector<Block> blocks;
    blocks.reserve(size);
    Block genesis;
    genesis.network = "testnet";
    genesis.number = 10000;
    genesis.time = std::to_string(genesis.number * 15);
    genesis.previous_block_id = -1;
    genesis.creator_key = member(0).pub;
    for (std::size_t i = 0; i < kMembers; ++i)
        genesis.records.push_back(chaintest::unsignedRecord(CFunctions::JOIN_NETWORK, member(i).pub));
    genesis.records_merkle_root = CFunctions().getRecordsMerkleRoot(genesis.records);
    genesis.hash = CFunctions().getBlockHash(genesis);
    blocks.push_back(genesis);
    for (std::size_t i = 1; i < size; ++i) blocks.push_back(nextBlock(blocks.back(), i));
    return blocks;
}

// Drops the two views and the ledger states, not every chain cache: each
// first call is timed as at a running node, whose rebuild keeps its caches.
// A switch of store drops them all (useCachedStore).
void clearViews() {
    CSelectionSnapshots::clearCache();
    CTipAncestry::clearCache();
    CLedgerState::clearCache();
}

void useChain(std::size_t size) {
    benchstore::useCachedStore(kCacheRoot, kCacheFormat, size, "a chain for the views",
                               [size] { chaintest::putBlocks(makeChain(size)); });
}

std::size_t snapshotsView(CBlockDB& db) {
    const benchstore::EpochWindow w = benchstore::tipEpochWindow(db);
    return CSelectionSnapshots::expectedCreators(db, w.from, w.to).size();
}
std::size_t ancestryView(CBlockDB& db) {
    const benchstore::EpochWindow w = benchstore::tipEpochWindow(db);
    return CTipAncestry::inRange(db, w.from, w.to).size();
}

using View = std::size_t (*)(CBlockDB&);
View viewOf(std::int64_t which) { return which == 0 ? snapshotsView : ancestryView; }
const char* nameOf(std::int64_t which) { return which == 0 ? "snapshots" : "ancestry"; }

template <class F>
double timed(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The first call after the store was opened: the view walks the chain once
// (the ledger's tip core is warm, as at a running node's start-up after its
// rebuild). Reports the view's kept bytes and the resident growth.
void BM_ViewFirstCall(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const View view = viewOf(state.range(1));
    useChain(size);
    double before = 0, after = 0;
    for (auto _ : state) {
        CBlockDB::closeDatabase();
        CBlockDB db;
        clearViews();
        CLedgerState::buildCore(db, -1);
        before = benchstore::residentBytes();
        state.SetIterationTime(timed([&] { benchmark::DoNotOptimize(view(db)); }));
        after = benchstore::residentBytes();
    }
    state.counters["kept_kb"] = static_cast<double>(
        (state.range(1) == 0 ? CSelectionSnapshots::keptBytes() : CTipAncestry::keptBytes()) / 1024);
    state.counters["rss_growth_kb"] = (after - before) / 1024;
    state.SetLabel(nameOf(state.range(1)));
}

void BM_ViewWarm(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const View view = viewOf(state.range(1));
    CBlockDB db;
    view(db);
    for (auto _ : state) state.SetIterationTime(timed([&] { benchmark::DoNotOptimize(view(db)); }));
    state.SetLabel(nameOf(state.range(1)));
}

// One new tip block before each call (stored untimed); the blocks are
// removed again afterwards.
void BM_ViewAfterOneBlock(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const View view = viewOf(state.range(1));
    CBlockDB db;
    const Block oldTip = db.getBlock(db.getLatestBlockId());
    std::vector<Block> added;
    CLedgerState::buildCore(db, -1);
    view(db);
    for (auto _ : state) {
        added.push_back(nextBlock(added.empty() ? oldTip : added.back(), 1 + added.size()));
        chaintest::putBlock(added.back());
        state.SetIterationTime(timed([&] { benchmark::DoNotOptimize(view(db)); }));
    }
    benchstore::removeAbove(oldTip, added);
    clearViews();
    state.SetLabel(nameOf(state.range(1)));
}

// The ledger's builds of the tip line after one new block (the tip, the
// block before it, the boundary of the next slot, as a running node makes
// them); with range(1) = 1, a build at an old selection boundary came
// between, untimed: a tenth of the chain in, one epoch lower each time, so
// that each walks from the first block and none takes another's place.
void BM_LedgerTipBuildAfterOldBoundary(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const bool old = state.range(1) == 1;
    CBlockDB db;
    const Block oldTip = db.getBlock(db.getLatestBlockId());
    const std::int64_t first = db.getFirstBlockId();
    std::vector<Block> added;
    auto tipLine = [&](const Block& tip, const Block& before) {
        CLedgerState::core_ptr core = CLedgerState::buildCore(db, -1);
        CLedgerState::buildCore(db, before.number);
        CLedgerState::buildCore(db, CSelector::getSelectionBoundaryBlock(tip.number + 1, first));
        return core;
    };
    tipLine(oldTip, oldTip);
    std::int64_t oldBoundary = first + (oldTip.number - first) / 10 / 100 * 100 + 99;
    std::vector<double> ms;
    for (auto _ : state) {
        if (old) CLedgerState::buildCore(db, oldBoundary -= CSelector::getEpochSizeBlocks());
        const Block before = added.empty() ? oldTip : added.back();
        added.push_back(nextBlock(before, 1 + added.size()));
        chaintest::putBlock(added.back());
        CLedgerState::core_ptr tip;
        const double seconds = timed([&] { tip = tipLine(added.back(), before); });
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
        if (!tip || tip->lastBlock.hash != added.back().hash) state.SkipWithError("the build missed the new tip");
    }
    benchstore::removeAbove(oldTip, added);
    clearViews();
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
    }
    state.SetLabel(old ? "after an old-boundary build" : "alone");
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {1000, 100000})
        for (std::int64_t which : {0, 1}) b->Args({size, which});
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ViewFirstCall)->Apply(Sizes)->Iterations(3);
BENCHMARK(BM_ViewWarm)->Apply(Sizes);
BENCHMARK(BM_ViewAfterOneBlock)->Apply(Sizes)->Iterations(200);
BENCHMARK(BM_LedgerTipBuildAfterOldBoundary)->Apply(Sizes)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
