// Turns a text into a compact printable text and back: zlib (level 9)
// followed by base64, and the reverse. Failures throw std::runtime_error.
#pragma once

#include <string>

class CCompression {
public:
    // Base64 of the zlib stream of input's bytes.
    static std::string compress_string(const std::string& input);
    // The bytes that the base64 zlib stream in encoded stands for; throws when
    // the stream is damaged or cut.
    static std::string decompress_string(const std::string& encoded);

    // Both return the empty text whatever they are given.
    static std::string string_compress_encode(const std::string& input);
    static std::string string_decompress_decode(const std::string& input);
};
