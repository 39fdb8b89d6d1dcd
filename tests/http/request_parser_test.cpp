// The request-head parser against one table of heads: good heads parse to the
// expected request however they are split into pieces, bad heads are refused
// at the byte that breaks them.
#include "http/server/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using http::server3::request;
using http::server3::request_parser;

namespace {

struct GoodHead {
    std::string head;
    std::string method;
    std::string uri;
    int major;
    int minor;
    std::vector<std::pair<std::string, std::string>> headers;
};

const std::vector<GoodHead> goodHeads = {
    {"GET /api/status HTTP/1.0\r\n\r\n", "GET", "/api/status", 1, 0, {}},
    {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/x", 1, 1, {{"Host", "a"}}},
    // Blanks after the first one belong to the value.
    {"GET / HTTP/1.0\r\nX:  a \r\n\r\n", "GET", "/", 1, 0, {{"X", " a "}}},
    // A continuation line skips its leading blanks and tabs and joins the
    // previous value with nothing in between.
    {"GET / HTTP/1.0\r\nX: a\r\n  b\r\n\r\n", "GET", "/", 1, 0, {{"X", "ab"}}},
    {"GET / HTTP/1.0\r\nX: a\r\n\t \tb c\r\nY: d\r\n\r\n", "GET", "/", 1, 0, {{"X", "ab c"}, {"Y", "d"}}},
    {"GET / HTTP/1.0\r\nX: a\r\n   \r\n\r\n", "GET", "/", 1, 0, {{"X", "a"}}},
    // Repeated names stay separate entries, in arrival order, case kept.
    {"POST /api/block/submit HTTP/1.0\r\nContent-Length: 5\r\ncontent-length: 7\r\nX-Empty: \r\n\r\n",
     "POST",
     "/api/block/submit",
     1,
     0,
     {{"Content-Length", "5"}, {"content-length", "7"}, {"X-Empty", ""}}},
    {"get /a?b=c&d=%20 HTTP/1.0\r\n\r\n", "get", "/a?b=c&d=%20", 1, 0, {}},
    // Two blanks after the method: an empty target.
    {"GET  HTTP/1.0\r\n\r\n", "GET", "", 1, 0, {}},
    // Bytes 128 to 255 are allowed in the target and in values.
    {"GET /\xc3\xa9\xff HTTP/1.0\r\nX: \x80\xfe\r\n\r\n", "GET", "/\xc3\xa9\xff", 1, 0, {{"X", "\x80\xfe"}}},
    {"M-1.x!#$%&'*+^_`|~ /t HTTP/007.010\r\nA-b.c: v:w\r\n\r\n", "M-1.x!#$%&'*+^_`|~", "/t", 7, 10, {{"A-b.c", "v:w"}}},
    {"GET / HTTP/65535.65535\r\n\r\n", "GET", "/", 65535, 65535, {}},
    {"GET / HTTP/0.9\r\n\r\n", "GET", "/", 0, 9, {}},
};

struct BadHead {
    std::string fine;    // a prefix that leaves the parser undecided
    std::string breaks;  // its first byte makes the head bad
};

const std::vector<BadHead> badHeads = {
    {"", "\r\n"},
    {"", " GET / HTTP/1.0\r\n\r\n"},
    {"GE", "/T / HTTP/1.0\r\n\r\n"},
    {"GET", "\t/ HTTP/1.0\r\n\r\n"},
    {"GET /a", "\x01 HTTP/1.0\r\n\r\n"},
    {"GET /a", "\x7f HTTP/1.0\r\n\r\n"},
    {"GET /a ", "http/1.0\r\n\r\n"},
    {"GET /a HTT", "p/1.0\r\n\r\n"},
    {"GET /a HTTP", "1.0\r\n\r\n"},
    {"GET /a HTTP/", ".1\r\n\r\n"},
    {"GET /a HTTP/1", "\r\n\r\n"},
    {"GET /a HTTP/1.", "\r\n\r\n"},
    {"GET /a HTTP/1.0", " \r\n\r\n"},
    {"GET /a HTTP/1.0", "\n\r\n"},
    {"GET /a HTTP/1.0\r", "\r\n"},
    {"GET /a HTTP/1.0\r\n", "\n"},
    {"GET /a HTTP/1.0\r\n", " X: a\r\n\r\n"},
    {"GET /a HTTP/1.0\r\nX", " Y: a\r\n\r\n"},
    {"GET /a HTTP/1.0\r\nX", "\xc3: a\r\n\r\n"},
    {"GET /a HTTP/1.0\r\nX:", "a\r\n\r\n"},
    {"GET /a HTTP/1.0\r\nX:", "\ta\r\n\r\n"},
    {"GET /a HTTP/1.0\r\nX: a", "\tb\r\n\r\n"},
    {"GET /a HTTP/1.0\r\nX: a", "\x7f\r\n\r\n"},
    {"GET /a HTTP/1.0\r\nX: a", "\n\r\n"},
    {"GET /a HTTP/1.0\r\nX: a\r", "\r\n"},
    {"GET /a HTTP/1.0\r\nX: a\r\n ", "\x02\r\n\r\n"},
    {"GET /a HTTP/1.0\r\nX: a\r\n\r", "\r"},
    {"GET /a HTTP/1.0\r\nX: a\r\n\r", "x"},
    // Version numbers stop at 65535.
    {"GET /a HTTP/6553", "6.0\r\n\r\n"},
    {"GET /a HTTP/1.6553", "6\r\n\r\n"},
    {"GET /a HTTP/9999", "9999999999.0\r\n\r\n"},
    {"GET /a HTTP/1.0000065535", "0\r\n\r\n"},
};

// A request as the table describes it.
void expectRequest(const request& req, const GoodHead& want) {
    EXPECT_EQ(req.method, want.method);
    EXPECT_EQ(req.uri, want.uri);
    EXPECT_EQ(req.version_major, want.major);
    EXPECT_EQ(req.version_minor, want.minor);
    ASSERT_EQ(req.headers.size(), want.headers.size());
    for (std::size_t i = 0; i < want.headers.size(); ++i) {
        EXPECT_EQ(req.headers[i].name, want.headers[i].first);
        EXPECT_EQ(req.headers[i].value, want.headers[i].second);
    }
    EXPECT_TRUE(req.body.empty());
}

}  // namespace

TEST(RequestParserTest, GoodHeadsParseWholeAndStopAtTheEmptyLine) {
    for (const GoodHead& g : goodHeads) {
        SCOPED_TRACE(g.head);
        const std::string bytes = g.head + "BODY";
        request req;
        request_parser parser;
        const auto result = parser.parse(req, bytes.data(), bytes.data() + bytes.size());
        EXPECT_EQ(result.first, request_parser::good);
        EXPECT_EQ(result.second - bytes.data(), static_cast<long>(g.head.size()));
        expectRequest(req, g);
    }
}

TEST(RequestParserTest, GoodHeadsSplitAtEveryByteGiveTheSameRequest) {
    for (const GoodHead& g : goodHeads) {
        SCOPED_TRACE(g.head);
        const std::string& h = g.head;
        for (std::size_t cut = 0; cut < h.size(); ++cut) {
            SCOPED_TRACE(cut);
            request req;
            request_parser parser;
            const auto first = parser.parse(req, h.data(), h.data() + cut);
            ASSERT_EQ(first.first, request_parser::indeterminate);
            ASSERT_EQ(first.second, h.data() + cut);
            const auto second = parser.parse(req, h.data() + cut, h.data() + h.size());
            ASSERT_EQ(second.first, request_parser::good);
            ASSERT_EQ(second.second, h.data() + h.size());
            expectRequest(req, g);
        }
        // And one byte per call, as the slowest client sends it.
        request req;
        request_parser parser;
        for (std::size_t i = 0; i < h.size(); ++i) {
            const auto step = parser.parse(req, h.data() + i, h.data() + i + 1);
            ASSERT_EQ(step.first, i + 1 == h.size() ? request_parser::good : request_parser::indeterminate) << i;
        }
        expectRequest(req, g);
    }
}

TEST(RequestParserTest, BadHeadsAreRefusedAtTheBreakingByte) {
    for (const BadHead& b : badHeads) {
        const std::string bytes = b.fine + b.breaks;
        SCOPED_TRACE(bytes);
        request req;
        request_parser parser;
        const auto undecided = parser.parse(req, bytes.data(), bytes.data() + b.fine.size());
        ASSERT_EQ(undecided.first, request_parser::indeterminate);
        const auto result = parser.parse(req, undecided.second, bytes.data() + bytes.size());
        EXPECT_EQ(result.first, request_parser::bad);
        EXPECT_EQ(result.second - bytes.data(), static_cast<long>(b.fine.size() + 1));
    }
}

TEST(RequestParserTest, EmptyInputLeavesTheParserUndecided) {
    request req;
    request_parser parser;
    const char* nothing = "";
    const auto result = parser.parse(req, nothing, nothing);
    EXPECT_EQ(result.first, request_parser::indeterminate);
    EXPECT_EQ(result.second, nothing);
}
