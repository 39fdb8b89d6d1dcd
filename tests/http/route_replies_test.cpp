// Filling a reply: exactly the two headers every answer carries, the JSON
// content type for JSON answers.
#include <gtest/gtest.h>

#include "http/api/route_replies.h"
#include "support/routefixture.h"

using namespace http::server3;

namespace {

TEST(RouteReplies, TextReplyReplacesTheHeaders) {
    reply rep;
    rep.headers.push_back({"X-Old", "1"});
    text_reply(rep, reply::accepted, "caf\xC3\xA9", content_types::text);
    EXPECT_EQ(rep.status, reply::accepted);
    EXPECT_EQ(routetest::headerText(rep), "Content-Length: 5|Content-Type: text/plain");
}

TEST(RouteReplies, JsonReplyCarriesTheJsonContentType) {
    reply rep;
    rep.headers.push_back({"Content-Type", "text/html"});
    json_reply(rep, reply::not_found, R"({"status":"missing"})");
    EXPECT_EQ(rep.status, reply::not_found);
    EXPECT_EQ(rep.content, R"({"status":"missing"})");
    EXPECT_EQ(routetest::headerText(rep), "Content-Length: 20|Content-Type: application/json");
}

}  // namespace
