/*
 * Serves an exchange's polling for node status, deposits and single records, and pays withdrawals
 * from the node's wallet. Handlers unpack the request and pick the HTTP status; the JSON comes
 * from the exported functions or a small object built on the spot. A deposit list passes two
 * caches: g_deposits holds finished answers by address, and when it has none newest_deposits goes
 * through the address's index entries while record_at fetches records through g_places. The two
 * age differently, because confirmation counts move with the tip while a block's records do not.
 * The withdrawal route checks the key first and calls CTransfer::send last.
 */
#include "http/api/exchange_routes.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "chain/replay/recordindex.h"
#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "chain/walletfigures.h"
#include "http/api/answer_cache.h"
#include "http/api/json_text.h"
#include "http/api/record_json.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"
#include "http/api/sync_status.h"
#include "http/api/wallet_access.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/settingsfile.h"
#include "ledger/wallet.h"
#include "net/localpeerclient.h"
#include "service/transfer.h"

namespace http {
namespace server3 {

namespace {

using Record = CFunctions::record_structure;

// The route table and the handlers share these constants, so the path that selects a handler is
// also the prefix that route_argument strips from it.
const char kDepositsPrefix[] = "/api/exchange/deposits/";
const char kTxPrefix[] = "/api/exchange/tx/";
const char kConfirmationsPrefix[] = "/api/exchange/confirmations/";

const char kNoHash[] = "Transaction hash is required.";

// The deposits answers of the current store generation, by address: an
// exchange polls the same few addresses, and an answer changes only with
// the store.
answer_cache g_deposits(64);

// compare clamps to the text's length, so a path shorter than the prefix counts as unequal and
// nothing is read past its end.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The route's argument: the rest of the path after prefix (which ends in
// "/"), else the named field.
std::string route_argument(const route_call& call, const std::string& prefix, const std::string& field) {
    std::string value;
    // An argument in the path wins, and the named field is then not looked at. An empty result
    // means that neither was given, which the callers answer with 400.
    if (starts_with(call.path, prefix)) value = path_argument_after_prefix(call.path, prefix);
    if (value.empty()) value = submitted_value_any(call.req, call.path, field);
    return value;
}

// Records read for the deposit lists, by holding block hash and place: a
// block's hash fixes its records, so an entry never goes stale, and after a
// new block a list reads only the blocks it has not read before. Dropped
// whole when it reaches kKeptPlaces.
constexpr std::size_t kKeptPlaces = 16384;
std::mutex g_placesMutex;
std::unordered_map<std::string, Record> g_places;  // guarded by g_placesMutex

// Entry 3 of block "AB" gets the key "AB:3". record_at spells the same text out again when it
// fills the map, so the two must change together or lookups would stop hitting.
std::string place_key(const CRecordIndex::entry& e) { return e.block_hash + ":" + std::to_string(e.index); }

// The record at an index entry's place; false when its block no longer
// holds one there.
bool record_at(CBlockDB& db, const CRecordIndex::entry& e, Record& out) {
    const std::string key = place_key(e);
    {
        // The lock covers the lookup here and the insert further down, but not the block read
        // between them, so a slow read does not hold up other requests. Two threads may then read
        // the same block; emplace keeps the entry that came first, and both are equal. The record
        // is copied out because another thread's clear would destroy the entry.
        std::lock_guard<std::mutex> lock(g_placesMutex);
        const auto it = g_places.find(key);
        if (it != g_places.end()) {
            out = it->second;
            return true;
        }
    }
    CFunctions::block_structure holder = db.getBlockByHash(e.block_hash);
    // When the lookup by hash gives another block, the number is tried, but the hash must still
    // agree: a different block at that number does not hold the record the index entry meant. The
    // index is tested for a negative value before its cast to an unsigned size.
    if (holder.hash != e.block_hash) holder = db.getBlock(e.block);
    if (holder.hash != e.block_hash || e.index < 0 || static_cast<std::size_t>(e.index) >= holder.records.size())
        return false;
    std::lock_guard<std::mutex> lock(g_placesMutex);
    // The whole block goes in, since its other records are likely to be asked for next. With 16300
    // records kept and a block of 100, the sum 16400 passes 16384, so the map is emptied first and
    // then holds 100. A single block larger than the limit is still stored whole.
    if (g_places.size() + holder.records.size() > kKeptPlaces) g_places.clear();
    for (std::size_t i = 0; i < holder.records.size(); ++i)
        g_places.emplace(e.block_hash + ":" + std::to_string(i), holder.records[i]);
    out = holder.records[static_cast<std::size_t>(e.index)];
    return true;
}

// The newest `limit` transfers to address on the walked chain, oldest
// first. The address's index entries are read from the newest end in
// growing batches, so the cost follows the entries looked at, not the
// chain's length.
std::vector<exchange_record_location> newest_deposits(CBlockDB& db, const std::string& address, std::size_t limit) {
    // Read once, so that every confirmation count in the list is measured against the same tip.
    const std::int64_t latest = db.getLatestBlockId();
    std::vector<exchange_record_location> picked;
    std::size_t done = 0;  // entries looked at, counted from the newest
    // For a limit of 500 the batches are 2000, 8000, 32000 and so on; the first is already larger
    // than the limit because entries that are no deposits are passed over. A limit of 0 returns an
    // empty list without touching the index.
    for (std::size_t batch = 4 * limit; picked.size() < limit; batch *= 4) {
        const std::vector<CRecordIndex::entry> entries = CRecordIndex::entriesOf(db, address, batch);
        // The newest entry stands last, and a larger batch contains the previous one at its end.
        // With 8000 entries and done at 2000, i starts at 6000, so entries[5999] is the next one
        // looked at.
        for (std::size_t i = entries.size() - std::min(done, entries.size()); i > 0 && picked.size() < limit; --i) {
            const CRecordIndex::entry& e = entries[i - 1];
            ++done;
            Record r;
            // The role is tested first, so entries that do not name the address as recipient cost
            // no block read. The record's own type and recipient are tested afterwards, since the
            // role alone does not say that currency was transferred.
            if (e.kind != CRecordIndex::role::recipient || !record_at(db, e, r)) continue;
            if (r.typ != CFunctions::TRANSFER_CURRENCY || r.rcvkey != address) continue;
            exchange_record_location location = empty_exchange_record_location();
            location.found = true;
            location.block = e.block;
            location.index = e.index;
            // The holding block itself counts as one confirmation: with the tip at 120, a deposit
            // in block 118 has 3 and one in block 120 has 1. An entry above the tip read earlier
            // gets 0, not a negative count.
            location.confirmations = latest < e.block ? 0 : latest - e.block + 1;
            location.record = std::move(r);
            location.block_data.number = e.block;
            location.block_data.hash = e.block_hash;  // all the record object shows of its block
            picked.push_back(std::move(location));
        }
        // A batch that comes back short means the index has nothing older, so the list may end
        // below the limit.
        if (entries.size() < batch) break;
    }
    // picked runs newest first; walking it backwards gives oldest first, and the move iterators
    // avoid copying the records.
    return {std::make_move_iterator(picked.rbegin()), std::make_move_iterator(picked.rend())};
}

void status_route(const route_call& call) { json_reply(call.rep, reply::ok, exchange_status_json(call.db)); }

void deposits_route(const route_call& call) {
    const std::string address = route_argument(call, kDepositsPrefix, "address");
    // exchange_deposits_json makes the same test for an empty address and supplies the error body,
    // so the status and the body must keep agreeing on it.
    json_reply(call.rep, address.empty() ? reply::bad_request : reply::ok, exchange_deposits_json(call.db, address));
}

void tx_route(const route_call& call) {
    const std::string hash = route_argument(call, kTxPrefix, "hash");
    if (hash.empty()) return json_reply(call.rep, reply::bad_request, status_message_json("error", kNoHash));
    const exchange_record_location location = find_exchange_record(call.db, hash);
    if (!location.found)
        return json_reply(call.rep, reply::not_found, status_message_json("not_found", "Transaction was not found."));
    json_reply(call.rep, reply::ok,
               json_object()
                   .stored("status", "ok")
                   .raw("transaction", exchange_record_json(location, CWalletFigures::memberNames(call.db)))
                   .str());
}

void confirmations_route(const route_call& call) {
    const std::string hash = route_argument(call, kConfirmationsPrefix, "hash");
    if (hash.empty()) return json_reply(call.rep, reply::bad_request, status_message_json("error", kNoHash));
    const exchange_record_location location = find_exchange_record(call.db, hash);
    if (!location.found)
        return json_reply(call.rep, reply::not_found, R"({"status":"not_found","hash":"","confirmations":"0"})");
    // "status" speaks of the lookup and is "ok" for a pending record too; "transaction_status"
    // tells the two apart. A pending record is in no block, so its block number is written as -1.
    json_reply(call.rep, reply::ok,
               json_object()
                   .stored("status", "ok")
                   .text("hash", location.record.hash)
                   .stored("transaction_status", location.pending ? "pending" : "accepted")
                   .number("block", location.pending ? -1 : location.block)
                   .number("confirmations", location.confirmations)
                   .str());
}

// A refusal; a record the mempool refused carries the mempool's reason
// beside the message.
void refuse(const route_call& call, reply::status_type status, const char* word, const std::string& message,
            const std::string& reason = std::string()) {
    json_reply(call.rep, status, status_message_json(word, message, reason));
}

void withdraw_route(const route_call& call) {
    // The key is settled before the wallet or any transfer field is looked at, so a caller without
    // it learns nothing about either. Keep later checks below this block.
    const key_check check = check_route_key(call, configured_exchange_api_key(), EXCHANGE_API_KEY_HEADER);
    if (check == key_check::disabled)
        return refuse(call, reply::forbidden, "error",
                      "Exchange withdrawal API is disabled. Add exchange_api_key:<secret> to settings.dat to "
                      "enable it.");
    // A true result means the reply has already been written, so the handler must return without
    // writing another. The test after it turns whatever is left, other than an accepted key, into
    // 401.
    if (shared_key_refusal(call.rep, check)) return;
    if (check != key_check::accepted)
        return refuse(call, reply::unauthorized, "error", "Invalid or missing exchange API key.");
    if (!CWallet::fileExists(CWallet::LEGACY_WALLET_FILE))
        return refuse(call, reply::not_found, "no_wallet", "Wallet file not found.");
    const std::string recipient = submitted_value_any(call.req, call.path, "recipient");
    double amount = 0;
    // checkRequest also fills amount, which is meaningful from here on only because a refused
    // request returns at once.
    const CTransfer::refusal request_check =
        CTransfer::checkRequest(recipient, submitted_value_any(call.req, call.path, "amount"), amount);
    if (request_check != CTransfer::refusal::none)
        return refuse(call, reply::bad_request, "error", CTransfer::requestRefusalText(request_check));
    std::string privateKey, publicKey;
    // A failed read may leave one of the keys filled, so both are cleared and send gets either a
    // complete pair or two empty strings.
    if (!CWallet::read(privateKey, publicKey)) privateKey.clear(), publicKey.clear();
    double fee = CSettingsFile::defaultFee();
    // A missing fee takes the default from the settings. A fee that is given but does not parse is
    // refused, so a typing error cannot quietly turn into the default fee.
    const std::string feeText = submitted_value_any(call.req, call.path, "fee");
    if (!feeText.empty() && !CSettingsFile::parseFee(feeText, fee))
        return refuse(call, reply::bad_request, "error", CTransfer::FEE_REFUSAL_TEXT);

    const CTransfer::result t =
        CTransfer::send(call.db, privateKey, publicKey, recipient, amount, fee,
                        CTransfer::balance_rule::ledger_less_pending, CGossipQueue::reach::relay_and_peers);
    // This case comes before the general failure because its message names the total the account
    // would have needed, amount and fee together.
    if (t.reason == CTransfer::refusal::insufficient)
        return refuse(call, reply::bad_request, "error",
                      "Insufficient balance. Amount plus fee is " + double_text(t.total) + " VNL.");
    if (!t.sent)
        return refuse(call, reply::bad_request, "error", "Unable to send exchange withdrawal: " + t.error + ".",
                      t.mempoolReason);
    const Record& r = t.rec;
    json_reply(call.rep, reply::accepted,
               json_object()
                   .stored("status", "accepted")
                   .stored("message", "Withdrawal queued and broadcast.")
                   .text("sender", r.sndkey)
                   .text("recipient", r.rcvkey)
                   .decimal("amount", t.amount)
                   .decimal("fee", t.fee)
                   .decimal("total", t.total)
                   .number("nonce", r.nonce)
                   .text("hash", r.hash)
                   .str());
}

}  // namespace

std::string configured_exchange_api_key() {
    return CSettingsFile::firstLineValue(CSettingsFile::EXCHANGE_API_KEY_SETTING);
}

std::string exchange_record_json(const exchange_record_location& location,
                                 const std::map<std::string, std::string>& names) {
    const Record& r = location.record;
    json_object o;
    o.text("hash", r.hash)
        .stored("status", location.pending ? "pending" : "accepted")
        .number("confirmations", location.confirmations)
        .number("block", location.block)
        .number("index", location.index)
        .text("block_hash", location.pending ? std::string() : location.block_data.hash);
    // The hash already stands first in the object, so the shared writer is told to leave it out.
    // shape keeps a pointer to names, which must outlive the call below.
    record_json_shape shape;
    shape.names = &names;
    shape.hash = false;
    record_json_members(o, r, shape);
    return o.str();
}

std::string exchange_status_json(CBlockDB& db) {
    std::string privateKey, publicKey;
    // Only the public key is needed for the status. Without a wallet file, or when it cannot be
    // read, the key stays empty and the balance is written as 0 without a lookup.
    if (CWallet::fileExists(CWallet::LEGACY_WALLET_FILE) && !CWallet::read(privateKey, publicKey)) publicKey.clear();
    privateKey.clear();
    const CStoreSummary::summary store = CStoreSummary::current(db);
    std::string latestTime;
    if (store.latest_id >= 0) latestTime = db.getBlock(store.latest_id).time;
    // The tip's replay itself, not a copy of its whole state; none before a chain.
    const CLedgerState::core_ptr tipCore = CLedgerState::buildCore(db, -1);
    // An empty core stands in before there is a chain, so supply, balances and user count need no
    // further tests. tip refers into tipCore or to none, and both must live until the answer is
    // built.
    const CLedgerState::core none;
    const CLedgerState::core& tip = tipCore ? *tipCore : none;
    const double walletBalance = publicKey.empty() ? 0 : tip.balanceOf(publicKey);
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    // One snapshot of the peers feeds the best peer, the sync flag, the progress and the peer
    // count, so these figures describe the same moment. Without a usable peer, peer_chain_match is
    // written as true and the peer's block as -1.
    const std::vector<CLocalPeerClient::peer_status> peers = CLocalPeerClient::getPeerStatuses(false);
    CLocalPeerClient::peer_status best;
    const bool bestFound = best_peer_status(peers, best);
    return json_object()
        .stored("status", "ok")
        .stored("role", "exchange_node")
        .text("public_key", publicKey)
        .decimal("wallet_balance", walletBalance)
        .number("first_block_id", store.first_id)
        .text("first_block_hash", store.first_hash)
        .number("latest_block_id", store.latest_id)
        .text("latest_block_hash", store.latest_hash)
        .text("latest_block_time", latestTime)
        .number("block_count", store.first_id < 0 || store.latest_id < 0 ? 0 : CRecordIndex::blockCount(db))
        .decimal("issued_supply", tip.totalIssued)
        .decimal("ledger_balance_total", tip.totalBalance)
        .number("user_count", static_cast<std::int64_t>(tip.memberList.size()))
        .flag("genesis_match", config.genesisMatches(store.first_id, store.first_hash))
        .flag("peer_sync", synced_with_peer_latest(db, store.latest_id, peers))
        .flag("peer_chain_match", bestFound ? local_chain_matches_peer(db, best) : true)
        .number("peer_latest_block_id", bestFound ? best.latest_block_id : -1)
        .text("peer_latest_block_hash", bestFound ? best.latest_block_hash : std::string())
        .decimal("sync_progress", sync_progress_percent(store.first_id, store.latest_id, peers))
        .number("network_time_offset", CNetworkTime::getOffset())
        .number("local_peers", static_cast<std::int64_t>(peers.size()))
        .stored("withdrawal_api", configured_exchange_api_key().empty() ? "disabled" : "configured")
        .str();
}

std::string exchange_deposits_json(CBlockDB& db, const std::string& asked) {
    if (asked.empty()) return R"({"status":"error","message":"Deposit address is required.","deposits":[]})";
    // Records hold the address in upper case, whatever case a sender typed.
    const std::string address = CECDSACrypto::storedAddress(asked);
    // The stored form of the address is the key, so requests that differ only in letter case share
    // one answer. The empty address is handled before this and takes up no entry.
    return g_deposits.get(address, [&] {
        json_array list;
        if (db.getFirstBlockId() >= 0 && db.getLatestBlockId() >= 0) {
            // The names are loaded once for the whole list and passed to each record object.
            const std::map<std::string, std::string> names = CWalletFigures::memberNames(db);
            for (const exchange_record_location& location : newest_deposits(db, address, exchange_deposit_limit)) {
                list.raw(exchange_record_json(location, names));
            }
        }
        return json_object()
            .stored("status", "ok")
            .text("address", address)
            .stored("limit", std::to_string(exchange_deposit_limit))
            .raw("deposits", list.str())
            .str();
    });
}

const route_table& exchange_routes() {
    // Built on the first call and shared afterwards; C++ makes that first initialisation
    // thread-safe.
    static const route_table table = {
        {"/api/exchange/status", status_route},      {kDepositsPrefix, deposits_route},          {kTxPrefix, tx_route},
        {kConfirmationsPrefix, confirmations_route}, {"/api/exchange/withdraw", withdraw_route},
    };
    return table;
}

}  // namespace server3
}  // namespace http
