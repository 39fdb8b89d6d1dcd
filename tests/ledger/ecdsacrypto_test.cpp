// Keys, digests and signatures, checked against the openssl command line;
// and the verifier against OpenSSL's own ECDSA verify on generated cases.
#include "ledger/ecdsacrypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/workdir.h"
#include "ledger/textutil.h"
#include "support/opensslecdsa.h"
#include "support/shellcommand.h"

namespace {

// The command's standard output, marked "FAILED(status): " in front when it
// did not exit with 0, so that a comparison shows the failure.
std::string run(const std::string& cmd) {
    int rc = 0;
    std::string out = testsupport::runShell(cmd, &rc);
    if (rc != 0) out = "FAILED(" + std::to_string(rc) + "): " + out;
    return out;
}

// An odd last digit is dropped, because the loop needs two digits per byte. std::stoi throws when
// a pair does not start like a number, so callers pass plain hex text only.
std::string hexToBytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The loop variable is unsigned so that c >> 4 stays within 0 to 15. A signed char of 0x80 or more
// would give a negative index into the digit table. Byte 0xBA gives "BA", or "ba" with upper set
// to false.
std::string bytesToHex(const std::string& bytes, bool upper = true) {
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* d = upper ? up : lo;
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// DER INTEGER of a 32-byte big-endian number.
std::string derInteger(std::string bytes) {
    while (bytes.size() > 1 && bytes[0] == 0 && !(static_cast<unsigned char>(bytes[1]) & 0x80)) bytes.erase(0, 1);
    // DER integers are signed, so a value whose top bit is set needs a zero byte in front or it
    // would read as negative. This is also why the loop above keeps a zero that stands before such
    // a byte. A 32-byte number starting with BA becomes 33 bytes and is written as 02 21 00 BA and
    // so on.
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(0, 1, '\0');
    return std::string("\x02", 1) + static_cast<char>(bytes.size()) + bytes;
}

std::string derSignature(const std::string& sigHex) {
    std::string body = derInteger(hexToBytes(sigHex.substr(0, 64))) + derInteger(hexToBytes(sigHex.substr(64)));
    // Each integer takes at most 2 + 33 bytes, so the body is at most 70 bytes long. That is below
    // 128, and the one-byte length form is enough.
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

// r and s of a DER signature as the 128-digit text.
std::string sigFromDer(const std::string& der) {
    // Skips the sequence tag and its single length byte. Two integers of this size never need a
    // longer length field.
    size_t p = 2;
    std::string out;
    for (int i = 0; i < 2; ++i) {
        // At p stands the integer tag, at p + 1 its length, and the value follows.
        size_t len = static_cast<unsigned char>(der[p + 1]);
        std::string v = der.substr(p + 2, len);
        while (v.size() > 32 && v[0] == 0) v.erase(0, 1);
        // DER drops leading zero bytes, so a short value is padded on the left to its full 32
        // bytes. A 31-byte r becomes "00" and 62 more digits. Without this, s would no longer
        // start at digit 64.
        out += bytesToHex(std::string(32 - v.size(), '\0') + v);
        p += 2 + len;
    }
    return out;
}

// Gives each test a temporary directory of its own for the files that pass between the test and
// the openssl command. The file names are fixed, so a later write in the same test replaces the
// earlier content.
class Workdir : public testing::Test {
protected:
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The signed value for a message, computed by the openssl command line.
    std::string opensslSignedDigest(const std::string& message) {
        testsupport::spit(path("msg"), message);
        std::string line = run("openssl dgst -sha256 -r " + path("msg"));
        // With -r the digest comes first on the line. Its first 32 hex digits, kept as text, are
        // the 32 bytes that get signed; they are not decoded to 16 bytes. If the command fails,
        // the text starts with "FAILED(" and the comparison or verification that uses it fails
        // too.
        return line.substr(0, 32);
    }
    // temp must stay declared before dir, because members are initialised in this order and dir
    // takes its value from temp.
    testsupport::TempDir temp{"varnel-ecdsa"};
    const std::string dir = temp.path();
};

using Ecdsa = Workdir;

}  // namespace

TEST(EcdsaDigest, Sha256Texts) {
    CECDSACrypto c;
    // 64 digits and the closing zero byte.
    char out[65];
    c.sha256("abc", out);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(CECDSACrypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Hashing stops at the first zero byte, so these seven bytes hash like "abc". Message
    // verification below keeps the same rule.
    EXPECT_EQ(CECDSACrypto::sha256Hex(std::string("abc\0def", 7)), CECDSACrypto::sha256Hex("abc"));
    // The value to sign is the first half of the hash text, in lower case.
    EXPECT_EQ(CECDSACrypto::signedDigest("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(EcdsaKeys, KnownPublicKeys) {
    CECDSACrypto c;
    std::string un, co;
    // Private key 1 yields the generator point itself. Its y ends in the even digit 8, hence the
    // prefix 02; an odd y gives 03, as with the abcdef key below.
    ASSERT_TRUE(c.GetPublicKey(std::string(63, '0') + "1", un, co));
    EXPECT_EQ(co, "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798");
    EXPECT_EQ(un,
              "0479BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"
              "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8");
    ASSERT_TRUE(c.GetPublicKey(std::string(63, '0') + "2", un, co));
    EXPECT_EQ(co, "02C6047F9441ED7D6D3045406E95C07CD85C778E4B8CEF3CA7ABAC09B95C709EE5");
    // Upper- and lower-case private key texts read the same (0xabcdef times
    // the generator, computed by a separate python implementation).
    std::string un2, co2;
    ASSERT_TRUE(c.GetPublicKey(std::string(58, '0') + "abcdef", un, co));
    ASSERT_TRUE(c.GetPublicKey(std::string(58, '0') + "ABCDEF", un2, co2));
    EXPECT_EQ(co, "0312FAAE608BD6562562B8F85564664CD1FDCD667F6B24B2B221EF86B9231F4D74");
    EXPECT_EQ(co2, co);
    EXPECT_EQ(un2, un);
}

// A recipient is a compressed key that names a point of the curve (x = 1 is
// on it, x = 5 is not: python's Euler criterion over the field prime).
TEST(EcdsaKeys, RecipientAddressRule) {
    const std::string g = "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798";
    // Both texts have 66 digits, so cutting the first two leaves a 64-digit x to put behind a
    // prefix.
    const std::string x1 = std::string(65, '0') + "1", x5 = std::string(65, '0') + "5";
    struct Case {
        std::string key;
        bool valid;
    };
    // Each refused key breaks one rule at a time where possible: x not on the curve, x out of
    // range, wrong prefix, wrong length or a digit that is not hex. Prefixes 02 and 03 are both
    // valid for the same x, since they name its two points.
    const std::vector<Case> cases = {
        {g, true},
        {"03" + g.substr(2), true},
        {textutil::lowercase(g), true},
        {"02" + x1.substr(2), true},
        {"02" + x5.substr(2), false},
        {"02" + std::string(64, 'F'), false},  // x above the field prime
        {"04" + g.substr(2), false},
        {"01" + g.substr(2), false},
        {g.substr(0, 64), false},
        {g + "00", false},
        {"02" + std::string(63, '1') + "G", false},
        {"", false},
        // The uncompressed form of a valid point is no address.
        {"0479BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"
         "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(CECDSACrypto::isRecipientAddress(c.key), c.valid) << c.key;
}

TEST(EcdsaKeys, RandomKeysAndStrictDecoding) {
    CECDSACrypto c;
    std::string a, b;
    ASSERT_TRUE(c.RandomPrivateKey(a));
    ASSERT_TRUE(c.RandomPrivateKey(b));
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    // Private keys are written in lower case, unlike public keys and signatures, which come out in
    // upper case.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::string n = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
    // A private key must be a number from 1 to n - 1 written in hex. The list has the empty text,
    // both values just outside the range (0 and n), text that is not hex, a sign, one digit too
    // many and a leading blank.
    const std::string badKeys[] = {"", std::string(64, '0'), n, "zz", "-1", std::string(65, '1'), " 1"};
    for (const auto& k : badKeys) {
        // The marker shows whether a failed signing touches its output; sig must still hold it
        // afterwards.
        std::string un = "keep", co = "keep", sig = "keep";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(c.GetPublicKey(k, un, co)) << k;
        EXPECT_FALSE(c.SignMessage(k, "m", sig)) << k;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sig, "keep");
        // Both calls together print exactly these two lines, so the capture has to span the two of
        // them for every key.
        EXPECT_EQ(out, "Error at EC_POINT_mul.\nFailed to generate EC Signature\n");
    }
    // n-1 is the largest key.
    std::string nMinus1 = n.substr(0, 63) + "0";
    std::string un, co;
    EXPECT_TRUE(c.GetPublicKey(nMinus1, un, co));
}

TEST(EcdsaSignatures, VerificationRules) {
    CECDSACrypto c;
    std::string priv, un, co, sig;
    ASSERT_TRUE(c.RandomPrivateKey(priv));
    ASSERT_TRUE(c.GetPublicKey(priv, un, co));
    ASSERT_TRUE(c.SignMessage(priv, "message", sig));
    ASSERT_EQ(sig.size(), 128u);
    // Signature text is upper case, yet the checks below show that lower-case signatures and keys
    // verify as well.
    EXPECT_EQ(sig.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    EXPECT_TRUE(c.VerifyMessageCompressed("message", sig, co));
    EXPECT_TRUE(c.VerifyMessageCompressed("message", sig, un));
    std::string lower = sig, lowerKey = co;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
    for (auto& ch : lowerKey) ch = static_cast<char>(std::tolower(ch));
    EXPECT_TRUE(c.VerifyMessageCompressed("message", lower, lowerKey));
    EXPECT_FALSE(c.VerifyMessageCompressed("other", sig, co));
    // The message counts up to its first zero byte.
    EXPECT_TRUE(c.VerifyMessageCompressed(std::string("message\0tail", 12), sig, co));

    struct Case {
        std::string sig, key;
    };
    // An x of 2^256 - 1 lies above the field prime, so this key has the right length and prefix
    // but names no point.
    std::string notPoint = "02" + std::string(64, 'F');
    std::string flipped = sig;
    // Puts a different valid hex digit in place, so the text stays well formed and only the value
    // of r changes. Otherwise the case would test the text reading instead of the signature
    // arithmetic.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const Case bad[] = {
        {sig.substr(0, 127), co},
        {sig + "0", co},
        {sig, co.substr(0, 65)},
        {sig, notPoint},
        {sig, "05" + co.substr(2)},
        {sig, co + "00"},
        {sig.substr(0, 127) + "G", co},
        {std::string(128, '0'), co},
        {flipped, co},
        {sig, "04" + un.substr(2, 64) + std::string(64, '0')},
    };
    // Every entry is checked against the message that the good signature belongs to, so the
    // refusal comes from the changed signature or key. The last key keeps the right x but has y =
    // 0 and therefore is not on the curve.
    for (const auto& b : bad) EXPECT_FALSE(c.VerifyMessageCompressed("message", b.sig, b.key)) << b.sig << " " << b.key;

    // The nonce comes from key and digest: the same message signs the same
    // way, another message another way.
    std::string sig2, sig3;
    ASSERT_TRUE(c.SignMessage(priv, "message", sig2));
    ASSERT_TRUE(c.SignMessage(priv, "other", sig3));
    EXPECT_EQ(sig, sig2);
    EXPECT_NE(sig, sig3);

    // Cached results never turn a failure into a success.
    CECDSACrypto::clearVerifyCache();
    // The first call starts with an empty cache and the second repeats it exactly. The third
    // differs in the message only, so a cache that looked up just signature and key would wrongly
    // accept it.
    EXPECT_TRUE(c.VerifyMessageCompressed("message", sig, co));
    EXPECT_TRUE(c.VerifyMessageCompressed("message", sig, co));
    EXPECT_FALSE(c.VerifyMessageCompressed("message2", sig, co));
}

// Deterministic low-s signatures, computed by tests/ledger/vectors/ecdsa_vectors.py
// (plain Python curve arithmetic and the nonce of RFC 6979).
TEST(EcdsaSignatures, DeterministicVectors) {
    // The expected texts are compared exactly, so a change of nonce derivation, s normalisation or
    // letter case shows here even when the signature would still verify.
    struct Vector {
        const char *priv, *message, *compressed, *signature;
    };
    // The keys include both ends of the valid range, 1 and n - 1. Multiplying by n - 1 gives the
    // negated generator, so the third public key has the same x as the first and only the prefix
    // changes from 02 to 03. The last message is empty, which must also be signable.
    const Vector vectors[] = {
        // Output of: python3 tests/ledger/vectors/ecdsa_vectors.py
        {"0000000000000000000000000000000000000000000000000000000000000001", "1234",
         "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
         "7324481BCAA7A9C17C71715907C9DC916431AAB472F0DCAE2E8AEBCD8909403738BC39549805FCC120D66487654E404D2BF22CFF043AF"
         "C60FCEFC1E8357A9950"},
        {"8fd3997d7eccf32371b2feab5f0240fdd918811a6063017b926ef2a9044cb4f7", "a block hash",
         "0305FC9DEC9C1048E1EBAADF809D4F0961643F0FF457C56118D7BD59A065F7D0E7",
         "167F13D8D0526514B0B884EDD7E351ADDC2EF7B5CFE282F9CFF99A36AA70A61A2440E330A44127A09192F48823B5F5979AB591FDDE265"
         "322E76F1A7EE43A5828"},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", "",
         "0379BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
         "1ED32C63D839F6E986D0D138BE92AB4D67314A44B8924498B63D56AD996F6A4915D74486126D84DB9E279C7974BA4478B9A5DA6F48858"
         "5A286F284043D7B2B87"},
    };
    CECDSACrypto c;
    for (const auto& v : vectors) {
        std::string un, co, sig;
        ASSERT_TRUE(c.GetPublicKey(v.priv, un, co));
        EXPECT_EQ(co, v.compressed);
        ASSERT_TRUE(c.SignMessage(v.priv, v.message, sig));
        EXPECT_EQ(sig, v.signature) << v.message;
        EXPECT_TRUE(c.VerifyMessageCompressed(v.message, sig, co));
    }
}

TEST(EcdsaSignatures, PrintingVerifierAndSelfTest) {
    CECDSACrypto c;
    std::string priv, un, co, sig;
    c.RandomPrivateKey(priv);
    c.GetPublicKey(priv, un, co);
    c.SignMessage(priv, "m", sig);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c.VerifyMessage("m", sig, un));
    EXPECT_FALSE(c.VerifyMessage("n", sig, un));
    EXPECT_FALSE(c.VerifyMessage("m", "zz", un));
    // Three calls leave only two lines, so one of the two refusals returns false without printing.
    // The text is compared exactly.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Verifed EC Signature \nFailed to verify EC Signature !!! \n");

    testing::internal::CaptureStdout();
    c.runTests();
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests whether the output starts with this text.
    EXPECT_EQ(out.rfind("Running ECDSA tests. \n", 0), 0u);
    // The colour codes are part of the expected text. Both key forms must report a pass, and the
    // word FAIL must not appear anywhere in the output.
    EXPECT_NE(out.find("\x1b[34m   uncompressed [PASS]\x1b[0m \n"), std::string::npos);
    EXPECT_NE(out.find("\x1b[34m    compressed [PASS]\x1b[0m \n"), std::string::npos);
    EXPECT_NE(out.find("  Message: 1234\n"), std::string::npos);
    EXPECT_EQ(out.find("FAIL"), std::string::npos);
}

// One direction of the exchange: the class signs and the openssl command verifies. This catches a
// mistake that the class's own signer and verifier might share.
TEST_F(Ecdsa, CodeSignaturesVerifyWithOpenssl) {
    CECDSACrypto c;
    for (int i = 0; i < 3; ++i) {
        std::string priv, un, co, sig;
        ASSERT_TRUE(c.RandomPrivateKey(priv));
        ASSERT_TRUE(c.GetPublicKey(priv, un, co));
        std::string message = "record hash " + std::to_string(i);
        ASSERT_TRUE(c.SignMessage(priv, message, sig));
        // SubjectPublicKeyInfo of a compressed secp256k1 point.
        std::string spki = hexToBytes("3036301006072a8648ce3d020106052b8104000a032200") + hexToBytes(co);
        // The lengths inside the fixed header are those of a 33-byte key, so the uncompressed form
        // cannot be put behind it.
        testsupport::spit(path("pub.der"), spki);
        testsupport::spit(path("sig.der"), derSignature(sig));
        // pkeyutl takes its input as a finished digest and does not hash it again, so the file
        // must hold exactly the 32 bytes that were signed.
        testsupport::spit(path("digest"), opensslSignedDigest(message));
        std::string out = run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + path("pub.der") + " -in " +
                              path("digest") + " -sigfile " + path("sig.der") + " 2>&1");
        // Standard error is merged into the output, so the message is found on either stream, and
        // a failure prints what the command said.
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
        // And a different message's digest does not verify.
        testsupport::spit(path("digest"), opensslSignedDigest(message + "x"));
        // Key and signature files stay as they were and only the digest changes, so the signature
        // must now be refused.
        out = run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + path("pub.der") + " -in " + path("digest") +
                  " -sigfile " + path("sig.der") + " 2>&1");
        EXPECT_EQ(out.find("Signature Verified Successfully"), std::string::npos) << out;
    }
}

// The other direction: openssl makes the key and the signatures, and the class must derive the
// same public keys and accept the signatures.
TEST_F(Ecdsa, OpensslSignaturesVerifyInCode) {
    CECDSACrypto c;
    // Success prints nothing. An error message or a nonzero exit status makes the text non-empty
    // and stops the test before the key file is used.
    ASSERT_EQ(run("openssl ecparam -name secp256k1 -genkey -noout -out " + path("k.pem") + " 2>&1"), "");
    run("openssl ec -in " + path("k.pem") + " -pubout -conv_form compressed -outform DER -out " + path("c.der") +
        " 2>&1");
    run("openssl ec -in " + path("k.pem") + " -pubout -conv_form uncompressed -outform DER -out " + path("u.der") +
        " 2>&1");
    // The encoded public key ends with the raw point, so the last 33 bytes are the compressed
    // form. The last 65 bytes of the other file are the uncompressed form.
    std::string compressed =
        bytesToHex(testsupport::slurp(path("c.der")).substr(testsupport::slurp(path("c.der")).size() - 33));
    std::string uncompressed =
        bytesToHex(testsupport::slurp(path("u.der")).substr(testsupport::slurp(path("u.der")).size() - 65));

    // The private key openssl made derives the same public keys here.
    std::string text = run("openssl ec -in " + path("k.pem") + " -text -noout 2>/dev/null");
    // The private key is printed between the labels "priv:" and "pub:", as hex bytes separated by
    // colons and spread over several lines.
    size_t a = text.find("priv:"), b = text.find("pub:");
    ASSERT_NE(a, std::string::npos);
    std::string priv;
    // Keeps the hex digits and drops colons, blanks and line breaks; a + 5 steps over the label. A
    // leading 00 byte may be printed, which would make 66 digits, so the loop below cuts the text
    // back to 64.
    for (char ch : text.substr(a + 5, b - a - 5))
        if (std::isxdigit(static_cast<unsigned char>(ch))) priv += ch;
    while (priv.size() > 64 && priv.rfind("00", 0) == 0) priv.erase(0, 2);
    std::string un, co;
    ASSERT_TRUE(c.GetPublicKey(priv, un, co));
    EXPECT_EQ(co, compressed);
    EXPECT_EQ(un, uncompressed);

    for (const std::string message : {"1234", "a block hash"}) {
        testsupport::spit(path("digest"), opensslSignedDigest(message));
        run("openssl pkeyutl -sign -inkey " + path("k.pem") + " -in " + path("digest") + " -out " + path("sig.der"));
        // The command writes DER, while the class reads r and s as 128 digits, so the signature is
        // converted first.
        std::string sig = sigFromDer(testsupport::slurp(path("sig.der")));
        EXPECT_TRUE(c.VerifyMessageCompressed(message, sig, compressed)) << sig;
        EXPECT_TRUE(c.VerifyMessageCompressed(message, sig, uncompressed));
        EXPECT_FALSE(c.VerifyMessageCompressed(message + ".", sig, compressed));
    }
}

TEST(EcdsaThreads, ConcurrentSignAndVerify) {
    std::vector<std::thread> threads;
    // The vector has its full size before the first thread starts, and each thread writes only its
    // own element. That is why the counters need no lock.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes while the threads run; ok is
        // captured by reference and outlives them through the join below.
        threads.emplace_back([t, &ok] {
            CECDSACrypto c;
            std::string priv, un, co;
            c.RandomPrivateKey(priv);
            c.GetPublicKey(priv, un, co);
            for (int i = 0; i < 25; ++i) {
                std::string sig, m = std::to_string(t) + ":" + std::to_string(i);
                // A round counts only if signing works, the signature verifies and the same
                // signature is refused for a changed message. A mix-up of results between threads
                // would therefore lower the count.
                if (c.SignMessage(priv, m, sig) && c.VerifyMessageCompressed(m, sig, co) &&
                    !c.VerifyMessageCompressed(m + "!", sig, co))
                    ++ok[t];
            }
        });
    }
    // All threads must be joined before ok is read.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 25);
}

// ---------------------------------------------------------------------------
// The node's verifier against OpenSSL's ECDSA_do_verify (with the text
// reading the node has always had) on about 10,000 generated cases: valid
// signatures from both signers, their high-s twins, r or s of 0, of n and
// above n, every byte of digest, signature and key flipped, keys off the
// curve, uncompressed keys and odd text forms. Every node must reach the
// same verdict whichever library it runs on, so a single disagreement fails.

namespace {

using Bytes = std::array<unsigned char, 32>;

// n, the order of the curve's group: r and s must lie from 1 to n - 1. kField below is p, the
// prime of the coordinates, which x and y must stay under. Both are 64 digits, as bytesOf expects.
const std::string kOrder = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
const std::string kField = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F";

// Expects 64 digits, since the target holds 32 bytes. The result of the decoding is not looked at.
Bytes bytesOf(const std::string& hex64) {
    Bytes b{};
    textutil::hexDecode(hex64, b.data());
    return b;
}
std::string hexOf(const Bytes& b) { return textutil::hexEncode(b.data(), b.size(), textutil::HexCase::Upper); }

// a - b and a + b on 256-bit big-endian numbers, modulo 2^256.
std::string subtract(const std::string& a, const std::string& b) {
    Bytes x = bytesOf(a), y = bytesOf(b), out{};
    // Works from the last byte to the first, as in subtraction by hand. A negative d keeps its low
    // 8 bits, which adds 256, and borrows one from the next byte: 0 - 1 gives FF in every place.
    // The last borrow is dropped.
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
    // The same walk with a carry; d is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. The
    // carry out of the first byte is dropped, so n plus a large r wraps around to a smaller number
    // instead of growing to 65 digits.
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
    // Fills the last four bytes, lowest byte last, so small(1) is 63 zeros and a 1. The fixed
    // width lets the result stand in for r or s.
    for (int i = 31; i >= 28; --i, v >>= 8) b[i] = static_cast<unsigned char>(v & 0xFF);
    return hexOf(b);
}

// One byte of a hex text XORed with a nonzero mask.
std::string flipByte(const std::string& hex, size_t byte, unsigned char mask) {
    unsigned char b = 0;
    // Byte i occupies digits 2i and 2i + 1. With mask 0F the byte "0A" becomes "05". The mask must
    // not be 0, or the case would equal the unchanged one.
    textutil::hexDecode(hex.substr(2 * byte, 2), &b);
    b ^= mask;
    std::string out = hex;
    out.replace(2 * byte, 2, textutil::hexEncode(&b, 1, textutil::HexCase::Upper));
    return out;
}

std::string lower(std::string s) {
    // The cast is needed because tolower is undefined for negative values.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One input for both verifiers. The digest is raw bytes, while signature and key are texts that
// may be malformed on purpose. kind points to a string literal and is used only in failure
// messages.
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
        // Counts what OpenSSL accepts, so the totals checked at the end describe the generated
        // cases and do not depend on the verifier under test.
        accepted += reference;
        // ADD_FAILURE lets the test go on, so one run lists every disagreement.
        if (ours != reference)
            ADD_FAILURE() << c.kind << ": ours " << ours << ", OpenSSL " << reference << "\n  sig " << c.signature
                          << "\n  key " << c.key;
    }
    // The fixed seed gives the same masks and random values in each run. They are drawn in
    // sequence, so inserting a draw changes all the later ones.
    std::mt19937_64 rng{20240611};
    std::string randomHex(size_t bytes) {
        std::string raw(bytes, '\0');
        for (auto& ch : raw) ch = static_cast<char>(rng() & 0xFF);
        return textutil::hexEncode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                   textutil::HexCase::Upper);
    }
    // rng() % 255 is 0 to 254, so the mask is 1 to 255 and a flipped byte is sure to differ.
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
        // The key is the hash of a fixed text, so the 40 keys are the same in each run. The
        // signatures made by OpenSSL still vary with their nonce.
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
        // If (r, s) verifies, so does (r, n - s). Both verifiers therefore have to accept the
        // twin, although SignMessage itself writes only the low one.
        const std::string twinS = subtract(kOrder, s);
        // Comparing the texts orders them like numbers because both have 64 digits; this needs the
        // same letter case on both sides.
        highS += s > twinS;

        const std::string otherDigest = CECDSACrypto::signedDigest(message + "!");
        // This local list hides the fixture's counter of the same name until the end of the loop
        // body. The 40 entries here and the 218 added below make 258 cases per base.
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
        // The digest is raw input, not hex to be decoded, so a flipped byte may be any value and
        // still forms a valid digest.
        for (size_t i = 0; i < 32; ++i) {
            std::string d = digest;
            d[i] = static_cast<char>(d[i] ^ mask());
            cases.push_back({d, sig, co, "digest byte flipped"});
        }
        // The first 32 bytes belong to r, the others to s.
        for (size_t i = 0; i < 64; ++i)
            cases.push_back({digest, flipByte(sig, i, mask()), co, "signature byte flipped"});
        // Byte 0 is the prefix; the other 32 are x. In the uncompressed key below, bytes 33 to 64
        // are y.
        for (size_t i = 0; i < 33; ++i) cases.push_back({digest, sig, flipByte(co, i, mask()), "key byte flipped"});
        for (size_t i = 0; i < 65; ++i)
            cases.push_back({digest, sig, flipByte(un, i, mask()), "key byte flipped (04)"});
        for (const Case& c : cases) check(c);

        // The whole path through the cache agrees too.
        for (const Case& c : cases) {
            // VerifyMessageCompressed computes the digest from the message, so a case with another
            // digest cannot be expressed here. That leaves out 33 cases per base: the other digest
            // and the 32 flipped ones.
            if (c.digest != digest) continue;
            EXPECT_EQ(crypto.VerifyMessageCompressed(message, c.signature, c.key),
                      testsupport::opensslVerifyMessage(message, c.signature, c.key))
                << c.kind;
        }
    }
    // Here cases is the fixture's counter again: 40 * 258 = 10320. Taking more than 8 cases away
    // from each base would break this bound.
    EXPECT_GE(cases, 10000u);
    // Both twins of every base, in both key forms, plus the case variants.
    EXPECT_GE(accepted, static_cast<size_t>(kBases) * 6);
    // Only the 20 signatures from OpenSSL can add to this. With each one high about half of the
    // time, a run without any has a chance of about one in a million.
    EXPECT_GT(highS, 0u) << "no OpenSSL signature with a high s";
    // With 10320 cases fewer than 1032 may be accepted, while the line above asks for at least
    // 240.
    EXPECT_LT(accepted, cases / 10) << "most cases must be refusals";
}
