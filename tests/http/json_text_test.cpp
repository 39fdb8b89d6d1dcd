// JSON as text: member reading, escaping, number and truth texts and the
// object builder.
#include <gtest/gtest.h>

#include "http/api/json_text.h"
#include "support/commalocale.h"

using namespace http::server3;

namespace {

TEST(JsonText, JsonFields) {
    // The last member lacks its closing quote on purpose, so the text also covers input that was
    // cut off.
    const std::string text = R"({"a":"1","block_number":"42x","n":"-7","empty":"","open":"x)";
    EXPECT_EQ(json_field(text, "a"), "1");
    EXPECT_EQ(json_field(text, "empty"), "");
    EXPECT_EQ(json_field(text, "open"), "");  // no closing quote
    EXPECT_EQ(json_field(text, "missing"), "");
    // Reading stops at the first character that is not a digit, so "42x" gives 42.
    EXPECT_EQ(json_field_long(text, "block_number"), 42);
    EXPECT_EQ(json_field_long(text, "n"), -7);
    // An absent member reads as 0, so a caller cannot tell it from a stored "0".
    EXPECT_EQ(json_field_long(text, "a x"), 0);
    EXPECT_EQ(leading_long("  12abc"), 12);
    EXPECT_EQ(leading_long("abc"), 0);
    // Too large a number is held at the maximum and does not wrap.
    EXPECT_EQ(leading_long("99999999999999999999999"), INT64_MAX);
}

TEST(JsonText, JsonEscapeWritesEveryControlByteAsAnEscape) {
    // Expected texts checked with python3: json.loads('"' + out + '"') gives
    // the input back.
    EXPECT_EQ(json_escape("a\"b\\c\nd\re"), "a\\\"b\\\\c\\nd\\re");
    EXPECT_EQ(json_escape("tab\there"), "tab\\u0009here");
    // The length is passed because the text begins with a zero byte, where a C string would end.
    EXPECT_EQ(json_escape(std::string("\x00\x01\x1f\x7f", 4)), "\\u0000\\u0001\\u001f\\u007f");
    EXPECT_EQ(json_escape("plain \xC3\xA9 / <x>"), "plain \xC3\xA9 / <x>");
}

TEST(JsonText, NumberTexts) {
    // Six significant digits are kept: 1234567 becomes 1.23457e+06.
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
    // Numbers and flags are written as quoted strings, in call order.
    EXPECT_EQ(json_object().number("a", -1).decimal("b", 2.5).flag("c", true).text("d", "q\"").stored("e", "h").str(),
              R"({"a":"-1","b":"2.5","c":"yes","d":"q\"","e":"h"})");
    // raw() inserts its text unescaped, so it must already be valid JSON.
    EXPECT_EQ(json_object().raw("x", R"({"k":"v"})").str(), R"({"x":{"k":"v"}})");
    EXPECT_EQ(json_object().str(), "{}");
}

TEST(JsonText, DoublesIgnoreTheLocale) {
    if (testsupport::enterCommaLocale().empty()) GTEST_SKIP() << "no decimal-comma locale";
    const std::string text = double_text(2.5);
    // Restored before the check, so a failure cannot leave the comma locale on.
    testsupport::leaveCommaLocale();
    EXPECT_EQ(text, "2.5");
}

}  // namespace
