// The parallel verifier: what it puts into the verification cache (only
// what holds, all of it, at most two chunks ahead), its ways of giving way, and
// warm-ups racing each other and the serial checks. Also built as its own
// program under ThreadSanitizer.
#include "ledger/parallelverifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ecdsacrypto.h"
#include "support/polluntil.h"

namespace {

using check = CParallelVerifier::signature_check;

struct Signer {
    std::string priv, un, co;
    Signer() {
        CECDSACrypto c;
        priv = CECDSACrypto::sha256Hex("parallel verifier test key");
        c.GetPublicKey(priv, un, co);
    }
};
const Signer& signer() {
    static Signer s;
    return s;
}

// `valid` signed triples, then `invalid` ones (a signature over another
// message), every message distinct.
std::vector<check> triples(size_t valid, size_t invalid, const std::string& tag) {
    static std::atomic<int> serial{0};
    CECDSACrypto c;
    std::vector<check> out;
    for (size_t i = 0; i < valid + invalid; ++i) {
        const std::string message = tag + std::to_string(serial++);
        std::string sig;
        c.SignMessage(signer().priv, i < valid ? message : message + "x", sig);
        out.push_back({message, sig, i % 2 ? signer().co : signer().un});
    }
    return out;
}

// A block whose hash and records are signed messages.
CFunctions::block_structure signedBlock(size_t records) {
    CFunctions::block_structure b;
    std::vector<check> t = triples(records + 1, 0, "block ");
    b.hash = t[0].message;
    b.signature = t[0].signature;
    b.creator_key = t[0].publicKey;
    for (size_t i = 1; i < t.size(); ++i) {
        CFunctions::record_structure r;
        r.hash = t[i].message;
        r.sig = t[i].signature;
        r.sndkey = t[i].publicKey;
        b.records.push_back(r);
    }
    return b;
}

class ParallelVerifier : public testing::Test {
protected:
    void SetUp() override {
        CParallelVerifier::setEnabled(true);
        CECDSACrypto::clearVerifyCache();
    }
    void TearDown() override { CParallelVerifier::setEnabled(true); }
};

}  // namespace

TEST_F(ParallelVerifier, CachesExactlyWhatHolds) {
    std::vector<check> t = triples(300, 60, "m");
    // Some malformed ones too: they fail like any other.
    t.push_back({"m", std::string(127, 'A'), signer().co});
    t.push_back({"m", t[0].signature, "02" + std::string(64, 'F')});
    EXPECT_EQ(CParallelVerifier::warm(t), 300u);
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 300u);

    CECDSACrypto c;
    for (size_t i = 0; i < t.size(); ++i)
        EXPECT_EQ(c.VerifyMessageCompressed(t[i].message, t[i].signature, t[i].publicKey), i < 300) << i;
    // The serial checks found every success ready: nothing new was cached.
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 300u);
    EXPECT_GE(CParallelVerifier::threadCount(), 1u);
}

TEST_F(ParallelVerifier, GivesWay) {
    const std::vector<check> t = triples(40, 0, "g");
    std::atomic<bool> stop{true};
    struct Row {
        const char* name;
        bool enabled;
        const std::atomic<bool>* stop;
        std::vector<check> checks;
    };
    const Row rows[] = {
        {"switched off", false, nullptr, t},
        {"stopped", true, &stop, t},
        {"nothing to do", true, nullptr, {}},
    };
    for (const Row& row : rows) {
        CParallelVerifier::setEnabled(row.enabled);
        EXPECT_EQ(CParallelVerifier::warm(row.checks, row.stop), 0u) << row.name;
        EXPECT_EQ(CECDSACrypto::cachedVerifications(), 0u) << row.name;
    }
    CParallelVerifier::setEnabled(true);
    // A few triples run on the caller's thread alone and still count.
    EXPECT_EQ(CParallelVerifier::warm({t.begin(), t.begin() + 3}), 3u);
}

TEST_F(ParallelVerifier, LookaheadWarmsTheNextChunkWhileThePassWorks) {
    // 30 blocks of 400 records: a chunk holds 11 of them (4,411 triples of
    // at least 4,096), so the chunks are of 11, 11 and 8 blocks.
    std::vector<CFunctions::block_structure> blocks;
    for (int i = 0; i < 30; ++i) blocks.push_back(signedBlock(400));
    auto awaitBackground = [] {
        testsupport::pollUntil([] { return !CParallelVerifier::warmingInBackground(); }, std::chrono::seconds(30),
                               std::chrono::milliseconds(1));
    };
    CParallelVerifier::lookahead ahead(blocks);
    ahead.reach(0);
    // The first chunk is warmed when reach returns, the second warms on the
    // helpers meanwhile; the third waits: two chunks past the pass at most.
    EXPECT_GE(CECDSACrypto::cachedVerifications(), 11u * 401);
    awaitBackground();
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 22u * 401);
    for (size_t i = 1; i < 11; ++i) ahead.reach(i);
    awaitBackground();
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 22u * 401);
    ahead.reach(11);  // into the second chunk: the third goes to the helpers
    awaitBackground();
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 30u * 401);
    ahead.reach(3);   // behind the pass: nothing
    ahead.reach(30);  // past the end: nothing
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 30u * 401);
}

TEST_F(ParallelVerifier, RacingWarmupsAndSerialChecks) {
    std::vector<std::vector<check>> work;
    for (int i = 0; i < 4; ++i) work.push_back(triples(120, 30, "race" + std::to_string(i) + " "));
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 4; ++t) {
        // Warm-ups from four threads at once: each runs on the pool or gives
        // way; none may report more than what holds.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                if (CParallelVerifier::warm(work[t]) > 120) ++wrong[t];
        });
        // Serial checks of the same triples meanwhile.
        threads.emplace_back([&, t] {
            CECDSACrypto c;
            for (size_t i = 0; i < work[t].size(); ++i) {
                const check& k = work[t][i];
                if (c.VerifyMessageCompressed(k.message, k.signature, k.publicKey) != (i < 120)) ++wrong[4 + t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(wrong[i], 0) << i;
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 4u * 120);
}

TEST_F(ParallelVerifier, BackgroundWarmupRunsWhileTheCallerGoesOn) {
    const std::vector<check> first = triples(200, 20, "bg ");
    const std::vector<check> second = triples(50, 0, "bg2 ");
    ASSERT_TRUE(CParallelVerifier::warmInBackground(first));
    // The caller's own checks meanwhile get their verdicts, ready or not.
    CECDSACrypto c;
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(c.VerifyMessageCompressed(first[i].message, first[i].signature, first[i].publicKey), i < 200) << i;
    // A warm-up started next finishes the background one first.
    ASSERT_TRUE(CParallelVerifier::warmInBackground(triples(100, 0, "bg1 ")));
    EXPECT_EQ(CParallelVerifier::warm(second), 50u);
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 350u);

    CParallelVerifier::setEnabled(false);
    EXPECT_FALSE(CParallelVerifier::warmInBackground(triples(10, 0, "off ")));
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 350u);
}

TEST_F(ParallelVerifier, RacingBackgroundAndForegroundWarmups) {
    std::vector<std::vector<check>> work;
    for (int i = 0; i < 4; ++i) work.push_back(triples(120, 30, "bgrace" + std::to_string(i) + " "));
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Each thread posts its triples, checks them at once itself, and
        // warms them again in the foreground; verdicts never change.
        threads.emplace_back([&, t] {
            CECDSACrypto c;
            for (int round = 0; round < 3; ++round) {
                CParallelVerifier::warmInBackground(work[t]);
                for (size_t i = 0; i < work[t].size(); ++i) {
                    const check& k = work[t][i];
                    if (c.VerifyMessageCompressed(k.message, k.signature, k.publicKey) != (i < 120)) ++wrong[t];
                }
                if (CParallelVerifier::warm(work[t]) > 120) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wrong[i], 0) << i;
    // A last warm-up waits for any posted one still running.
    EXPECT_EQ(CParallelVerifier::warm(triples(8, 0, "last ")), 8u);
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 4u * 120 + 8);
}

TEST_F(ParallelVerifier, ReadyBlockWarmsWhatTheHelpersHaveNotPassed) {
    // No warm-up running: a block of many records is warmed on every core,
    // a small one left to the serial checks, a warmed one left alone.
    const CFunctions::block_structure many = signedBlock(CParallelVerifier::MANY_RECORDS);
    const CFunctions::block_structure few = signedBlock(3);
    CParallelVerifier::readyBlock(few);
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 0u);
    CParallelVerifier::readyBlock(many);
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), many.records.size() + 1);
    CParallelVerifier::readyBlock(many);
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), many.records.size() + 1);

    // A warm-up running over blocks the caller is judging: the caller takes
    // part in it and adds nothing of its own, whatever the helpers did first.
    std::vector<CFunctions::block_structure> blocks;
    std::vector<check> posted;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(signedBlock(i % 2 ? 20 : 2));
        CParallelVerifier::addBlockChecks(blocks.back(), posted);
    }
    CECDSACrypto::clearVerifyCache();
    ASSERT_TRUE(CParallelVerifier::warmInBackground(posted));
    CECDSACrypto c;
    for (const CFunctions::block_structure& b : blocks) {
        CParallelVerifier::readyBlock(b);
        EXPECT_TRUE(c.VerifyMessageCompressed(b.hash, b.signature, b.creator_key));
        for (const CFunctions::record_structure& r : b.records)
            EXPECT_TRUE(c.VerifyMessageCompressed(r.hash, r.sig, r.sndkey));
    }
    EXPECT_EQ(CParallelVerifier::warm(triples(8, 0, "after ")), 8u);  // waits for the posted warm-up
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), posted.size() + 8);

    // Switched off: nothing.
    CECDSACrypto::clearVerifyCache();
    CParallelVerifier::setEnabled(false);
    CParallelVerifier::readyBlock(many);
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 0u);
}

TEST_F(ParallelVerifier, RacingReadyBlocksAndBackgroundWarmups) {
    std::vector<std::vector<CFunctions::block_structure>> work(4);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 6; ++i) work[t].push_back(signedBlock(18));
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Each thread posts its blocks' triples and judges the blocks at
        // once, helping whichever warm-up holds the threads.
        threads.emplace_back([&, t] {
            CECDSACrypto c;
            std::vector<check> mine;
            for (const auto& b : work[t]) CParallelVerifier::addBlockChecks(b, mine);
            CParallelVerifier::warmInBackground(mine);
            for (const auto& b : work[t]) {
                CParallelVerifier::readyBlock(b);
                // The block's own signature too: a warm-up that gave way to
                // another thread's leaves it to this pass.
                if (!c.VerifyMessageCompressed(b.hash, b.signature, b.creator_key)) ++wrong[t];
                for (const auto& r : b.records)
                    if (!c.VerifyMessageCompressed(r.hash, r.sig, r.sndkey)) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wrong[i], 0) << i;
    // A last warm-up waits for any posted one still running.
    EXPECT_EQ(CParallelVerifier::warm(triples(8, 0, "last ")), 8u);
    EXPECT_EQ(CECDSACrypto::cachedVerifications(), 4u * 6 * 19 + 8);
}

TEST_F(ParallelVerifier, ExitWhileAWarmupRuns) {
    // The helpers live as long as the process: one still putting results
    // into the cache while the process exits must find it intact. A process
    // of its own (the test binary run again), so that its helpers are
    // running when it exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CParallelVerifier::warmInBackground(triples(3000, 0, "exit "));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
