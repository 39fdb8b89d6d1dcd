// Best-chain rebuild on valid chains of 1k, 10k and 100k blocks: cold (a
// freshly opened store with every in-process cache dropped, with and without
// the signature verification cache), unchanged (a second call on the same
// store) and after one new tip block stored through block storage.
//
// Every block holds the creator's reward; the first block also the creator's
// JOIN, which makes the creator the only member and so the selected creator
// of every slot. Signing is slow, so each chain is generated once (records
// and block signatures spread over every core; a block's signature covers
// only its hash, so the hashes are made in chain order first) and kept under
// /tmp/varnel-rebuild-bench/<format>-<size>; later runs copy it into a
// working directory of their own. Delete that directory to generate afresh.
// "rebuild_bench --generate=<size>" makes sure the store of that size is
// there (generated when missing, 300k blocks among them for the first-sync
// measurement), prints its directory and ends.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/store/blockdb.h"
#include "chain/chainvalidator.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/parallelverifier.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"
#include "verifysinglecore.h"

namespace {

namespace fs = std::filesystem;
using chaintest::Block;
using chaintest::Record;
using chaintest::testKey;

const char* const kCacheRoot = "/tmp/varnel-rebuild-bench";
const char* const kCacheFormat = "v1";  // bump when the generated chain changes
// Slots left free above a generated chain for the tips the runs add.
constexpr std::int64_t kHeadroom = 20000;

// The creator's signed issue reward dated `time`.
Record reward(const chaintest::TestKey& creator, std::int64_t time) {
    return chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, time);
}

// The next tip after parent, holding the creator's signed reward dated
// `second` seconds after the start of the parent's slot.
Block rewardChild(const Block& parent, const chaintest::TestKey& creator, std::int64_t second) {
    return chaintest::makeBlock(parent.number + 1, &parent, creator, {reward(creator, parent.number * 15 + second)});
}

// A valid chain of `size` blocks ending `kHeadroom` slots below the clock,
// stored in "./blockdb" of the working directory as a rebuild leaves it.
void generateChain(std::size_t size) {
    const std::vector<Block> blocks = benchstore::soloCreatorChain(size, kHeadroom);
    chaintest::putBlocks(blocks);
    CBlockDB db;
    if (db.rebuildBestChainIndex() != blocks.back().number) {
        std::cerr << "the generated chain of " << size << " blocks does not rebuild to its end\n";
        std::abort();
    }
}

// Makes a private copy of the cached chain of the given size (generated when
// missing) the working directory, with its store open.
class ChainCopy {
public:
    explicit ChainCopy(std::size_t size) : copy_(kCacheRoot, cachedChain(size)) {
        // The verification cache stays: it holds nothing but proven
        // signatures, and refilling it costs the most.
        dropCaches(false);
        if (CBlockDB::getDatabase() == nullptr) std::abort();
    }

    // Drops every in-process cache: the store handle (and with it leveldb's
    // block cache), every cache the chain subsystem keeps (the rebuild's view
    // of stored blocks, its replay and its memo, the ledger and validator
    // states among them) and, when asked, the signature verification cache.
    static void dropCaches(bool verifyCache) {
        CBlockDB::closeDatabase();
        clearChainCaches();
        if (verifyCache) CECDSACrypto::clearVerifyCache();
    }

private:
    static fs::path cachedChain(std::size_t size) {
        CBlockDB::closeDatabase();
        return benchstore::cachedStore(kCacheRoot, kCacheFormat, size, "a valid chain",
                                       [size] { generateChain(size); });
    }

    benchstore::WorkingCopy copy_;  // closes the store and removes the copy
};

// Arguments: chain size, and whether the verification cache is dropped too.
void BM_RebuildCold(benchmark::State& state) {
    ChainCopy chain(static_cast<std::size_t>(state.range(0)));
    const bool dropVerify = state.range(1) != 0;
    CBlockDB db;
    const std::int64_t tip = db.getLatestBlockId();
    db.rebuildBestChainIndex();  // with the verification cache kept, it is filled here
    double keptBytes = 0;
    const WarmRate warmRate;
    for (auto _ : state) {
        state.PauseTiming();
        ChainCopy::dropCaches(dropVerify);
        if (CBlockDB::getDatabase() == nullptr) state.SkipWithError("no store");
        const std::size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        if (db.rebuildBestChainIndex() != tip) state.SkipWithError("the rebuild moved the tip");
        state.PauseTiming();
        keptBytes = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Every block carries its own signature and its reward's; the first one
    // also its JOIN's.
    const double signatures = 2.0 * static_cast<double>(state.range(0)) + 1;
    state.counters["sig_checks_per_s"] = benchmark::Counter(signatures, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = CParallelVerifier::threadCount();
    warmRate.report(state, signatures);
    // Heap the rebuild keeps for the next one (its view of stored blocks and
    // its replay), per block.
    state.counters["kept_bytes_per_block"] = keptBytes / static_cast<double>(state.range(0));
}

void BM_RebuildUnchanged(benchmark::State& state) {
    ChainCopy chain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    const std::int64_t tip = db.rebuildBestChainIndex();
    for (auto _ : state)
        if (db.rebuildBestChainIndex() != tip) state.SkipWithError("the rebuild moved the tip");
}

// Each iteration stores one new tip block through block storage (not timed;
// its mean cost is the addblock_ms counter) and times the rebuild after it.
// The caches are warm, as in a running node: one new tip is stored and
// rebuilt before the timed loop, which also builds the ledger state that
// block storage keeps for the tip.
void BM_RebuildAfterNewTip(benchmark::State& state) {
    ChainCopy chain(static_cast<std::size_t>(state.range(0)));
    const chaintest::TestKey& creator = testKey(0);
    CBlockDB db;
    db.rebuildBestChainIndex();
    Block tip = db.getBlock(db.getLatestBlockId());
    auto storeNewTip = [&]() {
        Block next = rewardChild(tip, creator, 7);
        const auto start = std::chrono::steady_clock::now();
        const bool stored = db.AddBlock(next);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!stored || db.getLatestBlockHash() != next.hash)
            state.SkipWithError("the new tip was not stored on the tip");
        tip = next;
        return seconds;
    };
    storeNewTip();
    db.rebuildBestChainIndex();
    double addSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        addSeconds += storeNewTip();
        state.ResumeTiming();
        if (db.rebuildBestChainIndex() != tip.number) state.SkipWithError("the rebuild missed the new tip");
    }
    state.counters["addblock_ms"] =
        state.iterations() ? addSeconds * 1000 / static_cast<double>(state.iterations()) : 0;
}

// The first block stored after a start against one stored by a node that
// has been running. range(1) = 1: every in-process cache dropped and the
// store opened again (the verification cache kept, as it would be after a
// start that verified the chain), then the start-up rebuild, then the timed
// store; 0: the block before it was stored and rebuilt in the same process.
void BM_AddBlockAfterStart(benchmark::State& state) {
    ChainCopy chain(static_cast<std::size_t>(state.range(0)));
    const bool afterStart = state.range(1) != 0;
    const chaintest::TestKey& creator = testKey(0);
    CBlockDB db;
    db.rebuildBestChainIndex();
    Block tip = db.getBlock(db.getLatestBlockId());
    auto child = [&]() { return rewardChild(tip, creator, 9); };
    auto store = [&](const Block& b) {
        if (!db.AddBlock(b) || db.getLatestBlockHash() != b.hash) state.SkipWithError("the new tip was refused");
        tip = b;
    };
    for (auto _ : state) {
        state.PauseTiming();
        if (afterStart) {
            ChainCopy::dropCaches(false);
            if (CBlockDB::getDatabase() == nullptr) state.SkipWithError("no store");
        } else {
            store(child());
        }
        if (db.rebuildBestChainIndex() != tip.number) state.SkipWithError("the rebuild moved the tip");
        const Block next = child();
        state.ResumeTiming();
        store(next);
    }
}

// The two passes over the whole chain that a cold rebuild makes, apart:
// reading and parsing every stored block, and the connected-chain validation
// of the chosen branch (verification cache warm). A rebuild after a store
// makes neither: it reads the changed keys and validates past its kept chain.
void BM_PartReadStoredBlocks(benchmark::State& state) {
    ChainCopy chain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    for (auto _ : state) benchmark::DoNotOptimize(db.getStoredBlocks().size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PartValidateChain(benchmark::State& state) {
    ChainCopy chain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    std::vector<Block> blocks = db.getStoredBlocks();
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.number < b.number; });
    std::string reason;
    CChainValidator::validateConnectedChain(blocks, reason);  // fills the verification cache
    for (auto _ : state)
        if (!CChainValidator::validateConnectedChain(blocks, reason)) state.SkipWithError(reason.c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_RebuildCold)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"blocks", "drop_verify_cache"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_RebuildCold)
    ->ArgsProduct({{100000}, {0, 1}})
    ->ArgNames({"blocks", "drop_verify_cache"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_RebuildUnchanged)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildAfterNewTip)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AddBlockAfterStart)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"blocks", "after_start"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_VerifySingleCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PartReadStoredBlocks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PartValidateChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    const std::string generate = "--generate=";
    if (argc == 2 && std::string(argv[1]).rfind(generate, 0) == 0) {
        const std::size_t size = std::stoul(std::string(argv[1]).substr(generate.size()));
        const fs::path dir =
            benchstore::cachedStore(kCacheRoot, kCacheFormat, size, "a valid chain", [size] { generateChain(size); });
        std::cout << dir.string() << "\n";
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
