// base64 codec and zlib string compression. Expected values come from
// python3's base64 and zlib modules (tests/ledger/vectors/compression_vectors.py).
#include "ledger/base64.h"
#include "ledger/compression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

std::string decodeText(const std::string& encoded) {
    const std::vector<unsigned char> bytes = base64_decode(encoded);
    return std::string(bytes.begin(), bytes.end());
}

std::string encodeText(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

std::string allByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

const char kAllBytesBase64[] =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNE"
    "RUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJ"
    "iouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3O"
    "z9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";

// A text with zero bytes whose level 9 zlib stream python3 computed.
std::string vectorText() {
    std::string text = "Varnel ledger compression vector: ";
    for (int i = 0; i < 20; ++i) text += "abcdefghij";
    text += std::string("\x00\x01\xff end", 7);
    return text;
}
const std::string kVectorCompressed =
    "eNoLSyzKS81RyElNSU8tUkjOzy0oSi0uzszPUyhLTS7JL7JSSExKTklNS8/IzBraLAbG/wqpeSkAmWBefg==";
const std::string kEmptyCompressed = "eNoDAAAAAAE=";

// Deterministic bytes that deflate cannot shrink much.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 0x12345678u;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(Base64Test, EncodesLikePython) {
    const struct {
        std::string bytes;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\x80\x01", 4), "AP+AAQ=="},
        {allByteValues(), kAllBytesBase64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeText(c.bytes), c.encoded);
        EXPECT_EQ(decodeText(c.encoded), c.bytes) << c.encoded;
    }
    EXPECT_EQ(base64_chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Base64Test, DecodingStopsAtFirstCharacterOutsideTheAlphabet) {
    const struct {
        std::string encoded;
        std::string bytes;
    } cases[] = {
        {"QQ", "A"},     // two characters: one byte
        {"QUI=", "AB"},  // three characters: two bytes
        {"Q", ""},       // a single leftover character gives nothing
        {"", ""},
        {"QR", "A"},         // bits beyond the last byte are dropped
        {"Zm9vYg", "foob"},  // unpadded
        {"Zm9vYmE", "fooba"},
        {"Zm9vY", "foo"},
        {"Zm9v\nYmFy", "foo"},  // a line break ends the input
        {"Zm9v YmFy", "foo"},
        {"Zm9v=YmFy", "foo"},  // so does "=" anywhere
        {"Zm9v*YmFy", "foo"},
        {"-_-_", ""},  // the URL-safe alphabet is not base64 here
        {std::string("Zm9v\0YmFy", 9), "foo"},
        {"Zm9v\xc3\xa9YmFy", "foo"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeText(c.encoded), c.bytes) << "input '" << c.encoded << "'";
}

TEST(CompressionTest, MatchesPythonZlibLevel9) {
    // zlib level 9 is deterministic for one zlib version: our stream equals
    // python's byte for byte, and python's stream decompresses here.
    EXPECT_EQ(CCompression::compress_string(vectorText()), kVectorCompressed);
    EXPECT_EQ(CCompression::decompress_string(kVectorCompressed), vectorText());
    EXPECT_EQ(CCompression::compress_string(""), kEmptyCompressed);
    EXPECT_EQ(CCompression::decompress_string(kEmptyCompressed), "");
}

TEST(CompressionTest, RoundTrips) {
    const std::string cases[] = {
        "",
        "a",
        std::string("\x00\x00\x01\x00\xff\x00", 6),
        allByteValues(),
        noise(100 * 1024),              // output spans several 32 KiB chunks
        std::string(1024 * 1024, 'v'),  // inflated output spans many chunks
        noise(40000) + std::string(200000, '\0'),
    };
    for (const auto& input : cases) {
        const std::string compressed = CCompression::compress_string(input);
        ASSERT_FALSE(compressed.empty());
        EXPECT_EQ(compressed.size() % 4, 0u);
        EXPECT_EQ(compressed.find_first_not_of(base64_chars + "="), std::string::npos);
        EXPECT_EQ(CCompression::decompress_string(compressed), input) << "size " << input.size();
    }
}

TEST(CompressionTest, UnpaddedInputStillDecompresses) {
    std::string unpadded = kVectorCompressed;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_NE(unpadded, kVectorCompressed);
    EXPECT_EQ(CCompression::decompress_string(unpadded), vectorText());
}

TEST(CompressionTest, DamagedInputThrowsTheZlibMessage) {
    const std::string big = CCompression::compress_string(noise(5000));
    std::string lineBroken = big;
    lineBroken.insert(lineBroken.size() / 2, "\n");
    std::string badCheck = kVectorCompressed;
    // The last group holds the Adler-32 checksum; change one of its bytes.
    badCheck[badCheck.size() - 4] = badCheck[badCheck.size() - 4] == 'A' ? 'B' : 'A';

    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {big.substr(0, big.size() / 2), "Exception during zlib decompression: (-5) "},
        {lineBroken, "Exception during zlib decompression: (-5) "},
        {"", "Exception during zlib decompression: (-5) "},
        {"not base64 at all", "Exception during zlib decompression: (-3) incorrect header check"},
        {badCheck, "Exception during zlib decompression: (-3) incorrect data check"},
    };
    for (const auto& c : cases) {
        try {
            const std::string out = CCompression::decompress_string(c.input);
            ADD_FAILURE() << "no error for '" << c.input.substr(0, 40) << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << "input '" << c.input.substr(0, 40) << "'";
        }
    }
}

// The base64 zlib stream of `mebibytes` MiB of zero bytes, made without
// deflating them all: after a full flush the compressor starts afresh, so
// every further MiB gives the bytes of the second one again. The trailer is
// the Adler-32 of the whole, so the stream is valid to its end.
std::string zeroStream(std::size_t mebibytes) {
    const std::string zeros(1u << 20, '\0');
    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK) throw std::runtime_error("deflateInit");
    auto run = [&zs](const std::string& in, int flush) {
        std::string out;
        unsigned char buffer[65536];
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        do {
            zs.next_out = buffer;
            zs.avail_out = sizeof buffer;
            deflate(&zs, flush);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
        } while (zs.avail_out == 0);
        return out;
    };
    std::string stream = run(zeros, Z_FULL_FLUSH);  // the header and the first MiB
    const std::string again = run(zeros, Z_FULL_FLUSH);
    std::string end = run("", Z_FINISH);
    deflateEnd(&zs);
    for (std::size_t i = 1; i < mebibytes; ++i) stream += again;

    const uLong oneMiB = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong whole = oneMiB;
    for (std::size_t i = 1; i < mebibytes; ++i)
        whole = adler32_combine(whole, oneMiB, static_cast<z_off_t>(zeros.size()));
    for (int i = 0; i < 4; ++i) end[end.size() - 4 + i] = static_cast<char>((whole >> (24 - 8 * i)) & 0xff);
    stream += end;
    return encodeText(stream);
}

std::string failureOf(const std::string& encoded, std::size_t limit) {
    try {
        const std::string out = CCompression::decompress_string(encoded, limit);
        return "no error, " + std::to_string(out.size()) + " bytes";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(CompressionTest, OutputUpToTheLimitIsReturnedAndBeyondItRefused) {
    const std::string fourMiB = zeroStream(4);
    EXPECT_EQ(CCompression::decompress_string(fourMiB, 4u << 20), std::string(4u << 20, '\0'));
    EXPECT_EQ(CCompression::decompress_string(fourMiB), std::string(4u << 20, '\0'));
    EXPECT_EQ(failureOf(fourMiB, (4u << 20) - 1),
              "Exception during zlib decompression: output is larger than 4194303 bytes");
    EXPECT_EQ(failureOf(kVectorCompressed, vectorText().size() - 1),
              "Exception during zlib decompression: output is larger than " + std::to_string(vectorText().size() - 1) +
                  " bytes");
    EXPECT_EQ(CCompression::decompress_string(kVectorCompressed, vectorText().size()), vectorText());
    EXPECT_EQ(CCompression::decompress_string(kEmptyCompressed, 0), "");
}

TEST(CompressionTest, ABombStopsAtTheLimit) {
    // 1 GiB of zeros in about 1 MB of text: refused after the limit's worth
    // of output, under a caller's limit and under the default one.
    const std::string bomb = zeroStream(1024);
    ASSERT_LT(bomb.size(), 2u << 20);
    EXPECT_EQ(failureOf(bomb, 4u << 20), "Exception during zlib decompression: output is larger than 4194304 bytes");
    EXPECT_EQ(failureOf(bomb, CCompression::DEFAULT_OUTPUT_LIMIT),
              "Exception during zlib decompression: output is larger than 67108864 bytes");
}

TEST(CompressionTest, EncodeAndDecodeHelpersReturnEmpty) {
    EXPECT_EQ(CCompression::string_compress_encode("anything"), "");
    EXPECT_EQ(CCompression::string_decompress_decode(kVectorCompressed), "");
}

}  // namespace
