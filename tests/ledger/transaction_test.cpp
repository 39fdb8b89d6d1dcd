// Legacy join and payment texts. The digest vector comes from python3's
// hashlib and the fixed amounts from python's "%f"
// (tests/ledger/vectors/compression_vectors.py).
#include "ledger/transaction.h"
#include "support/commalocale.h"

#include "ledger/ecdsacrypto.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {

// 64 hex digits, a 32-byte private key. The tests derive its public key through GetPublicKey and
// verify signatures against that.
const std::string kPrivateKey = "4f36b9b6a40ff32d217850b68cfdbd3822e86927ae4872b6f93dee0d3f58f718";

std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Patterned texts in the shape of compressed public keys: a 02 or 03 prefix and 64 digits, 66
// characters in all. They are not derived from kPrivateKey, so sendPayment must sign without
// requiring that the sender match the key.
const std::string kSender = "02" + repeat("AB", 32);
const std::string kRecipient = "03" + repeat("CD", 32);
// sha256(kSender + kRecipient + "2.500000" + "7") as hex text.
const std::string kPaymentDigest = "ea0a39d8ac8e6efccb78176725619d9edf8e19bd9f98c758e51a570072ba6a6d";

// Stops right after the signature's opening quote, because the signature is checked by
// verification and not against a fixed text. Amount and id come in as finished text, so the
// expected value doesn't depend on the formatting under test.
std::string expectedPrefix(const std::string& amount, const std::string& id) {
    return "{action='payment',\n    from='" + kSender + "',\n    to='" + kRecipient + "',\n    amount=" + amount +
           ",\n    id=" + id + ",\n    signature='";
}

// Checks the layout and returns the signature inside it ("" when malformed).
std::string signatureOf(const std::string& payment, const std::string& prefix) {
    // The size test must come before the last compare: it ensures that size() - 2 can't wrap
    // around on a short text. The 128 + 2 are the signature's hex digits and the closing "'}".
    if (payment.compare(0, prefix.size(), prefix) != 0 || payment.size() != prefix.size() + 128 + 2 ||
        payment.compare(payment.size() - 2, 2, "'}") != 0)
        return std::string();
    const std::string signature = payment.substr(prefix.size(), 128);
    // Upper case only: a signature written with "ab" instead of "AB" counts as malformed.
    if (signature.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::string();
    return signature;
}

TEST(TransactionTest, JoinText) {
    EXPECT_EQ(CTransaction::joinNetwork(kSender), "{action='join',publicKey='" + kSender + "'}");
    EXPECT_EQ(CTransaction().joinNetwork(""), "{action='join',publicKey=''}");
}

TEST(TransactionTest, PaymentTextIsSignedOverItsDigest) {
    CECDSACrypto crypto;
    std::string uncompressed, compressed;
    ASSERT_TRUE(crypto.GetPublicKey(kPrivateKey, uncompressed, compressed));
    // Ties the constant to sha256Hex first, so a failure below points at the payment and not at
    // the hash.
    EXPECT_EQ(CECDSACrypto::sha256Hex(kSender + kRecipient + "2.500000" + "7"), kPaymentDigest);

    const std::string payment = CTransaction::sendPayment(kPrivateKey, kSender, kRecipient, 2.5, 7);
    const std::string signature = signatureOf(payment, expectedPrefix("2.500000", "7"));
    ASSERT_FALSE(signature.empty()) << payment;
    EXPECT_TRUE(crypto.VerifyMessageCompressed(kPaymentDigest, signature, compressed));
    // The signature covers the digest of exactly these fields.
    EXPECT_FALSE(crypto.VerifyMessageCompressed(CECDSACrypto::sha256Hex(kSender + kRecipient + "2.500000" + "8"),
                                                signature, compressed));
    EXPECT_EQ(payment.find(kPrivateKey), std::string::npos);
}

TEST(TransactionTest, NegativeIdAndAmountAreWrittenInDecimal) {
    CECDSACrypto crypto;
    std::string uncompressed, compressed;
    ASSERT_TRUE(crypto.GetPublicKey(kPrivateKey, uncompressed, compressed));
    // Amount and id are joined without a separator in the signed text, so a negative id directly
    // follows the last decimal: "-3.250000-12".
    const std::string payment = CTransaction::sendPayment(kPrivateKey, kSender, kRecipient, -3.25, -12);
    const std::string signature = signatureOf(payment, expectedPrefix("-3.250000", "-12"));
    ASSERT_FALSE(signature.empty()) << payment;
    EXPECT_TRUE(crypto.VerifyMessageCompressed(CECDSACrypto::sha256Hex(kSender + kRecipient + "-3.250000-12"),
                                               signature, compressed));
}

TEST(TransactionTest, FixedAmountMatchesPrintfF) {
    const struct {
        double amount;
        const char* text;
    } cases[] = {
        {2.5, "2.500000"},       {0.0078125, "0.007812"},  // an exact tie rounds to even
        {0.0000005, "0.000000"}, {1e21, "1000000000000000000000.000000"},
        {-3.25, "-3.250000"},    {123456.1234565, "123456.123457"},
        {0.0, "0.000000"},
    };
    // 0.0078125 is 2^-7 and held exactly, so it lies midway between 0.007812 and 0.007813 and goes
    // to the even digit. 1e21 is beyond the 64-bit integer range, so its digits can't come from a
    // conversion to such an integer.
    for (const auto& c : cases) EXPECT_EQ(CTransaction::fixedAmount(c.amount), c.text) << c.amount;
    const std::string largest = CTransaction::fixedAmount(std::numeric_limits<double>::max());
    // The largest double, about 1.8e308, has 309 digits before the point; the point and six
    // decimals add 7, giving 316 characters.
    EXPECT_EQ(largest.size(), 309u + 7u);
    EXPECT_EQ(largest.substr(0, 6), "179769");
}

TEST(TransactionTest, RefusesWhatItCannotSign) {
    EXPECT_EQ(CTransaction::sendPayment("not a key", kSender, kRecipient, 2.5, 7), "");
    // Well-formed hex, but zero is not a valid ECDSA private key.
    EXPECT_EQ(CTransaction::sendPayment(std::string(64, '0'), kSender, kRecipient, 2.5, 7), "");
    for (const double amount :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(CTransaction::sendPayment(kPrivateKey, kSender, kRecipient, amount, 7), "");
    EXPECT_FALSE(CTransaction::verifyPayment(CTransaction::sendPayment(kPrivateKey, kSender, kRecipient, 2.5, 7)));
    EXPECT_FALSE(CTransaction().verifyPayment(""));
}

TEST(TransactionTest, AmountIgnoresTheProcessLocale) {
    const std::string chosen = testsupport::enterCommaLocale();
    ASSERT_FALSE(chosen.empty()) << "no decimal-comma locale could be made";

    char printed[32];
    // The control: printf must show the comma, or the locale was not in force and the payment
    // proves nothing.
    std::snprintf(printed, sizeof printed, "%f", 2.5);
    const std::string payment = CTransaction::sendPayment(kPrivateKey, kSender, kRecipient, 2.5, 7);
    // Restored before the next ASSERT, which returns from the test on failure and would leave the
    // comma locale to later tests.
    testsupport::leaveCommaLocale();
    ASSERT_EQ(std::string(printed), "2,500000") << "locale " << chosen << " has no decimal comma";

    CECDSACrypto crypto;
    std::string uncompressed, compressed;
    ASSERT_TRUE(crypto.GetPublicKey(kPrivateKey, uncompressed, compressed));
    const std::string signature = signatureOf(payment, expectedPrefix("2.500000", "7"));
    ASSERT_FALSE(signature.empty()) << payment;
    // The same digest as in the default locale: a comma used only in the signed text would pass
    // the layout check and fail here.
    EXPECT_TRUE(crypto.VerifyMessageCompressed(kPaymentDigest, signature, compressed));
}

}  // namespace
