// The packed hash form and the hash set: normal hashes round-trip, other
// texts are kept apart by their SHA-256 (vectors from python3 hashlib), and
// copies are independent values.
#include <gtest/gtest.h>

#include <string>

#include "chain/rules/hashset.h"

namespace {

const std::string kNormal = "55bfeb1122c2a6c4bdd8ac22c8e811d6b0baeac6d6f0a3893e47e5c13aa2ee1c";

TEST(PackedHashTest, NormalAndOtherTexts) {
    struct Case {
        std::string input;
        bool normal;
        std::string text;
    };
    const Case cases[] = {
        {kNormal, true, kNormal},
        // sha256("not-a-hash")
        {"not-a-hash", false, "sha256:b5c78051193e144a877bd1634162341eb2d9cc9fc4b93fd3f890fb6b5009d297"},
        // Upper-case hex is not the normal form: sha256("AB" * 32)
        {"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB", false,
         "sha256:55bfeb1122c2a6c4bdd8ac22c8e811d6b0baeac6d6f0a3893e47e5c13aa2ee1c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        CPackedHash p = CPackedHash::of(c.input);
        EXPECT_EQ(p.isNormal(), c.normal);
        EXPECT_EQ(p.text(), c.text);
    }
    // A text whose SHA-256 is a normal hash never equals that hash.
    std::string upper;
    for (int i = 0; i < 32; ++i) upper += "AB";
    EXPECT_NE(CPackedHash::of(upper), CPackedHash::of(kNormal));
    EXPECT_EQ(CPackedHash::of(kNormal), CPackedHash::of(kNormal));
}

TEST(HashSetTest, InsertContainsAndCopies) {
    CHashSet set;
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(set.insert(kNormal));
    EXPECT_FALSE(set.insert(kNormal));
    EXPECT_TRUE(set.insert("short"));
    EXPECT_FALSE(set.insert("short"));
    EXPECT_TRUE(set.insert(""));
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(kNormal));
    EXPECT_TRUE(set.contains("short"));
    EXPECT_TRUE(set.contains(""));
    std::string other = kNormal;
    other.back() = 'd';
    EXPECT_FALSE(set.contains(other));
    EXPECT_FALSE(set.contains("Short"));

    CHashSet copy = set;
    copy.insert(other);
    EXPECT_TRUE(copy.contains(other));
    EXPECT_FALSE(set.contains(other));
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(copy.contains(kNormal));

    CHashMap<int> map;
    map[CPackedHash::of(kNormal)] = 7;
    CHashMap<int> mapCopy = map;
    mapCopy.erase(CPackedHash::of(kNormal));
    EXPECT_EQ(map.at(CPackedHash::of(kNormal)), 7);
}

}  // namespace
