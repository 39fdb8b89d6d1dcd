// The wallet account routes: the list of the node's wallet accounts with
// their ledger figures, the choice of the active account (used by the wallet
// routes when no account is named) and of the creator account (whose key
// signs blocks and heartbeats), and the creation of a new account. Also the
// account selection every wallet route uses, and the public-name lookup the
// status and explorer views share.
//
// "/api/wallet/accounts"          any method: the account list
// "/api/wallet/accounts/active"   wallet_id (else address): choose active
// "/api/wallet/accounts/creator"  wallet_id (else address): choose creator
// "/api/wallet/accounts/create"   label: a fresh key pair
//
// A stranger or a web page must not switch the key that signs blocks, fill
// the wallet or read which keys and balances the node holds: all four
// routes answer only the requests that wallet_access.h admits (the wallet
// key, or a local client of the node's own site). Others get 403.
//
// Every call reads the wallet files afresh (CWallet keeps no state).
#pragma once

#include <map>
#include <string>

#include "http/api/route.h"
#include "http/api/wallet_access.h"

class CBlockDB;

namespace http {
namespace server3 {

// {"status":"ok","active_wallet_id":...,"creator_wallet_id":...,
// "accounts":[...]}: every account in store order with its public name and
// heartbeat figures at the chain tip, its balance at the confirmed block
// (the one with one block after it) and its estimated balance at the tip.
std::string wallet_accounts_json(CBlockDB& db);

// The account a request names: a non-empty "wallet_id", else "address"
// (a hexadecimal address in upper case, as accounts hold their keys;
// submitted_value_any: a JSON member or form pair of a posted body, else a
// query pair). Empty when it names none.
std::string requested_account_id(const request& req, const std::string& path);

// What selected_wallet_keys does with a named account that does not exist.
enum class account_choice {
    active_fallback,  // the views: fall back to the active account
    named_only,       // the routes that sign: fail
};

// The keys a wallet route acts for: the account requested_account_id names,
// by id or public key; when it names none, or (with active_fallback) no
// account matches, the active account (CWallet::read, with its fallback to
// the legacy file). False, keys untouched, when no key pair can be had.
bool selected_wallet_keys(const request& req, const std::string& path, std::string& privateKey, std::string& publicKey,
                          account_choice choice = account_choice::active_fallback);

// The four routes above.
const route_table& wallet_account_routes();

}  // namespace server3
}  // namespace http
