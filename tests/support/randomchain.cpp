/*
 * Builds chains from one seeded generator: grow picks the slot numbers and child fills each block
 * with records, while store writes them out. Every draw advances the generator, so adding,
 * removing or reordering one changes the chain that a seed gives. Sent heartbeats are remembered
 * across calls, so a branch grown later can repeat one from an earlier branch.
 */
#include "support/randomchain.h"

namespace chaintest {

namespace {

constexpr int kKeys = 6;  // members come from testKey(60) to testKey(65)

const TestKey& memberKey(int i) { return testKey(60 + i); }

}  // namespace

Block RandomChain::child(const Block* parent, std::int64_t number) {
    std::vector<Record> records;
    const TestKey& creator = memberKey(pick(kKeys));
    if (parent == nullptr) records.push_back(unsignedRecord(CFunctions::JOIN_NETWORK, memberKey(0).pub));
    records.push_back(unsignedRecord(CFunctions::ISSUE_CURRENCY, creator.pub, creator.pub, 1));
    if (chance(0.06)) records.push_back(unsignedRecord(CFunctions::JOIN_NETWORK, memberKey(pick(kKeys)).pub));
    // Heartbeats begin after a while, so that the first boundaries see none;
    // the keys differ in how often they send one.
    if (parent != nullptr && parent->number > 1400) {
        for (int i = 0; i < kKeys; ++i) {
            // The chance falls with the key's index: 0.25 for key 0, 0.125 for key 1, 0.05 for key
            // 2 and about 0.01 for key 5.
            if (!chance(0.25 / (1 + i * i))) continue;
            records.push_back(unsignedRecord(CFunctions::HEART_BEAT, memberKey(i).pub));
            heartbeats_.push_back(records.back());
        }
        // The copy keeps the record's hash, and may be of a heartbeat added to this same block
        // just above.
        if (!heartbeats_.empty() && chance(0.05))
            records.push_back(heartbeats_[static_cast<std::size_t>(pick(static_cast<int>(heartbeats_.size())))]);
    }
    if (chance(0.2))
        records.push_back(unsignedRecord(CFunctions::TRANSFER_CURRENCY, creator.pub, memberKey(pick(kKeys)).pub, 0.1));
    return makeBlock(number, parent, creator, std::move(records));
}

std::vector<Block> RandomChain::grow(const Block* parent, std::size_t count, std::int64_t start) {
    std::vector<Block> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Block* p = blocks.empty() ? parent : &blocks.back();
        std::int64_t number = start;
        // One gap in a hundred is 3000 to 6999 slots; the others are 1 to 3 slots in seven cases
        // of ten, else 1 to 40. The gap is at least 1, so numbers strictly rise.
        if (p != nullptr) number = p->number + (chance(0.01) ? 3000 + pick(4000) : 1 + pick(chance(0.7) ? 3 : 40));
        blocks.push_back(child(p, number));
    }
    return blocks;
}

void RandomChain::store(const std::vector<Block>& blocks, bool first) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        PutOptions options;
        options.first = first && i == 0;
        putBlock(blocks[i], options);
    }
}

}  // namespace chaintest
