// The peer URL normal form: trimming, trailing slashes, the two schemes, and
// the refusal of URLs that could inject lines, members or targets.
#include <gtest/gtest.h>

#include "net/peerurl.h"

namespace {

TEST(PeerUrl, NormalForm) {
    const struct {
        std::string given;
        std::string normal;
    } cases[] = {
        {"  http://a.example:8080///\n", "http://a.example:8080"},
        {"\t https://a.example/path/ \r\n", "https://a.example/path"},
        {"http://127.0.0.1:1", "http://127.0.0.1:1"},
        {"http://a//b//", "http://a//b"},
        // No scheme, another scheme, a scheme in capitals, nothing left.
        {"a.example:8080", ""},
        {"ftp://a.example", ""},
        {"HTTP://a.example", ""},
        {"Https://a.example", ""},
        {"http://", ""},
        {"", ""},
        {" \t\r\n", ""},
        // Bytes that could bend a request target, a JSON body or a cache line.
        {"http://a.example/x y", ""},
        {"http://a.example/\tx", ""},
        {"http://a.example/\nx", ""},
        {"http://a.example/\rx", ""},
        {std::string("http://a.example/\0x", 19), ""},
        {"http://a.example/\x7f", ""},
        {"http://a.example/\"},\"x\":\"", ""},
        {"http://a.example\\@b", ""},
        {"http://a.example/\x01", ""},
        // Bytes above 0x7F are not refused.
        {"http://\xc3\xa9.example", "http://\xc3\xa9.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(CPeerUrl::normalizePeerUrl(c.given), c.normal) << c.given;
}

TEST(PeerUrl, LengthBound) {
    const std::string base = "http://a.example/";
    const std::string atBound = base + std::string(2048 - base.size(), 'p');
    EXPECT_EQ(CPeerUrl::normalizePeerUrl(atBound), atBound);
    EXPECT_EQ(CPeerUrl::normalizePeerUrl("  " + atBound + "\n"), atBound);
    EXPECT_EQ(CPeerUrl::normalizePeerUrl(atBound + "p"), "");
    // The bound counts the trimmed text, slashes included.
    EXPECT_EQ(CPeerUrl::normalizePeerUrl(atBound + "/"), "");
}

TEST(PeerUrl, TrailingSlashesAndScheme) {
    EXPECT_EQ(CPeerUrl::trimTrailingSlash("a//"), "a");
    EXPECT_EQ(CPeerUrl::trimTrailingSlash("///"), "");
    EXPECT_EQ(CPeerUrl::trimTrailingSlash("a/b"), "a/b");
    EXPECT_TRUE(CPeerUrl::looksLikePeerUrl("http://x"));
    EXPECT_TRUE(CPeerUrl::looksLikePeerUrl("https://x"));
    EXPECT_FALSE(CPeerUrl::looksLikePeerUrl(" http://x"));
    EXPECT_FALSE(CPeerUrl::looksLikePeerUrl("https:/x"));
}

}  // namespace
