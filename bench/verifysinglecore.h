// Signature verification on one core, the reference beside the rates of
// the benchmarks that check signatures on every core (distinct signed
// messages, the verification cache dropped before every pass), and the
// verification facility's own rate in those benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "ledger/ecdsacrypto.h"
#include "ledger/parallelverifier.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"

inline void BM_VerifySingleCore(benchmark::State& state) {
    constexpr int kMessages = 1000;
    const chaintest::TestKey& key = chaintest::testKey(0);
    // Signed once per program: signing costs more than verifying.
    static std::vector<std::pair<std::string, std::string>> signedMessages;
    if (signedMessages.empty()) {
        signedMessages.resize(kMessages);
        parallelwork::forEachIndex(kMessages, [&](std::size_t i) {
            const std::string message = CECDSACrypto::sha256Hex("message " + std::to_string(i));
            std::string signature;
            CECDSACrypto().SignMessage(key.priv, message, signature);
            signedMessages[i] = {message, signature};
        });
    }
    CECDSACrypto crypto;
    for (auto _ : state) {
        state.PauseTiming();
        CECDSACrypto::clearVerifyCache();
        state.ResumeTiming();
        for (const auto& [message, signature] : signedMessages)
            if (!crypto.VerifyMessageCompressed(message, signature, key.pub)) state.SkipWithError("not verified");
    }
    state.counters["verifies_per_s"] =
        benchmark::Counter(static_cast<double>(kMessages), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = CParallelVerifier::threadCount();
}

// The verification facility's own rate over a benchmark's timed runs:
// triples verified by warm-ups per second of wall time in which a warm-up
// held the verifying threads, and the share of a run's signatures they
// verified (the serial pass verified the rest). Start it before the timed
// loop, report after it.
class WarmRate {
public:
    WarmRate() : start_(CParallelVerifier::totals()) {}
    void report(benchmark::State& state, double signaturesPerIteration) const {
        const CParallelVerifier::usage now = CParallelVerifier::totals();
        const double checks = static_cast<double>(now.checks - start_.checks);
        const double seconds = now.seconds - start_.seconds;
        state.counters["warm_checks_per_s"] = seconds > 0 ? checks / seconds : 0;
        const double all = signaturesPerIteration * static_cast<double>(state.iterations());
        state.counters["warmed_share"] = all > 0 ? checks / all : 0;
    }

private:
    CParallelVerifier::usage start_;
};
