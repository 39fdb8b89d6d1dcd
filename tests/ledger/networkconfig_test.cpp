/*
 * Checks how CNetworkConfig turns lines of key and value text into members and back. The file
 * tests write a small varnel.conf into a scratch working directory, read it with load() or
 * current(), and compare members as text through field(). Save tests go the other way and compare
 * the written file byte for byte with kDefaultsFile or a literal. The last two tests need no file:
 * they set members directly and check the genesis, trimming and storage profile rules. Paths are
 * relative, so the result depends on the working directory that the fixture sets up.
 */
#include "ledger/networkconfig.h"

#include "support/workdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::modeOf;
using testsupport::slurp;
using testsupport::spit;

// A member by its key name, as text, so tables can name any member.
std::string field(const CNetworkConfig& c, const std::string& name) {
    // Booleans come back as "1" or "0", the form save() writes, so one text table can cover
    // strings, numbers and switches. An unknown name fails the test through ADD_FAILURE but still
    // returns, so the remaining rows run.
    if (name == "network") return c.network;
    if (name == "genesis_block") return std::to_string(c.genesis_block);
    if (name == "genesis_hash") return c.genesis_hash;
    if (name == "default_peer") return c.default_peer;
    if (name == "public_peer_url") return c.public_peer_url;
    if (name == "storage_profile") return c.storage_profile;
    if (name == "recovery_public_key") return c.recovery_public_key;
    if (name == "strict_genesis") return c.strict_genesis ? "1" : "0";
    if (name == "enable_nat") return c.enable_nat ? "1" : "0";
    if (name == "creator_mode") return c.creator_mode ? "1" : "0";
    ADD_FAILURE() << "no member " << name;
    return "";
}

// Tests loop over these names to prove that a key changed nothing else and that a saved file reads
// back whole. Each name must be known to field(); a member left out here escapes both checks.
const char* const kMembers[] = {"network",         "genesis_block",   "genesis_hash",        "default_peer",
                                "public_peer_url", "storage_profile", "recovery_public_key", "strict_genesis",
                                "enable_nat",      "creator_mode"};

// The exact text save() gives for a default object: order, spelling and final newline all count.
// Another test edits a copy of it by searching for two of its lines, so a changed line may need a
// change there too.
const std::string kDefaultsFile =
    "network=main\n"
    "genesis_block=-1\n"
    "genesis_hash=\n"
    "default_peer=\n"
    "public_peer_url=\n"
    "storage_profile=desktop\n"
    "recovery_public_key=\n"
    "strict_genesis=1\n"
    "enable_nat=0\n"
    "creator_mode=1\n";

class NetworkConfigTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts in a directory without a
    // varnel.conf left by another.
    testsupport::ScopedWorkDir work_{"varnel-netconfig"};
    const std::string dir_ = work_.path();
};

TEST_F(NetworkConfigTest, MissingFileGivesDefaults) {
    const CNetworkConfig c = CNetworkConfig::load("varnel.conf");
    EXPECT_EQ(c.network, "main");
    EXPECT_EQ(c.genesis_block, -1);
    EXPECT_EQ(c.genesis_hash, "");
    EXPECT_EQ(c.default_peer, "");
    EXPECT_EQ(c.public_peer_url, "");
    EXPECT_EQ(c.storage_profile, "desktop");
    EXPECT_EQ(c.recovery_public_key, "");
    EXPECT_TRUE(c.strict_genesis);
    EXPECT_FALSE(c.enable_nat);
    EXPECT_TRUE(c.creator_mode);
    // strict_genesis is on by default, yet block -1 and the empty hash leave nothing to expect.
    // genesisMatches() then accepts whatever pair it gets, even (5, "anything").
    EXPECT_FALSE(c.hasExpectedGenesis());
    EXPECT_TRUE(c.genesisMatches(5, "anything"));
    EXPECT_TRUE(c.genesisMatches(-1, ""));
    // Reading must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists("varnel.conf"));
}

// Every caller loads the file by this one name, the name the operator edits.
TEST_F(NetworkConfigTest, TheFileIsVarnelConf) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
    EXPECT_STREQ(CNetworkConfig::CONFIG_FILE, "varnel.conf");
    spit("varnel.conf", "network=named\n");
    EXPECT_EQ(CNetworkConfig::load(CNetworkConfig::CONFIG_FILE).network, "named");
}

// The kept reading follows every change of the file: a rewrite of the same
// size in the same second, a replacement, a removal and a file in another
// working directory.
TEST_F(NetworkConfigTest, TheCurrentReadingFollowsEveryChange) {
    // Asks again at each call and returns its own copy of the string, so no check below looks at
    // an earlier reading.
    auto current = [] { return CNetworkConfig::current("varnel.conf").network; };
    EXPECT_EQ(current(), "main");
    spit("varnel.conf", "network=aaaa\n");
    EXPECT_EQ(current(), "aaaa");
    EXPECT_EQ(current(), "aaaa");
    // Both texts are 13 bytes long, so a check of size and whole-second time alone would still
    // answer "aaaa".
    spit("varnel.conf", "network=bbbb\n");
    EXPECT_EQ(current(), "bbbb");
    CNetworkConfig saved;
    saved.network = "saved";
    ASSERT_TRUE(saved.save("varnel.conf"));
    EXPECT_EQ(current(), "saved");
    EXPECT_EQ(CNetworkConfig::current("varnel.conf").genesis_block, -1);
    std::filesystem::remove("varnel.conf");
    // A removed file means defaults again, not the last values read.
    EXPECT_EQ(current(), "main");
    spit("varnel.conf", "network=cccc\n");
    EXPECT_EQ(current(), "cccc");
    {
        testsupport::ScopedWorkDir other("varnel-netconfig-other");
        EXPECT_EQ(current(), "main") << "another directory's file";
        spit("varnel.conf", "network=dddd\n");
        EXPECT_EQ(current(), "dddd");
    }
    // Leaving the inner scope returns to the first directory, whose file still says "cccc". A
    // reading remembered by relative name alone would give "dddd" here.
    EXPECT_EQ(current(), "cccc");
}

TEST_F(NetworkConfigTest, KeysAndAliases) {
    struct Case {
        const char* key;
        const char* member;
        const char* value;
        const char* expected;
    };
    // Several keys may feed one member: "storage" and "storage_profile" both set storage_profile.
    // In the last three rows the key is not recognised, so the member column names the one it
    // might be mistaken for, with its default as the expected value.
    const Case cases[] = {
        {"network", "network", "testnet", "testnet"},
        {"genesis_block", "genesis_block", "1234", "1234"},
        {"genesis_hash", "genesis_hash", "00ab", "00ab"},
        {"default_peer", "default_peer", "http://peer:8080", "http://peer:8080"},
        {"public_peer_url", "public_peer_url", "http://me:1", "http://me:1"},
        {"advertised_peer", "public_peer_url", "http://me:2", "http://me:2"},
        {"storage_profile", "storage_profile", "server", "server"},
        {"storage", "storage_profile", "mobile", "mobile"},
        {"recovery_public_key", "recovery_public_key", "02AB", "02AB"},
        {"genesis_public_key", "recovery_public_key", "03CD", "03CD"},
        {"recovery_key", "recovery_public_key", "02EF", "02EF"},
        {"strict_genesis", "strict_genesis", "no", "0"},
        {"enable_nat", "enable_nat", "yes", "1"},
        {"enable_nat_traversal", "enable_nat", "1", "1"},
        {"creator_mode", "creator_mode", "0", "0"},
        {"enable_block_creation", "creator_mode", "false", "0"},
        {"block_creator_mode", "creator_mode", "no", "0"},
        // Keys are case-sensitive; unknown keys change nothing.
        {"Network", "network", "x", "main"},
        {"STORAGE", "storage_profile", "server", "desktop"},
        {"nat", "enable_nat", "1", "0"},
    };
    for (const Case& c : cases) {
        spit("varnel.conf", std::string(c.key) + "=" + c.value + "\n");
        const CNetworkConfig config = CNetworkConfig::load("varnel.conf");
        EXPECT_EQ(field(config, c.member), c.expected) << c.key << "=" << c.value;
        // Every other member keeps its default.
        const CNetworkConfig defaults;
        for (const char* other : kMembers) {
            // Converting to std::string makes this a comparison of text rather than of pointers.
            if (std::string(other) != c.member) {
                EXPECT_EQ(field(config, other), field(defaults, other)) << c.key << " changed " << other;
            }
        }
    }
}

TEST_F(NetworkConfigTest, ValueRules) {
    struct Case {
        std::string file;
        const char* member;
        const char* expected;
    };
    // Numbers are read from the front: "12abc" gives 12, text without digits gives 0 rather than
    // the default -1, and too large a value stops at the 64-bit maximum. Switches differ by key
    // and heed case: creator_mode accepts "on", enable_nat does not, and strict_genesis stays on
    // unless the value is a known "no" such as "0" or "false", so an empty value or a typo keeps
    // it strict. A repeated key takes its last value, and the last line needs no newline.
    const Case cases[] = {
        {"genesis_block=12abc\n", "genesis_block", "12"},
        {"genesis_block=\n", "genesis_block", "0"},
        {"genesis_block=abc\n", "genesis_block", "0"},
        {"genesis_block= -7x \n", "genesis_block", "-7"},
        {"genesis_block=99999999999999999999\n", "genesis_block", "9223372036854775807"},
        // The first ":" separates only when there is no "=".
        {"public_peer_url: http://node.example:8080/api\n", "public_peer_url", "http://node.example:8080/api"},
        {"public_peer_url=http://node.example:8080/api\n", "public_peer_url", "http://node.example:8080/api"},
        {"network:a=b\n", "network", "main"},  // "=" wins, so the key is "network:a"
        {"network=a=b\n", "network", "a=b"},
        {"network x\n", "network", "main"},
        {" network \t=\t test \r\n", "network", "test"},
        {"network=one\nnetwork=two", "network", "two"},
        {"network=\n", "network", ""},
        {"creator_mode=off\n", "creator_mode", "0"},
        {"creator_mode=On\n", "creator_mode", "0"},
        {"creator_mode=on\n", "creator_mode", "1"},
        {"creator_mode=yes\n", "creator_mode", "1"},
        {"creator_mode=\n", "creator_mode", "0"},
        {"enable_nat=on\n", "enable_nat", "0"},
        {"enable_nat=true\n", "enable_nat", "1"},
        {"enable_nat=TRUE\n", "enable_nat", "0"},
        {"enable_nat=Yes\n", "enable_nat", "0"},
        {"strict_genesis=\n", "strict_genesis", "1"},
        {"strict_genesis=off\n", "strict_genesis", "1"},
        {"strict_genesis=FALSE\n", "strict_genesis", "1"},
        {"strict_genesis=false\n", "strict_genesis", "0"},
        {"strict_genesis=0\n", "strict_genesis", "0"},
        {"storage=  Full  \n", "storage_profile", "server"},
        {"storage=tablet\n", "storage_profile", "desktop"},
        {"storage_profile=PHONE\n", "storage_profile", "mobile"},
        {"storage_profile=\n", "storage_profile", "desktop"},
        {"storage_profile=\tMobile\r\n", "storage_profile", "mobile"},
    };
    for (const Case& c : cases) {
        spit("varnel.conf", c.file);
        EXPECT_EQ(field(CNetworkConfig::load("varnel.conf"), c.member), c.expected) << c.file;
    }
}

TEST_F(NetworkConfigTest, SaveWritesTheTenLines) {
    // With the umask cleared, the mode seen below is the one save() itself chose. Under a common
    // umask of 022, a file created as 0666 would also show 0644.
    const mode_t old = ::umask(0);
    // The result is kept and asserted only after the umask is restored: a failing ASSERT leaves
    // the test at once and would pass the cleared umask on to later tests.
    const bool ok = CNetworkConfig().save("varnel.conf");
    ::umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(slurp("varnel.conf"), kDefaultsFile);
    EXPECT_EQ(modeOf("varnel.conf"), 0644u);

    CNetworkConfig c;
    c.network = "testnet";
    c.genesis_block = 1866000;
    c.genesis_hash = "3f2a";
    c.default_peer = "http://127.0.0.2:8080";
    c.public_peer_url = "http://me.example:8080";
    c.storage_profile = " Phone ";  // written normalized
    c.recovery_public_key = "02ABCDEF";
    c.strict_genesis = false;
    c.enable_nat = true;
    c.creator_mode = false;
    ::chmod("varnel.conf", 0600);
    ASSERT_TRUE(c.save("varnel.conf"));
    EXPECT_EQ(slurp("varnel.conf"),
              "network=testnet\n"
              "genesis_block=1866000\n"
              "genesis_hash=3f2a\n"
              "default_peer=http://127.0.0.2:8080\n"
              "public_peer_url=http://me.example:8080\n"
              "storage_profile=mobile\n"
              "recovery_public_key=02ABCDEF\n"
              "strict_genesis=0\n"
              "enable_nat=1\n"
              "creator_mode=0\n");
    EXPECT_EQ(modeOf("varnel.conf"), 0600u);  // an existing file keeps its mode

    // Round trip.
    const CNetworkConfig back = CNetworkConfig::load("varnel.conf");
    // storage_profile is the one member that does not come back as set: c still holds " Phone "
    // while the file holds "mobile".
    for (const char* member : kMembers)
        EXPECT_EQ(field(back, member), member == std::string("storage_profile") ? "mobile" : field(c, member))
            << member;
}

TEST_F(NetworkConfigTest, SaveDropsUnknownLinesAndAliases) {
    spit("varnel.conf", "advertised_peer=http://a:1\nfavourite_colour=blue\nstorage=full\n");
    // The alias survives as a value under its main key, while the unknown line has no member to
    // hold it and is lost on saving.
    ASSERT_TRUE(CNetworkConfig::load("varnel.conf").save("varnel.conf"));
    std::string expected = kDefaultsFile;
    // 17 is the length of "public_peer_url=" plus its newline, so the replacement brings its own
    // newline. The 23 characters replaced next stop before the newline, which stays.
    expected.replace(expected.find("public_peer_url=\n"), 17, "public_peer_url=http://a:1\n");
    expected.replace(expected.find("storage_profile=desktop"), 23, "storage_profile=server");
    EXPECT_EQ(slurp("varnel.conf"), expected);
}

TEST_F(NetworkConfigTest, RefusedSaveLeavesTheFile) {
    spit("varnel.conf", "network=kept\n");
    CNetworkConfig c;
    // Written as is, the embedded newline would start a second line, and the next load would take
    // it as a recovery_public_key setting. save() refuses the whole object and leaves the old file
    // as it was.
    c.public_peer_url = "http://a:1\nrecovery_public_key=02EVIL";
    EXPECT_FALSE(c.save("varnel.conf"));
    EXPECT_EQ(slurp("varnel.conf"), "network=kept\n");
    // A directory that does not exist makes save() return false.
    EXPECT_FALSE(CNetworkConfig().save("missing-dir/varnel.conf"));
}

TEST(NetworkConfigRules, Genesis) {
    struct Case {
        bool strict;
        std::int64_t block;
        const char* hash;
        bool expected;
        bool matchesRight;
    };
    // A genesis is expected only when strict is on, the block is above zero and the hash is not
    // empty. The first row meets all three; each other row breaks exactly one.
    const Case cases[] = {
        {true, 100, "abc", true, true}, {false, 100, "abc", false, true}, {true, 0, "abc", false, true},
        {true, -1, "abc", false, true}, {true, 100, "", false, true},
    };
    for (const Case& c : cases) {
        CNetworkConfig config;
        config.strict_genesis = c.strict;
        config.genesis_block = c.block;
        config.genesis_hash = c.hash;
        EXPECT_EQ(config.hasExpectedGenesis(), c.expected);
        // True in every row: the pair either equals the expected one or nothing is expected.
        EXPECT_TRUE(config.genesisMatches(100, "abc"));
        // Anything else matches only when no genesis is expected.
        EXPECT_EQ(config.genesisMatches(101, "abc"), !c.expected);
        EXPECT_EQ(config.genesisMatches(100, "abd"), !c.expected);
        // Hashes are compared with case, so "ABC" does not match "abc" in the strict row.
        EXPECT_EQ(config.genesisMatches(100, "ABC"), !c.expected);
    }
}

TEST(NetworkConfigRules, ProfilesAndPeriods) {
    // Only the ends are stripped; the blank between "a" and "b" stays.
    EXPECT_EQ(CNetworkConfig::trim(" \t\r\n a b \n\r\t "), "a b");
    EXPECT_EQ(CNetworkConfig::trim("\r\n"), "");
    struct Case {
        const char* profile;
        const char* normalized;
        std::int64_t horizon;
    };
    // Case and outer blanks are ignored, but the whole word must match: "serverx" falls back to
    // desktop like any unknown or empty profile.
    const Case cases[] = {
        {"server", "server", 0},      {"FULL", "server", 0},          {" Server\t", "server", 0},
        {"mobile", "mobile", 518400}, {"phone", "mobile", 518400},    {"desktop", "desktop", 2102400},
        {"", "desktop", 2102400},     {"tablet", "desktop", 2102400}, {"serverx", "desktop", 2102400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CNetworkConfig::normalizeStorageProfile(c.profile), c.normalized) << c.profile;
        CNetworkConfig config;
        config.storage_profile = c.profile;  // set raw: the figures still use the normal form
        EXPECT_EQ(config.normalizedStorageProfile(), c.normalized);
        EXPECT_EQ(config.pruneHorizonBlocks(), c.horizon) << c.profile;
        // A horizon of 0 means that nothing is pruned, so server keeps old blocks while mobile and
        // desktop prune.
        EXPECT_EQ(config.prunesOldBlocks(), c.horizon > 0) << c.profile;
    }
    const CNetworkConfig config;
    // Both figures are checked on the default desktop profile; 172800 is a third of the shortest
    // horizon above, 518400.
    EXPECT_EQ(config.carryForwardPeriodBlocks(), 172800);
    EXPECT_EQ(config.carryForwardCheckpointAgeBlocks(), 172800);
}

}  // namespace
