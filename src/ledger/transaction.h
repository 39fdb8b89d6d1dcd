// Request texts in a brace-and-quote notation of their own: a join request
// and a signed payment request. Records carry the node's real joins and
// payments; nothing in the node reads these texts.
#pragma once

#include <string>

class CTransaction {
public:
    // "{action='join',publicKey='<key>'}".
    static std::string joinNetwork(std::string publicKey);

    // The signed payment text. The signature is over the SHA-256 hex text of
    // from + to + amount (fixed, six decimals, '.' whatever the locale) + id.
    // Returns the empty text when the amount is not finite or signing fails,
    // so no unsigned payment text is ever produced.
    static std::string sendPayment(std::string privateKey, std::string from, std::string to, double amount, int id);

    // No payment text is accepted.
    static bool verifyPayment(std::string payment);

    // The amount as the payment text writes it: fixed notation, six decimals,
    // independent of the process locale. Empty for NaN and infinities.
    static std::string fixedAmount(double amount);
};
