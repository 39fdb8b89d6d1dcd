// Turns a text into a compact printable text and back: zlib (level 9)
// followed by base64, and the reverse. Failures throw std::runtime_error.
#pragma once

#include <cstddef>
#include <string>

class CCompression {
public:
    // The output bound of decompress_string when the caller names none: far
    // above any text the node makes (a block text stays below 3 MB), far
    // below what a small crafted stream could inflate to (1 GB from 1 MB).
    static constexpr std::size_t DEFAULT_OUTPUT_LIMIT = 64u * 1024u * 1024u;

    // Base64 of the zlib stream of input's bytes.
    static std::string compress_string(const std::string& input);
    // The bytes that the base64 zlib stream in encoded stands for; throws when
    // the stream is damaged or cut, and as soon as the output would grow past
    // limit bytes ("Exception during zlib decompression: output is larger
    // than " + limit + " bytes"), so a crafted stream cannot exhaust memory.
    // An output of exactly limit bytes is returned.
    static std::string decompress_string(const std::string& encoded, std::size_t limit = DEFAULT_OUTPUT_LIMIT);

    // Both return the empty text whatever they are given.
    static std::string string_compress_encode(const std::string& input);
    static std::string string_decompress_decode(const std::string& input);
};
