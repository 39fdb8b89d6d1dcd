// The peer URL normal form: trimming, trailing slashes, the two schemes, the
// origin shape (host, port, plain path; no escape, query, fragment or user
// part), the refusal of URLs that could inject lines, members or targets,
// and the host and port of a URL.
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
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"https://node-1.example:65535/v1/~api_x", "https://node-1.example:65535/v1/~api_x"},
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
    };
    for (const auto& c : cases) EXPECT_EQ(CPeerUrl::normalizePeerUrl(c.given), c.normal) << c.given;
}

// The texts whose verdict the one normal form changed. Before, the network
// layer trimmed blanks and refused control bytes, quotes, backslashes and
// long texts, while the routes' form (announcer URLs, rate keys) only
// checked the scheme and cut trailing slashes; neither looked at the shape
// after the scheme. Each row: the text, what the network layer and the
// routes made of it before, and the one form now.
TEST(PeerUrl, VerdictsThatChanged) {
    const struct {
        std::string given;
        std::string networkBefore;
        std::string routesBefore;
        std::string now;
    } cases[] = {
        // Queries, fragments and user parts: the node would have asked for
        // that query, cut its own path off at "#", or sent credentials.
        {"http://127.0.0.1:9/internal/admin?delete=1#", "http://127.0.0.1:9/internal/admin?delete=1#",
         "http://127.0.0.1:9/internal/admin?delete=1#", ""},
        {"http://a.example/?x=1", "http://a.example/?x=1", "http://a.example/?x=1", ""},
        {"http://a.example#frag", "http://a.example#frag", "http://a.example#frag", ""},
        {"http://user:pw@a.example/", "http://user:pw@a.example", "http://user:pw@a.example", ""},
        {"https://@a.example", "https://@a.example", "https://@a.example", ""},
        // No host, a bad host, a bad port.
        {"http:///x", "http:///x", "http:///x", ""},
        {"http://:80", "http://:80", "http://:80", ""},
        {"http://-a.example", "http://-a.example", "http://-a.example", ""},
        {"http://a_b.example", "http://a_b.example", "http://a_b.example", ""},
        {"http://a.example:", "http://a.example:", "http://a.example:", ""},
        {"http://a.example:0", "http://a.example:0", "http://a.example:0", ""},
        {"http://a.example:65536", "http://a.example:65536", "http://a.example:65536", ""},
        {"http://a.example:080", "http://a.example:080", "http://a.example:080", ""},
        {"http://a.example:8x", "http://a.example:8x", "http://a.example:8x", ""},
        {"http://[::1", "http://[::1", "http://[::1", ""},
        {"http://\xc3\xa9.example", "http://\xc3\xa9.example", "http://\xc3\xa9.example", ""},
        // Paths with dot segments, bytes outside the path set, bad escapes.
        {"http://a.example/x/..", "http://a.example/x/..", "http://a.example/x/..", ""},
        {"http://a.example/./api", "http://a.example/./api", "http://a.example/./api", ""},
        {"http://a.example/a;b", "http://a.example/a;b", "http://a.example/a;b", ""},
        {"http://a.example/%zz", "http://a.example/%zz", "http://a.example/%zz", ""},
        {"http://a.example/%4", "http://a.example/%4", "http://a.example/%4", ""},
        // Any escape, however well formed: the server that decodes it, this
        // node's own among them, would read a "?", "/" or "%" the URL does
        // not show, and a request for "URL/api/status" would become a call
        // of another route with a query.
        {"http://127.0.0.1:9/api/wallet/send%3Frecipient%3Dx%26amount%3D1",
         "http://127.0.0.1:9/api/wallet/send%3Frecipient%3Dx%26amount%3D1",
         "http://127.0.0.1:9/api/wallet/send%3Frecipient%3Dx%26amount%3D1", ""},
        {"http://a.example/v1/%7Eapi", "http://a.example/v1/%7Eapi", "http://a.example/v1/%7Eapi", ""},
        {"http://a.example/%2e%2e/%2F", "http://a.example/%2e%2e/%2F", "http://a.example/%2e%2e/%2F", ""},
        {"http://a.example/x%253F", "http://a.example/x%253F", "http://a.example/x%253F", ""},
        // What only the routes took: control bytes, quotes, long texts.
        {"http://a.example/\"", "", "http://a.example/\"", ""},
        {"http://a.example/\x01", "", "http://a.example/\x01", ""},
        {"http://a.example/" + std::string(2100, 'p'), "", "http://a.example/" + std::string(2100, 'p'), ""},
        // What only the network layer took: blanks and line ends around it.
        // The one form keeps that trim, which the configuration's and the
        // command line's peers rely on.
        {" http://a.example", "http://a.example", "", "http://a.example"},
        {"http://a.example\n", "http://a.example", "", "http://a.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPeerUrl::normalizePeerUrl(c.given), c.now) << c.given;
        EXPECT_TRUE(c.networkBefore != c.now || c.routesBefore != c.now) << "the row changed no verdict: " << c.given;
    }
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

TEST(PeerUrl, TrailingSlashesSchemeAndServer) {
    EXPECT_EQ(CPeerUrl::trimTrailingSlash("a//"), "a");
    EXPECT_EQ(CPeerUrl::trimTrailingSlash("///"), "");
    EXPECT_EQ(CPeerUrl::trimTrailingSlash(""), "");
    EXPECT_EQ(CPeerUrl::trimTrailingSlash("a/b"), "a/b");
    EXPECT_EQ(CPeerUrl::trimTrailingSlash("http://a:1///"), "http://a:1");
    EXPECT_TRUE(CPeerUrl::looksLikePeerUrl("http://x"));
    EXPECT_TRUE(CPeerUrl::looksLikePeerUrl("https://x"));
    EXPECT_FALSE(CPeerUrl::looksLikePeerUrl(" http://x"));
    EXPECT_FALSE(CPeerUrl::looksLikePeerUrl("https:/x"));
    EXPECT_EQ(CPeerUrl::serverOf("http://a:1/x/y"), "http://a:1");
    EXPECT_EQ(CPeerUrl::serverOf("https://[::1]"), "https://[::1]");
    EXPECT_EQ(CPeerUrl::serverOf("http://a?x"), "");
}

TEST(PeerUrl, HostAndPort) {
    const struct {
        std::string url;
        bool ok;
        std::string host;
        int port;
    } cases[] = {
        {"http://a.example", true, "a.example", 80},
        {"https://a.example/x", true, "a.example", 443},
        {"http://127.0.0.1:8080/api", true, "127.0.0.1", 8080},
        {"https://[::1]:9", true, "[::1]", 9},
        {"http://[::1]", true, "[::1]", 80},
        {"http://a.example?x", false, "", 0},
        {"ftp://a.example", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(CPeerUrl::hostAndPort(c.url, host, port), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
}

}  // namespace
