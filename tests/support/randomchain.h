// Random chains for tests of the chain views: blocks at random slot gaps
// (now and then a gap of more than a day, so that members lapse), whose
// records join members, send heartbeats (some repeating an earlier
// heartbeat's hash), issue and transfer, created by the members. The blocks
// carry hashes but no signatures: they are stored with chaintest::putBlock,
// which checks nothing. The same seed gives the same chain.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "support/chainfixture.h"

namespace chaintest {

class RandomChain {
public:
    explicit RandomChain(unsigned seed) : rng_(seed) {}

    // `count` blocks, each the child of the one before; the first is the
    // child of `parent`, or a first block numbered `start` when null.
    std::vector<Block> grow(const Block* parent, std::size_t count, std::int64_t start = 1000);
    // One block numbered `number` on `parent` (null: a first block).
    Block child(const Block* parent, std::int64_t number);

    // Stores the blocks in order with chaintest::putBlock, each as the tip;
    // the first one also as the first block when `first`.
    static void store(const std::vector<Block>& blocks, bool first);

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    std::mt19937 rng_;
    std::vector<Record> heartbeats_;  // earlier heartbeats, to repeat
};

}  // namespace chaintest
