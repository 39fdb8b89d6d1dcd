/*
 * Converts bytes to base64 text and back, both directions resting on one alphabet: the encoder
 * indexes it by six-bit value, the decoder uses an inverse table built from it at compile time.
 * Each direction works through whole groups in a loop and then treats the one to three items left
 * over separately. No state is kept between calls and no error is reported, so a caller that must
 * tell damaged text from short text has to check the result itself.
 */
#include "ledger/base64.h"

#include <array>

const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, or -1 for every other byte.
constexpr std::array<signed char, 256> makeDecodeTable() {
    std::array<signed char, 256> table{};
    // Zero is the value of 'A', so the zero-filled table cannot by itself mark bytes outside the
    // alphabet.
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
}

constexpr std::array<signed char, 256> kDecode = makeDecodeTable();

}  // namespace

std::string base64_encode(const unsigned char* bytes, unsigned int length) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = length - i;
    if (rest == 1) {
        const unsigned v = unsigned(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::vector<unsigned char> base64_decode(const std::string& encoded) {
    std::size_t end = 0;
    while (end < encoded.size() && kDecode[static_cast<unsigned char>(encoded[end])] >= 0) ++end;

    std::vector<unsigned char> out;
    out.reserve(end / 4 * 3 + 2);
    std::size_t i = 0;
    // Called only for positions below end, where the scan has ruled out -1; the cast would turn
    // that into a huge number.
    auto value = [&](std::size_t at) {
        return static_cast<unsigned>(kDecode[static_cast<unsigned char>(encoded[at])]);
    };
    for (; i + 4 <= end; i += 4) {
        const unsigned v = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
        out.push_back(static_cast<unsigned char>(v >> 16));
        out.push_back(static_cast<unsigned char>(v >> 8));
        out.push_back(static_cast<unsigned char>(v));
    }
    const std::size_t rest = end - i;
    if (rest == 2) {
        // Two characters carry 12 bits: the top 8 make the byte, the low 4 are dropped unchecked.
        // "QQ" gives 0x410000, hence the byte 0x41.
        const unsigned v = (value(i) << 18) | (value(i + 1) << 12);
        out.push_back(static_cast<unsigned char>(v >> 16));
    } else if (rest == 3) {
        const unsigned v = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6);
        out.push_back(static_cast<unsigned char>(v >> 16));
        out.push_back(static_cast<unsigned char>(v >> 8));
    }
    return out;
}
