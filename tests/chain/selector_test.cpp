// The creator selector against values computed independently with python3
// hashlib (tests/chain/vectors/selector_vectors.py, output pasted below).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/rules/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networktime.h"

namespace {

// Fixed tables and brute-force counts check the selector from the bottom up: first the arithmetic
// of epochs and boundaries, then the draw from seed and slot, then the choice between primary,
// fallback and recovery, and last the clock and the user list. Later tables build on earlier ones,
// since a slot gives a boundary, the boundary's hash seeds the draw, and the draw gives a position
// in a key list. Expected keys are written as small numbers that keyNumbered() turns into strings.
// The network time offset and the selector's user list are shared by the whole process, so a guard
// object and a fixture put them back after use.
constexpr std::int64_t kMaxLong = 9223372036854775807;

const std::string kSeedA =
    "8d4b6b68fc200c98a193726bc0ecc3675e356821c83dad72a158d4a3d6c6b5f4";  // sha256("varnel genesis")
const std::string kSeedB =
    "ce497804b0391a85083d69d22650a1bbf0e39360b5c9c516359c864eb662a580";  // sha256("varnel block 1099")
// DrawCase names a seed by its position here: 0 is kSeedA, 1 is kSeedB and 2 the last entry.
const std::string kSeeds[] = {kSeedA, kSeedB, ""};

// Member keys: "02" + sha256("member-<i>"), upper case.
const std::vector<std::string> kKeys = {
    "02BA3790E06FA4524E56D2F223576013C73A660055439F9046B17C621C6C1DF9A3",
    "029811FB1B3AFA5A096AE6FE9541B1FA61BFD00018B9EE9B7F8111A47F287848E2",
    "0224641EC79F8E933E4F1962F63D2E656497511982F715CC276036AD6290E08070",
    "02755C6D5B3311C94B2275EED83FA447885DA74B28E367EA3607E69AA1C1C43206",
    "02BFBEDD22BDD1F8D00AB7238C320E96C45BCD8B21B440804613FA82C4BEDC9CC0",
};
// No key is shared with kKeys, so the chosen key alone tells which list the choice came from.
const std::vector<std::string> kFallbackKeys = {
    "02DDAC797E398D1E76E6E374AC08872AAF4AD3E01F7E81A7331E05C6DF1B6EA59F",
    "02D1D87B29742025E8D98025CFC3943E7B1266143922290EEAC31E87A706AD2E7E",
    "029F80A4C531409FD0A405FF512A8975EF7D9977B3E8EBC1523F851241C0F8F1B8",
};
const std::string kRecoveryKey = "021F9D136A48AF29A5FB84E701E7E1F2885013189F602760CE10E63FFA46569144";

// Numbers from 0 are positions in kKeys, numbers from 10 positions in kFallbackKeys, 99 is the
// recovery key and a negative number means nobody. So 12 gives kFallbackKeys[2]. A number outside
// the lists, such as 5 or 13, throws from at() instead of reading past the end.
std::string keyNumbered(int n) {
    if (n < 0) return std::string();
    // Must come before the test for 10 and above, which would look for position 89 in the fallback
    // list.
    if (n == 99) return kRecoveryKey;
    if (n >= 10) return kFallbackKeys.at(static_cast<std::size_t>(n - 10));
    return kKeys.at(static_cast<std::size_t>(n));
}

// One block with the epoch and the selection boundary expected for it.
struct EpochCase {
    std::int64_t block;
    // Number of the chain's first block, from which epochs are counted. With zero or less nothing
    // is counted: the epoch is 0 and the boundary is the block itself.
    std::int64_t first;
    std::int64_t epoch;
    // The block whose state decides who may create `block`.
    std::int64_t boundary;
};

// From epoch 2 on, the boundary is the last block of the epoch two back. Block 1250 with first
// block 1000 is in epoch (1250 - 1000) / 100 = 2, so its boundary is the end of epoch 0, block
// 1099. Epochs 0 and 1 have no such epoch behind them and use the first block, as do blocks
// numbered below it. The rows sit on both sides of each change, such as 1199 and 1200.
const EpochCase kEpochCases[] = {
    {900, 1000, 0, 1000},
    {999, 1000, 0, 1000},
    {1000, 1000, 0, 1000},
    {1001, 1000, 0, 1000},
    {1050, 1000, 0, 1000},
    {1099, 1000, 0, 1000},
    {1100, 1000, 1, 1000},
    {1150, 1000, 1, 1000},
    {1199, 1000, 1, 1000},
    {1200, 1000, 2, 1099},
    {1250, 1000, 2, 1099},
    {1299, 1000, 2, 1099},
    {1300, 1000, 3, 1199},
    {1399, 1000, 3, 1199},
    {1400, 1000, 4, 1299},
    {1401, 1000, 4, 1299},
    {5999, 1000, 49, 5799},
    {6000, 1000, 50, 5899},
    {123456, 1000, 1224, 123299},
    {1, 1, 0, 1},
    {2, 1, 0, 1},
    {100, 1, 0, 1},
    {101, 1, 1, 1},
    {200, 1, 1, 1},
    {201, 1, 2, 100},
    {300, 1, 2, 100},
    {301, 1, 3, 200},
    {1250, 0, 0, 1250},
    {0, 0, 0, 0},
    {-5, 0, 0, -5},
    {1250, -1, 0, 1250},
    {0, -1, 0, 0},
    {-5, -1, 0, -5},
};

// Both functions are pure arithmetic on the two numbers, so no store is needed.
TEST(SelectorEpochs, EpochAndBoundaryAcrossEdges) {
    for (const EpochCase& c : kEpochCases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + " first " + std::to_string(c.first));
        EXPECT_EQ(CSelector::getEpochForBlock(c.block, c.first), c.epoch);
        EXPECT_EQ(CSelector::getSelectionBoundaryBlock(c.block, c.first), c.boundary);
    }
}

TEST(SelectorEpochs, BoundaryNeverAfterBlockAndLagsOneToTwoEpochs) {
    // From epoch 2 on, the deciding state lies 101 to 200 slots back.
    for (std::int64_t block = 1200; block < 1700; ++block) {
        // The lag grows by one per block within an epoch and falls back at the next: 1200 - 1099 =
        // 101, 1299 - 1099 = 200, then 1300 - 1199 = 101 again.
        const std::int64_t lag = block - CSelector::getSelectionBoundaryBlock(block, 1000);
        ASSERT_GE(lag, 101) << block;
        ASSERT_LE(lag, 200) << block;
    }
    // The tables in these tests are worked out for these three values; a change to one of them
    // means new tables.
    EXPECT_EQ(CSelector::getEpochSizeBlocks(), 100);
    EXPECT_EQ(CSelector::getSelectionLagEpochs(), 2);
    EXPECT_EQ(CSelector::getRecoveryWindowBlocks(), 10);
}

// The expected values come from listing the boundaries of a long run of blocks, so the shortcut is
// tested against getSelectionBoundaryBlock() itself and not against a second formula.
TEST(SelectorEpochs, NextBoundaryIsTheLeastBoundaryAtOrAboveANumber) {
    for (const std::int64_t first : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1000}}) {
        // The set drops the repeats, as up to 200 or more slots share one boundary, and keeps the
        // order that lower_bound() needs.
        std::set<std::int64_t> boundaries;
        for (std::int64_t block = 1; block < first + 900; ++block)
            boundaries.insert(CSelector::getSelectionBoundaryBlock(block, first));
        // This loop stops 300 blocks before the listing does, so that a boundary at or above
        // `from` is always in the set. With first block 1000 the last `from` is 1599 and the
        // listing reaches boundary 1699. Without that margin lower_bound() could return end(),
        // which must not be dereferenced.
        for (std::int64_t from = 1; from < first + 600; ++from) {
            SCOPED_TRACE("from " + std::to_string(from) + " first " + std::to_string(first));
            // A number that is itself a boundary is its own answer. With first block 1000, from
            // 1000 gives 1000 and from 1001 gives 1099.
            ASSERT_EQ(CSelector::getNextSelectionBoundary(from, first), *boundaries.lower_bound(from));
        }
    }
}

// One draw: the inputs, the expected position and the start of the digest it comes from.
struct DrawCase {
    std::int64_t block;
    // A position in kSeeds, not the seed itself.
    int seed;
    std::int64_t count;
    std::int64_t index;
    // The first 16 hex digits, that is 8 bytes, which are all the draw uses of the digest.
    const char* digestPrefix;
};

// The index is the digest's first 8 bytes, read as an unsigned big-endian number, modulo the
// count. For block 1 and seed 0, count 4294967296 leaves the low half 0x61646983, which is
// 1633970563. The rows with the largest count show that the number is unsigned: 0x85bdbdd6cd72c300
// has its top bit set, and taking 9223372036854775807 from it leaves 413695471055454977. A signed
// reading would give a negative remainder.
const DrawCase kDrawCases[] = {
    {0, 0, 1, 0, "110f2d2f3c770b7f"},
    {0, 0, 2, 1, "110f2d2f3c770b7f"},
    {0, 0, 7, 4, "110f2d2f3c770b7f"},
    {0, 0, 100, 71, "110f2d2f3c770b7f"},
    {1, 0, 1, 0, "76deaa9761646983"},
    {1, 0, 2, 1, "76deaa9761646983"},
    {1, 0, 7, 1, "76deaa9761646983"},
    {1, 0, 100, 59, "76deaa9761646983"},
    {1200, 0, 1, 0, "169aa89048bba7e1"},
    {1200, 0, 2, 1, "169aa89048bba7e1"},
    {1200, 0, 7, 1, "169aa89048bba7e1"},
    {1200, 0, 100, 69, "169aa89048bba7e1"},
    {-7, 0, 1, 0, "9f10be9d837c78a6"},
    {-7, 0, 2, 0, "9f10be9d837c78a6"},
    {-7, 0, 7, 4, "9f10be9d837c78a6"},
    {-7, 0, 100, 78, "9f10be9d837c78a6"},
    {9223372036854775807, 0, 1, 0, "572f2a463ce46b17"},
    {9223372036854775807, 0, 2, 1, "572f2a463ce46b17"},
    {9223372036854775807, 0, 7, 4, "572f2a463ce46b17"},
    {9223372036854775807, 0, 100, 59, "572f2a463ce46b17"},
    {0, 1, 1, 0, "27f0f3471d7fcf76"},
    {0, 1, 2, 0, "27f0f3471d7fcf76"},
    {0, 1, 7, 1, "27f0f3471d7fcf76"},
    {0, 1, 100, 74, "27f0f3471d7fcf76"},
    {1, 1, 1, 0, "e17c6af70ffb63e7"},
    {1, 1, 2, 1, "e17c6af70ffb63e7"},
    {1, 1, 7, 1, "e17c6af70ffb63e7"},
    {1, 1, 100, 63, "e17c6af70ffb63e7"},
    {1200, 1, 1, 0, "bb53d7dd29f1f7ea"},
    {1200, 1, 2, 0, "bb53d7dd29f1f7ea"},
    {1200, 1, 7, 5, "bb53d7dd29f1f7ea"},
    {1200, 1, 100, 34, "bb53d7dd29f1f7ea"},
    {-7, 1, 1, 0, "3e0d35c003244038"},
    {-7, 1, 2, 0, "3e0d35c003244038"},
    {-7, 1, 7, 3, "3e0d35c003244038"},
    {-7, 1, 100, 4, "3e0d35c003244038"},
    {9223372036854775807, 1, 1, 0, "cbbfa6346a18b405"},
    {9223372036854775807, 1, 2, 1, "cbbfa6346a18b405"},
    {9223372036854775807, 1, 7, 0, "cbbfa6346a18b405"},
    {9223372036854775807, 1, 100, 57, "cbbfa6346a18b405"},
    {0, 2, 1, 0, "19e89348f2a9d5f3"},
    {0, 2, 2, 1, "19e89348f2a9d5f3"},
    {0, 2, 7, 6, "19e89348f2a9d5f3"},
    {0, 2, 100, 3, "19e89348f2a9d5f3"},
    {1, 2, 1, 0, "882e0dabc11b4d21"},
    {1, 2, 2, 1, "882e0dabc11b4d21"},
    {1, 2, 7, 5, "882e0dabc11b4d21"},
    {1, 2, 100, 81, "882e0dabc11b4d21"},
    {1200, 2, 1, 0, "f48d47f4b9b8278b"},
    {1200, 2, 2, 1, "f48d47f4b9b8278b"},
    {1200, 2, 7, 3, "f48d47f4b9b8278b"},
    {1200, 2, 100, 7, "f48d47f4b9b8278b"},
    {-7, 2, 1, 0, "d32678df90f8e48d"},
    {-7, 2, 2, 1, "d32678df90f8e48d"},
    {-7, 2, 7, 4, "d32678df90f8e48d"},
    {-7, 2, 100, 93, "d32678df90f8e48d"},
    {9223372036854775807, 2, 1, 0, "fc4c24a617980554"},
    {9223372036854775807, 2, 2, 0, "fc4c24a617980554"},
    {9223372036854775807, 2, 7, 4, "fc4c24a617980554"},
    {9223372036854775807, 2, 100, 4, "fc4c24a617980554"},
    {1, 0, 9223372036854775807, 8565471108456016259, "76deaa9761646983"},
    {1, 0, 4294967296, 1633970563, "76deaa9761646983"},
    {1200, 0, 9223372036854775807, 1628799552896870369, "169aa89048bba7e1"},
    {1200, 0, 4294967296, 1220257761, "169aa89048bba7e1"},
    {1, 1, 9223372036854775807, 7024607128148730856, "e17c6af70ffb63e7"},
    {1, 1, 4294967296, 268133351, "e17c6af70ffb63e7"},
    {1200, 1, 9223372036854775807, 4274997816196200427, "bb53d7dd29f1f7ea"},
    {1200, 1, 4294967296, 703723498, "bb53d7dd29f1f7ea"},
    {1000, 0, 10, 4, "85bdbdd6cd72c300"},
    {1000, 0, 9223372036854775807, 413695471055454977, "85bdbdd6cd72c300"},
    {1006, 0, 10, 8, "cb1398a6058464d8"},
    {1006, 0, 9223372036854775807, 5409835416226653401, "cb1398a6058464d8"},
    {1007, 0, 10, 1, "996f2625e745cc67"},
    {1007, 0, 9223372036854775807, 1832725517598837864, "996f2625e745cc67"},
};

// The digest is checked before the index, so a failure shows whether the hash input or the
// reduction to an index differs.
TEST(SelectorDraw, MatchesIndependentVectors) {
    for (const DrawCase& c : kDrawCases) {
        const std::string& seed = kSeeds[c.seed];
        SCOPED_TRACE("seed " + std::to_string(c.seed) + " block " + std::to_string(c.block) + " count " +
                     std::to_string(c.count));
        // The digest input is seed, ":" and the block in decimal.
        EXPECT_EQ(CECDSACrypto::sha256Hex(seed + ":" + std::to_string(c.block)).substr(0, 16), c.digestPrefix);
        // Only the size of the list enters the draw, which lets the table use counts far larger
        // than any real list.
        const std::int64_t index = CSelector::getSelectedIndexForBlock(c.block, seed, c.count);
        EXPECT_EQ(index, c.index);
        EXPECT_GE(index, 0);
        EXPECT_LT(index, c.count);
    }
}

// With nobody to draw from, the index is -1 and the user is empty, so a modulo by zero is not
// reached. With one member every digest leaves remainder 0, so that member is drawn for every
// slot.
TEST(SelectorDraw, EmptyInputs) {
    // Negative counts must be caught before the unsigned arithmetic, where they would turn into
    // huge ones.
    for (std::int64_t count : {std::int64_t{0}, std::int64_t{-1}, -kMaxLong})
        EXPECT_EQ(CSelector::getSelectedIndexForBlock(1200, kSeedA, count), -1) << count;
    EXPECT_EQ(CSelector::getSelectedUserForBlock(1200, kSeedA, {}), "");
    for (std::int64_t block : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1200}, kMaxLong})
        EXPECT_EQ(CSelector::getSelectedUserForBlock(block, kSeedA, {"only"}), "only");
}

// One slot with the boundary that decides it, that boundary's hash and the position expected in
// kKeys.
struct SlotCase {
    std::int64_t slot;
    std::int64_t boundary;
    const char* boundaryHash;
    int index;
};

// Slots of one boundary share the seed but not the draw, because the slot number is hashed too:
// 1200 and 1201 both use the hash of block 1099, yet give positions 4 and 3. Slots 1199 and 1200
// lie on the two sides of an epoch edge, where the seed changes.
const SlotCase kSlotCases[] = {
    {1000, 1000, "812582e76fe035a6ea3b8a676d6c5ea736f5fad1572add2c1d76e3b50aa20758", 1},
    {1099, 1000, "812582e76fe035a6ea3b8a676d6c5ea736f5fad1572add2c1d76e3b50aa20758", 3},
    {1100, 1000, "812582e76fe035a6ea3b8a676d6c5ea736f5fad1572add2c1d76e3b50aa20758", 3},
    {1199, 1000, "812582e76fe035a6ea3b8a676d6c5ea736f5fad1572add2c1d76e3b50aa20758", 3},
    {1200, 1099, "6f08f6ec57687c0088e91d114fe61bc1f7223ec3d37b3ee5b70bfbd470e36468", 4},
    {1201, 1099, "6f08f6ec57687c0088e91d114fe61bc1f7223ec3d37b3ee5b70bfbd470e36468", 3},
    {1299, 1099, "6f08f6ec57687c0088e91d114fe61bc1f7223ec3d37b3ee5b70bfbd470e36468", 3},
    {1300, 1199, "21f7581d94352dd63d9f5b0c5a7800573aa405d3f97755d249fb0548ca68e1c7", 2},
    {1399, 1199, "21f7581d94352dd63d9f5b0c5a7800573aa405d3f97755d249fb0548ca68e1c7", 3},
    {1400, 1299, "55e1286c13ca651b76d9e1e4230473979a4428e7f6d3ee3872ea54af04307cf7", 1},
    {1499, 1299, "55e1286c13ca651b76d9e1e4230473979a4428e7f6d3ee3872ea54af04307cf7", 1},
    {1500, 1399, "f505af87c3ffdbba0ccc7b0a4ff2df886e7ebc6a6d2b2177045299bf5208ff47", 2},
};

// Joins the two halves tested above, from slot to boundary and from the boundary's hash to a key.
TEST(SelectorDraw, PrimaryCreatorPerSlotAcrossEpochEdges) {
    // First block 1000; each boundary block's hash seeds the draw of the slots
    // it decides, over the members in the order of joining.
    for (const SlotCase& c : kSlotCases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        // Fatal, since with another boundary the hash in the row would belong to the wrong block
        // and the draw would tell nothing.
        ASSERT_EQ(CSelector::getSelectionBoundaryBlock(c.slot, 1000), c.boundary);
        EXPECT_EQ(CSelector::getSelectedUserForBlock(c.slot, c.boundaryHash, kKeys), keyNumbered(c.index));
    }
    // The order of the list matters: reversed, the same draw picks the
    // mirrored position.
    std::vector<std::string> reversed(kKeys.rbegin(), kKeys.rend());
    const SlotCase& c = kSlotCases[0];
    // Slot 1000 draws position 1. In the reversed list that is kKeys[3], which is 4 - 1. Nodes
    // that order the same members differently would therefore expect different creators.
    EXPECT_EQ(CSelector::getSelectedUserForBlock(c.slot, c.boundaryHash, reversed), keyNumbered(4 - c.index));
}

// One call of the choice. The flags say which inputs are filled; a false one passes an empty list
// or string.
struct ChoiceCase {
    std::int64_t block;
    bool primaryKeys;
    bool primarySeed;
    bool fallbackKeys;
    bool fallbackSeed;
    bool recoveryKey;
    // How many blocks of the recovery key already stand in a row, to be held against the recovery
    // window of 10.
    std::int64_t recoveryBlocks;
    // A number for keyNumbered(): 0 to 4 primary, 10 to 12 fallback, 99 recovery, -1 nobody.
    int expected;
    bool usedRecovery;
    bool usedFallback;
};

// The order is primary, fallback, recovery, nobody. A list counts only together with its seed: at
// 1200, leaving out either the primary keys or the primary seed gives 12, the fallback list's
// third key. The recovery key is used when both lists drop out and fewer than 10 of its blocks
// stand in a row, so 9 and -1 pass while 10 and 11 give nobody. That limit does not touch the
// primary choice, as the row with 10 recovery blocks and a full primary list shows.
const ChoiceCase kChoiceCases[] = {
    {1200, true, true, true, true, true, 0, 4, false, false},
    {1201, true, true, false, false, false, 0, 2, false, false},
    {1305, true, true, true, true, true, 10, 4, false, false},
    {1200, false, true, true, true, true, 0, 12, false, true},
    {1200, true, false, true, true, true, 0, 12, false, true},
    {1305, false, false, true, true, false, 0, 11, false, true},
    {1200, false, false, true, false, true, 0, 99, true, false},
    {1200, false, false, false, true, true, 0, 99, true, false},
    {1200, false, false, false, false, true, 9, 99, true, false},
    {1200, false, false, false, false, true, 10, -1, false, false},
    {1200, false, false, false, false, true, 11, -1, false, false},
    {1200, false, false, false, false, true, -1, 99, true, false},
    {1200, false, false, false, false, false, 0, -1, false, false},
};

// The two lists are drawn with different seeds, so using the wrong seed for a list would tend to
// show up as another key.
TEST(SelectorChoice, PrimaryFallbackAndRecovery) {
    const std::vector<std::string> none;
    for (const ChoiceCase& c : kChoiceCases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + " keys " + std::to_string(c.primaryKeys) +
                     std::to_string(c.primarySeed) + std::to_string(c.fallbackKeys) + std::to_string(c.fallbackSeed) +
                     std::to_string(c.recoveryKey) + " recovery blocks " + std::to_string(c.recoveryBlocks));
        // Flags start true to show that the choice clears them.
        bool usedRecovery = true;
        bool usedFallback = true;
        // The primary side is seeded with kSeedB and the fallback side with kSeedA. For block 1200
        // the primary draw over five keys gives position 4.
        const std::string chosen = CSelector::getAuthorizedCreatorForBlock(
            c.block, c.primarySeed ? kSeedB : "", c.primaryKeys ? kKeys : none, c.fallbackSeed ? kSeedA : "",
            c.fallbackKeys ? kFallbackKeys : none, c.recoveryKey ? kRecoveryKey : "", c.recoveryBlocks, &usedRecovery,
            &usedFallback);
        EXPECT_EQ(chosen, keyNumbered(c.expected));
        // Both flags are false when the primary is chosen and also when nobody is, so callers must
        // look at the returned key to tell these apart.
        EXPECT_EQ(usedRecovery, c.usedRecovery);
        EXPECT_EQ(usedFallback, c.usedFallback);
        // Without flag pointers the choice is the same.
        EXPECT_EQ(CSelector::getAuthorizedCreatorForBlock(
                      c.block, c.primarySeed ? kSeedB : "", c.primaryKeys ? kKeys : none, c.fallbackSeed ? kSeedA : "",
                      c.fallbackKeys ? kFallbackKeys : none, c.recoveryKey ? kRecoveryKey : "", c.recoveryBlocks,
                      nullptr, nullptr),
                  chosen);
    }
}

// Puts the network clock at `seconds` by the process-wide offset and restores
// it afterwards, so slot tests never wait for real time.
class NetworkClockAt {
public:
    // The old offset is saved in the initializer, before the body replaces it. The new offset is
    // the wanted time less the local time, so the clock starts at `seconds` and then runs on with
    // real time; it is not frozen.
    explicit NetworkClockAt(std::int64_t seconds) : saved_(CNetworkTime::getOffset()) {
        CNetworkTime::setOffset(static_cast<long>(seconds - CNetworkTime::getLocalEpoch()));
    }
    // Runs on every way out of the scope, also when a fatal assertion returns early, so later
    // tests see the former offset.
    ~NetworkClockAt() { CNetworkTime::setOffset(static_cast<long>(saved_)); }

private:
    std::int64_t saved_;
};

// A slot number is network time divided by 15 seconds, rounded down: 18001 / 15 gives 1200, with 1
// second over. Starting one second in, not on the edge, leaves room for rounding and for the time
// the check takes.
TEST(SelectorClock, CurrentSlotFollowsNetworkTime) {
    {
        // One second into slot 1200: the slot holds for the next 14 seconds.
        NetworkClockAt clock(1200 * 15 + 1);
        EXPECT_EQ(CSelector::getCurrentTimeBlock(), 1200);
    }
    {
        // The scope before has ended, so this guard saves the original offset and not the one set
        // for slot 1200.
        NetworkClockAt clock(1234567 * 15 + 1);
        // Called through an object, with the same result as the call by class name.
        EXPECT_EQ(CSelector().getCurrentTimeBlock(), 1234567);
    }
}

// The list belongs to the class, not to an object, so it outlasts a test. It is cleared before
// each test against leftovers and after it so that none are passed on.
class SelectorUsers : public ::testing::Test {
protected:
    void SetUp() override { CSelector::clearUsers(); }
    void TearDown() override { CSelector::clearUsers(); }
};

TEST_F(SelectorUsers, AddSetClearKeepOrderWithoutDuplicates) {
    CSelector::addUser(kKeys[1]);
    CSelector::addUser(kKeys[0]);
    // A repeated key is ignored and keeps its first place, which matters because the order decides
    // the draw.
    CSelector::addUser(kKeys[1]);
    EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{kKeys[1], kKeys[0]}));
    // Replaces the whole list and does not append: both earlier keys are gone.
    CSelector::setUsers(kFallbackKeys);
    EXPECT_EQ(CSelector::getUsers(), kFallbackKeys);
    CSelector::clearUsers();
    EXPECT_TRUE(CSelector::getUsers().empty());
}

// Adding looks for duplicates in the present list, so that lookup has to follow each replacement
// and each clearing.
TEST_F(SelectorUsers, AddUserTestsAgainstTheListAsLastSetOrCleared) {
    // Members of a replaced list no longer count; members of the new one do.
    CSelector::addUser(kKeys[0]);
    CSelector::setUsers({kKeys[1], kKeys[2]});
    CSelector::addUser(kKeys[2]);
    // Was in the list before setUsers() replaced it. If the lookup still remembered it, this key
    // would be missing at the end.
    CSelector::addUser(kKeys[0]);
    EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{kKeys[1], kKeys[2], kKeys[0]}));
    CSelector::clearUsers();
    CSelector::addUser(kKeys[1]);
    // The key was also a member just before the clearing, and it can still be added again.
    EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{kKeys[1]}));
    // A list set with a repeated key keeps it; adding that key adds nothing.
    CSelector::setUsers({kKeys[0], kKeys[0]});
    // Only adding filters duplicates. setUsers() takes its list as given, so callers who need
    // distinct keys must pass them so.
    CSelector::addUser(kKeys[0]);
    EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{kKeys[0], kKeys[0]}));
}

// These calls draw over the shared user list and take no seed or keys from the caller.
TEST_F(SelectorUsers, LegacyDrawUsesEmptySeedOnTheList) {
    // Vector: empty seed, block 1200, two members -> index 1.
    CSelector::setUsers({kKeys[0], kKeys[1]});
    EXPECT_EQ(CSelector::getSelectedUser(1200), kKeys[1]);
    // isSelected() takes no slot and asks about the current one, so the clock is put into slot
    // 1200 to match the draw above. The guard lives to the end of the test and covers the later
    // calls too.
    NetworkClockAt clock(1200 * 15 + 1);
    EXPECT_TRUE(CSelector::isSelected(kKeys[1]));
    EXPECT_FALSE(CSelector::isSelected(kKeys[0]));
    CSelector::clearUsers();
    EXPECT_EQ(CSelector::getSelectedUser(1200), "");
    // The draw over an empty list returns an empty string, which equals this argument. A plain
    // comparison would call an empty key selected, so that case must be refused by itself.
    EXPECT_FALSE(CSelector::isSelected(""));
    EXPECT_FALSE(CSelector::isSelected(kKeys[1]));
}

// This relies on each call locking the list as a whole: testing for a key and adding it must be
// one step, or two threads could both find it absent and both add it.
TEST_F(SelectorUsers, ConcurrentWritersKeepTheListConsistent) {
    // Four threads add overlapping keys while a fifth replaces and reads the
    // list; afterwards every key is present exactly once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread adds 200 keys, starting 50 after the one before: thread 0 adds 0 to 199,
            // thread 2 adds 100 to 299, and thread 3 adds 150 to 299 and then wraps round to 0 to
            // 49. Together they cover 0 to 299, many of them more than once.
            for (int i = 0; i < 200; ++i) CSelector::addUser("k" + std::to_string((i + t * 50) % 300));
        });
    threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
            // getUsers() gives a copy, so it can be sorted here without disturbing the order of
            // the shared list.
            std::vector<std::string> snapshot = CSelector::getUsers();
            // adjacent_find() sees only neighbours, so equal keys have to be brought together
            // first.
            std::sort(snapshot.begin(), snapshot.end());
            // A fatal assertion leaves only this thread's function; the joins below still run.
            ASSERT_TRUE(std::adjacent_find(snapshot.begin(), snapshot.end()) == snapshot.end());
            (void)CSelector::getSelectedUser(i);
        }
    });
    // The final count is read once all threads have ended, so nothing can be added in between.
    for (std::thread& th : threads) th.join();
    std::vector<std::string> users = CSelector::getUsers();
    std::sort(users.begin(), users.end());
    EXPECT_TRUE(std::adjacent_find(users.begin(), users.end()) == users.end());
    // Exactly 300 means that no addition was lost; the check before it means that none was
    // doubled.
    EXPECT_EQ(users.size(), 300u);
}

}  // namespace
