// secp256k1 keys, SHA-256 digests and ECDSA signatures over hash texts.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

class CECDSACrypto {
public:
    // Writes the 64 lower-case hex digits of SHA-256 of the zero-terminated
    // input into output (which holds at least 65 characters).
    void sha256(const char* input, char* output);
    // SHA-256 hex text of the bytes of input up to its first zero byte.
    static std::string sha256Hex(std::string_view input);

    // A new private key (64 lower-case hex digits) from the secure random source.
    bool RandomPrivateKey(std::string& key);
    // Derives both public key forms (upper-case hex). False when the private key
    // is not a number from 1 to n-1 or the multiplication fails.
    bool GetPublicKey(std::string privateKey, std::string& uncompressed, std::string& compressed);
    // Signs the signed digest of message; sets signature (128 upper-case hex).
    // The nonce is derived from key and digest, so a message signed twice
    // gives the same signature, and s is always the low one (at most n/2).
    // False (signature unchanged) when the key is unusable or signing fails.
    bool SignMessage(std::string privateKey, std::string message, std::string& signature);
    // Silent verification used by every check in the node: r and s from 1 to
    // n-1 (a high s is accepted), a key that is a point of the curve.
    // Successes are remembered in a bounded cache. curveWork, when given,
    // tells whether the answer took elliptic-curve work (false when the cache
    // knew it, or the texts were refused as they stand).
    bool VerifyMessageCompressed(const std::string& message, const std::string& signature, const std::string& publicKey,
                                 bool* curveWork = nullptr);
    // The key under which the cache remembers a triple (a SHA-256 of the
    // three texts), for a caller that works it out ahead, beside the thread
    // that checks the triple later.
    using verify_id = std::array<unsigned char, 32>;
    static verify_id verifyIdOf(const std::string& message, const std::string& signature, const std::string& publicKey);
    // VerifyMessageCompressed of a triple whose verifyIdOf is *id (worked
    // out here when id is null).
    bool VerifyMessageCompressed(const std::string& message, const std::string& signature, const std::string& publicKey,
                                 const verify_id* id);
    // Verification that prints its outcome; used by the self-test.
    bool VerifyMessage(std::string message, std::string signature, std::string publicKey);
    // The console self-test.
    void runTests();

    // Decoding rules shared by the checks: a public key is 66 hex digits with
    // prefix 02/03 or 130 with prefix 04; a signature is 128 hex digits.
    static bool isPublicKeyText(std::string_view key);
    static bool isSignatureText(std::string_view signature);
    static bool isHexText(std::string_view text);
    // The recipient address rule: 66 hex digits (either case) beginning with
    // 02 or 03 that decode as a point of the curve. A transfer to anything
    // else could never be spent again.
    static bool isRecipientAddress(const std::string& key);
    // An address in the form records store it and every lookup compares
    // it: a hexadecimal text in upper case. Any other text is returned as
    // it is, since it names no key.
    static std::string storedAddress(std::string_view text);

    // The 32 bytes that ECDSA signs for a message: the ASCII codes of the first
    // 32 characters of the message's SHA-256 hex text.
    static std::string signedDigest(std::string_view message);

    // The check of VerifyMessageCompressed over 32 digest bytes (the signed
    // digest of a message) instead of a message, without the cache. False
    // for a digest of any other length.
    static bool verifySignedDigest(std::string_view digest, const std::string& signature, const std::string& publicKey);

    // Whether the cache holds this triple as verified: a lookup only, with
    // no elliptic-curve work, that never decides a verdict.
    static bool isCachedValid(const std::string& message, const std::string& signature, const std::string& publicKey);
    // Drops every cached verification result (tests and benchmarks).
    static void clearVerifyCache();
    // How many verification results the cache holds (tests and benchmarks).
    static std::size_t cachedVerifications();
};
