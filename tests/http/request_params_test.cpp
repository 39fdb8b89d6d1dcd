// Reading request parameters: target splitting and decoding, form decoding,
// query values, the values a request submits in its query, form or JSON
// body, the path after a route's prefix and header lookup.
#include <gtest/gtest.h>

#include "http/api/request_params.h"
#include "support/routefixture.h"

using namespace http::server3;
using routetest::makeRequest;

namespace {

TEST(RequestParams, FormUrlDecode) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"%41", true, "A"},
        {"a+b", true, "a b"},
        {"%2f%2F", true, "//"},
        {"%41%42c", true, "ABc"},
        {"100%25", true, "100%"},
        {"%C3%A9", true, "\xC3\xA9"},
        {"%00x", true, std::string("\0x", 2)},
        {"%4", false, ""},
        {"%", false, ""},
        {"a%zz", false, "a"},
        // Read as a stream reads a base-16 number: a blank is skipped, one
        // digit is enough, the two bytes are skipped whatever was read.
        {"% 4x", true, "\x04x"},
        {"%4zq", true, "\x04q"},
        {"%+f", true, "\x0f"},
        {"%-1", true, "\xff"},
        {"%  ", false, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(form_url_decode(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

// The target is split at its first "?" before anything is decoded; the
// path is decoded alone and may not decode to a query, fragment or control
// byte; the query is kept as sent once each of its pieces decodes.
TEST(RequestParams, DecodeRequestTarget) {
    struct Case {
        std::string target;
        bool ok;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"/api/status", true, "/api/status"},
        {"/api%2Fstatus", true, "/api/status"},
        {"/a+b%41", true, "/a bA"},
        {"/api/x?a=%3F%26&b=1+2", true, "/api/x?a=%3F%26&b=1+2"},
        {"/api/x?", true, "/api/x?"},
        {"/api/x?a=1?b=%3D", true, "/api/x?a=1?b=%3D"},
        {"/api/x%253Fa%253D1", true, "/api/x%3Fa%3D1"},
        {"/api/x%2525", true, "/api/x%25"},
        {"/api/x%3Fa=1", false, ""},
        {"/api/x%3fa=1", false, ""},
        {"/api/x%23", false, ""},
        {"/api/x#a", false, ""},
        {"/api/x%00", false, ""},
        {"/api/x%09", false, ""},
        {"/api/x%0D%0AHost:%20a", false, ""},
        {"/api/x%1f", false, ""},
        {"/api/x%7F", false, ""},
        {"/api/x%4", false, ""},
        {"/api/x?a=%zz", false, ""},
        {"/api/x?a%4=1", false, ""},
        {"/api/x?a=%2&b", false, ""},
        {"/api/x?a=1%", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(decode_request_target(c.target, out), c.ok) << c.target;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.target;
        }
    }
}

TEST(RequestParams, QueryValue) {
    EXPECT_EQ(query_value("/api/x?hash=1&xhash=2", "hash"), "1");
    EXPECT_EQ(query_value("/api/x?xhash=2", "hash"), "2");
    EXPECT_EQ(query_value("/api/x?a=1&hash=", "hash"), "");
    EXPECT_EQ(query_value("/api/x/hash=3", "hash"), "");
    EXPECT_EQ(query_value("/api/x?a=1&hash=3&hash=4", "hash"), "3");
    EXPECT_EQ(query_value("/api/x?b=http://a?c=1", "c"), "1");
    // Each value is decoded apart: escaped separators stay inside it.
    EXPECT_EQ(query_value("/api/x?url=http%3A%2F%2Fa%3Fb%3D1%26c%3D2&d=3", "url"), "http://a?b=1&c=2");
    EXPECT_EQ(query_value("/api/x?url=a%26c%3D2", "c"), "");
    EXPECT_EQ(query_value("/api/x?v=1+2%2B3%25", "v"), "1 2+3%");
}

TEST(RequestParams, SubmittedValues) {
    const std::string path = "/api/x?url=fromquery";
    const auto post = [](const std::string& body) { return makeRequest("POST", "/api/x", body); };
    EXPECT_EQ(submitted_value(post("url=http%3A%2F%2Fa&x=1"), path, "url"), "http://a");
    EXPECT_EQ(submitted_value(post("url=%zz&x=1"), path, "url"), "%zz");  // raw when it cannot be decoded
    EXPECT_EQ(submitted_value(post(R"({"url":"http://a"})"), path, "url"), R"({"url":"http://a"})");
    EXPECT_EQ(submitted_value_any(post(R"({"url":"http://a"})"), path, "url"), "http://a");
    EXPECT_EQ(submitted_value_any(post("url=b"), path, "url"), "b");
    // A POST whose form or JSON body (or empty body) lacks the field has
    // none: never the query's value, never the whole body.
    for (const std::string& body :
         {std::string("x=1"), std::string(R"({"x":"1"})"), std::string("plain"), std::string()}) {
        EXPECT_EQ(submitted_value_any(post(body), path, "url"), "") << body;
        EXPECT_EQ(submitted_value_any(post(body), "/api/x", "url"), "") << body;
        if (body.empty()) continue;
        EXPECT_EQ(submitted_value(post(body), "/api/x", "url"), body) << body;
    }
    std::string field = "untouched";
    EXPECT_FALSE(posted_field(post("x=1"), "url", field));
    EXPECT_FALSE(posted_field(makeRequest("GET", path, "url=a"), "url", field));
    EXPECT_EQ(field, "untouched");
    EXPECT_TRUE(posted_field(post("url=&x=1"), "url", field));
    EXPECT_EQ(field, "");
    // An empty body, or another method, reads the query.
    EXPECT_EQ(submitted_value(post(""), path, "url"), "fromquery");
    EXPECT_EQ(submitted_value_any(makeRequest("GET", path, R"({"url":"x"})"), path, "url"), "fromquery");
    EXPECT_EQ(submitted_value(makeRequest("PUT", path, "url=body"), path, "url"), "fromquery");
}

TEST(RequestParams, HeadersAndPaths) {
    const request req = makeRequest("GET", "/", "", {{"Host", "a"}, {"x-real-IP", "1"}, {"X-Real-Ip", "2"}});
    EXPECT_EQ(request_header_value(req, "X-Real-IP"), "1");
    EXPECT_EQ(request_header_value(req, "host"), "a");
    EXPECT_EQ(request_header_value(req, "Hos"), "");
    EXPECT_EQ(lowercase("AbC-\xC3\x89z"), "abc-\xC3\x89z");

    EXPECT_EQ(path_argument_after_prefix("/api/x/abc?d=1", "/api/x/"), "abc");
    EXPECT_EQ(path_argument_after_prefix("/api/x/", "/api/x/"), "");
}

}  // namespace
