// The shared answer helpers: target and form decoding, request parameters,
// JSON member reading and escaping, number texts, header lookup, the key
// comparison and the peer URL normal form.
#include <gtest/gtest.h>

#include "http/route_helpers.h"
#include "support/commalocale.h"
#include "support/routefixture.h"

using namespace http::server3;
using routetest::makeRequest;

namespace {

TEST(RouteHelpers, FormUrlDecode) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // Each malformed row follows from reading at most two bytes after the percent sign as a
    // number. "%4zq" takes the pair "4z", gets 4 from its one digit, skips both bytes and keeps
    // "q"; "%-1" gives -1, which is 0xff as a byte. "%  " holds no digit and fails, as does a
    // percent sign with fewer than two bytes after it.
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
        // Starting from "junk" shows that a successful call replaces the old text instead of
        // appending to it: the empty input has to leave an empty string.
        std::string out = "junk";
        EXPECT_EQ(form_url_decode(c.in, out), c.ok) << c.in;
        // After a failure only the return value is checked, so these rows fix nothing about what
        // out then holds.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(RouteHelpers, QueryValue) {
    EXPECT_EQ(query_value("/api/x?hash=1&xhash=2", "hash"), "1");
    // The name matches as plain text followed by "=", not as a whole parameter name, so "hash" is
    // found inside "xhash=2".
    EXPECT_EQ(query_value("/api/x?xhash=2", "hash"), "2");
    EXPECT_EQ(query_value("/api/x?a=1&hash=", "hash"), "");
    // Nothing counts as a query without a question mark, even if the path itself contains "hash=".
    EXPECT_EQ(query_value("/api/x/hash=3", "hash"), "");
    EXPECT_EQ(query_value("/api/x?a=1&hash=3&hash=4", "hash"), "3");
    EXPECT_EQ(query_value("/api/x?b=http://a?c=1", "c"), "1");
}

TEST(RouteHelpers, SubmittedValues) {
    const std::string path = "/api/x?url=fromquery";
    // The request's own target has no query here, so "fromquery" can only come from the separate
    // path argument.
    const auto post = [](const std::string& body) { return makeRequest("POST", "/api/x", body); };
    EXPECT_EQ(submitted_value(post("url=http%3A%2F%2Fa&x=1"), path, "url"), "http://a");
    EXPECT_EQ(submitted_value(post("url=%zz&x=1"), path, "url"), "%zz");  // raw when it cannot be decoded
    // A JSON body has no "url=" in it, and submitted_value then hands back the whole body;
    // submitted_value_any reads the member instead.
    EXPECT_EQ(submitted_value(post(R"({"url":"http://a"})"), path, "url"), R"({"url":"http://a"})");
    EXPECT_EQ(submitted_value_any(post(R"({"url":"http://a"})"), path, "url"), "http://a");
    EXPECT_EQ(submitted_value_any(post("url=b"), path, "url"), "b");
    // An empty body, or another method, reads the query.
    EXPECT_EQ(submitted_value(post(""), path, "url"), "fromquery");
    EXPECT_EQ(submitted_value_any(makeRequest("GET", path, R"({"url":"x"})"), path, "url"), "fromquery");
    EXPECT_EQ(submitted_value(makeRequest("PUT", path, "url=body"), path, "url"), "fromquery");
}

TEST(RouteHelpers, JsonFields) {
    const std::string text = R"({"a":"1","block_number":"42x","n":"-7","empty":"","open":"x)";
    EXPECT_EQ(json_field(text, "a"), "1");
    EXPECT_EQ(json_field(text, "empty"), "");
    EXPECT_EQ(json_field(text, "open"), "");  // no closing quote
    EXPECT_EQ(json_field(text, "missing"), "");
    EXPECT_EQ(json_field_long(text, "block_number"), 42);
    EXPECT_EQ(json_field_long(text, "n"), -7);
    // A missing member reads as empty text, and a text with no leading number counts as 0.
    EXPECT_EQ(json_field_long(text, "a x"), 0);
    EXPECT_EQ(leading_long("  12abc"), 12);
    EXPECT_EQ(leading_long("abc"), 0);
    // A number too large for 64 bits stops at the largest value instead of wrapping round.
    EXPECT_EQ(leading_long("99999999999999999999999"), INT64_MAX);
}

TEST(RouteHelpers, JsonEscapeWritesEveryControlByteAsAnEscape) {
    // Expected texts checked with python3: json.loads('"' + out + '"') gives
    // the input back.
    EXPECT_EQ(json_escape("a\"b\\c\nd\re"), "a\\\"b\\\\c\\nd\\re");
    EXPECT_EQ(json_escape("tab\there"), "tab\\u0009here");
    // The explicit length of 4 is needed because the text begins with a NUL, at which a plain
    // literal would end.
    EXPECT_EQ(json_escape(std::string("\x00\x01\x1f\x7f", 4)), "\\u0000\\u0001\\u001f\\u007f");
    EXPECT_EQ(json_escape("plain \xC3\xA9 / <x>"), "plain \xC3\xA9 / <x>");
}

// Six significant digits are kept, so 1234567 is rounded to 1.23457e+06 while 123456 still fits as
// it is. Small values change to an exponent below 0.0001.
TEST(RouteHelpers, NumberTexts) {
    struct Case {
        double value;
        std::string text;
    };
    // printf("%g") of each value, as python3 '%g' % v writes it.
    for (const Case& c : {Case{0.1, "0.1"}, Case{2.5, "2.5"}, Case{1234567.0, "1.23457e+06"}, Case{0.0001, "0.0001"},
                          Case{0.00001, "1e-05"}, Case{123456.0, "123456"}, Case{-3.25, "-3.25"}, Case{0.0, "0"},
                          Case{1.0 / 3, "0.333333"}})
        EXPECT_EQ(double_text(c.value), c.text);
    EXPECT_STREQ(yes_no(true), "yes");
    EXPECT_STREQ(yes_no(false), "no");
    // Numbers and flags are written as quoted strings, in the order of the calls; only raw puts
    // its text in without quotes.
    EXPECT_EQ(json_object().number("a", -1).decimal("b", 2.5).flag("c", true).text("d", "q\"").stored("e", "h").str(),
              R"({"a":"-1","b":"2.5","c":"yes","d":"q\"","e":"h"})");
    EXPECT_EQ(json_object().raw("x", R"({"k":"v"})").str(), R"({"x":{"k":"v"}})");
    EXPECT_EQ(json_object().str(), "{}");
}

TEST(RouteHelpers, DoublesIgnoreTheLocale) {
    if (testsupport::enterCommaLocale().empty()) GTEST_SKIP() << "no decimal-comma locale";
    const std::string text = double_text(2.5);
    // The locale is put back before the comparison, so a failed check cannot leave the comma
    // locale on for later tests.
    testsupport::leaveCommaLocale();
    EXPECT_EQ(text, "2.5");
}

TEST(RouteHelpers, HeadersAndPaths) {
    // Two headers here differ only in case, so the lookup below must ignore case and return the
    // first of them.
    const request req = makeRequest("GET", "/", "", {{"Host", "a"}, {"x-real-IP", "1"}, {"X-Real-Ip", "2"}});
    EXPECT_EQ(request_header_value(req, "X-Real-IP"), "1");
    EXPECT_EQ(request_header_value(req, "host"), "a");
    EXPECT_EQ(request_header_value(req, "Hos"), "");
    // Only ASCII letters change: the two bytes of the UTF-8 capital letter stay as they are.
    EXPECT_EQ(lowercase("AbC-\xC3\x89z"), "abc-\xC3\x89z");

    EXPECT_EQ(path_argument_after_prefix("/api/x/abc?d=1", "/api/x/"), "abc");
    EXPECT_EQ(path_argument_after_prefix("/api/x/", "/api/x/"), "");
}

TEST(RouteHelpers, SecretEquals) {
    using namespace std::string_literals;
    struct Case {
        std::string expected, given;
        bool equal;
    };
    // The rows with a NUL would look equal to a C string comparison, which stops there. The last
    // row differs only in byte 200, so a comparison of just a leading part would miss it.
    const std::vector<Case> cases = {
        {"key", "key", true},
        {"", "", true},
        {"key", "kez", false},
        {"key", "Key", false},
        {"key", "ke", false},
        {"key", "keyy", false},
        {"key", "", false},
        // Every byte counts, a NUL and what follows it included.
        {"key\0a"s, "key\0b"s, false},
        {"key"s, "key\0"s, false},
        {"key\0a"s, "key\0a"s, true},
        {std::string(200, 'k'), std::string(200, 'k'), true},
        {std::string(200, 'k'), std::string(199, 'k') + "j", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(secret_equals(c.expected, c.given), c.equal) << c.expected.size() << " " << c.given.size();
}

TEST(RouteHelpers, TextReplyReplacesTheHeaders) {
    reply rep;
    rep.headers.push_back({"X-Old", "1"});
    text_reply(rep, reply::accepted, "caf\xC3\xA9", content_types::text);
    EXPECT_EQ(rep.status, reply::accepted);
    // The length counts bytes, not characters: "caf" is three and the accented letter two, which
    // makes 5.
    EXPECT_EQ(routetest::headerText(rep), "Content-Length: 5|Content-Type: text/plain");
}

}  // namespace
