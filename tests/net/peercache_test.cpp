// "peers.dat": splitting, numbers, the reading of good and malformed lines,
// the text written, and the atomic rewrite.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "net/peercache.h"
#include "support/workdir.h"

namespace {

using testsupport::slurp;
using testsupport::spit;

TEST(PeerCache, Split) {
    using V = std::vector<std::string>;
    const struct {
        std::string text;
        V pieces;
    } cases[] = {
        {"", {}}, {"a", {"a"}}, {"a\t\tb\t", {"a", "", "b"}}, {"\ta", {"", "a"}}, {"\t", {""}}, {"a\t\t", {"a", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(CPeerCache::split(c.text, '\t'), c.pieces) << c.text;
}

TEST(PeerCache, ParseLongOrZero) {
    const struct {
        std::string text;
        std::int64_t value;
    } cases[] = {{"", 0},
                 {"17", 17},
                 {"-5", -5},
                 {" 42x", 42},
                 {"x42", 0},
                 {"1700000000", 1700000000},
                 {"99999999999999999999", INT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(CPeerCache::parseLongOrZero(c.text), c.value) << c.text;
}

TEST(PeerCache, ReadsLinesLeniently) {
    testsupport::ScopedWorkDir dir("varnel-peercache");
    spit("peers.dat",
         "http://a:1/\t1700000000\t0\t10\n"
         "http://b:2\n"                    // URL only: zeros
         "ftp://c\t1\t2\t3\n"              // another scheme: skipped
         "\n"                              // no pieces: skipped
         "https://d\tx\t-7\t-41\textra\n"  // non-numbers read 0; extra pieces ignored
         "http://e\t5\t6\t99999999999\n"   // a score held to 32 bits
         "http://a:1\t2\t2\t2\n"           // duplicates are kept for the registry to refuse
         "  http://f/  \t3");              // blanks trimmed; no final line feed
    std::size_t dropped = 0;
    const auto entries = CPeerCache::load("peers.dat", &dropped);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(dropped, 1u);  // the ftp line; the empty one holds no URL
    const struct {
        std::string url;
        std::int64_t lastSuccess, firstFailure;
        int score;
    } expected[] = {{"http://a:1", 1700000000, 0, 10}, {"http://b:2", 0, 0, 0}, {"https://d", 0, -7, -41},
                    {"http://e", 5, 6, 2147483647},    {"http://a:1", 2, 2, 2}, {"http://f", 3, 0, 0}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].url, expected[i].url);
        EXPECT_EQ(entries[i].last_success_epoch, expected[i].lastSuccess) << i;
        EXPECT_EQ(entries[i].first_failure_epoch, expected[i].firstFailure) << i;
        EXPECT_EQ(entries[i].score, expected[i].score) << i;
        EXPECT_EQ(entries[i].last_error, "not checked");
        EXPECT_EQ(entries[i].latest_block_id, -1);
    }
    EXPECT_TRUE(CPeerCache::load("missing.dat").empty());
}

// Each peer keeps where it came from across a restart; lines written
// before the origin field load as cached, and so does any other origin
// text: "configured" too, since the operator's peers come from the
// configuration, never from this file.
// Lines whose URL is no origin are skipped: the node never asks for them.
TEST(PeerCache, OriginsAndTheFourFieldForm) {
    testsupport::ScopedWorkDir dir("varnel-peercache");
    spit("peers.dat",
         "http://a\t1\t0\t10\tannounced\n"
         "http://b\t1\t0\t10\tpeer_list\textra\n"
         "http://c\t1\t0\t10\n"
         "http://d\t1\t0\t10\tconfigured\n"
         "http://e\t1\t0\t10\tsomething\n"
         "http://127.0.0.1:9/internal/admin?delete=1#\t1\t0\t10\tannounced\n"
         "http://user:pw@f\t1\t0\t10\tannounced\n"
         "http://g#x\t1\t0\t10\tannounced\n");
    using Origin = CLocalPeerClient::peer_origin;
    const auto entries = CPeerCache::load("peers.dat");
    ASSERT_EQ(entries.size(), 5u);
    const Origin expected[] = {Origin::announced, Origin::peer_list, Origin::cached, Origin::cached, Origin::cached};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].url, std::string("http://") + char('a' + i));
        EXPECT_EQ(entries[i].origin, expected[i]) << i;
        EXPECT_EQ(entries[i].score, 10) << i;
    }
    // The written form reads back to the same origins.
    std::map<std::string, CLocalPeerClient::peer_status> statuses;
    std::vector<std::string> list;
    for (const auto& e : entries) {
        statuses[e.url] = e;
        list.push_back(e.url);
    }
    ASSERT_TRUE(CPeerCache::write("peers.dat", CPeerCache::format(list, statuses, {})));
    const auto again = CPeerCache::load("peers.dat");
    ASSERT_EQ(again.size(), entries.size());
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].origin, entries[i].origin) << i;
}

TEST(PeerCache, WritesListOrderWithoutConfiguredPeers) {
    testsupport::ScopedWorkDir dir("varnel-peercache");
    std::map<std::string, CLocalPeerClient::peer_status> statuses;
    statuses["http://b"] = CLocalPeerClient::emptyPeerStatus("http://b");
    statuses["http://b"].last_success_epoch = 1700000100;
    statuses["http://b"].first_failure_epoch = 0;
    statuses["http://b"].score = -17;
    statuses["http://c"] = CLocalPeerClient::emptyPeerStatus("http://c");
    statuses["http://c"].first_failure_epoch = 1700000200;
    statuses["http://c"].origin = CLocalPeerClient::peer_origin::peer_list;
    const std::string text =
        CPeerCache::format({"http://c", "http://conf", "http://b", "http://none"}, statuses, {"http://conf"});
    EXPECT_EQ(text,
              "http://c\t0\t1700000200\t0\tpeer_list\nhttp://b\t1700000100\t0\t-17\tannounced\n"
              "http://none\t0\t0\t0\tcached\n");

    ASSERT_TRUE(CPeerCache::write("peers.dat", text));
    EXPECT_EQ(slurp("peers.dat"), text);
    EXPECT_EQ(testsupport::modeOf("peers.dat") & 0777, 0644u);
    // Written through a temporary file and a rename: nothing else is left.
    EXPECT_EQ(testsupport::entries(), std::vector<std::string>{"peers.dat"});
    // A failed rewrite leaves the old file as it was.
    ::mkdir("blocked", 0755);
    spit("blocked/peers.dat", "old\n");
    ::chmod("blocked", 0555);
    if (::access("blocked", W_OK) != 0) {
        EXPECT_FALSE(CPeerCache::write("blocked/peers.dat", text));
        EXPECT_EQ(slurp("blocked/peers.dat"), "old\n");
    }
    ::chmod("blocked", 0755);
}

}  // namespace
