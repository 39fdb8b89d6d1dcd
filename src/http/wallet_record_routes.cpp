/*
 * Serves the wallet routes that join the network, change the public name and send a transfer. Each
 * route first passes admit_wallet_call, then calls its JSON function and copies the returned
 * status and body into the reply. Those functions check the request, choose the account, build a
 * record, seal it with the private key and hand it to queue_and_broadcast_record; a failed check
 * returns before anything is queued. Join and set name share name_record. A transfer also holds
 * the spend lock from reading the mempool until its record is queued.
 */
#include "http/wallet_record_routes.h"

#include <mutex>
#include <vector>

#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "http/json_text.h"
#include "http/record_submission.h"
#include "http/request_params.h"
#include "http/route_replies.h"
#include "http/wallet_access.h"
#include "http/wallet_account_routes.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/settingsfile.h"
#include "ledger/textutil.h"
#include "ledger/wallet.h"

namespace http {
namespace server3 {

namespace {

using record = CFunctions::record_structure;

wallet_record_answer answer(reply::status_type status, std::string json) { return {status, std::move(json)}; }
// The word becomes the "status" field, so clients can tell "no_wallet" from a plain "error"
// without reading the message.
wallet_record_answer refusal(reply::status_type status, const char* word, const std::string& message) {
    return answer(status, status_message_json(word, message));
}

const char kBadName[] = "Use 3-32 characters: letters, numbers, dash, or underscore.";
const char kNameTaken[] = "That public name is already taken.";

// The checks every route opens with: the wallet file, then (after the
// route's own field checks, through choose_account) the account.
bool wallet_file_missing(wallet_record_answer& out) {
    if (CWallet::fileExists(CWallet::LEGACY_WALLET_FILE)) return false;
    out = refusal(reply::not_found, "no_wallet", "Wallet file not found.");
    return true;
}

// The result has the opposite sense to wallet_file_missing: true means go on with both keys
// filled, false means return out, which then holds the 404.
bool choose_account(const request& req, const std::string& path, std::string& privateKey, std::string& publicKey,
                    wallet_record_answer& out) {
    if (selected_wallet_keys(req, path, privateKey, publicKey, account_choice::named_only)) return true;
    out = refusal(reply::not_found, "no_wallet", "Wallet account not found.");
    return false;
}

// Join and set name: the same steps around a different membership check.
wallet_record_answer name_record(const request& req, const std::string& path, CBlockDB& db, bool join) {
    wallet_record_answer out;
    if (wallet_file_missing(out)) return out;
    const std::string name = submitted_value(req, path, "name");
    // The normalized form serves just as a validity test, empty meaning unusable; the record below
    // carries the name as it was submitted. The test precedes the account choice, so a bad name
    // gets its 400 even when the account does not exist either.
    if (CLedgerState::normalizedPublicName(name).empty()) return refusal(reply::bad_request, "error", kBadName);
    std::string privateKey, publicKey;
    if (!choose_account(req, path, privateKey, publicKey, out)) return out;
    const bool joined = CLedgerState::build(db, publicKey, -1).queriedJoined;
    // Joining needs an account that has not joined, and renaming needs one that has; the other two
    // combinations are refused by this test and the next.
    if (join && joined) return refusal(reply::bad_request, "error", "This wallet is already joined.");
    if (!join && !joined)
        return refusal(reply::bad_request, "error", "Join the network before updating your public name.");
    if (!CWalletFigures::publicNameAvailable(db, name, publicKey))
        return refusal(reply::bad_request, "error", kNameTaken);

    record r = CFunctions::newOwnRecord(join ? CFunctions::JOIN_NETWORK : CFunctions::UPDATE_NAME, publicKey);
    r.name = name;
    // Sealing comes after the last field is set, because a field changed later would differ from
    // what was sealed. The hash in the reply is read from the sealed record.
    CFunctions::sealRecord(r, privateKey);
    std::string error;
    // The error text is placed in the middle of a sentence, between the prefix and a full stop.
    if (!queue_and_broadcast_record(r, error))
        return refusal(reply::bad_request, "error",
                       std::string(join ? "Unable to join network: " : "Unable to update public name: ") + error + ".");
    return answer(reply::accepted,
                  json_object()
                      .stored("status", "ok")
                      .stored("message", join ? "Join request queued and broadcast. Joined network will show yes "
                                                "after a block includes this record."
                                              : "Name update queued and broadcast. The new name will show after a "
                                                "block includes this record.")
                      .text("name", name)
                      .text("hash", r.hash)
                      .str());
}

// When admission fails, the 403 or 503 is already in the reply, so the route returns without
// touching it. The other two routes follow the same pattern.
void join_route(const route_call& call) {
    if (!admit_wallet_call(call)) return;
    const wallet_record_answer a = wallet_join_json(call.req, call.path, call.db);
    json_reply(call.rep, a.status, a.json);
}

void setname_route(const route_call& call) {
    if (!admit_wallet_call(call)) return;
    const wallet_record_answer a = wallet_setname_json(call.req, call.path, call.db);
    json_reply(call.rep, a.status, a.json);
}

void send_route(const route_call& call) {
    if (!admit_wallet_call(call)) return;
    const wallet_record_answer a = wallet_send_json(call.req, call.path, call.db);
    json_reply(call.rep, a.status, a.json);
}

}  // namespace

wallet_record_answer wallet_join_json(const request& req, const std::string& path, CBlockDB& db) {
    return name_record(req, path, db, true);
}

wallet_record_answer wallet_setname_json(const request& req, const std::string& path, CBlockDB& db) {
    return name_record(req, path, db, false);
}

// Recipient and amount are checked before the account is chosen, and the fee after it, so a bad
// fee sent with an unknown account is answered with the 404. The balance comes last because it
// needs the account, the fee and the lock.
wallet_record_answer wallet_send_json(const request& req, const std::string& path, CBlockDB& db) {
    wallet_record_answer out;
    if (wallet_file_missing(out)) return out;
    const std::string recipient = submitted_value(req, path, "recipient");
    const std::string amountText = submitted_value(req, path, "amount");
    if (recipient.empty()) return refusal(reply::bad_request, "error", "Recipient address is required.");
    if (!CECDSACrypto::isRecipientAddress(recipient))
        return refusal(reply::bad_request, "error", "Recipient address is invalid.");
    double amount = 0;
    // Writing the test as !(amount > 0) also refuses NaN, which amount <= 0 would let through.
    if (!CSettingsFile::parseAmount(amountText, amount) || !(amount > 0))
        return refusal(reply::bad_request, "error", "Amount must be greater than zero.");
    std::string privateKey, publicKey;
    if (!choose_account(req, path, privateKey, publicKey, out)) return out;
    double fee = CSettingsFile::defaultFee();
    const std::string feeText = submitted_value(req, path, "fee");
    // A missing or empty fee leaves the default in place, while one that does not parse is refused
    // rather than quietly replaced by the default.
    if (!feeText.empty() && !CSettingsFile::parseFee(feeText, fee))
        return refusal(reply::bad_request, "error", "Fee must be zero or greater.");

    // From the mempool read for the balance and the nonce until the record
    // is queued, no other send and no block drain may come between.
    CLockGuard spend(CWalletFigures::spendLock());
    // One snapshot serves both the balance and the nonce, so the two agree on which transfers are
    // still waiting. The lock is held until the function returns, which includes the call that
    // queues and broadcasts.
    const std::vector<record> pending = CMempool().peekQueueRecords();
    const double available = CWalletFigures::spendableBalance(db, publicKey, pending);
    const double total = amount + fee;
    // Spending the exact balance is allowed: with 10 available, amount 9.5 and fee 0.5 total 10
    // and pass, while a fee of 0.75 makes 10.25 and is refused.
    if (total > available)
        return refusal(reply::bad_request, "error",
                       "Insufficient balance. Amount plus fee is " + double_text(total) +
                           " VNL. Available confirmed balance is " + double_text(available) + " VNL.");
    // The transfer is built from the same pending list that the balance check used; reading the
    // mempool again here could give a nonce that does not match that check.
    const record r = sealed_wallet_transfer(db, privateKey, publicKey, recipient, amount, fee, pending);
    std::string error;
    if (!queue_and_broadcast_record(r, error))
        return refusal(reply::bad_request, "error", "Unable to send transfer: " + error + ".");
    return answer(reply::accepted, json_object()
                                       .stored("status", "ok")
                                       .stored("message", "Transfer request queued and broadcast.")
                                       .decimal("amount", amount)
                                       .decimal("fee", fee)
                                       .decimal("total", total)
                                       .number("nonce", r.nonce)
                                       .text("recipient", r.rcvkey)
                                       .text("hash", r.hash)
                                       .str());
}

// Takes no lock and checks neither balance nor recipient. The caller must hold the spend lock from
// reading pending until the record is queued, otherwise two transfers could be given the same
// nonce.
record sealed_wallet_transfer(CBlockDB& db, const std::string& privateKey, const std::string& publicKey,
                              const std::string& recipient, double amount, double fee,
                              const std::vector<record>& pending) {
    record r = CFunctions::newOwnRecord(CFunctions::TRANSFER_CURRENCY, publicKey);
    r.amt = amount;
    r.fee = fee;
    // The address is stored in upper case, so its spelling in the request does not matter; the
    // reply to a send shows this stored form.
    r.rcvkey = textutil::uppercase(recipient);
    r.nonce = CWalletFigures::nextTransferNonce(db, publicKey, pending);
    // The nonce must be set before this call, so that it is part of what is sealed.
    CFunctions::sealRecord(r, privateKey);
    return r;
}

const route_table& wallet_record_routes() {
    // Built on the first call, which C++ makes safe between threads, and kept until the program
    // ends, so callers may hold on to the reference.
    static const route_table table = {
        {"/api/wallet/join", join_route},
        {"/api/wallet/setname", setname_route},
        {"/api/wallet/send", send_route},
    };
    return table;
}

}  // namespace server3
}  // namespace http
