// Signature verifications per second: OpenSSL's generic ECDSA (the node's
// former verifier) against the node's libsecp256k1 verifier, on one core and
// on every hardware thread, and the parallel verifier warming the cache.
// Read items_per_second; every run measures wall time.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "ledger/ecdsacrypto.h"
#include "ledger/parallelverifier.h"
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

}  // namespace

BENCHMARK_MAIN();
