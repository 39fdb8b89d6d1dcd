/*
 * Turns text into values and back without reading the locale: hex, brace matching, letter case,
 * trimming and decimal numbers. The hex readers share two tables built at compile time, so one
 * lookup both accepts a digit and gives its value. Both decimal parsers run the same scan and
 * differ in what they do with its result: the strict one refuses what the lenient one clamps or
 * cuts short. The only state carried between calls is the brace count a caller passes in, which
 * lets a search go on over the next piece of a text.
 */
#include "ledger/textutil.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace textutil {

namespace {

// Digit values for every byte, -1 for non-digits; one table per HexDigits.
constexpr std::array<signed char, 256> hexTable(bool upper) {
    // The element type is signed char, not char: where plain char is unsigned, -1 would be stored
    // as 255 and the "< 0" tests of the readers would miss it.
    std::array<signed char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        signed char v = -1;
        if (c >= '0' && c <= '9')
            v = static_cast<signed char>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = static_cast<signed char>(c - 'a' + 10);
        else if (upper && c >= 'A' && c <= 'F')
            v = static_cast<signed char>(c - 'A' + 10);
        table[static_cast<std::size_t>(c)] = v;
    }
    return table;
}

constexpr std::array<signed char, 256> kAnyCase = hexTable(true);
constexpr std::array<signed char, 256> kLowerOnly = hexTable(false);

const std::array<signed char, 256>& tableFor(HexDigits accept) {
    return accept == HexDigits::LowerOnly ? kLowerOnly : kAnyCase;
}

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The one reading of a decimal number behind both parsers.
struct Scan {
    std::int64_t value = 0;  // clamped to the range when out of it
    std::size_t end = 0;     // just past the last digit; 0 when no digit was read
    bool digits = false;
    bool outOfRange = false;
};

Scan scanDecimal(std::string_view text, bool blanksAndPlus) {
    Scan s;
    std::size_t i = 0;
    if (blanksAndPlus)
        while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || (blanksAndPlus && text[i] == '+'))) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number, so that the minimum fits exactly.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        s.digits = true;
        // Digits beyond the range are still walked over, so that end lies past the whole run and
        // the strict parser can compare it with the text's size.
        if (s.outOfRange) continue;
        // Tests value * 10 - digit against the minimum before computing it, as signed overflow is
        // undefined. The division rounds toward zero, which gives the exact bound: at value
        // -922337203685477580, digit 8 passes and gives the minimum itself, while for digit 9 the
        // bound is -922337203685477579 and the number is out of range.
        if (value < (kMin + digit) / 10) {
            s.outOfRange = true;
            continue;
        }
        value = value * 10 - digit;
    }
    // A fresh Scan drops what was consumed before the missing digits, so "  -" gives value 0 and
    // end 0.
    if (!s.digits) return Scan();
    s.end = i;
    // The minimum without a "-" means 9223372036854775808, one more than the maximum. Marking it
    // here also keeps the negation below from overflowing.
    if (!negative && value == kMin) s.outOfRange = true;
    if (s.outOfRange)
        s.value = negative ? kMin : kMax;
    else
        s.value = negative ? value : -value;
    return s;
}

}  // namespace

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
int hexDigitValue(char c, HexDigits accept) { return tableFor(accept)[static_cast<unsigned char>(c)]; }

bool isHexText(std::string_view text, HexDigits accept) {
    const auto& table = tableFor(accept);
    for (char c : text)
        if (table[static_cast<unsigned char>(c)] < 0) return false;
    return true;
}

std::string hexEncode(const unsigned char* bytes, std::size_t size, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

bool hexDecode(std::string_view hex, unsigned char* out, HexDigits accept) {
    if (hex.size() % 2 != 0) return false;
    const auto& table = tableFor(accept);
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        const int hi = table[static_cast<unsigned char>(hex[2 * i])];
        const int lo = table[static_cast<unsigned char>(hex[2 * i + 1])];
        // Checked before the two are combined, since a -1 merged into the byte would look like a
        // valid value.
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

namespace {

// Counts the brace at i; true when it balances the first "{".
bool countBrace(char c, BraceCount& count) {
    if (c == '{') {
        ++count.depth;
        count.opened = true;
    } else {
        --count.depth;
    }
    return count.opened && count.depth == 0;
}

}  // namespace

std::size_t findClosingBrace(std::string_view text, std::size_t from, BraceCount& count) {
    std::size_t i = from;
#ifdef __SSE2__
    // Sixteen bytes at a time: block and record texts are mostly hex digits,
    // and only the braces among them count.
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    // The bound keeps each load inside the text; a rest of fewer than 16 bytes is left to the
    // plain loop below.
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, open), _mm_cmpeq_epi8(bytes, close))));
        // Bit k of the mask stands for byte i + k, so taking the lowest bit first counts the
        // braces in text order. Returning at a match leaves later braces in the block uncounted,
        // just as the plain loop does.
        while (mask != 0) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (countBrace(text[i + bit], count)) return i + bit;
            // Clears the lowest set bit: binary 10100 becomes 10000.
            mask &= mask - 1;
        }
    }
#endif
    // Finishes the tail after the blocks, or reads the whole text where SSE2 is not available. A
    // start at or past the end reads nothing and gives npos.
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if ((c == '{' || c == '}') && countBrace(c, count)) return i;
    }
    return std::string_view::npos;
}

std::size_t findClosingBrace(std::string_view text, std::size_t from) {
    BraceCount count;
    return findClosingBrace(text, from, count);
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Compared as unsigned, so UTF-8 bytes from 0x80 up stay as they are; as negative chars
        // they would fall below 0x20 and be replaced.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::string_view();
    // Cannot be npos, because a character that is not blank was found above.
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool joinedLess(std::string_view aHead, std::string_view aTail, std::string_view bHead, std::string_view bTail) {
    // Compared a piece at a time: each step compares the longest run that
    // lies within one piece of each side.
    std::string_view a = aHead, b = bHead;
    // Each flag says that its side has moved on to its tail. Without it, an empty tail would be
    // loaded again forever.
    bool aLast = false, bLast = false;
    while (true) {
        if (a.empty() && !aLast) {
            a = aTail;
            aLast = true;
            continue;
        }
        if (b.empty() && !bLast) {
            b = bTail;
            bLast = true;
            continue;
        }
        // Both tails are in use by now, so an empty side is at its end: a sorts first only if b
        // has bytes left, and equal texts give false.
        if (a.empty() || b.empty()) return a.empty() && !b.empty();
        // For "ab" + "cd" against "abc" + "e" the steps compare "ab" with "ab", "c" with "c" and
        // "d" with "e", giving true.
        const std::size_t n = std::min(a.size(), b.size());
        const int c = a.compare(0, n, b.substr(0, n));
        if (c != 0) return c < 0;
        a.remove_prefix(n);
        b.remove_prefix(n);
    }
}

char lowercase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowercase(c);
    return out;
}

std::string uppercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool parseStrictDecimal(std::string_view text, std::int64_t& out, DecimalLead lead) {
    const Scan s = scanDecimal(text, lead == DecimalLead::BlanksAndSign);
    // The end test refuses trailing text: "12x" stops at 2 while the size is 3.
    if (!s.digits || s.outOfRange || s.end != text.size()) return false;
    out = s.value;
    return true;
}

// Needs no checks, as the scan's value is already 0 without digits and clamped when out of range.
std::int64_t parseLeadingDecimal(std::string_view text) { return scanDecimal(text, true).value; }

std::string shortNumber(double value) {
    char buffer[64];
    // The longest results, such as "-1.23457e+308", fit the buffer easily, so the error code is
    // not tested. No terminating zero is written; the length comes from ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace textutil
