// The node's verifier against OpenSSL's ECDSA_do_verify (with the text
// reading the node has always had) on about 10,000 generated cases: valid
// signatures from both signers, their high-s twins, r or s of 0, of n and
// above n, every byte of digest, signature and key flipped, keys off the
// curve, uncompressed keys and odd text forms. Every node must reach the
// same verdict whichever library it runs on, so a single disagreement fails.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "ledger/ecdsacrypto.h"
#include "ledger/textutil.h"
#include "support/opensslecdsa.h"

namespace {

using Bytes = std::array<unsigned char, 32>;

const std::string kOrder = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
const std::string kField = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F";

Bytes bytesOf(const std::string& hex64) {
    Bytes b{};
    textutil::hexDecode(hex64, b.data());
    return b;
}
std::string hexOf(const Bytes& b) { return textutil::hexEncode(b.data(), b.size(), textutil::HexCase::Upper); }

// a - b and a + b on 256-bit big-endian numbers, modulo 2^256.
std::string subtract(const std::string& a, const std::string& b) {
    Bytes x = bytesOf(a), y = bytesOf(b), out{};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = x[i] - y[i] - borrow;
        borrow = d < 0;
        out[i] = static_cast<unsigned char>(d & 0xFF);
    }
    return hexOf(out);
}
std::string addTo(const std::string& a, const std::string& b) {
    Bytes x = bytesOf(a), y = bytesOf(b), out{};
    int carry = 0;
    for (int i = 31; i >= 0; --i) {
        int d = x[i] + y[i] + carry;
        carry = d > 0xFF;
        out[i] = static_cast<unsigned char>(d & 0xFF);
    }
    return hexOf(out);
}
std::string small(unsigned v) {
    Bytes b{};
    for (int i = 31; i >= 28; --i, v >>= 8) b[i] = static_cast<unsigned char>(v & 0xFF);
    return hexOf(b);
}

// One byte of a hex text XORed with a nonzero mask.
std::string flipByte(const std::string& hex, size_t byte, unsigned char mask) {
    unsigned char b = 0;
    textutil::hexDecode(hex.substr(2 * byte, 2), &b);
    b ^= mask;
    std::string out = hex;
    out.replace(2 * byte, 2, textutil::hexEncode(&b, 1, textutil::HexCase::Upper));
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Case {
    std::string digest;  // 32 bytes
    std::string signature, key;
    const char* kind;
};

class Differential : public testing::Test {
protected:
    // Compares the two verifiers on one case and counts it.
    void check(const Case& c) {
        const bool reference = testsupport::opensslVerifyDigest(c.digest, c.signature, c.key);
        const bool ours = CECDSACrypto::verifySignedDigest(c.digest, c.signature, c.key);
        ++cases;
        accepted += reference;
        if (ours != reference)
            ADD_FAILURE() << c.kind << ": ours " << ours << ", OpenSSL " << reference << "\n  sig " << c.signature
                          << "\n  key " << c.key;
    }
    std::mt19937_64 rng{20240611};
    std::string randomHex(size_t bytes) {
        std::string raw(bytes, '\0');
        for (auto& ch : raw) ch = static_cast<char>(rng() & 0xFF);
        return textutil::hexEncode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                   textutil::HexCase::Upper);
    }
    unsigned char mask() { return static_cast<unsigned char>(1 + rng() % 255); }
    size_t cases = 0;
    size_t accepted = 0;
};

}  // namespace

TEST_F(Differential, VerdictsAgreeWithOpenssl) {
    CECDSACrypto crypto;
    constexpr int kBases = 40;
    size_t highS = 0;
    for (int b = 0; b < kBases; ++b) {
        std::string priv = CECDSACrypto::sha256Hex("differential key " + std::to_string(b)), un, co;
        ASSERT_TRUE(crypto.GetPublicKey(priv, un, co));
        const std::string message = "message " + std::to_string(b);
        const std::string digest = CECDSACrypto::signedDigest(message);
        // Half the bases are signed here (low s), half by OpenSSL as the node
        // signed before (random nonce, s high about half of the time).
        std::string sig;
        if (b % 2 == 0) {
            ASSERT_TRUE(crypto.SignMessage(priv, message, sig));
        } else {
            sig = testsupport::opensslSignDigest(digest, priv);
        }
        ASSERT_EQ(sig.size(), 128u);
        const std::string r = sig.substr(0, 64), s = sig.substr(64);
        const std::string twinS = subtract(kOrder, s);
        highS += s > twinS;

        const std::string otherDigest = CECDSACrypto::signedDigest(message + "!");
        std::vector<Case> cases = {
            {digest, sig, co, "valid, compressed"},
            {digest, sig, un, "valid, uncompressed"},
            {digest, r + twinS, co, "s twin"},
            {digest, r + twinS, un, "s twin, uncompressed"},
            {otherDigest, sig, co, "other digest"},
            {digest, lower(sig), lower(co), "lower case"},
            {digest, sig.substr(0, 70) + lower(sig.substr(70)), co.substr(0, 9) + lower(co.substr(9)), "mixed case"},
            {digest, small(0) + s, co, "r = 0"},
            {digest, r + small(0), co, "s = 0"},
            {digest, kOrder + s, co, "r = n"},
            {digest, r + kOrder, co, "s = n"},
            {digest, addTo(kOrder, small(1)) + s, co, "r = n + 1"},
            {digest, r + addTo(kOrder, small(1)), co, "s = n + 1"},
            {digest, addTo(r, kOrder) + s, co, "r + n"},
            {digest, r + addTo(s, kOrder), co, "s + n"},
            {digest, std::string(64, 'F') + s, co, "r = 2^256 - 1"},
            {digest, r + std::string(64, 'F'), co, "s = 2^256 - 1"},
            {digest, subtract(kOrder, small(1)) + s, co, "r = n - 1"},
            {digest, r + subtract(kOrder, small(1)), co, "s = n - 1"},
            {digest, small(1) + small(1), co, "r = s = 1"},
            {digest, s + r, co, "r and s swapped"},
            {digest, sig.substr(0, 127), co, "127 digits"},
            {digest, sig + "0", co, "129 digits"},
            {digest, " " + sig.substr(1), co, "blank in signature"},
            {digest, "0x" + sig.substr(2), co, "0x prefix"},
            {digest, "-" + sig.substr(1), co, "minus sign"},
            {digest, sig, co.substr(0, 65), "65-digit key"},
            {digest, sig, co + "00", "67-digit key"},
            {digest, sig, "04" + co.substr(2), "04 prefix on 66 digits"},
            {digest, sig, "02" + un.substr(2), "02 prefix on 130 digits"},
            {digest, sig, "06" + un.substr(2), "hybrid prefix 06"},
            {digest, sig, "07" + un.substr(2), "hybrid prefix 07"},
            {digest, sig, "05" + co.substr(2), "prefix 05"},
            {digest, sig, "00" + co.substr(2), "prefix 00"},
            {digest, sig, co.substr(0, 2) + kField, "x = p"},
            {digest, sig, "04" + kField + un.substr(66), "uncompressed x = p"},
            {digest, sig, un.substr(0, 66) + kField, "uncompressed y = p"},
            {digest, sig, un.substr(0, 66) + subtract(kField, un.substr(66)), "uncompressed y negated"},
            {digest, sig, (co[1] == '2' ? "03" : "02") + co.substr(2), "other parity"},
            {digest, sig, " " + co.substr(1), "blank in key"},
        };
        // Random points: about half of all x have no point on the curve.
        for (int i = 0; i < 8; ++i) {
            cases.push_back({digest, sig, (i % 2 ? "02" : "03") + randomHex(32), "random x"});
            cases.push_back({digest, sig, "04" + randomHex(64), "random uncompressed"});
            cases.push_back({digest, randomHex(64), co, "random signature"});
        }
        for (size_t i = 0; i < 32; ++i) {
            std::string d = digest;
            d[i] = static_cast<char>(d[i] ^ mask());
            cases.push_back({d, sig, co, "digest byte flipped"});
        }
        for (size_t i = 0; i < 64; ++i)
            cases.push_back({digest, flipByte(sig, i, mask()), co, "signature byte flipped"});
        for (size_t i = 0; i < 33; ++i) cases.push_back({digest, sig, flipByte(co, i, mask()), "key byte flipped"});
        for (size_t i = 0; i < 65; ++i)
            cases.push_back({digest, sig, flipByte(un, i, mask()), "key byte flipped (04)"});
        for (const Case& c : cases) check(c);

        // The whole path through the cache agrees too.
        for (const Case& c : cases) {
            if (c.digest != digest) continue;
            EXPECT_EQ(crypto.VerifyMessageCompressed(message, c.signature, c.key),
                      testsupport::opensslVerifyMessage(message, c.signature, c.key))
                << c.kind;
        }
    }
    EXPECT_GE(cases, 10000u);
    // Both twins of every base, in both key forms, plus the case variants.
    EXPECT_GE(accepted, static_cast<size_t>(kBases) * 6);
    EXPECT_GT(highS, 0u) << "no OpenSSL signature with a high s";
    EXPECT_LT(accepted, cases / 10) << "most cases must be refusals";
}
