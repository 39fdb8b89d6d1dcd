// The chain pull end to end: a fresh store pulls a valid chain of 10k
// blocks (and, once, of 100k) from a peer node in another process over
// loopback HTTP (the routes of the API server, each block stored and
// validated by block storage, the best chain rebuilt as the pull goes),
// reported as blocks and signature checks per second; beside it, the
// single-core rate of the signature verification every block costs,
// measured in the same run.
//
// Every block holds the creator's reward; the first one also the creator's
// JOIN, which makes the creator the only member and so the selected creator
// of every slot. A block carries two signatures (the block's and its
// reward's), so a pull checks about two signatures per block. The second
// chain fills every later block with 31 transfers of the creator to itself
// as well (33 signatures a block), where checking signatures is most of the
// work.
//
// Each pull runs beside the same pull with every signature already in the
// verification cache ("verified:1"): the difference is the time the
// signature checks add to the pull.
//
// The chain is generated once (signatures spread over every core) and kept
// as a text file under /tmp/varnel-peerpull-bench; delete it to generate
// afresh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "backgroundquiet.h"
#include "chain/chaincaches.h"
#include "chain/store/blockdb.h"
#include "ledger/ecdsacrypto.h"
#include "net/localpeerclient.h"
#include "net/peerfetch.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"
#include "support/chainnode.h"
#include "support/workdir.h"
#include "verifysinglecore.h"

namespace {

namespace fs = std::filesystem;
using chaintest::Block;

const char* const kCacheRoot = "/tmp/varnel-peerpull-bench";
const char* const kCacheFormat = "v1";  // bump when the generated chain changes

// The cached chain of `size` blocks, generated when missing.
const std::vector<Block>& cachedChain(std::size_t size, std::size_t transfers) {
    static std::vector<Block> chain;
    static std::size_t chainTransfers = 0;
    if (chain.size() == size && chainTransfers == transfers) return chain;
    fs::create_directories(kCacheRoot);
    const std::string name = std::string(kCacheFormat) + "-" + std::to_string(size) +
                             (transfers > 0 ? "x" + std::to_string(transfers) : std::string()) + ".blocks";
    const fs::path file = fs::path(kCacheRoot) / name;
    chain = CFunctions::readBlocks(testsupport::slurp(file.string()));
    chainTransfers = transfers;
    if (chain.size() != size) {
        std::cerr << "generating a valid chain of " << size << " blocks once, in " << file << "\n";
        chain = benchstore::soloCreatorChain(size, 100, transfers);  // ending 100 slots below the clock
        CFunctions functions;
        std::string text;
        for (const Block& b : chain) text += functions.blockJSON(b);
        const fs::path partial = file.string() + ".part";
        testsupport::spit(partial.string(), text);
        fs::rename(partial, file);
    }
    return chain;
}

// Closes the store and drops every cache the chain subsystem keeps and
// (unless kept) the verification cache, so a pull starts as on a fresh
// process.
void dropCaches(bool keepVerifications) {
    CBlockDB::closeDatabase();
    clearChainCaches();
    if (!keepVerifications) CECDSACrypto::clearVerifyCache();
}

// Pulls the peer's whole chain into a fresh store; false when it did not
// get there. Returns the number of pull calls in `calls`. The best-chain
// rebuild after the last call belongs to the sync (a node runs it before
// its last pull call returns), so the pull ends with it.
bool pullWholeChain(const std::string& url, const Block& tip, int& calls) {
    calls = 0;
    while (CBlockDB().getLatestBlockId() < tip.number && calls < 100) {
        CLocalPeerClient::syncFromPeer(url);
        ++calls;
    }
    CBlockDB().rebuildBestChainIndex();
    return CBlockDB().getLatestBlockId() == tip.number && CBlockDB().getBlock(tip.number).hash == tip.hash;
}

void BM_PullFreshStore(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<Block>& chain = cachedChain(size, static_cast<std::size_t>(state.range(1)));
    std::size_t signatures = 0;
    for (const Block& b : chain) signatures += 1 + b.records.size();
    // With the verifications kept, every signature of the chain is in the
    // cache before the timed pull (from the pull into a scratch store): the
    // pull then costs what it costs without any signature check, and the
    // difference to the pull with the cache dropped is the time the checks add.
    const bool keepVerifications = state.range(2) != 0;
    peertest::ChainNodeProcess node("", chain);
    if (node.url().empty()) return state.SkipWithError("the peer node did not start");
    int calls = 0;
    dropCaches(false);
    // Both twins pull into a scratch store first, so that neither timed pull
    // pays for the process's first growth of its heap; only the kept
    // verifications tell them apart.
    {
        auto scratch = std::make_unique<chaintest::ScopedStoreDir>("varnel-peerpull");
        CLocalPeerClient::setPeers({node.url()});
        if (!pullWholeChain(node.url(), chain.back(), calls)) return state.SkipWithError("the first pull failed");
        CLocalPeerClient::setPeers({});
    }
    const WarmRate warmRate;
    for (auto _ : state) {
        dropCaches(keepVerifications);
        auto dir = std::make_unique<chaintest::ScopedStoreDir>("varnel-peerpull");
        CLocalPeerClient::setPeers({node.url()});
        const auto start = backgroundquiet::Clock::now();
        const bool whole = pullWholeChain(node.url(), chain.back(), calls);
        // Timed until leveldb's compaction of what the pull wrote is done
        // too, as a node's first sync is timed until the node is idle and
        // the leveldb reference until its store is.
        const auto idle = backgroundquiet::lastBusy(backgroundquiet::Clock::now());
        state.SetIterationTime(std::chrono::duration<double>(idle - start).count());
        if (!whole) state.SkipWithError("the pull did not reach the peer's tip");
        CLocalPeerClient::setPeers({});
        dir.reset();
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(size), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sig_checks_per_s"] =
        benchmark::Counter(static_cast<double>(signatures), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["pull_calls"] = calls;
    warmRate.report(state, static_cast<double>(signatures));
}
// Each iteration a fresh store with the caches dropped; the short pulls
// three times over, for a steadier mean.
BENCHMARK(BM_PullFreshStore)
    ->Args({1000, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 0, 1})
    ->ArgNames({"blocks", "transfers", "verified"})
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseManualTime();
// The same pull of 100k blocks, once: beside the 10k pull it shows how the
// pull's own rate falls as the store grows.
BENCHMARK(BM_PullFreshStore)
    ->Args({100000, 0, 0})
    ->ArgNames({"blocks", "transfers", "verified"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_PullFreshStore)
    ->Args({10000, 31, 0})
    ->Args({10000, 31, 1})
    ->ArgNames({"blocks", "transfers", "verified"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

BENCHMARK(BM_VerifySingleCore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Started again by ChainNodeProcess: serve the peer's chain instead.
    if (peertest::serveChainNodeWhenAsked()) return 0;
    CPeerFetch::initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
