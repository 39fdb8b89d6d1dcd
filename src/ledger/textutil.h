// Small text helpers shared by every subsystem: hex digits, brace matching,
// the printable form of outside texts, trimming, prefix tests, ASCII lower
// case and decimal numbers. Each rule lives here once; callers that need
// another edge (a letter case, a lead before the digits) say so with an
// explicit option.
//
// All functions are pure, take views and never allocate unless they return
// a new text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace textutil {

// --- Hex --------------------------------------------------------------------

// The letters a hex writer uses.
enum class HexCase { Lower, Upper };

// The digits a hex reader accepts: "0"-"9" with either case of "a"-"f", or
// with lower case only (the normal form of record and block hashes).
enum class HexDigits { AnyCase, LowerOnly };

// The value (0 to 15) of one hex digit, -1 for any other character.
int hexDigitValue(char c, HexDigits accept = HexDigits::AnyCase);

// True when every character is an accepted hex digit (so also for the empty
// text).
bool isHexText(std::string_view text, HexDigits accept = HexDigits::AnyCase);

// Two digits per byte, high nibble first.
std::string hexEncode(const unsigned char* bytes, std::size_t size, HexCase letters = HexCase::Lower);

// Reads the hex text into hex.size() / 2 bytes at out, which must have room
// for them. False when the size is odd or a character is not an accepted
// digit; out may then hold some of the bytes.
bool hexDecode(std::string_view hex, unsigned char* out, HexDigits accept = HexDigits::AnyCase);

// --- Braces -----------------------------------------------------------------

// A brace count that a reader carries from one call to the next, so that a
// text arriving in pieces is counted once.
struct BraceCount {
    long depth = 0;       // "{" counts +1, "}" counts -1
    bool opened = false;  // a "{" has been counted
};

// Counts the braces of text from `from` on, continuing count. Returns the
// index of the first brace after which a "{" has been counted and the depth
// is 0 - the brace that balances the first "{" - or npos when the text ends
// first (count then holds the count so far, and a call over the text that
// follows goes on from there). Started at a "{", this is its balancing "}";
// "}"s before the first "{" count down and are not skipped.
std::size_t findClosingBrace(std::string_view text, std::size_t from, BraceCount& count);
std::size_t findClosingBrace(std::string_view text, std::size_t from);

// --- Display ----------------------------------------------------------------

// The text with every control byte (below 0x20, and DEL) replaced with "?",
// for showing texts from peers on a terminal or in a log: an escape
// sequence could otherwise rewrite the screen.
std::string printable(std::string_view text);

// --- Trimming and prefixes --------------------------------------------------

// The text without the blanks, tabs, carriage returns and line feeds at its
// ends; empty when nothing else is left.
std::string_view trim(std::string_view text);

// True when text begins with prefix (always for the empty prefix). Inline:
// the store asks it of every key it writes, often with a constant prefix.
inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Whether aHead + aTail sorts before bHead + bTail byte-wise (as std::string
// compares), without building either text: for keys kept as a prefix and
// the rest.
bool joinedLess(std::string_view aHead, std::string_view aTail, std::string_view bHead, std::string_view bTail);

// --- Letter case ------------------------------------------------------------

// ASCII "A" to "Z" made lower case, every other byte unchanged. It reads no
// locale: public names, header names and protocol words compare the same
// on every node whatever its settings.
char lowercase(char c);
std::string lowercase(std::string_view text);
// ASCII "a" to "z" made upper case, every other byte unchanged (the stored
// form of keys and signatures).
std::string uppercase(std::string_view text);

// --- Decimal numbers --------------------------------------------------------

// What a strict reader accepts before the digits.
enum class DecimalLead {
    MinusOnly,      // an optional "-": the node's own number texts
    BlanksAndSign,  // C white space, then an optional "+" or "-": strtol's reading of a whole text
};

// Strict: true, with out set, when the whole text is one base-10 number in
// the signed 64-bit range with the lead allowed before its digits. False,
// with out unchanged, for an empty text, a text without digits, anything
// after the digits, or a number out of range.
bool parseStrictDecimal(std::string_view text, std::int64_t& out, DecimalLead lead = DecimalLead::MinusOnly);

// Leading, as the C library's atol/strtol read in the C locale: C white
// space (blank, tab, line feed, vertical tab, form feed, carriage return)
// skipped, an optional "+" or "-", then the longest run of digits; 0 when
// there is no digit; a number beyond the signed 64-bit range gives the
// nearest end of the range. Never fails.
std::int64_t parseLeadingDecimal(std::string_view text);

// A double as API answers and console lines show it: general notation with
// at most six significant digits, as printf's "%g" writes it in the C
// locale: 0.1, 2.5, 1.23457e+06. (The text forms that are hashed write 17
// digits instead.)
std::string shortNumber(double value);

}  // namespace textutil
