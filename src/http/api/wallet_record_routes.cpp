/*
 * Turns wallet requests into signed records for joining, naming and transfers, and hands them to
 * the node's queue. Each route handler checks access and then calls its public wallet_..._json
 * function, which does the work and returns a status and body without checking access itself. The
 * work runs in a fixed order: wallet file, the request's main fields, the account's keys, then the
 * submission, and the first failure ends it. Join and set name share name_record, while a transfer
 * has its own path through CTransfer.
 */
#include "http/api/wallet_record_routes.h"

#include <string>

#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "http/api/json_text.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"
#include "http/api/wallet_access.h"
#include "http/api/wallet_account_routes.h"
#include "ledger/settingsfile.h"
#include "ledger/wallet.h"
#include "service/namerecord.h"
#include "service/transfer.h"

namespace http {
namespace server3 {

namespace {

// Takes json by value so that a freshly built body is moved into the answer, not copied.
wallet_record_answer answer(reply::status_type status, std::string json) { return {status, std::move(json)}; }
// A refusal; a record the mempool refused carries the mempool's reason
// beside the message.
wallet_record_answer refusal(reply::status_type status, const char* word, const std::string& message,
                             const std::string& reason = std::string()) {
    return answer(status, status_message_json(word, message, reason));
}

// The checks every route opens with: the wallet file, then (after the
// route's own field checks, through choose_account) the account.
bool wallet_file_missing(wallet_record_answer& out) {
    // True means stop and return out, the opposite sense of choose_account below. The test looks
    // at the legacy file whichever account the request names. When the file exists, out is left as
    // it was.
    if (CWallet::fileExists(CWallet::LEGACY_WALLET_FILE)) return false;
    out = refusal(reply::not_found, "no_wallet", "Wallet file not found.");
    return true;
}

bool choose_account(const request& req, const std::string& path, std::string& privateKey, std::string& publicKey,
                    wallet_record_answer& out) {
    // These routes sign, so named_only is required: a named account that does not exist gives the
    // 404 instead of the active account's keys. A request that names none still gets the active
    // account.
    if (selected_wallet_keys(req, path, privateKey, publicKey, account_choice::named_only)) return true;
    out = refusal(reply::not_found, "no_wallet", "Wallet account not found.");
    return false;
}

// Join and set name: the one name record with the ledger's membership.
wallet_record_answer name_record(const request& req, const std::string& path, CBlockDB& db, CNameRecord::kind what) {
    wallet_record_answer out;
    if (wallet_file_missing(out)) return out;
    const std::string name = submitted_value_any(req, path, "name");
    // Checked before the keys are read and the ledger is built, so a bad name costs neither.
    if (!CNameRecord::validName(name)) return refusal(reply::bad_request, "error", CNameRecord::BAD_NAME_TEXT);
    std::string privateKey, publicKey;
    if (!choose_account(req, path, privateKey, publicKey, out)) return out;
    const bool join = what == CNameRecord::kind::join;
    // Membership is read from the ledger at the chain tip for the signing key. submit gets it as
    // an argument, and its answer tells a second join (already_joined) from a rename without
    // membership (not_joined).
    const bool joined = CLedgerState::build(db, publicKey, -1).queriedJoined;
    const CNameRecord::result r =
        CNameRecord::submit(db, what, name, privateKey, publicKey, joined, CGossipQueue::reach::relay_and_peers);
    // There is no default branch: a value without a case would fall through to the 202 answer
    // below, so a new refusal needs its own case here.
    switch (r.reason) {
        case CNameRecord::refusal::none: break;
        case CNameRecord::refusal::bad_name: return refusal(reply::bad_request, "error", CNameRecord::BAD_NAME_TEXT);
        case CNameRecord::refusal::already_joined:
            return refusal(reply::bad_request, "error", "This wallet is already joined.");
        case CNameRecord::refusal::not_joined:
            return refusal(reply::bad_request, "error", "Join the network before updating your public name.");
        case CNameRecord::refusal::name_taken:
            return refusal(reply::bad_request, "error", CNameRecord::NAME_TAKEN_TEXT);
        // The record could not be handed over. The message joins the action, r.error and a full
        // stop, and the mempool's own reason travels beside it.
        case CNameRecord::refusal::not_sent:
            return refusal(
                reply::bad_request, "error",
                std::string(join ? "Unable to join network: " : "Unable to update public name: ") + r.error + ".",
                r.mempoolReason);
    }
    // Accepted, not ok, because the record still waits for a block; the hash lets the caller look
    // for it later.
    return answer(reply::accepted,
                  json_object()
                      .stored("status", "ok")
                      .stored("message", join ? "Join request queued and broadcast. Joined network will show yes "
                                                "after a block includes this record."
                                              : "Name update queued and broadcast. The new name will show after a "
                                                "block includes this record.")
                      .text("name", name)
                      .text("hash", r.rec.hash)
                      .str());
}

void join_route(const route_call& call) {
    // The access check belongs to the handler, since wallet_join_json does none. A new caller of
    // that function must make the check first.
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

// The two name functions differ only in the kind they pass, which selects the record made and the
// wording of the answers.
wallet_record_answer wallet_join_json(const request& req, const std::string& path, CBlockDB& db) {
    return name_record(req, path, db, CNameRecord::kind::join);
}

wallet_record_answer wallet_setname_json(const request& req, const std::string& path, CBlockDB& db) {
    return name_record(req, path, db, CNameRecord::kind::set_name);
}

wallet_record_answer wallet_send_json(const request& req, const std::string& path, CBlockDB& db) {
    wallet_record_answer out;
    if (wallet_file_missing(out)) return out;
    const std::string recipient = submitted_value_any(req, path, "recipient");
    double amount = 0;
    // checkRequest judges both fields and turns the amount text into a number; amount is used only
    // when the check returns none.
    const CTransfer::refusal check =
        CTransfer::checkRequest(recipient, submitted_value_any(req, path, "amount"), amount);
    if (check != CTransfer::refusal::none)
        return refusal(reply::bad_request, "error", CTransfer::requestRefusalText(check));
    std::string privateKey, publicKey;
    if (!choose_account(req, path, privateKey, publicKey, out)) return out;
    // The default fee stands when the request sends none. A fee that is sent but does not parse is
    // refused, never replaced by the default, so the sender does not pay a fee they did not
    // choose.
    double fee = CSettingsFile::defaultFee();
    const std::string feeText = submitted_value_any(req, path, "fee");
    if (!feeText.empty() && !CSettingsFile::parseFee(feeText, fee))
        return refusal(reply::bad_request, "error", CTransfer::FEE_REFUSAL_TEXT);

    // The outcome has three forms, tested in this order: insufficient, which has figures to show,
    // any other failure to send, and success.
    const CTransfer::result t =
        CTransfer::send(db, privateKey, publicKey, recipient, amount, fee, CTransfer::balance_rule::spendable,
                        CGossipQueue::reach::relay_and_peers);
    // For an amount of 10 with a fee of 0.5 and 8 available, the message sets a total of 10.5
    // against 8.
    if (t.reason == CTransfer::refusal::insufficient)
        return refusal(reply::bad_request, "error",
                       "Insufficient balance. Amount plus fee is " + double_text(t.total) +
                           " VNL. Available confirmed balance is " + double_text(t.available) + " VNL.");
    if (!t.sent)
        return refusal(reply::bad_request, "error", "Unable to send transfer: " + t.error + ".", t.mempoolReason);
    // The figures, nonce and recipient come from the result and its record, not from the request's
    // text, so the caller sees what was really queued.
    return answer(reply::accepted, json_object()
                                       .stored("status", "ok")
                                       .stored("message", "Transfer request queued and broadcast.")
                                       .decimal("amount", t.amount)
                                       .decimal("fee", t.fee)
                                       .decimal("total", t.total)
                                       .number("nonce", t.rec.nonce)
                                       .text("recipient", t.rec.rcvkey)
                                       .text("hash", t.rec.hash)
                                       .str());
}

const route_table& wallet_record_routes() {
    // The paths bind to the handlers that check access, not to the wallet_..._json functions. The
    // table is built on the first call and lives until the program ends.
    static const route_table table = {
        {"/api/wallet/join", join_route},
        {"/api/wallet/setname", setname_route},
        {"/api/wallet/send", send_route},
    };
    return table;
}

}  // namespace server3
}  // namespace http
