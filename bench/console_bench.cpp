// The console's chain views on generated chains of 1k and 100k blocks, in
// one run: "nextblock", "chainid", "forks", "reorgs", "repairchain" with
// nothing to change, "recover" without peers and "chain", and the wallet,
// listing and status words "balance", the send figures (spendable balance
// and nonce, nothing queued), "history", "blockchain", "memberships",
// "votes", "carryforwards", "users" and "network" without peers, each warm
// and after one new tip block (stored untimed before each call); the first
// call of the wallet and listing words after the views were dropped, as
// after opening the store; beside them one stored-block listing, which
// bounds "chain", and "printchain" and "reindex", which by their purpose
// read the whole chain.
//
// The chains are valid, so that the rebuild behind "repairchain" and
// "recover" accepts them: one member, who joins in the first block, creates
// every block at consecutive slots with its reward in it. Each chain is made
// once and kept under /tmp/varnel-console-bench/.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "chain/mempool.h"
#include "chain/replay/chainorder.h"
#include "chain/replay/connectedtip.h"
#include "chain/replay/recordindex.h"
#include "chain/replay/ledgerstate.h"
#include "chain/replay/selectionsnapshots.h"
#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "chain/store/userdb.h"
#include "chain/walletfigures.h"
#include "net/localpeerclient.h"
#include "node/console/consolediagnostics.h"
#include "node/console/consolemaintenance.h"
#include "node/console/consoleselection.h"
#include "node/console/consolestatus.h"
#include "node/console/consoleviews.h"
#include "node/console/consolewallet.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"
#include "support/peerfixture.h"

namespace {

using chaintest::Block;
using chaintest::testKey;

const char* const kCacheRoot = "/tmp/varnel-console-bench";
const char* const kCacheFormat = "v2";  // bump when the generated chain changes

// The chain's one member and creator: the first block joins it, so it is
// drawn for every slot and every block of the chain is valid.
const chaintest::TestKey& creator() { return testKey(0); }

Block nextBlock(const Block& parent) { return peertest::validChild(parent, parent.number + 1); }

// Drops the views the console commands keep, not every chain cache: the
// first call after it is timed as at a running node, whose rebuild and
// scan caches stay warm. A switch of store drops them all (useCachedStore).
void clearViews() {
    CSelectionSnapshots::clearCache();
    CLedgerState::clearCache();
    CStoreSummary::clear();
    CConnectedTip::clear();
    CRecordIndex::clear();
    CChainOrder::clear();
}

void useChain(std::size_t size) {
    benchstore::useCachedStore(kCacheRoot, kCacheFormat, size, "a chain for the console",
                               [size] { chaintest::putBlocks(peertest::validChain(size)); });
}

std::ostringstream sink;

void nextblockView() { consoleselection::printNextBlockSelection(sink, creator().pub); }
void chainidView() { consolediagnostics::printChainIdentity(sink); }
void forksView() { consolediagnostics::printForkDiagnostics(sink); }
void reorgsView() { consolediagnostics::printReorgDiagnostics(sink); }
void repairView() { consolemaintenance::repairChain(sink); }
void recoverView() { consolemaintenance::recoverChain(sink); }
void chainView() { consolediagnostics::printChainDiagnostics(sink); }
void listingView() { benchmark::DoNotOptimize(CBlockDB().getStoredBlocks()); }
void balanceView() { consolewallet::printBalance(sink, creator().pub); }
void sendFigures() {
    CBlockDB db;
    const std::vector<CFunctions::record_structure> pending = CMempool().peekQueueRecords();
    benchmark::DoNotOptimize(CWalletFigures::spendableBalance(db, creator().pub, pending));
    benchmark::DoNotOptimize(CWalletFigures::nextTransferNonce(db, creator().pub, pending));
}
void historyView() { consolewallet::printWalletHistory(sink, creator().pub, ""); }
void blockchainView() { consoleviews::printRecentBlockchainRecords(sink, 10); }
void membershipsView() { consoleviews::printMembershipRecords(sink); }
void votesView() { consoleviews::printVoteRecords(sink); }
void carryForwardsView() { consoleviews::printCarryForwardRecords(sink); }
void usersView() { consolestatus::printUsers(sink); }
void networkView() {
    CFunctions scan;
    consolestatus::printNetwork(sink, scan, creator().pub, 0);
}

using View = void (*)();
struct Case {
    const char* name;
    View view;
};
const Case kCases[] = {{"nextblock", nextblockView},
                       {"chainid", chainidView},
                       {"forks", forksView},
                       {"reorgs", reorgsView},
                       {"repairchain", repairView},
                       {"recover", recoverView},
                       {"chain", chainView},
                       {"stored-block listing", listingView},
                       {"balance", balanceView},
                       {"send figures", sendFigures},
                       {"history", historyView},
                       {"blockchain", blockchainView},
                       {"memberships", membershipsView},
                       {"votes", votesView},
                       {"carryforwards", carryForwardsView},
                       {"users", usersView},
                       {"network", networkView}};
// Where the wallet, listing and status words begin in kCases.
constexpr std::int64_t kFirstWalletCase = 8;

template <class F>
double timed(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(const Case& c) {
    c.view();
    sink.str(std::string());
}

void BM_ConsoleWarm(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const Case& c = kCases[state.range(1)];
    CLocalPeerClient::setPeers({});
    run(c);
    for (auto _ : state) state.SetIterationTime(timed([&] { run(c); }));
    state.SetLabel(c.name);
}

void BM_ConsoleAfterOneBlock(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const Case& c = kCases[state.range(1)];
    CLocalPeerClient::setPeers({});
    CBlockDB db;
    const Block oldTip = db.getBlock(db.getLatestBlockId());
    std::vector<Block> added;
    run(c);
    for (auto _ : state) {
        added.push_back(nextBlock(added.empty() ? oldTip : added.back()));
        chaintest::putBlock(added.back());
        state.SetIterationTime(timed([&] { run(c); }));
    }
    benchstore::removeAbove(oldTip, added);
    clearViews();
    state.SetLabel(c.name);
}

// The first call after the kept views were dropped.
void BM_ConsoleFirstCall(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const Case& c = kCases[state.range(1)];
    CLocalPeerClient::setPeers({});
    for (auto _ : state) {
        clearViews();
        state.SetIterationTime(timed([&] { run(c); }));
    }
    state.SetLabel(c.name);
}

// "printchain" and "reindex": a listed scan of the whole chain.
void BM_ConsoleWholeChain(benchmark::State& state) {
    useChain(static_cast<std::size_t>(state.range(0)));
    const bool reindex = state.range(1) == 1;
    CFunctions status;
    for (auto _ : state) {
        const double seconds = timed([&] {
            if (reindex)
                chaintest::captureStdout([&] { consolemaintenance::reindex(sink, status, creator().pub); });
            else
                consolemaintenance::printChain(sink, status, creator().pub);
        });
        state.SetIterationTime(seconds);
        sink.str(std::string());
    }
    state.SetLabel(reindex ? "reindex" : "printchain");
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {1000, 100000})
        for (std::int64_t which = 0; which < static_cast<std::int64_t>(sizeof kCases / sizeof kCases[0]); ++which)
            b->Args({size, which});
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}

void FirstCalls(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {1000, 100000})
        for (std::int64_t which = kFirstWalletCase; which < static_cast<std::int64_t>(sizeof kCases / sizeof kCases[0]);
             ++which)
            b->Args({size, which});
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

void WholeChain(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {1000, 100000})
        for (std::int64_t which : {0, 1}) b->Args({size, which});
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
}

BENCHMARK(BM_ConsoleWarm)->Apply(Sizes)->Iterations(20);
BENCHMARK(BM_ConsoleAfterOneBlock)->Apply(Sizes)->Iterations(20);
BENCHMARK(BM_ConsoleFirstCall)->Apply(FirstCalls);
BENCHMARK(BM_ConsoleWholeChain)->Apply(WholeChain);

}  // namespace

BENCHMARK_MAIN();
