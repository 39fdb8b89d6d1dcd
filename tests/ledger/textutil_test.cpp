// The shared text helpers. Each table holds the edges where the readers and
// writers that now call a helper used to differ, with the expected value of
// each; the decimal parsers are also checked against the C library
// (strtoll, from_chars) on every row.
#include "ledger/textutil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace textutil;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::size_t npos = std::string_view::npos;

std::string bytesOf(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// --- Hex --------------------------------------------------------------------

TEST(TextUtilHex, DigitValuesOfEveryByte) {
    // Any case: the key and signature texts; lower case only: the packed
    // hash sets (a hash in another spelling is kept as text, not packed).
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool digit = b >= '0' && b <= '9';
        const bool lower = b >= 'a' && b <= 'f';
        const bool upper = b >= 'A' && b <= 'F';
        const int value = digit ? b - '0' : lower ? b - 'a' + 10 : upper ? b - 'A' + 10 : -1;
        EXPECT_EQ(hexDigitValue(c), value) << b;
        EXPECT_EQ(hexDigitValue(c, HexDigits::LowerOnly), upper ? -1 : value) << b;
    }
}

TEST(TextUtilHex, DecodeAndEncode) {
    const struct {
        std::string hex;
        std::optional<std::string> anyCase;  // decoded bytes, or refused
        std::optional<std::string> lowerOnly;
    } cases[] = {
        {"", std::string(), std::string()},
        {"00ff7f80", bytesOf({0x00, 0xff, 0x7f, 0x80}), bytesOf({0x00, 0xff, 0x7f, 0x80})},
        {"00FF", bytesOf({0x00, 0xff}), std::nullopt},  // a public key spelling; not a packed hash
        {"0aBc", bytesOf({0x0a, 0xbc}), std::nullopt},
        {"abc", std::nullopt, std::nullopt},  // odd size
        {"0g", std::nullopt, std::nullopt},
        {"0x12", std::nullopt, std::nullopt},
        {" 12", std::nullopt, std::nullopt},
        {std::string("1\0", 2), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        for (HexDigits accept : {HexDigits::AnyCase, HexDigits::LowerOnly}) {
            const auto& want = accept == HexDigits::AnyCase ? c.anyCase : c.lowerOnly;
            std::vector<unsigned char> out(c.hex.size() / 2 + 1, 0xEE);
            const bool ok = hexDecode(c.hex, out.data(), accept);
            EXPECT_EQ(ok, want.has_value()) << c.hex;
            if (ok && want) {
                EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(want->size())), *want);
                EXPECT_EQ(out[c.hex.size() / 2], 0xEE) << "wrote past the bytes of " << c.hex;
            }
        }
    }

    // isHexText looks at the digits only, whatever the size.
    EXPECT_TRUE(isHexText(""));
    EXPECT_TRUE(isHexText("abc"));
    EXPECT_TRUE(isHexText("0aBc"));
    EXPECT_FALSE(isHexText("0aBc", HexDigits::LowerOnly));
    EXPECT_FALSE(isHexText("0g"));

    const std::string bytes = bytesOf({0x01, 0xab, 0xff, 0x00, 0x9c});
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(hexEncode(data, bytes.size()), "01abff009c");                  // hashes and private keys
    EXPECT_EQ(hexEncode(data, bytes.size(), HexCase::Upper), "01ABFF009C");  // public keys, signatures
    EXPECT_EQ(hexEncode(data, 0), "");
    std::vector<unsigned char> back(bytes.size());
    ASSERT_TRUE(hexDecode(hexEncode(data, bytes.size(), HexCase::Upper), back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), bytes);
}

// --- Braces -----------------------------------------------------------------

TEST(TextUtilBraces, ClosingBrace) {
    const struct {
        std::string text;
        std::size_t from;
        std::size_t close;
    } cases[] = {
        {"{a{b}c}tail", 0, 6},  // block reader, user reader, legacy file: from a "{"
        {"{a{b}c", 0, npos},    // unbalanced: no block
        {"{}", 0, 1},
        {"", 0, npos},
        {"{a}", 3, npos},  // from the end
        // Section reader: counting starts right after the key, wherever the
        // first "{" is.
        {"k:{x}", 2, 4},
        {"k: {x}", 2, 5},
        {"k:x{y}z", 2, 5},
        {"k:}{", 2, 3},  // a "}" first counts down; the "{" then closes
        {"k:}{{}}", 2, 3},
        {"k:}}{{}}", 2, 5},
        {"k:no braces", 2, npos},
    };
    for (const auto& c : cases) EXPECT_EQ(findClosingBrace(c.text, c.from), c.close) << c.text << " from " << c.from;
}

TEST(TextUtilBraces, CountCarriesAcrossPieces) {
    // The legacy file reader counts a block that arrives line by line.
    const std::string whole = "{\"block\":{\"records\":{\n{\"record\":{}}\n}}}";
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        BraceCount count;
        const std::string first = whole.substr(0, cut);
        std::size_t close = findClosingBrace(first, 0, count);
        if (close == npos) close = findClosingBrace(whole, first.size(), count);
        EXPECT_EQ(close, whole.size() - 1) << "cut at " << cut;
    }
}

TEST(TextUtilBraces, EveryOffsetAgainstACharacterByCharacterCount) {
    // The scan reads many bytes at a time: braces at every position of
    // texts longer than one step, from every start, must count as one by one.
    auto reference = [](const std::string& text, std::size_t from) {
        long depth = 0;
        bool opened = false;
        for (std::size_t i = from; i < text.size(); ++i) {
            if (text[i] == '{') {
                ++depth;
                opened = true;
            } else if (text[i] == '}') {
                --depth;
            } else {
                continue;
            }
            if (opened && depth == 0) return i;
        }
        return npos;
    };
    std::uint32_t seed = 7;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t size = (seed = seed * 1664525u + 1013904223u) >> 26;  // 0 to 63
        for (std::size_t i = 0; i < size; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const char choices[] = {'{', '}', 'a', '"', '0', '|', '{', '}'};
            text.push_back(choices[(seed >> 24) % 8]);
        }
        for (std::size_t from = 0; from <= text.size(); ++from)
            ASSERT_EQ(findClosingBrace(text, from), reference(text, from)) << text << " from " << from;
    }
}

// --- Display, trimming, prefixes -------------------------------------------

TEST(TextUtilDisplay, ControlBytesBecomeQuestionMarks) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"plain text 0-9", "plain text 0-9"},
        {"\x1b[31mred", "?[31mred"},
        {bytesOf({0x00, 0x01, 0x1f, 0x20, 0x7e, 0x7f}), "??? ~?"},
        {"tab\tline\ncr\r", "tab?line?cr?"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // bytes above DEL stay
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown);
}

TEST(TextUtilCase, AsciiLettersOnlyWhateverTheLocale) {
    // Public names, request header names, storage profiles and router
    // answers are all lowered by this one rule; the bytes next to the letter
    // ranges and every byte above 127 stay as they are.
    const struct {
        std::string text;
        std::string lowered;
    } cases[] = {
        {"", ""},
        {"AbC-9_z", "abc-9_z"},
        {"@[`{", "@[`{"},
        {"AZ az", "az az"},
        {"\xC4\xD6\xDC", "\xC4\xD6\xDC"},            // Latin-1 capitals: not ASCII
        {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // UTF-8 capital E acute stays
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase(c.text), c.lowered) << c.text;
    for (int v = 0; v < 256; ++v) {
        const char c = static_cast<char>(v);
        const bool upper = v >= 'A' && v <= 'Z';
        EXPECT_EQ(lowercase(c), upper ? static_cast<char>(v + ('a' - 'A')) : c) << v;
    }
}

TEST(TextUtilTrim, BlanksTabsAndLineEndsAtBothEnds) {
    // The wallet store's choice lines and labels and every value of
    // "varnel.conf" are trimmed by the same rule.
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"", ""},
        {"a", "a"},
        {" \t\r\n a b \n\r\t ", "a b"},
        {"\r\n", ""},
        {"   ", ""},
        {"\va\f", "\va\f"},  // vertical tab and form feed are not blanks here
        {"x\t", "x"},
        {std::string("\0a\0", 3), std::string("\0a\0", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

TEST(TextUtilPrefix, StartsWith) {
    const struct {
        std::string text;
        std::string prefix;
        bool starts;
    } cases[] = {
        {"active:abc", "active:", true},  // the wallet store's lines
        {"active", "active:", false},     // shorter than the prefix
        {"wallet\tx", "wallet\t", true},
        {"Wallet\tx", "wallet\t", false},
        {"next:abc", "next:", true},  // store keys
        {"next_block_5", "next:", false},
        {"", "", true},
        {"abc", "", true},
        {"", "a", false},
        {std::string("a\0b", 3), std::string("a\0", 2), true},
    };
    for (const auto& c : cases) EXPECT_EQ(startsWith(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
}

// Keys kept as a prefix and the rest order as the whole texts do, wherever
// the pieces split, both ways round.
TEST(TextUtilPrefix, JoinedLessOrdersAsTheWholeTexts) {
    const std::string texts[] = {
        "",        "b",        "b_",     "b_1", "b_10", "b_2",     "bf_1",    "block:",
        "block:a", "block:ab", "blocka", "c",   "\xff", "block;x", "b_1\x80", std::string("b\0", 2)};
    for (const std::string& a : texts)
        for (const std::string& b : texts)
            for (std::size_t i = 0; i <= a.size(); ++i)
                for (std::size_t j = 0; j <= b.size(); ++j)
                    ASSERT_EQ(joinedLess(std::string_view(a).substr(0, i), std::string_view(a).substr(i),
                                         std::string_view(b).substr(0, j), std::string_view(b).substr(j)),
                              a < b)
                        << a << " | " << b << " split at " << i << ", " << j;
}

// --- Decimal numbers --------------------------------------------------------

// The C library's readings the parsers replace: strtoll over a whole text
// with a range check (the store's and mempool's strict reading), from_chars
// (the user index's), and strtoll's leading number (atol).
std::optional<std::int64_t> strtollWhole(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || end != begin + text.size() || errno == ERANGE) return std::nullopt;
    return value;
}

std::optional<std::int64_t> fromChars(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

struct DecimalCase {
    std::string text;
    std::optional<std::int64_t> minusOnly;      // parseStrictDecimal, MinusOnly
    std::optional<std::int64_t> blanksAndSign;  // parseStrictDecimal, BlanksAndSign
    std::int64_t leading;                       // parseLeadingDecimal
};

const std::vector<DecimalCase>& decimalCases() {
    static const std::vector<DecimalCase> cases = {
        {"0", 0, 0, 0},
        {"42", 42, 42, 42},
        {"-42", -42, -42, -42},
        {"00012", 12, 12, 12},
        {"-0", 0, 0, 0},
        {"+42", std::nullopt, 42, 42},
        {" 42", std::nullopt, 42, 42},
        {" \t\n\v\f\r-7", std::nullopt, -7, -7},
        {"42 ", std::nullopt, std::nullopt, 42},
        {"42\n", std::nullopt, std::nullopt, 42},
        {"4x", std::nullopt, std::nullopt, 4},
        {"12.5", std::nullopt, std::nullopt, 12},
        {"1e5", std::nullopt, std::nullopt, 1},
        {"0x1f", std::nullopt, std::nullopt, 0},
        {"", std::nullopt, std::nullopt, 0},
        {" ", std::nullopt, std::nullopt, 0},
        {"-", std::nullopt, std::nullopt, 0},
        {"+", std::nullopt, std::nullopt, 0},
        {"--1", std::nullopt, std::nullopt, 0},
        {"+-1", std::nullopt, std::nullopt, 0},
        {"- 1", std::nullopt, std::nullopt, 0},
        {"abc", std::nullopt, std::nullopt, 0},
        {std::string("12\0"
                     "34",
                     5),
         std::nullopt, std::nullopt, 12},
        {"\xa0"
         "5",
         std::nullopt, std::nullopt, 0},  // no-break space is no C white space
        {"9223372036854775807", kMax, kMax, kMax},
        {"-9223372036854775808", kMin, kMin, kMin},
        {"9223372036854775808", std::nullopt, std::nullopt, kMax},  // out of range: refused, or clamped
        {"-9223372036854775809", std::nullopt, std::nullopt, kMin},
        {"99999999999999999999999", std::nullopt, std::nullopt, kMax},
        {"-99999999999999999999999x", std::nullopt, std::nullopt, kMin},
        {"0000000000000000000000009223372036854775807", kMax, kMax, kMax},
    };
    return cases;
}

TEST(TextUtilDecimal, StrictReadings) {
    for (const auto& c : decimalCases()) {
        for (DecimalLead lead : {DecimalLead::MinusOnly, DecimalLead::BlanksAndSign}) {
            const auto& want = lead == DecimalLead::MinusOnly ? c.minusOnly : c.blanksAndSign;
            std::int64_t out = 777;
            const bool ok = parseStrictDecimal(c.text, out, lead);
            EXPECT_EQ(ok, want.has_value()) << "'" << c.text << "'";
            EXPECT_EQ(out, want.value_or(777)) << "'" << c.text << "' (unchanged when refused)";
        }
        // The C library agrees on every row.
        EXPECT_EQ(c.minusOnly, fromChars(c.text)) << "'" << c.text << "'";
        EXPECT_EQ(c.blanksAndSign, strtollWhole(c.text)) << "'" << c.text << "'";
    }
}

TEST(TextUtilDecimal, LeadingReading) {
    for (const auto& c : decimalCases()) {
        EXPECT_EQ(parseLeadingDecimal(c.text), c.leading) << "'" << c.text << "'";
        EXPECT_EQ(std::strtoll(c.text.c_str(), nullptr, 10), c.leading) << "'" << c.text << "'";
    }
}

}  // namespace
