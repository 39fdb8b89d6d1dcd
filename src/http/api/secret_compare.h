// Comparing a secret a client sends (an API key) with the one the node
// keeps, so that the time taken says nothing about the secret.
#pragma once

#include <string_view>

namespace http {
namespace server3 {

// True when the two texts are equal byte for byte, compared so that the time
// taken says nothing about where they differ: both are hashed (SHA-256) and
// the digests compared in constant time. For API keys a client sends.
bool secret_equals(std::string_view expected, std::string_view given);

}  // namespace server3
}  // namespace http
