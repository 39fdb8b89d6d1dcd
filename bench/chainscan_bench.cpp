// Chain scan benchmarks on generated chains of 1k, 10k and 100k blocks. Each
// block holds the creator's reward and one transfer; every 25th block also
// a vote and every 100th a carry-forward claim, so the scan's snapshot test
// runs too.
//
// Signing is slow (about 0.3 ms a signature), so each chain is generated
// once, with the signatures spread over every core, and kept under
// /tmp/varnel-chainscan-bench/<size>; later runs reuse it. Delete that
// directory to generate afresh.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/store/blockdb.h"
#include "chain/chainscan.h"
#include "chain/legacyblockfile.h"
#include "chain/rules/selector.h"
#include "chain/store/userdb.h"
#include "ledger/ecdsacrypto.h"
#include "node/console/chainlisting.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"
#include "support/workdir.h"

namespace {

using chaintest::Block;
using chaintest::Record;
using chaintest::testKey;

const char* const kCacheRoot = "/tmp/varnel-chainscan-bench";
const char* const kCacheFormat = "v1";  // bump when the generated chain changes

// Writes a chain of `size` blocks into "./blockdb" of the working
// directory: the payment chain, with a vote of the payer's in every 25th
// block and a carry-forward claim of the payer's in every 100th.
void generateChain(std::size_t size) {
    benchstore::putPaymentChain(
        size, [](std::size_t i, std::int64_t number, const chaintest::TestKey& payer, std::vector<Record>& records) {
            const std::int64_t time = number * 15;
            if (i % 25 == 24) records.push_back(chaintest::makeRecord(CFunctions::VOTE, payer, "", 0, 0.01, 0, time));
            if (i % 100 == 99)
                records.push_back(chaintest::makeRecord(
                    CFunctions::CARRY_FORWARD, payer, payer.pub, 1, 0, 0, time, "",
                    "checkpoint=" + std::to_string(number - 10) + ";period=" + std::to_string(i / 100) + ";reward=1"));
        });
}

// Opens the cached chain of the given size with its user index, generating
// it when missing.
void useChain(std::size_t size) {
    benchstore::useCachedStore(kCacheRoot, kCacheFormat, size, "a chain", [size] { generateChain(size); });
    if (CUserDB::getDatabase() == nullptr) std::abort();
}

// Runs fn with standard output sent to /dev/null (the index erase and the
// verbose listing print).
void quietly(const std::function<void()>& fn) {
    std::cout.flush();
    std::fflush(stdout);
    int saved = dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    fn();
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

void scanOnce(const std::string& key, bool verbose = false) {
    CFunctions status;
    if (verbose)
        CChainListing::scanChain(status, key, std::cout);
    else
        CChainScan(status).scanChain(key);
    benchmark::DoNotOptimize(status.queriedBalance);
}

// The first scan after the index was erased: one walk, every block's
// credits written to the user index, one ledger replay.
void BM_ScanErasedIndex(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    double walkBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        quietly([] { CUserDB::DeleteIndex(); });
        clearChainCaches();
        malloc_trim(0);
        const std::size_t before = heapInUse();
        state.ResumeTiming();
        scanOnce(testKey(1).pub);
        state.PauseTiming();
        walkBytes = static_cast<double>(heapInUse()) - static_cast<double>(before);
        state.ResumeTiming();
    }
    // The kept walk and the ledger state's kept replay together.
    state.counters["kept_MB"] = walkBytes / (1024.0 * 1024.0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A start-up scan: nothing kept in memory, the index already current.
void BM_ScanCold(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    scanOnce(testKey(1).pub);
    for (auto _ : state) {
        state.PauseTiming();
        clearChainCaches();
        state.ResumeTiming();
        scanOnce(testKey(1).pub);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A console command's scan at an unchanged store.
void BM_ScanRepeated(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    scanOnce(testKey(1).pub);
    for (auto _ : state) scanOnce(testKey(1).pub);
}

// A scan after one new block on the tip: the kept walk goes on by one block.
void BM_ScanAfterNewBlock(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    const Block oldTip = db.getBlock(db.getLatestBlockId());
    const std::int64_t oldScanned = CUserDB::getScannedBlockId();
    Block tip = oldTip;
    std::vector<Block> added;
    scanOnce(testKey(1).pub);
    const Record reward = chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, 1);
    for (auto _ : state) {
        state.PauseTiming();
        Record own = reward;
        own.time = std::to_string((tip.number + 2) * 15);  // a record of its own, at the block's time
        own.hash = CFunctions().getRecordHash(own);
        Block next = benchstore::unsignedChild(tip, testKey(0), {own});
        chaintest::putBlock(next);
        added.push_back(next);
        tip = next;
        state.ResumeTiming();
        scanOnce(testKey(1).pub);
    }
    // Back to the chain as it was generated.
    benchstore::removeAbove(oldTip, added);
    CUserDB::setScannedBlockId(oldScanned);
}

// "printchain": the whole listing with hash and signature checks.
void BM_ScanVerbose(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        CECDSACrypto::clearVerifyCache();
        state.ResumeTiming();
        quietly([] { scanOnce(testKey(1).pub, true); });
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The carry-forward producer's balance at a checkpoint, cold and kept.
void BM_RuleSetBalanceCold(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    const std::int64_t tip = db.getLatestBlockId();
    double walkBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The kept walk alone is dropped: the balance at a checkpoint is
        // timed as a running node pays it, the store's other caches warm.
        CChainScan::clearCache();
        malloc_trim(0);
        const std::size_t before = heapInUse();
        state.ResumeTiming();
        benchmark::DoNotOptimize(CChainScan::accountBalanceAtBlockForCarryForward(db, testKey(2).pub, tip - 100));
        state.PauseTiming();
        walkBytes = static_cast<double>(heapInUse()) - static_cast<double>(before);
        state.ResumeTiming();
    }
    // The kept walk alone (the ledger state is not built here).
    state.counters["walk_MB"] = walkBytes / (1024.0 * 1024.0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RuleSetBalanceKept(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    CBlockDB db;
    const std::int64_t tip = db.getLatestBlockId();
    CChainScan::accountBalanceAtBlockForCarryForward(db, testKey(2).pub, tip);
    std::int64_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            CChainScan::accountBalanceAtBlockForCarryForward(db, testKey(2).pub, tip - (n++ % 1000)));
}

// Legacy block files of about 10 MB. The reader checks no hash or signature,
// so the records are plain texts: every fourth one a join of a new key (the
// reader adds each to the selector's list), the rest issues and transfers.
constexpr std::size_t kLegacyFileBytes = 10u * 1024u * 1024u;

Record legacyRecord(std::size_t i) {
    char key[67];
    std::snprintf(key, sizeof key, "02%064zX", i);
    const std::string time = std::to_string(1700000000 + i);
    Record r;
    switch (i % 4) {
        case 0: r = chaintest::hashedRecord("testnet", time, CFunctions::JOIN_NETWORK, 0, 0, 0, key, key); break;
        case 1: r = chaintest::hashedRecord("testnet", time, CFunctions::ISSUE_CURRENCY, 0, 1, 0, key, key); break;
        default:
            r = chaintest::hashedRecord("testnet", time, CFunctions::TRANSFER_CURRENCY, static_cast<std::int64_t>(i),
                                        0.25, 0.01, key, key);
            break;
    }
    r.sig = std::string(128, 'A');
    return r;
}

Block legacyBlock(std::int64_t number) {
    Block b;
    b.network = "testnet";
    b.number = number;
    b.time = std::to_string(number * 15);
    b.previous_block_id = number - 1;
    b.previous_block_hash = std::string(64, 'b');
    b.creator_key = testKey(0).pub;
    b.hash = std::string(64, 'a');
    b.signature = std::string(128, 'C');
    return b;
}

// Blocks of one record each, all on one line.
std::string oneLineBlocksFile() {
    std::string text;
    for (std::size_t i = 0; text.size() < kLegacyFileBytes; ++i) {
        Block b = legacyBlock(static_cast<std::int64_t>(i) + 1);
        b.records.push_back(legacyRecord(i));
        std::string one = CFunctions().blockJSON(b);
        one.erase(std::remove(one.begin(), one.end(), '\n'), one.end());
        text += one;
    }
    return text + "\n";
}

// One block whose records fill the file, a record a line as the writer puts them.
std::string oneBlockFile() {
    Block b = legacyBlock(1);
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < kLegacyFileBytes; ++i) {
        b.records.push_back(legacyRecord(i));
        bytes += CFunctions().recordJSON(b.records.back()).size();
    }
    return CFunctions().blockJSON(b);
}

void legacyRead(benchmark::State& state, const std::string& text) {
    testsupport::ScopedWorkDir dir("varnel-legacy-bench");
    testsupport::spit(CLegacyBlockFile::currentBlockFileName(), text);
    for (auto _ : state) {
        state.PauseTiming();
        CSelector::clearUsers();
        CFunctions status;
        state.ResumeTiming();
        CLegacyBlockFile(status).parseBlockFile("");
        benchmark::DoNotOptimize(status.memberCount);
    }
    CSelector::clearUsers();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The legacy block-file reader over blocks that share one line.
void BM_LegacyFileOneLineBlocks(benchmark::State& state) { legacyRead(state, oneLineBlocksFile()); }

// The legacy reader's section reader over one block of many records.
void BM_LegacyFileOneBlock(benchmark::State& state) { legacyRead(state, oneBlockFile()); }

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {1000, 10000, 100000}) b->Arg(n);
}

BENCHMARK(BM_ScanErasedIndex)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanCold)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanRepeated)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanAfterNewBlock)->Apply(sizes)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_ScanVerbose)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RuleSetBalanceCold)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RuleSetBalanceKept)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LegacyFileOneLineBlocks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LegacyFileOneBlock)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
