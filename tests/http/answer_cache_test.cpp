// The answer cache on a real store: a kept answer is given without making
// it again while the store generation stands, a store change makes it
// again, and at most the limit of keys is kept per generation; answers of a
// versioned source are kept per version, a newer one replacing the older.
#include <gtest/gtest.h>

#include "chain/store/blockdb.h"
#include "http/api/answer_cache.h"
#include "support/chainfixture.h"

using http::server3::answer_cache;

namespace {

class AnswerCacheTest : public chaintest::ChainStoreTest {};

TEST_F(AnswerCacheTest, KeptPerGenerationAndKey) {
    answer_cache cache(2);
    int made = 0;
    auto make = [&](const std::string& text) {
        return [&made, text] {
            ++made;
            return text + std::to_string(made);
        };
    };
    EXPECT_EQ(cache.get("a", make("a")), "a1");
    EXPECT_EQ(cache.get("a", make("a")), "a1");
    EXPECT_EQ(cache.get("b", make("b")), "b2");
    // Beyond the limit answers are made every time.
    EXPECT_EQ(cache.get("c", make("c")), "c3");
    EXPECT_EQ(cache.get("c", make("c")), "c4");
    EXPECT_EQ(cache.get("b", make("b")), "b2");
    // A stored block moves the generation: every key is made again.
    chaintest::putChain({100});
    EXPECT_EQ(cache.get("a", make("a")), "a5");
    EXPECT_EQ(cache.get("a", make("a")), "a5");
    cache.clear();
    EXPECT_EQ(cache.get("a", make("a")), "a6");
}

TEST_F(AnswerCacheTest, KeptPerSourceVersion) {
    answer_cache cache(1);
    int made = 0;
    auto make = [&] { return std::to_string(++made); };
    EXPECT_EQ(cache.get("", 5, make), "1");
    EXPECT_EQ(cache.get("", 5, make), "1");
    // A newer version is made and replaces the older one within the limit.
    EXPECT_EQ(cache.get("", 6, make), "2");
    EXPECT_EQ(cache.get("", 6, make), "2");
    // An answer of an older version, made late, is not kept.
    EXPECT_EQ(cache.get("", 5, make), "3");
    EXPECT_EQ(cache.get("", 6, make), "2");
    chaintest::putChain({100});
    EXPECT_EQ(cache.get("", 6, make), "4");
}

}  // namespace
