// Mempool lookups by hash with 10 and with 10,000 records pending (the
// pool's bound): a hash that is pending and one that is not. Both should
// cost the same at either size, since the pool keeps its records parsed and
// indexed by hash; before, every lookup parsed and verified the whole pool.
//
// The judgement of a transfer from outside that no balance covers, on a
// chain of 10 and of 10,000 blocks: it should cost the same on both (its
// signature check, mostly), since it reads the replay's kept tip and the
// sender's kept pending figures, never the chain or the pool.
//
// The records are signed once per size, spread over every core, into a
// fresh store in a temporary working directory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/blockrules.h"
#include "chain/store/blockdb.h"
#include "ledger/networktime.h"
#include "ledger/parallelwork.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"
#include "support/workdir.h"

namespace {

using chaintest::Record;
using chaintest::testKey;

// A store in a directory of its own holding `size` pending transfers.
class FilledPool {
public:
    explicit FilledPool(std::size_t size) : dir_("varnel-mempool-bench") {
        for (int i = 0; i < 4; ++i) testKey(i);  // derived once, before the threads
        std::vector<Record> records(size);
        const std::int64_t time = CNetworkTime::getEpoch();
        parallelwork::forEachIndex(size, [&](std::size_t i) {
            records[i] = chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(1 + i % 3), testKey(0).pub, 1, 0,
                                               static_cast<std::int64_t>(i + 1), time);
        });
        CMempool pool;
        for (const Record& r : records) pool.addToQueue(r);
        pending_ = records[size / 2].hash;
    }
    ~FilledPool() { CBlockDB::closeDatabase(); }

    const std::string& pendingHash() const { return pending_; }

private:
    testsupport::ScopedWorkDir dir_;
    std::string pending_;
};

void lookup(benchmark::State& state, bool pending) {
    FilledPool filled(static_cast<std::size_t>(state.range(0)));
    CMempool pool;
    if (pool.pendingCount() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("pool not filled");
    const std::string hash = pending ? filled.pendingHash() : std::string(64, 'a');
    Record found;
    std::int32_t position = -1;
    for (auto _ : state) benchmark::DoNotOptimize(pool.findPending(hash, found, position));
    state.counters["pending"] = static_cast<double>(state.range(0));
}

void BM_LookupUnknownHash(benchmark::State& state) { lookup(state, false); }
void BM_LookupPendingHash(benchmark::State& state) { lookup(state, true); }

BENCHMARK(BM_LookupUnknownHash)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupPendingHash)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_JudgeUnpaidTransferFromOutside(benchmark::State& state) {
    testsupport::ScopedWorkDir dir("varnel-mempool-bench");
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const chaintest::TestKey& creator = testKey(0);
    testKey(1);
    std::vector<chaintest::Block> blocks(size);
    const std::int64_t first = CNetworkTime::currentSlot() - static_cast<std::int64_t>(size) - 10;
    parallelwork::forEachIndex(size, [&](std::size_t i) {
        const std::int64_t number = first + static_cast<std::int64_t>(i);
        chaintest::Block& b = blocks[i];
        b.records.push_back(
            chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, number * 15));
        b.records.push_back(chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, creator, testKey(1).pub, 0.5, 0.01,
                                                  static_cast<std::int64_t>(i) + 1, number * 15));
        b.number = number;
        b.time = std::to_string(number * 15);
        b.creator_key = creator.pub;
    });
    benchstore::sealChain(blocks, creator);
    chaintest::putBlocks(blocks);
    CBlockDB db;
    CLedgerState::buildCore(db, -1);  // the tip kept once, as a running node keeps it

    const Record unpaid = chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(9), creator.pub, 1, 0.01, 1,
                                                CNetworkTime::getEpoch());
    CMempool pool;
    std::string reason;
    for (auto _ : state) benchmark::DoNotOptimize(pool.addToQueue(unpaid, reason, CMempool::origin::outside));
    if (reason != CBlockRules::TRANSFER_OVERSPENDS) state.SkipWithError(reason.c_str());
    state.counters["blocks"] = static_cast<double>(size);
    CBlockDB::closeDatabase();
}

BENCHMARK(BM_JudgeUnpaidTransferFromOutside)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
