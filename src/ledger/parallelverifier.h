// Signature checks on every hardware thread, ahead of the serial rules.
//
// The facility verifies many (message, signature, key) triples at once and
// puts those that hold into the verification cache of CECDSACrypto. It
// never decides a verdict: the rules still call
// CECDSACrypto::VerifyMessageCompressed for every signature, in their own
// order, and only find the answer ready. A triple that fails is simply not
// remembered, so the rules verify it again and refuse it themselves.
//
// Work goes in chunks of at most CHUNK_CHECKS triples, each consumed by the
// serial pass before the next is checked, so the cache's bound holds and
// memory stays flat however long the chain. The helper threads run at a
// lower scheduling priority than the rest of the node, and a warm-up gives
// way at once (checks nothing) when another one holds the threads or when
// the facility is switched off, so it never holds back the API or the block
// builder: the serial pass then does the work as it always did.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ledger/functions.h"

class CParallelVerifier {
public:
    // One signature to check: VerifyMessageCompressed's three arguments.
    struct signature_check {
        std::string message;
        std::string signature;
        std::string publicKey;
    };

    // The most triples in one warm-up: a small share of the verification
    // cache (2 x 262,144 entries), so nothing warmed is pushed out before the
    // serial pass reads it, and a few milliseconds of work for all cores.
    static constexpr std::size_t CHUNK_CHECKS = 4096;
    // Fewer triples than this are checked on the caller's thread alone:
    // waking the helpers would cost more than it saves.
    static constexpr std::size_t MIN_PARALLEL_CHECKS = 8;
    // A block with at least this many records is warmed before the storage
    // rules judge it.
    static constexpr std::size_t MANY_RECORDS = 16;

    // The verifying threads: the machine's hardware threads (at least 1),
    // the caller's own thread among them.
    static unsigned threadCount();

    // Checks every triple on the verifying threads and adds those that hold
    // to the verification cache; returns how many held. When it returns,
    // every success is in the cache. Returns 0 at once when the facility is
    // off or another warm-up holds the threads; stops early (the rest left
    // to the serial pass) when `stop` turns true.
    static std::size_t warm(std::vector<signature_check> checks, const std::atomic<bool>* stop = nullptr);

    // Like warm(), but the checks run on the helper threads alone while the
    // caller goes on: it returns at once, and a serial pass that reaches a
    // triple before the helpers verifies it itself. A warm-up started while
    // this one runs first finishes it with the starting thread's help. False,
    // with nothing started, when the facility is off or another caller's
    // warm-up holds the threads.
    static bool warmInBackground(std::vector<signature_check> checks);
    // True while a background warm-up holds the threads (a hint: it may end
    // at any moment).
    static bool warmingInBackground();

    // Appends the signatures of a block: the creator's over the block hash
    // and the sender's over the hash of each signed record.
    static void addBlockChecks(const CFunctions::block_structure& block, std::vector<signature_check>& out);
    // warm() over one block's signatures.
    static std::size_t warmBlock(const CFunctions::block_structure& block);
    // Called before the serial rules check the signatures of a block on the
    // tip. When the block's last signature is not in the cache yet, the
    // helpers have not passed the block: when this thread posted the
    // background warm-up that holds the threads, it takes part in it for as
    // many triples as the block has (the next ones it hands out, which the
    // serial pass is about to need, rather than the same ones beside the
    // helpers); any other thread never works for another's warm-up. With no
    // warm-up of its own running, a block of at least MANY_RECORDS records
    // is warmed on every core.
    static void readyBlock(const CFunctions::block_structure& block);

    // Warms ahead of a serial pass over blocks taken in order, a chunk of
    // blocks at a time: the first chunk on every core when the pass reaches
    // it, then each next chunk on the helper threads while the pass works
    // through the one before (at most two chunks past the pass; with a stop
    // flag, every chunk on every core when the pass reaches it). The blocks
    // must outlive the object; a warm-up it leaves running holds its own
    // copies of the triples.
    class lookahead {
    public:
        // The block at a position of the pass, read when first asked for.
        using block_at = std::function<const CFunctions::block_structure&(std::size_t)>;

        explicit lookahead(const std::vector<CFunctions::block_structure>& blocks,
                           const std::atomic<bool>* stop = nullptr);
        lookahead(std::size_t count, block_at blockAt);
        // Call before the serial rules judge block `index`: when the pass has
        // reached the blocks not warmed yet, warms from there.
        void reach(std::size_t index);

    private:
        // Appends the triples of whole blocks from index on, up to a chunk's
        // worth (a block alone may hold more); the position after the last.
        std::size_t chunkFrom(std::size_t index, std::vector<signature_check>& checks) const;

        const std::size_t count_;
        const block_at blockAt_;
        const std::atomic<bool>* const stop_ = nullptr;
        std::size_t warmedUntil_ = 0;  // blocks before this are warmed, or warming in the background
        std::size_t aheadUntil_ = 0;   // blocks before this are warmed or posted
    };

    // What the warm-ups on the threads have done since the process started:
    // the triples they verified (those the cache did not know already) and
    // the wall time during which one held the threads. checks / seconds is
    // the facility's rate while it works, which the benchmarks set beside
    // the rate of one core.
    struct usage {
        std::uint64_t checks = 0;
        double seconds = 0;
    };
    static usage totals();

    // Switches the facility on (the default) or off for the whole process;
    // the verdicts are the same either way.
    static void setEnabled(bool enabled);
    static bool enabled();
};
