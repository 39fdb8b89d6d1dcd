// Hot paths of the ledger core: text forms, hashes, signing and verification.
#include "ledger/ecdsacrypto.h"
#include "ledger/functions.h"
#include "support/chainfixture.h"

#include <benchmark/benchmark.h>

namespace {

// The constructor draws a fresh random pair, so the key bytes, and the hashes and texts built on
// them, differ from one run to the next.
struct Keys {
    std::string priv, un, co;
    Keys() {
        CECDSACrypto c;
        c.RandomPrivateKey(priv);
        c.GetPublicKey(priv, un, co);
    }
};

// The pair is made at the first call and then shared, so a signature made with priv is checked
// against the co of the same pair.
const Keys& keys() {
    static Keys k;
    return k;
}

// Distinct values of i give distinct records: i = 1 has time 1700000001, the number 2 and the
// amount 2.25. The same key stands on both sides of the transfer.
CFunctions::record_structure transfer(int i) {
    CFunctions::record_structure r =
        chaintest::hashedRecord("main", std::to_string(1700000000 + i), CFunctions::TRANSFER_CURRENCY, i + 1, 1.25 + i,
                                0.001, keys().co, keys().co);
    // These 128 characters are not made with a key, so the record suits only work that does not
    // verify signatures.
    r.sig = std::string(128, 'A');
    return r;
}

std::vector<CFunctions::record_structure> thousand() {
    std::vector<CFunctions::record_structure> v;
    for (int i = 0; i < 1000; ++i) v.push_back(transfer(i));
    return v;
}

void BM_RecordTextWrite(benchmark::State& s) {
    CFunctions f;
    auto r = transfer(1);
    for (auto _ : s) benchmark::DoNotOptimize(f.recordJSON(r));
}
BENCHMARK(BM_RecordTextWrite);

void BM_RecordTextRead(benchmark::State& s) {
    CFunctions f;
    // The text is written once before the loop, so the timing covers parsing alone.
    std::string text = f.recordJSON(transfer(1));
    for (auto _ : s) benchmark::DoNotOptimize(f.parseRecordJson(text));
}
BENCHMARK(BM_RecordTextRead);

void BM_RecordHash(benchmark::State& s) {
    CFunctions f;
    auto r = transfer(1);
    for (auto _ : s) benchmark::DoNotOptimize(f.getRecordHash(r));
}
BENCHMARK(BM_RecordHash);

void BM_MerkleRoot1000(benchmark::State& s) {
    CFunctions f;
    auto v = thousand();
    for (auto _ : s) benchmark::DoNotOptimize(f.getRecordsMerkleRoot(v));
}
BENCHMARK(BM_MerkleRoot1000)->Unit(benchmark::kMicrosecond);

void BM_BlockHash1000(benchmark::State& s) {
    CFunctions f;
    CFunctions::block_structure b;
    b.number = 5;
    b.records = thousand();
    b.creator_key = keys().co;
    for (auto _ : s) {
        // The root is computed again in each iteration, so the time covers both steps; set against
        // BM_MerkleRoot1000, it shows what the block hash adds.
        b.records_merkle_root = f.getRecordsMerkleRoot(b.records);
        benchmark::DoNotOptimize(f.getBlockHash(b));
    }
}
BENCHMARK(BM_BlockHash1000)->Unit(benchmark::kMicrosecond);

void BM_BlockTextReadWrite1000(benchmark::State& s) {
    CFunctions f;
    CFunctions::block_structure b;
    b.number = 5;
    b.hash = "h";
    b.records = thousand();
    // Each iteration writes the text and reads it back, so the figure is the sum of both.
    for (auto _ : s) benchmark::DoNotOptimize(f.parseBlockJson(f.blockJSON(b)));
}
BENCHMARK(BM_BlockTextReadWrite1000)->Unit(benchmark::kMicrosecond);

// The block reader's section reader over one block of about 10 MB of records.
void BM_BlockTextRead10MB(benchmark::State& s) {
    CFunctions f;
    CFunctions::block_structure b;
    b.number = 5;
    b.hash = "h";
    std::size_t bytes = 0;
    // The loop stops on text size, not on a record count: it ends with the first record that
    // brings the sum to 10485760 bytes or more. From i = 1000 the records repeat, so record 1000
    // equals record 0.
    for (int i = 0; bytes < 10u * 1024u * 1024u; ++i) {
        b.records.push_back(transfer(i % 1000));
        bytes += f.recordJSON(b.records.back()).size();
    }
    const std::string text = f.blockJSON(b);
    for (auto _ : s) benchmark::DoNotOptimize(f.parseBlockJson(text));
    // The rate uses the length of the whole block text, which the parser reads, not the sum of
    // record sizes that ended the loop.
    s.SetBytesProcessed(s.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BlockTextRead10MB)->Unit(benchmark::kMillisecond);

void BM_Sign(benchmark::State& s) {
    CECDSACrypto c;
    std::string sig;
    for (auto _ : s) {
        // The string is reused between iterations, so it is emptied to give each call the same
        // start.
        sig.clear();
        c.SignMessage(keys().priv, "message", sig);
    }
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

void BM_VerifyCold(benchmark::State& s) {
    CECDSACrypto c;
    std::string sig;
    c.SignMessage(keys().priv, "message", sig);
    for (auto _ : s) {
        // Without this, the iterations after the first could be answered from the cache. The
        // clearing itself is inside the timed part.
        CECDSACrypto::clearVerifyCache();
        benchmark::DoNotOptimize(c.VerifyMessageCompressed("message", sig, keys().co));
    }
}
BENCHMARK(BM_VerifyCold)->Unit(benchmark::kMicrosecond);

void BM_VerifyCached(benchmark::State& s) {
    CECDSACrypto c;
    std::string sig;
    c.SignMessage(keys().priv, "message", sig);
    // This untimed call fills the cache, so the first timed one already finds the same message,
    // signature and key there.
    c.VerifyMessageCompressed("message", sig, keys().co);
    for (auto _ : s) benchmark::DoNotOptimize(c.VerifyMessageCompressed("message", sig, keys().co));
}
BENCHMARK(BM_VerifyCached)->Unit(benchmark::kMicrosecond);

}  // namespace

// The macro defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
