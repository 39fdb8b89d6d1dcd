/*
 * Builds the texts of join and payment requests, signing a payment over a digest of its fields and
 * giving an empty text when a step fails.
 */
#include "ledger/transaction.h"

#include "ledger/ecdsacrypto.h"

#include <charconv>
#include <cmath>

std::string CTransaction::joinNetwork(std::string publicKey) { return "{action='join',publicKey='" + publicKey + "'}"; }

std::string CTransaction::fixedAmount(double amount) {
    if (!std::isfinite(amount)) return std::string();
    // Largest double in fixed notation: 309 integer digits, sign, point, six decimals.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, amount, std::chars_format::fixed, 6);
    if (result.ec != std::errc()) return std::string();
    return std::string(buffer, result.ptr);
}

std::string CTransaction::sendPayment(std::string privateKey, std::string from, std::string to, double amount, int id) {
    const std::string amountText = fixedAmount(amount);
    // Stops before anything is hashed or signed when the amount has no text form.
    if (amountText.empty()) return std::string();
    const std::string idText = std::to_string(id);
    // The same amount text goes into the digest and the request: 2.5 is hashed and written as
    // "2.500000", so a change to its format changes what is signed.
    const std::string digest = CECDSACrypto::sha256Hex(from + to + amountText + idText);

    std::string signature;
    CECDSACrypto crypto;
    if (!crypto.SignMessage(std::move(privateKey), digest, signature) || signature.empty()) return std::string();

    return "{action='payment',\n    from='" + from + "',\n    to='" + to + "',\n    amount=" + amountText +
           ",\n    id=" + idText + ",\n    signature='" + signature + "'}";
}

bool CTransaction::verifyPayment(std::string) { return false; }
