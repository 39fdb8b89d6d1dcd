// Signature verification on one core, the reference beside the rates of
// the benchmarks that check signatures on every core: distinct signed
// messages, the verification cache dropped before every pass.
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
        benchstore::parallelFor(kMessages, [&](std::size_t i) {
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
