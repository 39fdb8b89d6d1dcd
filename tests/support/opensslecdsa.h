// A reference ECDSA verifier on OpenSSL's generic elliptic-curve code, for
// the differential test and the benchmark only. It reads signature and key
// texts the way the node always has: a signature is 128 hex digits (r then
// s, either case), a key 66 hex digits with prefix 02/03 or 130 with prefix
// 04, and the verdict is ECDSA_do_verify's over the 32 signed-digest bytes.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// True exactly when ECDSA_do_verify accepts the signature text over the
// 32 bytes `digest` with the public key text. No cache.
bool opensslVerifyDigest(std::string_view digest, const std::string& signature, const std::string& publicKey);

// The same over the signed digest of a message (CECDSACrypto::signedDigest).
bool opensslVerifyMessage(const std::string& message, const std::string& signature, const std::string& publicKey);

// A signature by OpenSSL's ECDSA_do_sign (random nonce, s not normalised)
// over the 32 bytes `digest`; empty when the private key is unusable.
std::string opensslSignDigest(std::string_view digest, const std::string& privateKey);

}  // namespace testsupport
