// The peer URL form the routes take: trailing slashes and the scheme.
#include <gtest/gtest.h>

#include "http/peer_url_text.h"

using namespace http::server3;

namespace {

TEST(PeerUrlText, TrailingSlashesAndSchemes) {
    EXPECT_EQ(trim_trailing_slash("a//"), "a");
    EXPECT_EQ(trim_trailing_slash("///"), "");
    EXPECT_EQ(normalize_peer_url("http://a:8080///"), "http://a:8080");
    EXPECT_EQ(normalize_peer_url("https://b"), "https://b");
    EXPECT_EQ(normalize_peer_url("ftp://a"), "");
    EXPECT_EQ(normalize_peer_url(" http://a"), "");
    EXPECT_EQ(normalize_peer_url("HTTP://a"), "");
}

}  // namespace
