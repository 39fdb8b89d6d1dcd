#include "http/api/secret_compare.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace http {
namespace server3 {

bool secret_equals(std::string_view expected, std::string_view given) {
    // Digests of every byte (a NUL included), so texts of any two lengths
    // are compared as 32 bytes each.
    unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace server3
}  // namespace http
