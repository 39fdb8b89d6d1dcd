/*
 * Builds one flat JSON object for a status poll. The route admits the request, insists on a wallet
 * file, resolves the selected account and passes its public key on. The builder then gathers
 * store, replay, draw, balance and peer figures, and writes them out once they are at hand. Two
 * keys run through it: the selected account's, for balances, and the creator account's, for
 * eligibility. Figures that need whole blocks sit in a shared cache tied to the store generation
 * and are used under its lock.
 */
#include "http/api/wallet_status_route.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chain/chainvalidator.h"
#include "chain/mempool.h"
#include "chain/replay/creatordraw.h"
#include "chain/replay/ledgerstate.h"
#include "chain/replay/recordindex.h"
#include "chain/replay/selectionsnapshots.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "chain/store/generationcache.h"
#include "chain/store/storesummary.h"
#include "chain/walletfigures.h"
#include "http/api/json_text.h"
#include "http/api/route_replies.h"
#include "http/api/status_routes.h"
#include "http/api/sync_status.h"
#include "http/api/wallet_access.h"
#include "http/api/wallet_account_routes.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/settingsfile.h"
#include "ledger/wallet.h"
#include "net/localpeerclient.h"
#include "net/natmapper.h"

namespace http {
namespace server3 {

namespace {

// What the status reads of the store itself, kept for the store generation
// it was read at: the tip block's figures, the first block's creator, the
// recovery key's run ending at the tip (for the key it was counted for) and
// the block count. Repeated polls then read no block from the store.
struct StoreFigures {
    std::int64_t latest = -2;  // the tip number the figures were read for
    std::int64_t first = -2;
    std::string tipHash, tipTime;
    std::int64_t tipRecords = 0;
    std::string firstCreator;
    std::string recoveryKey;
    std::int64_t recoveryRun = 0;
    std::int64_t blockCount = 0;
};
// Shared by the request threads. A pointer from find() is good only while the lock is held, so
// storeFigures hands out a copy.
CGenerationCache<StoreFigures> g_storeFigures;

// The figures for a store whose first and tip numbers are first and latest,
// and whose recovery key follows from the configuration.
StoreFigures storeFigures(CBlockDB& db, std::int64_t first, std::int64_t latest, const CNetworkConfig& config) {
    // Held until the return value has been built, block reads included. Polls that miss at the
    // same time therefore queue here, and the later ones find what the first one kept.
    const std::unique_lock<std::mutex> guard = g_storeFigures.lock();
    // Taken before any block is read, so figures gathered while the store moves on are filed under
    // the older generation, not under the newer one.
    const std::uint64_t generation = CBlockDB::generation();
    const StoreFigures* kept = g_storeFigures.find(generation);
    // The first creator is reused as long as the first number is unchanged, even when the tip or
    // the recovery key differs. A first number below 1 reads no block and gives an empty creator.
    const std::string firstCreator = kept && kept->first == first
                                         ? kept->firstCreator
                                         : (first >= 1 ? db.getBlock(first).creator_key : std::string());
    // Worked out on hits as well as misses, because the configuration can change while the store
    // generation stays the same. The comparison below then notices the new key and recounts the
    // run.
    const std::string recoveryKey = first >= 1 || !config.recovery_public_key.empty()
                                        ? CBlockRules::configuredRecoveryPublicKey(config, firstCreator)
                                        : std::string();
    // The generation alone does not make a hit: both numbers and the recovery key must agree too,
    // since the run was counted for that key and ends at that tip.
    if (kept && kept->first == first && kept->latest == latest && kept->recoveryKey == recoveryKey) return *kept;
    StoreFigures f;
    f.first = first;
    f.latest = latest;
    f.firstCreator = firstCreator;
    f.recoveryKey = recoveryKey;
    // With latest below 1 no block is read, and the figures below come from this default block.
    CFunctions::block_structure tip;
    tip.number = 0;
    if (latest >= 1) tip = db.getBlock(latest);
    f.tipHash = tip.hash;
    // A block number is also its slot number, so a tip without a stored time gets the start of its
    // slot. With 60-second slots, for example, block 10 would give "600". An empty store keeps the
    // time empty.
    f.tipTime = tip.time.empty() && latest > 0 ? std::to_string(latest * CNetworkTime::SLOT_SECONDS) : tip.time;
    f.tipRecords = static_cast<std::int64_t>(tip.records.size());
    // The run is counted back from the tip block just read. Without a recovery key there is
    // nothing to match, and the run is 0.
    f.recoveryRun = recoveryKey.empty() ? 0 : CChainValidator::consecutiveRecoveryBlocksInStore(db, tip, recoveryKey);
    f.blockCount = first < 0 || latest < 0 ? 0 : CRecordIndex::blockCount(db);
    return g_storeFigures.keep(generation, std::move(f));
}

void status_route(const route_call& call) {
    // Admission comes before the wallet checks, so a refused caller does not learn whether a
    // wallet or an account exists.
    if (!admit_wallet_call(call)) return;
    if (!CWallet::fileExists(CWallet::LEGACY_WALLET_FILE))
        return json_reply(call.rep, reply::not_found, R"({"status":"no_wallet"})");
    // Both keys are filled in by the lookup, but the private one goes no further than this
    // function; the answer is built from the public key.
    std::string privateKey, publicKey;
    if (!selected_wallet_keys(call.req, call.path, privateKey, publicKey))
        return json_reply(call.rep, reply::not_found,
                          R"({"status":"no_wallet","message":"Wallet account not found."})");
    json_reply(call.rep, reply::ok, wallet_status_json(call.db, publicKey));
}

}  // namespace

std::string wallet_status_json(CBlockDB& db, const std::string& key) {
    const CWallet::choices chosen = CWallet::readChoices();
    // When no creator account has been chosen, the selected account stands in for it, so the
    // creator members of the answer then describe the same key as the balances.
    const std::string creatorKey = chosen.creatorFound ? chosen.creatorPublicKey : key;
    const std::string& activeId = chosen.activeId;
    const std::string& creatorId = chosen.creatorId;

    // First and latest number, schema version, fork figures and first hash come from this single
    // reading, so they agree with one another in the answer.
    const CStoreSummary::summary store = CStoreSummary::current(db);
    const std::int64_t first = store.first_id;
    const std::int64_t latest = store.latest_id;
    const CNetworkConfig config = CNetworkConfig::current(CNetworkConfig::CONFIG_FILE);
    const StoreFigures figures = storeFigures(db, first, latest, config);
    const std::vector<CLocalPeerClient::peer_status> peers = CLocalPeerClient::getPeerStatuses(false);
    // Filled only when bestFound is true, so its uses below test that first. Without a best peer
    // the hash is written empty and peer_chain_match is yes, as there is nothing to disagree with.
    CLocalPeerClient::peer_status best;
    const bool bestFound = best_peer_status(peers, best);

    const std::int64_t now = CNetworkTime::getEpoch();
    // Whole division numbers the slots from the epoch. With 60-second slots and a clock of 605,
    // slot is 10, nextSlot is 11 and starts at 660, so 55 seconds remain.
    const std::int64_t slot = now / CNetworkTime::SLOT_SECONDS;
    const std::int64_t nextSlot = slot + 1;

    // The ledger at the tip as the replay keeps it (null for an empty
    // store), read in place: the figures of the two keys, the names and
    // the members shown, at the slot the ledger's states are worked out for.
    const CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
    const CLedgerState::core emptyLedger;
    // Refers into the replay's own state, so tip has to stay in scope for as long as ledger is
    // used. The empty ledger lets the code below run without null checks.
    const CLedgerState::core& ledger = tip ? *tip : emptyLedger;
    const std::int64_t ledgerSlot = CSelector::getCurrentTimeBlock();
    const CLedgerState::key_figures creatorFigures = CLedgerState::figuresOf(ledger, creatorKey, ledgerSlot);
    // The kept listing of the mempool, not a copy of it.
    const std::shared_ptr<const CMempool::view> pending = CMempool().pendingView();
    // Refers into the view that pending holds. The balance estimate and the record count read this
    // one listing, so they cannot disagree about what is waiting.
    const std::vector<CFunctions::record_structure>& mempool = pending->records;

    // Who creates the block of this slot and of the next one, seen from the
    // tip, with the selection each is drawn from.
    const CCreatorDraw::tip_draw draw = CCreatorDraw::drawFromTip(db, slot, figures.recoveryKey, figures.recoveryRun);
    // Drawn from the same tip, with the same recovery run, as the current slot. It is a forecast,
    // which a block arriving in the meantime can change.
    const CCreatorDraw::tip_draw next =
        CCreatorDraw::drawFromTip(db, nextSlot, figures.recoveryKey, figures.recoveryRun);
    const CSelectionSnapshots::selection& selection = draw.primary;
    // The boundary is the selector's figure even before there is a chain.
    const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(slot, first);

    // The balances of the selected account.
    const CWalletFigures::estimated_balance balance = CWalletFigures::estimatedBalance(db, key, mempool);
    // Counted from the block the balance was confirmed at, so count and balance split the chain at
    // the same place. For pending_wallet_records the mempool's share is added: 2 accepted and 3
    // pending give 5.
    const std::int64_t acceptedRecords = CWalletFigures::acceptedRecordCount(db, key, balance.confirmedBlock);

    // Whether the creator account may create blocks, and when it will.
    const std::int64_t lastHeartbeat = creatorFigures.lastHeartbeat;
    const std::int64_t etaBlock = draw.arrivalBlock(creatorKey, creatorFigures.joined, lastHeartbeat);
    // A negative etaBlock means no arrival is known and stays -1, distinct from 0 for a slot
    // already begun. With 60-second slots, block 12 at time 605 gives 720 - 605 = 115. The clock
    // is read afresh, so time spent on the reads above is counted.
    const std::int64_t etaSeconds =
        etaBlock < 0 ? -1 : std::max<std::int64_t>(0, etaBlock * CNetworkTime::SLOT_SECONDS - CNetworkTime::getEpoch());
    std::string creationReason;
    // The call also fills creationReason, so it has to run before the text is written out.
    const bool creationSafe = CLocalPeerClient::canCreateBlocksWithoutProbes(creationReason);
    const CNatMapper::status nat = CNatMapper::currentStatus();

    // Some values appear under two names, such as key as wallet_id and public_key, or boundary as
    // selection and eligibility boundary; change both together. supply_difference is balances
    // minus issue: 90 held of 100 issued is -10 before the tolerance is applied.
    json_object out;
    out.stored("status", "ok")
        .text("active_wallet_id", activeId)
        .number("schema_version", store.schema_version)
        .text("creator_wallet_id", creatorId)
        .text("creator_public_key", creatorKey)
        .text("creator_public_name", ledger.nameOf(creatorKey))
        .text("wallet_id", key)
        .text("public_key", key)
        .text("public_name", ledger.nameOf(key))
        .number("active_member_count", static_cast<std::int64_t>(selection.keys.size()))
        .number("latest_active_member_count", static_cast<std::int64_t>(draw.tipKeys.size()))
        .number("epoch_size_blocks", CSelector::getEpochSizeBlocks())
        .number("selection_lag_epochs", CSelector::getSelectionLagEpochs())
        .number("selection_boundary_block", boundary)
        .number("selection_checkpoint_block", selection.seedBlock)
        .text("selection_checkpoint_hash", selection.seed)
        .text("recovery_public_key", figures.recoveryKey)
        .number("recovery_window_blocks", CSelector::getRecoveryWindowBlocks())
        .number("recovery_run_blocks", figures.recoveryRun)
        .flag("recovery_mode", draw.usedRecovery)
        .flag("latest_state_creator_fallback", draw.usedFallback)
        .number("current_block_id", slot)
        .text("current_block_creator", draw.creator)
        .text("current_block_creator_name", ledger.nameOf(draw.creator))
        .flag("current_block_creator_is_wallet", !draw.creator.empty() && draw.creator == creatorKey)
        .number("next_block_id", nextSlot)
        .text("next_block_creator", next.creator)
        .text("next_block_creator_name", ledger.nameOf(next.creator))
        .flag("next_block_creator_is_wallet", !next.creator.empty() && next.creator == creatorKey)
        .flag("next_recovery_mode", next.usedRecovery)
        .flag("next_latest_state_creator_fallback", next.usedFallback)
        .number("seconds_until_next_block",
                std::max<std::int64_t>(0, nextSlot * CNetworkTime::SLOT_SECONDS - CNetworkTime::getEpoch()))
        .decimal("balance", balance.confirmed)
        .decimal("tip_balance", balance.tip)
        .number("confirmed_block_id", balance.confirmedBlock)
        .stored("confirmation_blocks", "1")
        .decimal("accepted_pending_balance_delta", balance.accepted)
        .number("accepted_pending_wallet_records", acceptedRecords)
        .decimal("mempool_pending_balance_delta", balance.pending)
        .decimal("pending_balance_delta", balance.settlement())
        .decimal("estimated_balance", balance.estimated())
        .number("pending_wallet_records", acceptedRecords + balance.pendingRecords)
        .number("mempool_pending_wallet_records", balance.pendingRecords)
        .number("mempool_record_count", static_cast<std::int64_t>(mempool.size()))
        .decimal("transaction_fee", CSettingsFile::defaultFee())
        .flag("joined", creatorFigures.joined)
        .flag("active_heartbeat", creatorFigures.active)
        .flag("creator_mode", config.creator_mode)
        .flag("block_creation_safe", creationSafe)
        .text("block_creation_reason", creationReason)
        .flag("creator_eligible", draw.eligible(creatorKey))
        .number("creator_eligibility_boundary_block", boundary)
        .number("creator_eligibility_checkpoint_block", selection.seedBlock)
        .number("creator_eligibility_eta_block", etaBlock)
        .number("creator_eligibility_eta_seconds", etaSeconds)
        .flag("heartbeat_renewal_due", creatorFigures.needsHeartbeat)
        .number("last_heartbeat_block", lastHeartbeat)
        .decimal("currency_supply", ledger.totalIssued)
        .decimal("ledger_balance_total", ledger.totalBalance)
        .decimal("supply_difference", CWalletFigures::zeroBelowTolerance(ledger.totalBalance - ledger.totalIssued))
        .number("user_count", static_cast<std::int64_t>(ledger.memberList.size()))
        .flag("network_up_to_date", latest >= 0)
        .flag("peer_sync", synced_with_peer_latest(db, latest, peers))
        .number("peer_latest_block_id", best_peer_latest_block_id(peers))
        .text("peer_latest_block_hash", bestFound ? best.latest_block_hash : std::string())
        .flag("peer_chain_match", bestFound ? local_chain_matches_peer(db, best) : true)
        .decimal("sync_progress", sync_progress_percent(first, latest, peers))
        .number("first_block_id", first)
        .number("latest_block_id", latest)
        .text("latest_block_hash", figures.tipHash)
        .text("latest_block_time", figures.tipTime)
        .number("latest_block_record_count", figures.tipRecords)
        .number("block_count", figures.blockCount);
    // Writes its members into the same object at this point, so moving the call would change the
    // member order that the header promises.
    fork_members(out, store);
    out.flag("genesis_match", config.genesisMatches(first, store.first_hash))
        .number("network_time_offset", CNetworkTime::getOffset())
        .number("local_peers", static_cast<std::int64_t>(peers.size()));
    nat_members(out, nat);
    return out.str();
}

const route_table& wallet_status_routes() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const route_table table = {{"/api/wallet/status", status_route}};
    return table;
}

}  // namespace server3
}  // namespace http
