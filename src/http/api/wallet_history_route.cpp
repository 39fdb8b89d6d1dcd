#include "http/api/wallet_history_route.h"

#include <map>
#include <mutex>

#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "http/api/answer_cache.h"
#include "http/api/json_text.h"
#include "http/api/record_json.h"
#include "http/api/route_replies.h"
#include "http/api/wallet_access.h"
#include "http/api/wallet_account_routes.h"
#include "ledger/wallet.h"

namespace http {
namespace server3 {

namespace {

// The answers made at the store's current generation, by key: a history
// changes only with the store, and a wallet front end asks for the same
// key again and again. At most kKeptAnswers keys (an answer is up to a few
// hundred KiB) are kept per generation.
constexpr std::size_t kKeptAnswers = 8;
answer_cache g_answers(kKeptAnswers);

std::string history_answer(CBlockDB& db, const std::string& key);

void history_route(const route_call& call) {
    if (!admit_wallet_call(call)) return;
    if (!CWallet::fileExists(CWallet::LEGACY_WALLET_FILE))
        return json_reply(call.rep, reply::not_found, R"({"status":"no_wallet","records":[]})");
    std::string privateKey, publicKey;
    if (!selected_wallet_keys(call.req, call.path, privateKey, publicKey))
        return json_reply(call.rep, reply::not_found,
                          R"({"status":"no_wallet","message":"Wallet account not found.","records":[]})");
    json_reply(call.rep, reply::ok, wallet_history_json(call.db, publicKey));
}

}  // namespace

std::string wallet_history_json(CBlockDB& db, const std::string& key) {
    return g_answers.get(key, [&] { return history_answer(db, key); });
}

namespace {

std::string history_answer(CBlockDB& db, const std::string& key) {
    const std::vector<CWalletFigures::history_entry> entries =
        CWalletFigures::historyOf(db, key, wallet_history_limit, true);
    const std::map<std::string, std::string> names =
        entries.empty() ? std::map<std::string, std::string>() : CWalletFigures::memberNames(db);
    json_array list;
    for (const CWalletFigures::history_entry& e : entries) {
        json_object entry;
        entry.stored("direction", e.direction)
            .number("block", e.block)
            .number("index", e.index)
            .text("time", e.rec.time)
            .decimal("net", e.net);
        transfer_json_members(entry, e.rec, e.from, e.to, &names);
        entry.text("hash", e.rec.hash);
        list.raw(entry.str());
    }
    return json_object().stored("status", "ok").raw("records", list.str()).str();
}

}  // namespace

const route_table& wallet_history_routes() {
    static const route_table table = {{"/api/wallet/history", history_route}};
    return table;
}

}  // namespace server3
}  // namespace http
