// A transfer of the wallet's own currency, for every caller that sends one
// ("/api/wallet/send", "/api/exchange/withdraw", the console's "send"): the
// request's checks, then, under the spend lock, the balance rule, the next
// nonce, the seal and the hand-over for gossip. Each caller formats the
// result its own way; nothing here prints.
//
// The two routes and the console differ in two inputs only: the balance the
// total is held against (balance_rule) and whom the record is gossiped to
// (CGossipQueue::reach).
#pragma once

#include <string>

#include "ledger/functions.h"
#include "net/gossipqueue.h"

class CBlockDB;

class CTransfer {
public:
    using record = CFunctions::record_structure;

    // The balance a transfer's amount plus fee must not exceed.
    enum class balance_rule {
        spendable,            // a send: CWalletFigures::spendableBalance (confirmed, less what is on its way out)
        ledger_less_pending,  // a withdrawal: the ledger's balance at the tip less the pending outgoing sum
    };

    // Why a transfer was not sent; none when it was.
    enum class refusal {
        none,
        no_recipient,   // the recipient text is empty
        bad_recipient,  // not an address (CECDSACrypto::isRecipientAddress)
        not_decimal,    // the amount is no decimal number (CSettingsFile::parseAmount, or "-" before one)
        bad_amount,     // a decimal number, but not above 0
        insufficient,   // amount plus fee above the balance of the rule (or no sender key)
        not_sent,       // signing or the submission failed; error says why
    };

    struct result {
        bool sent = false;
        refusal reason = refusal::none;
        std::string error;          // not_sent: the reason, e.g. "unable to sign record"
        std::string mempoolReason;  // not_sent: why the mempool refused the record, when it did
        double amount = 0;          // as parsed
        double fee = 0;             // as given
        double total = 0;           // amount + fee
        double available = 0;       // the balance the rule gave (0 without a sender key)
        record rec;                 // sent: the sealed record as queued
    };

    // The request's own checks, in this order: an empty recipient, a text
    // that is no address, an amount that is no decimal number ("1,5",
    // "inf", "nan", "1e400", "0x1", empty), an amount that is not above 0
    // ("0", "-1"). The parsed amount is written to `amount` whatever the
    // outcome.
    static refusal checkRequest(const std::string& recipient, const std::string& amountText, double& amount);
    // The API's words for a refusal of checkRequest.
    static const char* requestRefusalText(refusal reason);
    // The API's words for a fee that CSettingsFile::parseFee refuses, which
    // name the bound (CSettingsFile::MAX_FEE).
    static constexpr const char* FEE_REFUSAL_TEXT = "Fee must be from 0 to 0.1.";

    // Sends `amount` plus `fee` from publicKey to recipient, after the
    // caller's checkRequest passed. Holds CWalletFigures::spendLock from
    // the mempool read for the balance and the nonce until the record is
    // queued, so no other send and no block drain comes between. The record
    // carries the recipient in its stored form (CECDSACrypto::storedAddress)
    // and the sender's next nonce; it reaches the mempool and the gossip
    // queue through CRecordSubmission::submit.
    static result send(CBlockDB& db, const std::string& privateKey, const std::string& publicKey,
                       const std::string& recipient, double amount, double fee, balance_rule rule,
                       CGossipQueue::reach reach);
};
