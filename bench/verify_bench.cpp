// Signature verifications per second: OpenSSL's generic ECDSA (the node's
// former verifier) against the node's libsecp256k1 verifier, on one core and
// on every hardware thread, and the parallel verifier warming the cache.
// Also the connected-chain validation of a candidate with the verification
// cache dropped, with and without the parallel verifier ahead of it. Read
// items_per_second; every run measures wall time.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "chain/chainvalidator.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/parallelverifier.h"
#include "support/chainfixture.h"
#include "support/opensslecdsa.h"

namespace {

using check = CParallelVerifier::signature_check;

const std::vector<check>& triples() {
    static const std::vector<check> t = [] {
        CECDSACrypto c;
        std::vector<check> out;
        for (int i = 0; i < 4096; ++i) {
            std::string priv = CECDSACrypto::sha256Hex("bench key " + std::to_string(i % 64)), un, co, sig;
            c.GetPublicKey(priv, un, co);
            const std::string message = CECDSACrypto::sha256Hex("bench message " + std::to_string(i));
            c.SignMessage(priv, message, sig);
            out.push_back({message, sig, co});
        }
        return out;
    }();
    return t;
}

int hardwareThreads() { return static_cast<int>(CParallelVerifier::threadCount()); }

template <bool (*verify)(const check&)>
void verifications(benchmark::State& state) {
    const auto& t = triples();
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        if (!verify(t[i % t.size()])) state.SkipWithError("not verified");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

bool opensslOne(const check& c) { return testsupport::opensslVerifyMessage(c.message, c.signature, c.publicKey); }
bool secp256k1One(const check& c) {
    return CECDSACrypto::verifySignedDigest(CECDSACrypto::signedDigest(c.message), c.signature, c.publicKey);
}

void BM_VerifyOpenssl(benchmark::State& state) { verifications<opensslOne>(state); }
BENCHMARK(BM_VerifyOpenssl)->Threads(1)->ThreadPerCpu()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_VerifyLibsecp256k1(benchmark::State& state) { verifications<secp256k1One>(state); }
BENCHMARK(BM_VerifyLibsecp256k1)->Threads(1)->ThreadPerCpu()->UseRealTime()->Unit(benchmark::kMicrosecond);

// A chunk of 4,096 triples through the parallel verifier into a cleared cache.
void BM_ParallelWarmChunk(benchmark::State& state) {
    const auto& t = triples();
    for (auto _ : state) {
        state.PauseTiming();
        CECDSACrypto::clearVerifyCache();
        std::vector<check> copy = t;
        state.ResumeTiming();
        if (CParallelVerifier::warm(std::move(copy)) != t.size()) state.SkipWithError("not all verified");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.size()));
    state.counters["threads"] = hardwareThreads();
}
BENCHMARK(BM_ParallelWarmChunk)->UseRealTime()->Unit(benchmark::kMillisecond);

// 2,000 blocks by the only member, each with its reward and 8 heartbeats:
// ten signatures a block.
const std::vector<CFunctions::block_structure>& candidate() {
    static const std::vector<CFunctions::block_structure> chain = [] {
        using namespace chaintest;
        const TestKey& k = testKey(0);
        std::vector<Block> c;
        std::int64_t time = 1700000000;
        for (std::int64_t n = 1000; n < 3000; ++n) {
            std::vector<Record> records;
            if (c.empty()) records.push_back(makeRecord(CFunctions::JOIN_NETWORK, k, "", 0, 0, 0, time++));
            records.push_back(makeRecord(CFunctions::ISSUE_CURRENCY, k, k.pub, 1, 0, 0, time++));
            for (int h = 0; h < 8; ++h) records.push_back(makeRecord(CFunctions::HEART_BEAT, k, "", 0, 0, 0, time++));
            c.push_back(makeBlock(n, c.empty() ? nullptr : &c.back(), k, std::move(records)));
        }
        return c;
    }();
    return chain;
}

void BM_ValidateCandidateCold(benchmark::State& state) {
    const auto& chain = candidate();
    CParallelVerifier::setEnabled(state.range(0) != 0);
    const bool drop = state.range(1) != 0;
    std::string reason;
    CChainValidator::validateConnectedChain(chain, reason);  // with the cache kept, it is filled here
    for (auto _ : state) {
        state.PauseTiming();
        if (drop) CECDSACrypto::clearVerifyCache();
        state.ResumeTiming();
        if (!CChainValidator::validateConnectedChain(chain, reason)) state.SkipWithError(reason.c_str());
    }
    CParallelVerifier::setEnabled(true);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chain.size()) * 10);
    state.counters["blocks"] = static_cast<double>(chain.size());
}
BENCHMARK(BM_ValidateCandidateCold)
    ->ArgNames({"parallel", "drop_verify_cache"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
