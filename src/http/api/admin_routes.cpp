/*
 * Answers the operator's routes, each through a small handler that turns a JSON text or the page
 * into a reply. A command passes the key check first, then its word is looked up in a table that
 * names the function building its output. The fork and reorganisation views read the store summary
 * and ask for no key. The key check is a function of its own, so other routes can apply the same
 * rule with their own message for the disabled case.
 */
#include "http/api/admin_routes.h"

#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "http/api/admin_page.h"
#include "http/api/exchange_routes.h"
#include "http/api/explorer_routes.h"
#include "http/api/job_routes.h"
#include "http/api/json_text.h"
#include "http/api/network_views.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"
#include "http/api/status_routes.h"
#include "http/api/wallet_access.h"
#include "http/api/wallet_account_routes.h"
#include "ledger/settingsfile.h"

namespace http {
namespace server3 {

namespace {

// These wrappers drop the store argument that their builders do not take, so that the table can
// hold them under one function type.
std::string sync_output(CBlockDB&) { return start_sync_peers_json(); }
std::string recover_output(CBlockDB&) { return start_chain_recovery_json(); }
std::string mempool_output(CBlockDB&) { return mempool_json(); }

// One admin command: its word and the builder of its output.
struct admin_command {
    // Has to be written in lower case, as the submitted word is lowered before the comparison.
    const char* word;
    // Has to return complete JSON, because the text goes into the answer without quoting.
    std::string (*output)(CBlockDB& db);
};

// Several words may share one builder: "repair" runs what "recover" runs, and "chain" what
// "blockchain" runs. A word added here also needs a place in the refusal text of
// admin_command_json if callers are to learn of it.
const admin_command kCommands[] = {
    {"status", exchange_status_json},
    {"network", exchange_status_json},
    {"exchange", exchange_status_json},
    {"users", network_users_json},
    {"sync", sync_output},
    {"recover", recover_output},
    {"repair", recover_output},
    {"mempool", mempool_output},
    {"blockchain", recent_blockchain_json},
    {"chain", recent_blockchain_json},
    {"peers", peers_json},
    {"accounts", wallet_accounts_json},
};

void page_route(const route_call& call) { text_reply(call.rep, reply::ok, admin_page_html(), content_types::html); }

// Asks for no key and tells only whether one is configured, not what it is.
void status_route(const route_call& call) {
    json_reply(call.rep, reply::ok,
               json_object()
                   .stored("status", "ok")
                   .stored("command_api", configured_admin_api_key().empty() ? "disabled" : "enabled")
                   .str());
}

void command_route(const route_call& call) {
    // The key is checked before the command is read, so a refused caller learns nothing about the
    // command. The refusal is already in the reply, which is why a bare return is enough.
    if (!admit_admin_call(call,
                          "Admin command API is disabled. Add admin_api_key:<secret> to settings.dat to enable it."))
        return;
    const std::string command = submitted_value_any(call.req, call.path, "command");
    if (command.empty())
        return json_reply(call.rep, reply::bad_request, status_message_json("error", "Command is required."));
    // An unknown word is answered with 200 as well; the error then shows only in the "status"
    // member of the JSON.
    json_reply(call.rep, reply::ok, admin_command_json(call.db, command));
}

void forks_route(const route_call& call) { json_reply(call.rep, reply::ok, forks_json(call.db)); }

void reorg_route(const route_call& call) { json_reply(call.rep, reply::ok, reorg_json(call.db)); }

}  // namespace

std::string configured_admin_api_key() { return CSettingsFile::firstLineValue(CSettingsFile::ADMIN_API_KEY_SETTING); }

bool admit_admin_call(const route_call& call, const char* disabled_message) {
    const key_check check = check_route_key(call, configured_admin_api_key(), ADMIN_API_KEY_HEADER);
    if (check == key_check::accepted) return true;
    // The order matters: the missing configuration gets the caller's own message, then
    // shared_key_refusal may fill the reply and return true, and only what it leaves over becomes
    // the 401.
    if (check == key_check::disabled) {
        json_reply(call.rep, reply::forbidden, status_message_json("error", disabled_message));
    } else if (!shared_key_refusal(call.rep, check)) {
        json_reply(call.rep, reply::unauthorized, status_message_json("error", "Invalid or missing admin API key."));
    }
    return false;
}

std::string admin_command_json(CBlockDB& db, const std::string& command) {
    // The lowered word is also the one echoed: "STATUS" is answered with "command":"status".
    const std::string word = lowercase(command);
    for (const admin_command& entry : kCommands) {
        if (word != entry.word) continue;
        // Only the matching entry's builder runs, which matters because some of them start jobs.
        // raw inserts its text as JSON, whereas text would turn the whole output into one quoted
        // string.
        return json_object().stored("status", "ok").text("command", word).raw("output", entry.output(db)).str();
    }
    return status_message_json("error",
                               "Unsupported admin command. Allowed: status, network, sync, recover, users, mempool, "
                               "blockchain, peers, exchange, accounts.");
}

std::string forks_json(CBlockDB& db) {
    // The count comes from the summary and not from the list, which is capped: with 250 variants
    // "fork_count" is 250 while "variants" holds 100.
    const CStoreSummary::summary summary = CStoreSummary::current(db);
    const CStoreSummary::variant_list variants = CStoreSummary::variants(db);
    json_array items;
    // Without a list the answer still carries "variants", as an empty array.
    if (variants) {
        for (const CBlockDB::fork_variant& v : *variants) {
            items.raw(json_object()
                          .number("block_id", v.block_id)
                          .text("hash", v.hash)
                          .text("previous_hash", v.previous_hash)
                          .text("creator_key", v.creator_key)
                          .flag("canonical", v.canonical)
                          .str());
        }
    }
    return json_object()
        .stored("status", "ok")
        .number("fork_count", summary.fork_count)
        .raw("variants", items.str())
        .str();
}

std::string reorg_json(CBlockDB& db) {
    // One copy of the record serves the whole answer, so its members belong together. Both block
    // numbers have to be above zero for "has_reorg": 0 and 5 give false.
    const CBlockDB::reorg_info reorg = CStoreSummary::current(db).reorg;
    return json_object()
        .stored("status", "ok")
        .flag("has_reorg", reorg.previous_block > 0 && reorg.new_block > 0)
        .number("previous_block", reorg.previous_block)
        .text("previous_hash", reorg.previous_hash)
        .number("new_block", reorg.new_block)
        .text("new_hash", reorg.new_hash)
        .number("time", reorg.time)
        .text("reason", reorg.reason)
        .str();
}

const route_table& admin_routes() {
    static const route_table table = {
        {"/admin", page_route},      {"/api/admin/status", status_route}, {"/api/admin/command", command_route},
        {"/api/forks", forks_route}, {"/api/reorgs", reorg_route},
    };
    return table;
}

}  // namespace server3
}  // namespace http
