#include "ledger/ecdsacrypto.h"

#include "ledger/terminalwriter.h"
#include "ledger/textutil.h"
#include "ledger/threadsafety.h"

// Key derivation, signing and verification run on libsecp256k1; OpenSSL
// gives SHA-256 and the secure random source. The low-level SHA-256 calls
// hash the cache keys without building a digest object per check.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace {

using textutil::HexCase;

// The one verification context of the process. Verification only reads it,
// so every thread shares it.
const secp256k1_context* verifyContext() {
    static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

// The signing context, randomised once with a seed from the secure random
// source (blinding of the generator multiplication), then only read.
const secp256k1_context* signContext() {
    static const secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<unsigned char, 32> seed{};
        // Without a seed, or should the library refuse it, signing stays
        // correct, only unblinded.
        if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) == 1) {
            const int randomised = secp256k1_context_randomize(c, seed.data());
            static_cast<void>(randomised);
        }
        OPENSSL_cleanse(seed.data(), seed.size());
        return c;
    }();
    return ctx;
}

// Both contexts are made while the program starts, before any thread uses them.
[[maybe_unused]] const bool contextsReady = verifyContext() != nullptr && signContext() != nullptr;

// A 32-byte secret that wipes itself.
struct Secret {
    std::array<unsigned char, 32> bytes{};
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// A private key text read as a number from 1 to n-1: 1 to 64 hex digits in
// either case, leading zeros allowed.
bool readPrivateKey(const std::string& text, Secret& key) {
    if (text.empty() || text.size() > 64 || !CECDSACrypto::isHexText(text)) return false;
    std::string padded(64 - text.size(), '0');
    padded += text;
    const bool read = textutil::hexDecode(padded, key.bytes.data());
    OPENSSL_cleanse(padded.data(), padded.size());
    return read && secp256k1_ec_seckey_verify(signContext(), key.bytes.data()) == 1;
}

// A public key text (02/03 compressed or 04 uncompressed, either case) that
// names a point of the curve.
bool decodePoint(const std::string& publicKey, secp256k1_pubkey& point) {
    if (!CECDSACrypto::isPublicKeyText(publicKey)) return false;
    std::array<unsigned char, 65> raw{};
    textutil::hexDecode(publicKey, raw.data());  // cannot fail: the text was checked above
    return secp256k1_ec_pubkey_parse(verifyContext(), &point, raw.data(), publicKey.size() / 2) == 1;
}

// decodePoint through a small table of the keys this thread decoded last:
// decoding a compressed key takes a square root, about a tenth of a
// verification, and the signers of a chain repeat from block to block. A
// key is decoded the same way every time, so the table changes no result;
// only keys that decode are kept.
bool decodeKnownPoint(const std::string& publicKey, secp256k1_pubkey& point) {
    struct Slot {
        std::string text;
        secp256k1_pubkey point;
    };
    constexpr std::size_t kSlots = 64;
    thread_local std::array<Slot, kSlots> known{};
    Slot& slot = known[std::hash<std::string>{}(publicKey) % kSlots];
    if (!slot.text.empty() && slot.text == publicKey) {
        point = slot.point;
        return true;
    }
    if (!decodePoint(publicKey, point)) return false;
    slot.text = publicKey;
    slot.point = point;
    return true;
}

std::string encodePoint(const secp256k1_pubkey& point, unsigned int form) {
    std::array<unsigned char, 65> raw{};
    size_t n = raw.size();
    if (secp256k1_ec_pubkey_serialize(verifyContext(), raw.data(), &n, &point, form) != 1) return std::string();
    return textutil::hexEncode(raw.data(), n, HexCase::Upper);
}

// Verification results already proven true, so that checking a chain again
// costs no elliptic-curve work. Two generations bound the memory: when the
// current set is full it becomes the previous one. The sets are split into
// shards by the digest, each with its own lock, because the verifying
// threads and the serial rules look results up at once.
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
    static constexpr size_t kGeneration = 1u << 18;  // entries of one generation, all shards together
    static constexpr size_t kShards = 64;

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
        Shard& shard = shardOf(d);
        CLockGuard lock(shard.mutex);
        return shard.current.count(d) || shard.previous.count(d);
    }
    void insert(const Digest& d) {
        Shard& shard = shardOf(d);
        CLockGuard lock(shard.mutex);
        if (shard.current.size() >= kGeneration / kShards) {
            shard.previous.swap(shard.current);
            shard.current.clear();
        }
        shard.current.insert(d);
    }
    size_t size() {
        size_t n = 0;
        for (Shard& shard : shards_) {
            CLockGuard lock(shard.mutex);
            n += shard.current.size() + shard.previous.size();
        }
        return n;
    }
    void clear() {
        for (Shard& shard : shards_) {
            CLockGuard lock(shard.mutex);
            shard.current.clear();
            shard.previous.clear();
        }
    }

private:
    struct Shard {
        CMutex mutex;
        std::unordered_set<Digest, DigestHash> current GUARDED_BY(mutex), previous GUARDED_BY(mutex);
    };
    // The digest's last byte picks the shard; its first bytes are the
    // sets' hash, so the two stay independent.
    Shard& shardOf(const Digest& d) { return shards_[d[31] % kShards]; }

    std::array<Shard, kShards> shards_;
};

// Never destroyed: the verifying helper threads live as long as the
// process and may still be putting results in while it exits.
VerifyCache& verifyCache() {
    static VerifyCache* const cache = new VerifyCache;
    return *cache;
}

// ECDSA verification of a 128-digit signature text; the key was decoded.
// r and s must each lie from 1 to n-1; a high s is turned into its low twin
// first, since the library accepts only low-s signatures and ECDSA accepts
// both.
bool verifyDecoded(std::string_view digest, const std::string& signature, const secp256k1_pubkey& point) {
    std::array<unsigned char, 64> compact{};
    if (!textutil::hexDecode(signature, compact.data())) return false;
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_signature_parse_compact(verifyContext(), &sig, compact.data()) != 1) return false;
    secp256k1_ecdsa_signature_normalize(verifyContext(), &sig, &sig);
    if (digest.size() != 32) return false;
    return secp256k1_ecdsa_verify(verifyContext(), &sig, reinterpret_cast<const unsigned char*>(digest.data()),
                                  &point) == 1;
}

}  // namespace

bool CECDSACrypto::isHexText(std::string_view text) { return textutil::isHexText(text); }

bool CECDSACrypto::isPublicKeyText(std::string_view key) {
    if (!isHexText(key)) return false;
    if (key.size() == 66) return key[0] == '0' && (key[1] == '2' || key[1] == '3');
    if (key.size() == 130) return key[0] == '0' && key[1] == '4';
    return false;
}

bool CECDSACrypto::isRecipientAddress(const std::string& key) {
    secp256k1_pubkey point;
    return key.size() == 66 && decodePoint(key, point);
}

std::string CECDSACrypto::storedAddress(std::string_view text) {
    return isHexText(text) ? textutil::uppercase(text) : std::string(text);
}

bool CECDSACrypto::isSignatureText(std::string_view signature) {
    return signature.size() == 128 && isHexText(signature);
}

std::string CECDSACrypto::sha256Hex(std::string_view input) {
    size_t zero = input.find('\0');
    if (zero != std::string_view::npos) input = input.substr(0, zero);
    // The context form: the one-call SHA256() looks the algorithm up
    // again on every call.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, input.data(), input.size());
    SHA256_Final(digest, &ctx);
    return textutil::hexEncode(digest, sizeof digest, HexCase::Lower);
}

void CECDSACrypto::sha256(const char* input, char* output) {
    std::string hex = sha256Hex(input ? std::string_view(input) : std::string_view());
    std::memcpy(output, hex.c_str(), hex.size() + 1);
}

std::string CECDSACrypto::signedDigest(std::string_view message) { return sha256Hex(message).substr(0, 32); }

bool CECDSACrypto::RandomPrivateKey(std::string& key) {
    Secret raw;
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (RAND_priv_bytes(raw.bytes.data(), static_cast<int>(raw.bytes.size())) != 1) continue;
        // Draws of 0 or of n and above are no keys; drawing again keeps the
        // keys uniform.
        if (secp256k1_ec_seckey_verify(signContext(), raw.bytes.data()) != 1) continue;
        key = textutil::hexEncode(raw.bytes.data(), raw.bytes.size(), HexCase::Lower);
        return true;
    }
    return false;
}

bool CECDSACrypto::GetPublicKey(std::string privateKey, std::string& uncompressed, std::string& compressed) {
    Secret d;
    secp256k1_pubkey point;
    if (!readPrivateKey(privateKey, d) || secp256k1_ec_pubkey_create(signContext(), &point, d.bytes.data()) != 1) {
        CTerminalWriter::writeLines(CTerminalWriter::target::out, "Error at EC_POINT_mul.\n");
        return false;
    }
    uncompressed = encodePoint(point, SECP256K1_EC_UNCOMPRESSED);
    compressed = encodePoint(point, SECP256K1_EC_COMPRESSED);
    return !uncompressed.empty() && !compressed.empty();
}

bool CECDSACrypto::SignMessage(std::string privateKey, std::string message, std::string& signature) {
    Secret d;
    secp256k1_ecdsa_signature sig;
    const std::string digest = signedDigest(message);
    // The library's deterministic nonce (from key and digest) and a low s.
    if (!readPrivateKey(privateKey, d) ||
        secp256k1_ecdsa_sign(signContext(), &sig, reinterpret_cast<const unsigned char*>(digest.data()), d.bytes.data(),
                             nullptr, nullptr) != 1) {
        CTerminalWriter::writeLines(CTerminalWriter::target::out, "Failed to generate EC Signature\n");
        return false;
    }
    std::array<unsigned char, 64> compact{};
    secp256k1_ecdsa_signature_serialize_compact(signContext(), compact.data(), &sig);
    signature = textutil::hexEncode(compact.data(), compact.size(), HexCase::Upper);
    return true;
}

namespace {

// VerifyMessageCompressed, with the triple's cache key when known already
// (else worked out here).
bool verifyTriple(const std::string& message, const std::string& signature, const std::string& publicKey,
                  const VerifyCache::Digest* known, bool* curveWork) {
    if (curveWork != nullptr) *curveWork = false;
    if (!CECDSACrypto::isSignatureText(signature) || publicKey.size() <= 65) return false;
    const VerifyCache::Digest id = known != nullptr ? *known : VerifyCache::keyOf(message, signature, publicKey);
    if (verifyCache().contains(id)) return true;
    if (curveWork != nullptr) *curveWork = true;
    secp256k1_pubkey point;
    if (!decodeKnownPoint(publicKey, point) || !verifyDecoded(CECDSACrypto::signedDigest(message), signature, point))
        return false;
    verifyCache().insert(id);
    return true;
}

}  // namespace

bool CECDSACrypto::VerifyMessageCompressed(const std::string& message, const std::string& signature,
                                           const std::string& publicKey, bool* curveWork) {
    return verifyTriple(message, signature, publicKey, nullptr, curveWork);
}

bool CECDSACrypto::VerifyMessageCompressed(const std::string& message, const std::string& signature,
                                           const std::string& publicKey, const verify_id* id) {
    return verifyTriple(message, signature, publicKey, id, nullptr);
}

CECDSACrypto::verify_id CECDSACrypto::verifyIdOf(const std::string& message, const std::string& signature,
                                                 const std::string& publicKey) {
    return VerifyCache::keyOf(message, signature, publicKey);
}

bool CECDSACrypto::VerifyMessage(std::string message, std::string signature, std::string publicKey) {
    secp256k1_pubkey point;
    if (!decodePoint(publicKey, point)) return false;
    if (!isSignatureText(signature)) return false;
    bool ok = verifyDecoded(signedDigest(message), signature, point);
    CTerminalWriter::writeLines(CTerminalWriter::target::out,
                                ok ? "Verifed EC Signature \n" : "Failed to verify EC Signature !!! \n");
    return ok;
}

bool CECDSACrypto::verifySignedDigest(std::string_view digest, const std::string& signature,
                                      const std::string& publicKey) {
    secp256k1_pubkey point;
    return isSignatureText(signature) && decodeKnownPoint(publicKey, point) && verifyDecoded(digest, signature, point);
}

bool CECDSACrypto::isCachedValid(const std::string& message, const std::string& signature,
                                 const std::string& publicKey) {
    return verifyCache().contains(VerifyCache::keyOf(message, signature, publicKey));
}

void CECDSACrypto::clearVerifyCache() { verifyCache().clear(); }

std::size_t CECDSACrypto::cachedVerifications() { return verifyCache().size(); }

void CECDSACrypto::runTests() {
    CTerminalWriter::stream out(CTerminalWriter::kind::out);
    out << "Running ECDSA tests. \n";
    // The random source is exercised, but a fresh private key is never shown.
    std::string randomKey;
    bool drawn = RandomPrivateKey(randomKey) && randomKey.size() == 64;
    out << "Random Key: " << (drawn ? "drawn (64 hex digits, not shown)" : "FAILED") << "\n\n";
    OPENSSL_cleanse(randomKey.data(), randomKey.size());

    // A fixed, public test key: the digest of a built-in text.
    const std::string testKey = sha256Hex("varnel ecdsa self-test key");
    out << "  private [test key] " << testKey << " \n";
    std::string uncompressed, compressed;
    GetPublicKey(testKey, uncompressed, compressed);
    out << "  public key: " << uncompressed << "\n";
    out << "  public key compressed: " << compressed << "\n";

    const std::string message = "1234";
    std::string signature;
    SignMessage(testKey, message, signature);
    out << "  Message: " << message << "\n";
    out << "  Signature: " << signature << "\n";

    if (VerifyMessage(message, signature, uncompressed))
        out << "\x1b[34m   uncompressed [PASS]\x1b[0m \n";
    else
        out << "\x1b[35m    uncompressed [FAIL] \x1b[0m \n";
    if (VerifyMessageCompressed(message, signature, compressed))
        out << "\x1b[34m    compressed [PASS]\x1b[0m \n";
    else
        out << "\x1b[35m   compressed [FAIL] \x1b[0m \n";
}
