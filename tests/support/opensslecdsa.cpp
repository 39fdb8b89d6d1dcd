/*
 * Signs and verifies ECDSA over secp256k1 directly through OpenSSL, with keys and signatures
 * passed as hex text. Verification checks the text forms, turns them into a curve point and the
 * two numbers r and s, and hands these to OpenSSL with the digest. Signing runs the other way and
 * writes r and s as 128 hex digits. Malformed input or a failed OpenSSL call gives false or an
 * empty string.
 */
#include "support/opensslecdsa.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <array>
#include <memory>

#include "ledger/ecdsacrypto.h"
#include "ledger/textutil.h"

namespace testsupport {
namespace {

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

// Built once, on first use, and shared by all threads; the multiplication table is computed inside
// the initializer, before another thread can see the group.
const EC_GROUP* curve() {
    static const EC_GROUP* group = [] {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
        if (g) EC_GROUP_precompute_mult(g, nullptr);
        return g;
    }();
    return group;
}

// One key object per thread, reused between verifications: each caller must set its public key
// before use, as the previous one is still in it.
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

Bn hexToBn(std::string_view hex) {
    if (hex.empty() || !textutil::isHexText(hex)) return nullptr;
    std::string text(hex);
    BIGNUM* bn = nullptr;
    // BN_hex2bn returns the number of digits it consumed, so a count other than the text's length
    // means a failed or partial parse.
    if (BN_hex2bn(&bn, text.c_str()) != static_cast<int>(text.size())) {
        BN_free(bn);
        return nullptr;
    }
    return Bn(bn);
}

Point decodePoint(const std::string& publicKey) {
    if (!CECDSACrypto::isPublicKeyText(publicKey)) return nullptr;
    std::array<unsigned char, 65> raw{};
    textutil::hexDecode(publicKey, raw.data());
    // The length chooses the point's encoding: 66 digits give 33 bytes (compressed), 130 give 65
    // (uncompressed).
    Point p(EC_POINT_new(curve()));
    if (!p || EC_POINT_oct2point(curve(), p.get(), raw.data(), publicKey.size() / 2, threadCtx()) != 1) return nullptr;
    if (EC_POINT_is_on_curve(curve(), p.get(), threadCtx()) != 1) return nullptr;
    return p;
}

std::string bnToFixedHex(const BIGNUM* bn) {
    std::array<unsigned char, 32> buf{};
    // Pads with leading zeros, so the value 1 becomes 62 zeros and "01"; without this the split at
    // digit 64 in verification would shift.
    if (BN_bn2binpad(bn, buf.data(), static_cast<int>(buf.size())) != 32) return std::string();
    return textutil::hexEncode(buf.data(), buf.size(), textutil::HexCase::Upper);
}

}  // namespace

bool opensslVerifyDigest(std::string_view digest, const std::string& signature, const std::string& publicKey) {
    if (!CECDSACrypto::isSignatureText(signature)) return false;
    Point point = decodePoint(publicKey);
    if (!point) return false;
    Bn r = hexToBn(std::string_view(signature).substr(0, 64));
    Bn s = hexToBn(std::string_view(signature).substr(64, 64));
    if (!r || !s) return false;
    Sig sig(ECDSA_SIG_new());
    if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    // ECDSA_SIG_set0 took ownership of both numbers; keeping them here too would free them twice.
    r.release();
    s.release();
    EC_KEY* key = threadKey();
    if (!key || EC_KEY_set_public_key(key, point.get()) != 1) return false;
    return ECDSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()),
                           sig.get(), key) == 1;
}

bool opensslVerifyMessage(const std::string& message, const std::string& signature, const std::string& publicKey) {
    return opensslVerifyDigest(CECDSACrypto::signedDigest(message), signature, publicKey);
}

std::string opensslSignDigest(std::string_view digest, const std::string& privateKey) {
    Bn d = hexToBn(privateKey);
    Key key(EC_KEY_new());
    if (!d || !key || EC_KEY_set_group(key.get(), curve()) != 1 || EC_KEY_set_private_key(key.get(), d.get()) != 1)
        return std::string();
    Sig sig(ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()),
                          key.get()));
    if (!sig) return std::string();
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to sig and must not be freed here.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    return bnToFixedHex(r) + bnToFixedHex(s);
}

}  // namespace testsupport
