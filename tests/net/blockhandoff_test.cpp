// The handoff hash against vectors computed with python3 hashlib:
// sha256("|".join([...]).encode()).hexdigest().
#include <gtest/gtest.h>

#include "net/blockhandoff.h"

namespace {

TEST(BlockHandoff, HashOfTheSevenFields) {
    const std::string creator = "03E69AD365C698024D28CBCC6F564ADB090A13A1242A804464609FA36533DDBF4C";
    const std::string emptySetHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // The sixth field is empty but still joined, so two bars stand in a row before the last field.
    EXPECT_EQ(
        CBlockHandoff::handoffHash(4000, std::string(64, 'a'), std::string(64, 'b'), creator, 4001, "", emptySetHash),
        "a3546f5ef679edf93ebb0e0ee93377080070e5d0d1af7008d83f17edbbb47b7b");
    // Now the third and last fields are empty: the joined text ends in a bar, and skipping empty
    // fields would change the digest.
    EXPECT_EQ(CBlockHandoff::handoffHash(4000, std::string(64, 'a'), "", "C", 4001, "N", ""),
              "9b6bc44ff086f79520cc37899c600014f7f47453120809222d647dbe83cf11ea");
}

}  // namespace
