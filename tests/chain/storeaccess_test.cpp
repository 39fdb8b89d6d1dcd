// Named access to the block store for modules with keys of their own: reads
// that tell an empty value from an absent key, prefix scans that stop at the
// prefix's edges, batched writes through the store's write path, and every
// call without a store.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storeaccess.h"
#include "support/chainfixture.h"

namespace {

using namespace chaintest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class StoreAccessTest : public ChainStoreTest {};

Pairs scan(const CStoreAccess& access, const std::string& prefix) {
    Pairs out;
    access.forEachWithPrefix(prefix, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
    return out;
}

TEST_F(StoreAccessTest, ReadsTellAnEmptyValueFromAnAbsentKey) {
    writeRaw({{"mempool:hash:e", ""}, {"mempool:hash:f", "v"}});
    const CStoreAccess access;
    ASSERT_TRUE(access.open());
    struct Case {
        const char* key;
        bool got, exists, readKey;
        const char* value;
    };
    const Case cases[] = {
        {"mempool:hash:e", true, true, false, ""},
        {"mempool:hash:f", true, true, true, "v"},
        {"mempool:hash:g", false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string value = "stale";
        EXPECT_EQ(access.get(c.key, value), c.got);
        if (c.got) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(access.exists(c.key), c.exists);
        value = "stale";
        EXPECT_EQ(access.readKey(c.key, value), c.readKey);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(StoreAccessTest, PrefixScansStopAtThePrefixEdges) {
    writeRaw({{"a:", "0"},
              {"a:1", "1"},
              {"a:2", "2"},
              {"a;", "after"},
              {"a", "before"},
              {"b\xff", "x"},
              {"b\xff\x01", "y"}});
    const CStoreAccess access;
    EXPECT_EQ(scan(access, "a:"), (Pairs{{"a:", "0"}, {"a:1", "1"}, {"a:2", "2"}}));
    EXPECT_TRUE(scan(access, "z").empty());

    struct Case {
        const char* prefix;
        bool found;
        const char* last;
    };
    const Case cases[] = {
        {"a:", true, "a:2"},                 // a key right after the prefix range
        {"b\xff", true, "b\xff\x01"},        // a prefix ending in 0xff
        {"\xff", false, ""},                 // past every stored key
        {"a:3", false, ""},                  // between stored keys
        {"", true, "chain:schema_version"},  // every key (the store holds its version)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::string key = "untouched";
        EXPECT_EQ(access.lastKeyWithPrefix(c.prefix, key), c.found);
        EXPECT_EQ(key, c.found ? std::string(c.last) : std::string("untouched"));
    }
}

TEST_F(StoreAccessTest, BatchesApplyWholeThroughTheWritePath) {
    writeRaw({{"mempool:record:1", "old"}});
    const CStoreAccess access;
    CStoreAccess::write_batch batch;
    EXPECT_TRUE(batch.empty());
    batch.put("mempool:record:2", "new");
    batch.remove("mempool:record:1");
    batch.put("next:feed", "beef");  // a chain-index key moves the generation
    EXPECT_FALSE(batch.empty());
    const std::uint64_t generation = CBlockDB::generation();
    EXPECT_TRUE(access.commit(batch));
    EXPECT_GT(CBlockDB::generation(), generation);
    EXPECT_EQ(scan(access, "mempool:"), (Pairs{{"mempool:record:2", "new"}}));
    EXPECT_TRUE(access.exists("next:feed"));
}

TEST(StoreAccessClosed, EveryCallFailsWithoutAStore) {
    ScopedStoreDir dir;
    {
        std::ofstream blocker("blockdb");
        blocker << "not a directory";
    }  // the open fails
    captureStderr([] {
        const CStoreAccess access;
        EXPECT_FALSE(access.open());
        std::string value;
        EXPECT_FALSE(access.get("k", value));
        EXPECT_FALSE(access.exists("k"));
        EXPECT_FALSE(access.readKey("k", value));
        EXPECT_TRUE(scan(access, "").empty());
        EXPECT_FALSE(access.lastKeyWithPrefix("", value));
        CStoreAccess::write_batch batch;
        batch.put("k", "v");
        EXPECT_FALSE(access.commit(batch));
    });
    std::remove("blockdb");
}

}  // namespace
