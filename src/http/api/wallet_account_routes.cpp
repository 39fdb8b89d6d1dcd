/*
 * Lists, creates and switches the node's wallet accounts over HTTP, and works out which key pair a
 * wallet request acts with. Each handler starts with admit_wallet_call, which has already put the
 * refusal in the reply when it returns false, so the handler just returns. The list joins the
 * wallet's accounts with two ledger states, one at the tip and one at the confirmed block. A
 * successful choice answers with that same list, so the caller sees the flags it has just changed.
 */
#include "http/api/wallet_account_routes.h"

#include <mutex>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "chain/replay/ledgerstate.h"
#include "http/api/json_text.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"
#include "http/api/wallet_access.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/jsontext.h"
#include "ledger/settingsfile.h"
#include "ledger/wallet.h"

namespace http {
namespace server3 {

namespace {

// The first member of the state's list with this key; null when none.
const CLedgerState::member_state* ledger_member_by_key(const CLedgerState::state& state, const std::string& key) {
    // The result points into state.memberList, so it is valid only while that state lives and its
    // list is unchanged.
    for (const CLedgerState::member_state& member : state.memberList)
        if (member.memberKey == key) return &member;
    return nullptr;
}

// A key without a ledger entry, such as a freshly created account, counts as 0 instead of being an
// error.
double balance_of(const CLedgerState::state& state, const std::string& key) {
    const auto it = state.balances.find(key);
    return it == state.balances.end() ? 0.0 : it->second;
}

void accounts_list(const route_call& call) {
    if (!admit_wallet_call(call)) return;
    json_reply(call.rep, reply::ok, wallet_accounts_json(call.db));
}

// The two choose routes: the same checks, then the wallet's setter.
void choose_account(const route_call& call, bool (*choose)(std::string)) {
    // Access is settled before any field is read, so a refused caller cannot learn from the answer
    // whether an id exists.
    if (!admit_wallet_call(call)) return;
    const std::string id = requested_account_id(call.req, call.path);
    if (id.empty())
        return json_reply(call.rep, reply::bad_request, status_message_json("error", "wallet_id is required."));
    // Any false from the setter becomes the 404, and the list is then not built.
    if (!choose(id))
        return json_reply(call.rep, reply::not_found,
                          status_message_json("not_found", "Wallet account was not found."));
    // Built after the setter has run, so the active and creator flags already show the new choice.
    json_reply(call.rep, reply::ok, wallet_accounts_json(call.db));
}

void choose_active(const route_call& call) { choose_account(call, &CWallet::setActiveAccount); }
void choose_creator(const route_call& call) { choose_account(call, &CWallet::setCreatorAccount); }

void create_account(const route_call& call) {
    if (!admit_wallet_call(call)) return;
    CWallet::account created;
    // A request without a label passes an empty string, and createAccount decides whether that
    // will do. The fields of created are used only after it returned true.
    if (!CWallet::createAccount(submitted_value_any(call.req, call.path, "label"), created))
        return json_reply(call.rep, reply::bad_request,
                          status_message_json("error", "Unable to create wallet account."));
    // The reply names the new account by id, label and public key; the private key is not part of
    // it.
    json_reply(call.rep, reply::created,
               json_object()
                   .stored("status", "ok")
                   .stored("message", "Wallet account created.")
                   .text("wallet_id", created.id)
                   .text("label", created.label)
                   .text("public_key", created.publicKey)
                   .str());
}

}  // namespace

std::string wallet_accounts_json(CBlockDB& db) {
    std::vector<CWallet::account> accounts;
    std::string active, creator;
    {
        // One lock around the three reads, so they see one state of the files.
        std::lock_guard<std::recursive_mutex> lock(CWallet::walletMutex());
        accounts = CWallet::listAccounts();
        active = CWallet::activeAccountId();
        creator = CWallet::creatorAccountId();
    }
    // The wallet lock has been released here, so wallet calls on other threads do not wait for the
    // two ledger builds.
    const CLedgerState::state tip = CLedgerState::build(db, "", -1);
    // With the tip at block 100 the confirmed state ends at block 99. An account that held 10 and
    // received 5 in block 100 then lists a balance of 10 and an estimated_balance of 15.
    const CLedgerState::state confirmed = CWalletFigures::confirmedState(db, "");

    json_array list;
    for (const CWallet::account& account : accounts) {
        // Null for an account that has not joined. It then lists joined false, active_heartbeat
        // false and last_heartbeat_block -1; the null tests below must stay ahead of each use of
        // member.
        const CLedgerState::member_state* member = ledger_member_by_key(tip, account.publicKey);
        list.raw(json_object()
                     .text("wallet_id", account.id)
                     .text("label", account.label)
                     .text("public_key", account.publicKey)
                     .text("public_name", CWalletFigures::nameForKey(tip.memberNames, account.publicKey))
                     .flag("active", account.id == active)
                     .flag("creator", account.id == creator)
                     .decimal("balance", balance_of(confirmed, account.publicKey))
                     .decimal("estimated_balance", balance_of(tip, account.publicKey))
                     .flag("joined", member != nullptr)
                     .flag("active_heartbeat", member != nullptr && member->isActive)
                     .number("last_heartbeat_block", member != nullptr ? member->lastHeartbeat : -1)
                     .str());
    }
    return json_object()
        .stored("status", "ok")
        .text("active_wallet_id", active)
        .text("creator_wallet_id", creator)
        .raw("accounts", list.str())
        .str();
}

std::string requested_account_id(const request& req, const std::string& path) {
    // A non-empty wallet_id wins even when it matches no account: the address beside it is then
    // not looked at.
    const std::string id = submitted_value_any(req, path, "wallet_id");
    // An account's address is its upper-case public key, however it is typed.
    return id.empty() ? CECDSACrypto::storedAddress(submitted_value_any(req, path, "address")) : id;
}

bool selected_wallet_keys(const request& req, const std::string& path, std::string& privateKey, std::string& publicKey,
                          account_choice choice) {
    const std::string id = requested_account_id(req, path);
    if (!id.empty()) {
        if (CWallet::readAccount(id, privateKey, publicKey)) return true;
        // Signing routes stop here, so a mistyped account can never lead to a record signed by the
        // active one. With active_fallback the views go on to the active account instead.
        if (choice == account_choice::named_only) return false;
    }
    return CWallet::read(privateKey, publicKey);
}

const route_table& wallet_account_routes() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const route_table table = {
        {"/api/wallet/accounts", accounts_list},
        {"/api/wallet/accounts/active", choose_active},
        {"/api/wallet/accounts/creator", choose_creator},
        {"/api/wallet/accounts/create", create_account},
    };
    return table;
}

}  // namespace server3
}  // namespace http
