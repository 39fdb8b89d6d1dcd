// Block storage and ledger replay on generated valid chains of 1k, 10k and
// 100k blocks: storing a new tip through AddBlock, cold and warm ledger
// builds, and validating a block of 1000 records.
//
// Each chain is valid for block storage: its genesis, created by K, JOINs K,
// so K is the only member and (with no heartbeat in the chain) the selected
// creator of every slot; every block holds K's reward and a transfer of K's.
// Its numbers end far enough below the current slot to leave room for the
// new tips. Signing costs about 0.3 ms a signature, so each chain is made
// once, signed on every core, and kept under /tmp/varnel-ledger-bench/;
// delete that directory to make it afresh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "chain/chaincaches.h"
#include "chain/store/blockdb.h"
#include "chain/chainvalidator.h"
#include "chain/replay/ledgerstate.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/filelogger.h"
#include "ledger/networktime.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"

namespace {

namespace fs = std::filesystem;
using chaintest::Block;
using chaintest::Record;
using chaintest::TestKey;
using chaintest::testKey;

const char* const kCacheRoot = "/tmp/varnel-ledger-bench";
const char* const kCacheFormat = "v1";  // bump when the generated chain changes
constexpr int kPayees = 4;
// Slots left free above a generated chain for the tips that the benchmarks add.
constexpr std::int64_t kHeadroom = 50000;

const TestKey& creatorKey() { return testKey(40); }
const TestKey& payee(std::size_t i) { return testKey(41 + static_cast<int>(i % kPayees)); }

// Blocks after `parent` at the given numbers, each with K's reward and a
// transfer of K's starting at nonce `firstNonce`; signed in parallel. With
// a null parent the first block is the genesis with K's JOIN.
std::vector<Block> makeBlocks(const Block* parent, const std::vector<std::int64_t>& numbers, std::int64_t firstNonce,
                              std::int64_t timeSalt) {
    const TestKey& k = creatorKey();
    std::vector<Block> blocks(numbers.size());
    parallelwork::forEachIndex(numbers.size(), [&](std::size_t i) {
        Block& b = blocks[i];
        const std::int64_t time = numbers[i] * 15 + timeSalt;
        b.network = "testnet";
        b.number = numbers[i];
        b.time = std::to_string(time);
        b.creator_key = k.pub;
        if (parent == nullptr && i == 0) {
            b.records = {chaintest::makeRecord(CFunctions::JOIN_NETWORK, k, "", 0, 0, 0, time, "kay")};
        } else {
            const std::int64_t nonce = firstNonce + static_cast<std::int64_t>(i) - (parent == nullptr ? 1 : 0);
            b.records = {
                chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, k, k.pub, 1, 0, 0, time),
                chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, k, payee(i).pub, 0.25, 0.01, nonce, time)};
        }
    });
    benchstore::sealChain(blocks, k, parent);
    return blocks;
}

// Numbers with a gap after every fifth block, ending kHeadroom slots below now.
std::vector<std::int64_t> chainNumbers(std::size_t size) {
    std::vector<std::int64_t> offsets(size);
    for (std::size_t i = 0; i < size; ++i) offsets[i] = static_cast<std::int64_t>(i + i / 5);
    const std::int64_t base = CNetworkTime::currentSlot() - kHeadroom - offsets.back();
    for (std::int64_t& n : offsets) n += base;
    return offsets;
}

// The size of the cached chain that is open, 0 when none is.
std::size_t g_openChain = 0;

// Opens the cached chain of the given size, generating it when missing.
void useChain(std::size_t size) {
    std::size_t& open = g_openChain;
    if (open == size) return;
    CBlockDB::closeDatabase();
    open = 0;
    const fs::path dir = benchstore::cachedStore(kCacheRoot, kCacheFormat, size, "a valid chain", [size] {
        chaintest::putBlocks(makeBlocks(nullptr, chainNumbers(size), 1, 0));
    });
    fs::current_path(dir);
    if (CBlockDB::getDatabase() == nullptr) std::abort();
    clearChainCaches();  // nothing kept of the store open before
    open = size;
}

// K's last transfer nonce along the chain.
std::int64_t lastNonce(CBlockDB& db) {
    CLedgerState::state s = CLedgerState::build(db, "", -1);
    auto it = s.lastTransferNonce.find(creatorKey().pub);
    return it == s.lastTransferNonce.end() ? 0 : it->second;
}

// Removes blocks stored above `oldTip` and makes it the tip again.
void undoAbove(const Block& oldTip, const std::vector<Block>& added) {
    benchstore::removeAbove(oldTip, added);
    std::remove(CFileLogger::currentLogFileName().c_str());  // the stores' log lines
}

// Consecutive new tips, the first stored untimed (a node that has been
// running: its caches are warm). Every 100 slots the selection boundary moves.
void BM_AddBlockNewTip(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    useChain(size);
    CBlockDB db;
    const Block oldTip = db.getBlock(db.getLatestBlockId());
    const std::size_t count = static_cast<std::size_t>(state.max_iterations) + 1;
    std::vector<std::int64_t> numbers;
    for (std::size_t i = 0; i < count; ++i) numbers.push_back(oldTip.number + 1 + static_cast<std::int64_t>(i));
    if (numbers.back() > CNetworkTime::currentSlot() + 2) {
        state.SkipWithError("no room above the generated chain: delete the cache directory");
        return;
    }
    const std::vector<Block> blocks = makeBlocks(&oldTip, numbers, lastNonce(db) + 1, 7);
    if (!db.AddBlock(blocks[0])) state.SkipWithError("warm-up block refused");
    std::vector<double> ms;
    std::size_t next = 1;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = db.AddBlock(blocks[next]);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (!ok || db.getLatestBlockId() != blocks[next].number) state.SkipWithError("new tip refused");
        ++next;
    }
    undoAbove(oldTip, std::vector<Block>(blocks.begin(), blocks.begin() + static_cast<long>(next)));
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
    }
}

// Storing 1000 blocks one at a time, each followed by the best-chain rebuild
// as every store path runs it: range(1) = 0, new tips; 1, a valid fork
// branch off the middle of the chain, which stays shorter than the chain (its
// blocks are admitted by the connected-chain rules of their branch). Runs on
// a scratch copy of the cached chain.
void BM_StoreThousandBlocks(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const bool fork = state.range(1) == 1;
    useChain(size);
    CBlockDB::closeDatabase();
    g_openChain = 0;
    const fs::path source = fs::current_path();
    const fs::path scratch = fs::path(kCacheRoot) / ("scratch-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    fs::copy(source, scratch, fs::copy_options::recursive);
    // The copy's writeback first: a big store's copy would otherwise still
    // be going to disk under the timed stores' synced writes.
    ::sync();
    fs::current_path(scratch);
    clearChainCaches();
    CBlockDB db;
    db.rebuildBestChainIndex();  // a running node: its rebuild has run
    // The fork point: the block at index size / 2, reached from the tip.
    const std::size_t forkAt = size / 2;
    Block parent = db.getBlock(db.getLatestBlockId());
    if (fork)
        for (std::size_t i = size - 1; i > forkAt; --i) parent = db.getBlockByHash(parent.previous_block_hash);
    const std::int64_t firstNonce = fork ? static_cast<std::int64_t>(forkAt) + 1 : lastNonce(db) + 1;
    std::vector<std::int64_t> numbers;
    for (std::int64_t i = 0; i < state.max_iterations; ++i) numbers.push_back(parent.number + 1 + i);
    const std::vector<Block> blocks = makeBlocks(&parent, numbers, firstNonce, fork ? 13 : 17);
    const std::string tipHash = db.getLatestBlockHash();
    std::size_t next = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = db.AddBlock(blocks[next]);
        db.rebuildBestChainIndex();
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        const std::string want = fork ? tipHash : blocks[next].hash;
        if (!ok || db.getLatestBlockHash() != want) {
            state.SkipWithError(ok ? "the tip went wrong" : "block refused (see the log)");
            std::istringstream log(testsupport::slurp(CFileLogger::currentLogFileName()));
            std::string line, last;
            while (std::getline(log, line)) last = line;
            std::fprintf(stderr, "block %zu: %s\n", next, last.c_str());
            break;
        }
        ++next;
    }
    CBlockDB::closeDatabase();
    g_openChain = 0;
    fs::current_path(kCacheRoot);
    fs::remove_all(scratch);
    clearChainCaches();
}

void BM_LedgerBuildCold(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    for (auto _ : state) {
        state.PauseTiming();
        // The ledger states alone are dropped: the replay is timed on its
        // own, over a store whose other caches are warm.
        CLedgerState::clearCache();
        state.ResumeTiming();
        CLedgerState::state s = CLedgerState::build(db, creatorKey().pub, -1);
        if (s.blockCount != state.range(0)) state.SkipWithError("walk did not reach the tip");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LedgerBuildWarm(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    CLedgerState::build(db, creatorKey().pub, -1);
    for (auto _ : state) benchmark::DoNotOptimize(CLedgerState::build(db, creatorKey().pub, -1).queriedBalance);
}

// A build after one more block was stored: the replay goes on from the
// cached one by that block.
void BM_LedgerBuildAfterNewTip(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    const Block oldTip = db.getBlock(db.getLatestBlockId());
    std::vector<std::int64_t> numbers;
    for (std::int64_t i = 0; i < state.max_iterations; ++i) numbers.push_back(oldTip.number + 1 + i);
    const std::vector<Block> blocks = makeBlocks(&oldTip, numbers, lastNonce(db) + 1, 11);
    CLedgerState::build(db, "", -1);
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        chaintest::putBlock(blocks[next++]);
        state.ResumeTiming();
        CLedgerState::state s = CLedgerState::build(db, "", -1);
        if (s.lastBlock.hash != blocks[next - 1].hash) state.SkipWithError("build missed the new tip");
    }
    undoAbove(oldTip, std::vector<Block>(blocks.begin(), blocks.begin() + static_cast<long>(next)));
}

// A tip block of K's reward and 999 transfers of K's, validated but not
// stored. range(1) = 0: every signature verified afresh; 1: verifications
// remembered from an earlier pass (a block whose records were seen as gossip).
void BM_Validate1000Records(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    const Block tip = db.getBlock(db.getLatestBlockId());
    const TestKey& k = creatorKey();
    const std::int64_t first = lastNonce(db) + 1;
    const std::int64_t time = (tip.number + 1) * 15 + 3;
    std::vector<Record> records(1000);
    parallelwork::forEachIndex(records.size(), [&](std::size_t i) {
        records[i] = i == 0 ? chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, k, k.pub, 1, 0, 0, time)
                            : chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, k, payee(i).pub, 0.0001, 0,
                                                    first + static_cast<std::int64_t>(i) - 1, time);
    });
    Block b = chaintest::makeBlock(tip.number + 1, &tip, k, records, time);
    std::string reason;
    if (!CChainValidator::validateBlockForStorage(db, b, reason)) state.SkipWithError(reason.c_str());
    for (auto _ : state) {
        if (state.range(1) == 0) {
            state.PauseTiming();
            CECDSACrypto::clearVerifyCache();
            state.ResumeTiming();
        }
        if (!CChainValidator::validateBlockForStorage(db, b, reason)) state.SkipWithError(reason.c_str());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

const std::vector<std::int64_t> kSizes = {1000, 10000, 100000};

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : kSizes) b->Arg(n);
}

// 300 consecutive tips cross the selection boundary three times.
BENCHMARK(BM_AddBlockNewTip)->Apply(sizes)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreThousandBlocks)
    ->ArgsProduct({{1000, 10000, 100000}, {0}})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreThousandBlocks)
    ->ArgsProduct({{10000}, {1}})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LedgerBuildCold)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerBuildWarm)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LedgerBuildAfterNewTip)->Apply(sizes)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Validate1000Records)->ArgsProduct({kSizes, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
