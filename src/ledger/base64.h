// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <string>
#include <vector>

extern const std::string base64_chars;

// Base64 of length bytes starting at bytes, padded with "=".
std::string base64_encode(const unsigned char* bytes, unsigned int length);

// Decodes from the start up to the first "=" or character outside the
// alphabet (blanks and line breaks included); the rest is ignored. A final
// group of two or three characters gives one or two bytes, a single leftover
// character gives nothing.
std::vector<unsigned char> base64_decode(const std::string& encoded);
