#include "ledger/ecdsacrypto.h"

#include "ledger/textutil.h"

// The low-level EC interface is the direct way to sign a prepared 32-byte
// digest and to reuse one curve object across calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace {

using textutil::HexCase;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct KeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
using Key = std::unique_ptr<EC_KEY, KeyFree>;

// One curve object for the process; it is only read after creation.
const EC_GROUP* curve() {
    static const EC_GROUP* group = [] {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
        // Multiples of the generator, computed once, speed up signing and
        // half of every verification.
        if (g) EC_GROUP_precompute_mult(g, nullptr);
        return g;
    }();
    return group;
}

const BIGNUM* curveOrder() { return EC_GROUP_get0_order(curve()); }

// A key object per thread, so no call pays for building one and no two
// threads share one.
EC_KEY* threadKey() {
    thread_local Key key([] {
        EC_KEY* k = EC_KEY_new();
        if (k) EC_KEY_set_group(k, curve());
        return k;
    }());
    return key.get();
}

BN_CTX* threadCtx() {
    thread_local std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    return ctx.get();
}

// Strict hex to big number; null for anything but hex digits.
Bn hexToBn(std::string_view hex) {
    if (hex.empty() || !CECDSACrypto::isHexText(hex)) return nullptr;
    std::string text(hex);
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, text.c_str()) != static_cast<int>(text.size())) {
        BN_free(bn);
        return nullptr;
    }
    return Bn(bn);
}

std::string bnToFixedHex(const BIGNUM* bn, HexCase letters) {
    std::array<unsigned char, 32> buf{};
    if (BN_bn2binpad(bn, buf.data(), static_cast<int>(buf.size())) != 32) return std::string();
    return textutil::hexEncode(buf.data(), buf.size(), letters);
}

// A private key text read as a number from 1 to n-1.
Bn readPrivateKey(const std::string& text) {
    if (text.size() > 64) return nullptr;
    Bn d = hexToBn(text);
    if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), curveOrder()) >= 0) return nullptr;
    return d;
}

Point decodePoint(const std::string& publicKey) {
    if (!CECDSACrypto::isPublicKeyText(publicKey)) return nullptr;
    std::array<unsigned char, 65> raw{};
    size_t n = publicKey.size() / 2;
    textutil::hexDecode(publicKey, raw.data());  // cannot fail: the text was checked above
    Point p(EC_POINT_new(curve()));
    if (!p || EC_POINT_oct2point(curve(), p.get(), raw.data(), n, threadCtx()) != 1) return nullptr;
    if (EC_POINT_is_on_curve(curve(), p.get(), threadCtx()) != 1) return nullptr;
    return p;
}

std::string encodePoint(const EC_POINT* p, point_conversion_form_t form) {
    std::array<unsigned char, 65> raw{};
    size_t n = EC_POINT_point2oct(curve(), p, form, raw.data(), raw.size(), threadCtx());
    if (n == 0) return std::string();
    return textutil::hexEncode(raw.data(), n, HexCase::Upper);
}

// Verification results already proven true, so that checking a chain again
// costs no elliptic-curve work. Two generations bound the memory: when the
// current set is full it becomes the previous one.
class VerifyCache {
public:
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        size_t operator()(const Digest& d) const {
            size_t h;
            std::memcpy(&h, d.data(), sizeof h);
            return h;
        }
    };
    static constexpr size_t kGeneration = 1u << 18;

    static Digest keyOf(const std::string& m, const std::string& s, const std::string& k) {
        Digest d{};
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        const unsigned char sep = 0;
        SHA256_Update(&ctx, m.data(), m.size());
        SHA256_Update(&ctx, &sep, 1);
        SHA256_Update(&ctx, s.data(), s.size());
        SHA256_Update(&ctx, &sep, 1);
        SHA256_Update(&ctx, k.data(), k.size());
        SHA256_Final(d.data(), &ctx);
        return d;
    }
    bool contains(const Digest& d) {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_.count(d) || previous_.count(d);
    }
    void insert(const Digest& d) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_.size() >= kGeneration) {
            previous_.swap(current_);
            current_.clear();
        }
        current_.insert(d);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        current_.clear();
        previous_.clear();
    }

private:
    std::mutex mutex_;
    std::unordered_set<Digest, DigestHash> current_, previous_;
};

VerifyCache& verifyCache() {
    static VerifyCache cache;
    return cache;
}

// ECDSA verification of a 128-digit signature text; decoding already checked.
bool verifyDecoded(const std::string& message, const std::string& signature, const EC_POINT* point) {
    Bn r = hexToBn(std::string_view(signature).substr(0, 64));
    Bn s = hexToBn(std::string_view(signature).substr(64, 64));
    if (!r || !s) return false;
    Sig sig(ECDSA_SIG_new());
    if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    r.release();
    s.release();
    EC_KEY* key = threadKey();
    if (!key || EC_KEY_set_public_key(key, point) != 1) return false;
    std::string digest = CECDSACrypto::signedDigest(message);
    return ECDSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()),
                           sig.get(), key) == 1;
}

}  // namespace

bool CECDSACrypto::isHexText(std::string_view text) { return textutil::isHexText(text); }

bool CECDSACrypto::isPublicKeyText(std::string_view key) {
    if (!isHexText(key)) return false;
    if (key.size() == 66) return key[0] == '0' && (key[1] == '2' || key[1] == '3');
    if (key.size() == 130) return key[0] == '0' && key[1] == '4';
    return false;
}

bool CECDSACrypto::isSignatureText(std::string_view signature) {
    return signature.size() == 128 && isHexText(signature);
}

std::string CECDSACrypto::sha256Hex(std::string_view input) {
    size_t zero = input.find('\0');
    if (zero != std::string_view::npos) input = input.substr(0, zero);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return textutil::hexEncode(digest, sizeof digest, HexCase::Lower);
}

void CECDSACrypto::sha256(const char* input, char* output) {
    std::string hex = sha256Hex(input ? std::string_view(input) : std::string_view());
    std::memcpy(output, hex.c_str(), hex.size() + 1);
}

std::string CECDSACrypto::signedDigest(std::string_view message) { return sha256Hex(message).substr(0, 32); }

bool CECDSACrypto::RandomPrivateKey(std::string& key) {
    std::array<unsigned char, 32> raw{};
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (RAND_priv_bytes(raw.data(), static_cast<int>(raw.size())) != 1) continue;
        Bn d(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
        OPENSSL_cleanse(raw.data(), raw.size());
        if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), curveOrder()) >= 0) continue;
        key = bnToFixedHex(d.get(), HexCase::Lower);
        return !key.empty();
    }
    return false;
}

bool CECDSACrypto::GetPublicKey(std::string privateKey, std::string& uncompressed, std::string& compressed) {
    Bn d = readPrivateKey(privateKey);
    Point p(EC_POINT_new(curve()));
    if (!d || !p || EC_POINT_mul(curve(), p.get(), d.get(), nullptr, nullptr, threadCtx()) != 1) {
        std::cout << "Error at EC_POINT_mul.\n";
        return false;
    }
    uncompressed = encodePoint(p.get(), POINT_CONVERSION_UNCOMPRESSED);
    compressed = encodePoint(p.get(), POINT_CONVERSION_COMPRESSED);
    return !uncompressed.empty() && !compressed.empty();
}

bool CECDSACrypto::SignMessage(std::string privateKey, std::string message, std::string& signature) {
    Bn d = readPrivateKey(privateKey);
    EC_KEY* key = threadKey();
    Sig sig;
    if (d && key && EC_KEY_set_private_key(key, d.get()) == 1) {
        std::string digest = signedDigest(message);
        sig.reset(
            ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()), key));
        // Leave no private key behind in the per-thread key object.
        Bn one(BN_new());
        if (one && BN_one(one.get())) EC_KEY_set_private_key(key, one.get());
    }
    if (!sig) {
        std::cout << "Failed to generate EC Signature\n";
        return false;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    signature = bnToFixedHex(r, HexCase::Upper) + bnToFixedHex(s, HexCase::Upper);
    return true;
}

bool CECDSACrypto::VerifyMessageCompressed(std::string message, std::string signature, std::string publicKey) {
    if (!isSignatureText(signature) || publicKey.size() <= 65) return false;
    VerifyCache::Digest id = VerifyCache::keyOf(message, signature, publicKey);
    if (verifyCache().contains(id)) return true;
    Point point = decodePoint(publicKey);
    if (!point || !verifyDecoded(message, signature, point.get())) return false;
    verifyCache().insert(id);
    return true;
}

bool CECDSACrypto::VerifyMessage(std::string message, std::string signature, std::string publicKey) {
    Point point = decodePoint(publicKey);
    if (!point) return false;
    if (!isSignatureText(signature)) return false;
    bool ok = verifyDecoded(message, signature, point.get());
    std::cout << (ok ? "Verifed EC Signature \n" : "Failed to verify EC Signature !!! \n");
    return ok;
}

void CECDSACrypto::clearVerifyCache() { verifyCache().clear(); }

void CECDSACrypto::runTests() {
    std::cout << "Running ECDSA tests. \n";
    // The random source is exercised, but a fresh private key is never shown.
    std::string randomKey;
    bool drawn = RandomPrivateKey(randomKey) && randomKey.size() == 64;
    std::cout << "Random Key: " << (drawn ? "drawn (64 hex digits, not shown)" : "FAILED") << "\n\n";
    OPENSSL_cleanse(randomKey.data(), randomKey.size());

    // A fixed, public test key: the digest of a built-in text.
    const std::string testKey = sha256Hex("varnel ecdsa self-test key");
    std::cout << "  private [test key] " << testKey << " \n";
    std::string uncompressed, compressed;
    GetPublicKey(testKey, uncompressed, compressed);
    std::cout << "  public key: " << uncompressed << "\n";
    std::cout << "  public key compressed: " << compressed << "\n";

    const std::string message = "1234";
    std::string signature;
    SignMessage(testKey, message, signature);
    std::cout << "  Message: " << message << "\n";
    std::cout << "  Signature: " << signature << "\n";

    if (VerifyMessage(message, signature, uncompressed))
        std::cout << "\x1b[34m   uncompressed [PASS]\x1b[0m \n";
    else
        std::cout << "\x1b[35m    uncompressed [FAIL] \x1b[0m \n";
    if (VerifyMessageCompressed(message, signature, compressed))
        std::cout << "\x1b[34m    compressed [PASS]\x1b[0m \n";
    else
        std::cout << "\x1b[35m   compressed [FAIL] \x1b[0m \n";
}
