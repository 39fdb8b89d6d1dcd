// The wallet status route against real wallet files, a real store and the
// real mempool: its refusals; the 88 members in their order, each a quoted
// text; every value on a wallet over an empty store; on a generated chain
// with a mempool, the balances and pending figures against
// tests/http/vectors/wallet_figures.py's recomputation from the served
// blocks, and the selection and creator members against the ledger and the
// validator's own rule; the creator account apart from the selected one; a
// chain of one block.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <regex>

#include "chain/chainvalidator.h"
#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "http/api/json_text.h"
#include "http/api/wallet_status_route.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "support/polluntil.h"
#include "support/routefixture.h"
#include "support/walletchain.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Record;
using chaintest::testKey;

namespace {

const std::string K0 = testKey(0).pub;
const std::string K1 = testKey(1).pub;
const std::string K3 = testKey(3).pub;

const std::vector<std::string> kMembers = {
    "status",
    "active_wallet_id",
    "schema_version",
    "creator_wallet_id",
    "creator_public_key",
    "creator_public_name",
    "wallet_id",
    "public_key",
    "public_name",
    "active_member_count",
    "latest_active_member_count",
    "epoch_size_blocks",
    "selection_lag_epochs",
    "selection_boundary_block",
    "selection_checkpoint_block",
    "selection_checkpoint_hash",
    "recovery_public_key",
    "recovery_window_blocks",
    "recovery_run_blocks",
    "recovery_mode",
    "latest_state_creator_fallback",
    "current_block_id",
    "current_block_creator",
    "current_block_creator_name",
    "current_block_creator_is_wallet",
    "next_block_id",
    "next_block_creator",
    "next_block_creator_name",
    "next_block_creator_is_wallet",
    "next_recovery_mode",
    "next_latest_state_creator_fallback",
    "seconds_until_next_block",
    "balance",
    "tip_balance",
    "confirmed_block_id",
    "confirmation_blocks",
    "accepted_pending_balance_delta",
    "accepted_pending_wallet_records",
    "mempool_pending_balance_delta",
    "pending_balance_delta",
    "estimated_balance",
    "pending_wallet_records",
    "mempool_pending_wallet_records",
    "mempool_record_count",
    "transaction_fee",
    "joined",
    "active_heartbeat",
    "creator_mode",
    "block_creation_safe",
    "block_creation_reason",
    "creator_eligible",
    "creator_eligibility_boundary_block",
    "creator_eligibility_checkpoint_block",
    "creator_eligibility_eta_block",
    "creator_eligibility_eta_seconds",
    "heartbeat_renewal_due",
    "last_heartbeat_block",
    "currency_supply",
    "ledger_balance_total",
    "supply_difference",
    "user_count",
    "network_up_to_date",
    "peer_sync",
    "peer_latest_block_id",
    "peer_latest_block_hash",
    "peer_chain_match",
    "sync_progress",
    "first_block_id",
    "latest_block_id",
    "latest_block_hash",
    "latest_block_time",
    "latest_block_record_count",
    "block_count",
    "fork_count",
    "last_reorg_previous_block",
    "last_reorg_previous_hash",
    "last_reorg_new_block",
    "last_reorg_new_hash",
    "last_reorg_time",
    "genesis_match",
    "network_time_offset",
    "local_peers",
    "nat_enabled",
    "nat_mapped",
    "nat_method",
    "nat_external_address",
    "nat_external_port",
    "nat_message",
};

// The members of an answer in order; fails the test unless the answer is an
// object of quoted texts only, with the 88 members in table order.
std::map<std::string, std::string> members(const std::string& content) {
    static const std::regex member(R"re("([a-z_]+)":"((?:[^"\\]|\\.)*)")re");
    std::map<std::string, std::string> values;
    std::vector<std::string> names;
    std::string rebuilt = "{";
    for (auto it = std::sregex_iterator(content.begin(), content.end(), member); it != std::sregex_iterator(); ++it) {
        if (rebuilt.size() > 1) rebuilt += ",";
        rebuilt += it->str();
        names.push_back((*it)[1]);
        values[(*it)[1]] = (*it)[2];
    }
    EXPECT_EQ(rebuilt + "}", content);
    EXPECT_EQ(names, kMembers);
    return values;
}

class WalletStatusRouteTest : public RouteTest {
protected:
    std::map<std::string, std::string> status(const std::string& query = "") {
        const reply rep = localCall("GET", "/api/wallet/status" + query);
        EXPECT_EQ(rep.status, reply::ok);
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
        return members(rep.content);
    }
    // Expects each listed member to hold its value.
    void expectValues(const std::map<std::string, std::string>& got,
                      const std::vector<std::pair<std::string, std::string>>& want) {
        for (const auto& [name, value] : want) {
            const auto it = got.find(name);
            ASSERT_NE(it, got.end()) << name;
            EXPECT_EQ(it->second, value) << name;
        }
    }
    chaintest::ValidChain chain;
};

TEST_F(WalletStatusRouteTest, Refusals) {
    const reply noFile = localCall("GET", "/api/wallet/status");
    EXPECT_EQ(noFile.status, reply::not_found);
    EXPECT_EQ(noFile.content, R"({"status":"no_wallet"})");
    EXPECT_TRUE(hasExactHeaders(noFile, "application/json"));
    testsupport::spit(CWallet::WALLET_STORE_FILE, "active:x\n");
    const reply noAccount = localCall("GET", "/api/wallet/status?wallet_id=x");
    EXPECT_EQ(noAccount.status, reply::not_found);
    EXPECT_EQ(noAccount.content, R"({"status":"no_wallet","message":"Wallet account not found."})");
}

// Every member on a wallet over an empty store.
TEST_F(WalletStatusRouteTest, WalletOnAnEmptyStore) {
    wallettest::writeWallet();
    testsupport::spit("settings.dat", "fee:0.01\n");
    const std::map<std::string, std::string> got = status();
    const std::int64_t seconds = std::stoll(got.at("seconds_until_next_block"));
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, 15);
    const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(now, -1);
    expectValues(got, {
                          {"status", "ok"},
                          {"active_wallet_id", K0},
                          {"schema_version", "2"},
                          {"creator_wallet_id", K0},
                          {"creator_public_key", K0},
                          {"creator_public_name", ""},
                          {"wallet_id", K0},
                          {"public_key", K0},
                          {"public_name", ""},
                          {"active_member_count", "0"},
                          {"latest_active_member_count", "0"},
                          {"epoch_size_blocks", "100"},
                          {"selection_lag_epochs", "2"},
                          {"selection_boundary_block", std::to_string(boundary)},
                          {"selection_checkpoint_block", "-1"},
                          {"selection_checkpoint_hash", ""},
                          {"recovery_public_key", ""},
                          {"recovery_window_blocks", "10"},
                          {"recovery_run_blocks", "0"},
                          {"recovery_mode", "no"},
                          {"latest_state_creator_fallback", "no"},
                          {"current_block_id", std::to_string(now)},
                          {"current_block_creator", ""},
                          {"current_block_creator_name", ""},
                          {"current_block_creator_is_wallet", "no"},
                          {"next_block_id", std::to_string(now + 1)},
                          {"next_block_creator", ""},
                          {"next_block_creator_name", ""},
                          {"next_block_creator_is_wallet", "no"},
                          {"next_recovery_mode", "no"},
                          {"next_latest_state_creator_fallback", "no"},
                          {"balance", "0"},
                          {"tip_balance", "0"},
                          {"confirmed_block_id", "-1"},
                          {"confirmation_blocks", "1"},
                          {"accepted_pending_balance_delta", "0"},
                          {"accepted_pending_wallet_records", "0"},
                          {"mempool_pending_balance_delta", "0"},
                          {"pending_balance_delta", "0"},
                          {"estimated_balance", "0"},
                          {"pending_wallet_records", "0"},
                          {"mempool_pending_wallet_records", "0"},
                          {"mempool_record_count", "0"},
                          {"transaction_fee", "0.01"},
                          {"joined", "no"},
                          {"active_heartbeat", "no"},
                          {"creator_mode", "yes"},
                          {"block_creation_safe", "yes"},
                          {"block_creation_reason", "ok"},
                          {"creator_eligible", "no"},
                          {"creator_eligibility_boundary_block", std::to_string(boundary)},
                          {"creator_eligibility_checkpoint_block", "-1"},
                          {"creator_eligibility_eta_block", "-1"},
                          {"creator_eligibility_eta_seconds", "-1"},
                          {"heartbeat_renewal_due", "no"},
                          {"last_heartbeat_block", "-1"},
                          {"currency_supply", "0"},
                          {"ledger_balance_total", "0"},
                          {"supply_difference", "0"},
                          {"user_count", "0"},
                          {"network_up_to_date", "no"},
                          {"peer_sync", "yes"},
                          {"peer_latest_block_id", "-1"},
                          {"peer_latest_block_hash", ""},
                          {"peer_chain_match", "yes"},
                          {"sync_progress", "0"},
                          {"first_block_id", "-1"},
                          {"latest_block_id", "-1"},
                          {"latest_block_hash", ""},
                          {"latest_block_time", ""},
                          {"latest_block_record_count", "0"},
                          {"block_count", "0"},
                          {"fork_count", "0"},
                          {"last_reorg_previous_block", "-1"},
                          {"last_reorg_previous_hash", ""},
                          {"last_reorg_new_block", "-1"},
                          {"last_reorg_new_hash", ""},
                          {"last_reorg_time", "0"},
                          {"genesis_match", "yes"},
                          {"network_time_offset", std::to_string(CNetworkTime::getOffset())},
                          {"local_peers", "0"},
                          {"nat_enabled", "no"},
                          {"nat_mapped", "no"},
                          {"nat_method", ""},
                          {"nat_external_address", ""},
                          {"nat_external_port", "0"},
                          {"nat_message", ""},
                      });
}

// The generated chain with a mempool holding an outgoing and an incoming
// transfer and a vote, for the selected account and, with K1 selected, for
// the creator account K0 apart from it.
TEST_F(WalletStatusRouteTest, GeneratedChainWithAMempool) {
    wallettest::writeWallet();
    wallettest::buildWalletChain(chain, now - 40);
    const std::int64_t t = CNetworkTime::getEpoch();
    CMempool mempool;
    ASSERT_TRUE(mempool.addToQueue(chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), K3, 0.125, 0.0625,
                                                         chain.lastNonce(K0) + 1, t)));
    ASSERT_TRUE(mempool.addToQueue(
        chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(1), K0, 0.0625, 0, chain.lastNonce(K1) + 1, t)));
    // A pending vote with a fee counts as a record of K0 and leaves the
    // pending change alone.
    ASSERT_TRUE(mempool.addToQueue(
        chaintest::makeRecord(CFunctions::VOTE, testKey(0), "", 0, 0.1, 0, t, "", "proposal=2;vote=yes")));

    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    const std::int64_t confirmed = chain.blocks[chain.blocks.size() - 2].number;
    const CFunctions::block_structure tip = db.getBlock(latest);
    const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(now, first);
    const CLedgerState::state boundaryState = CLedgerState::build(db, "", boundary);
    const std::string creator = CChainValidator::authorizedCreator(db, now, tip);
    const std::string nextCreator = CChainValidator::authorizedCreator(db, now + 1, tip);
    EXPECT_EQ(creator, K0);  // the only member

    for (const std::string& key : {K0, K1}) {
        SCOPED_TRACE(key);
        const wallettest::Figures py = wallettest::pythonFigures(key, 500, true, confirmed);
        const std::map<std::string, std::string> got = status("?wallet_id=" + key);
        const double balance = std::stod(py.confirmedBalance);
        const double tipBalance = std::stod(py.balance);
        const double pending = std::stod(py.pendingDelta);
        const double accepted = std::fabs(tipBalance - balance) < 0.000001 ? 0 : tipBalance - balance;
        const CLedgerState::state tipState = CLedgerState::build(db, key, -1);
        expectValues(got, {
                              {"wallet_id", key},
                              {"public_key", key},
                              {"public_name", key == K0 ? "kay" : ""},
                              {"creator_public_key", K0},
                              {"creator_public_name", "kay"},
                              {"active_member_count",
                               std::to_string(CLedgerState::activeMemberKeysAt(boundaryState, now).size())},
                              {"latest_active_member_count", "2"},
                              {"selection_boundary_block", std::to_string(boundary)},
                              {"selection_checkpoint_block", std::to_string(boundaryState.lastBlock.number)},
                              {"selection_checkpoint_hash", boundaryState.lastBlock.hash},
                              {"recovery_public_key", K0},
                              {"current_block_creator", creator},
                              {"current_block_creator_name", "kay"},
                              {"current_block_creator_is_wallet", "yes"},
                              {"next_block_creator", nextCreator},
                              {"next_block_creator_is_wallet", nextCreator == K0 ? "yes" : "no"},
                              {"balance", double_text(balance)},
                              {"tip_balance", double_text(tipBalance)},
                              {"confirmed_block_id", std::to_string(confirmed)},
                              {"accepted_pending_balance_delta", double_text(accepted)},
                              // K0: the tip's reward; K1: nothing in the tip.
                              {"accepted_pending_wallet_records", key == K0 ? "1" : "0"},
                              {"mempool_pending_balance_delta", double_text(pending)},
                              {"pending_balance_delta", double_text(accepted + pending)},
                              {"mempool_pending_wallet_records", py.pendingCount},
                              {"mempool_record_count", "3"},
                              {"joined", "yes"},
                              {"active_heartbeat", "yes"},
                              {"creator_eligible", "yes"},
                              {"currency_supply", double_text(tipState.totalIssued)},
                              {"user_count", "2"},
                              {"network_up_to_date", "yes"},
                              {"first_block_id", std::to_string(first)},
                              {"latest_block_id", std::to_string(latest)},
                              {"latest_block_hash", tip.hash},
                              {"latest_block_time", tip.time},
                              {"latest_block_record_count", "1"},
                              {"block_count", std::to_string(chain.blocks.size())},
                              {"genesis_match", "yes"},
                          });
        EXPECT_EQ(got.at("mempool_pending_wallet_records"), key == K0 ? "3" : "1");
        // What a send may spend, as the send route reads it.
        EXPECT_EQ(wallettest::exact(CWalletFigures::spendableBalance(db, key, CMempool().peekQueueRecords())),
                  py.spendable);
        EXPECT_EQ(std::stod(got.at("estimated_balance")),
                  std::stod(got.at("balance")) + std::stod(got.at("pending_balance_delta")));
    }
    // The supply adds up: four rewards and the one credited carry-forward.
    const std::map<std::string, std::string> got = status();
    EXPECT_EQ(got.at("currency_supply"), "5");
    EXPECT_EQ(got.at("supply_difference"), "0");
}

// The answer keeps what it reads of the settings file, the wallet store,
// the network configuration, the mempool and the store while they stay as
// they are; each change of a source shows in the very next answer. The
// files are first left to settle (a read of a file changed within the last
// two seconds is never kept), so that every answer before a change comes
// from what was kept. The wallet store and the settings file are rewritten
// in place at the same size, so only their modification times tell.
TEST_F(WalletStatusRouteTest, KeptFiguresFollowTheirSources) {
    const std::string store = "active:" + K0 + "\ncreator:%s\nwallet\t" + K0 + "\tMain\t" + testKey(0).priv + "\t" +
                              K0 + "\nwallet\t" + K1 + "\tSavings\t" + testKey(1).priv + "\t" + K1 + "\n";
    const auto storeWithCreator = [&](const std::string& creator) {
        std::string text = store;
        return text.replace(text.find("%s"), 2, creator);
    };
    testsupport::spit(CWallet::WALLET_STORE_FILE, storeWithCreator(K0));
    testsupport::spit("settings.dat", "fee:0.02\n");
    testsupport::spit("varnel.conf", "creator_mode=1\n");
    chain.start(now - 8, {chain.reward()});
    const std::time_t settled = std::time(nullptr) + 3;
    ASSERT_TRUE(testsupport::pollUntil([&] { return std::time(nullptr) >= settled; }, std::chrono::seconds(5)));
    expectValues(status(), {{"transaction_fee", "0.02"},
                            {"creator_public_key", K0},
                            {"creator_mode", "yes"},
                            {"mempool_record_count", "0"},
                            {"block_count", "1"}});

    struct Case {
        const char* source;
        std::function<void()> change;
        std::vector<std::pair<std::string, std::string>> after;
    };
    const std::vector<Case> cases = {
        {"settings fee", [] { testsupport::spit("settings.dat", "fee:0.03\n"); }, {{"transaction_fee", "0.03"}}},
        {"wallet creator account",
         [&] { testsupport::spit(CWallet::WALLET_STORE_FILE, storeWithCreator(K1)); },
         {{"creator_wallet_id", K1}, {"creator_public_key", K1}, {"active_wallet_id", K0}}},
        {"network configuration",
         [] { testsupport::spit("varnel.conf", "creator_mode=0\n"); },
         {{"creator_mode", "no"}}},
        {"mempool record",
         [] {
             ASSERT_TRUE(CMempool().addToQueue(chaintest::makeRecord(
                 CFunctions::VOTE, testKey(0), "", 0, 0, 0, CNetworkTime::getEpoch(), "", "proposal=2;vote=yes")));
         },
         {{"mempool_record_count", "1"}, {"mempool_pending_wallet_records", "1"}}},
        {"new block",
         [&] { chain.extend({chain.reward()}); },
         {{"block_count", "2"},
          {"latest_block_id", std::to_string(chain.tip().number + 1)},
          {"accepted_pending_wallet_records", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        status();  // read with every source kept
        c.change();
        expectValues(status(), c.after);
    }
}

// A chain of one block numbered above 1: nothing is confirmed yet, so the
// confirmed balance is 0 and the tip's figures are all pending.
TEST_F(WalletStatusRouteTest, OneBlockChain) {
    wallettest::writeWallet();
    chain.start(now - 5, {chain.reward()});
    const std::map<std::string, std::string> got = status();
    CBlockDB db;
    expectValues(got, {{"confirmed_block_id", std::to_string(db.getFirstBlockId() - 1)},
                       {"balance", "0"},
                       {"tip_balance", "1"},
                       {"accepted_pending_balance_delta", "1"},
                       {"estimated_balance", "1"},
                       {"block_count", "1"}});
}

// Every member at the selection boundary has gone more than a day without
// a heartbeat; the tip, made in this very slot, holds the heartbeats of K0
// and of K1, which joined after the boundary. The fallback draws over the
// tip's active members with the tip's hash as seed. The chain before this
// slot has no active member at all, so a fallback taken from there would
// have given the recovery key instead.
TEST_F(WalletStatusRouteTest, FallbackCreatorFromTheTip) {
    wallettest::writeWallet();
    const std::int64_t day = CNetworkTime::SLOTS_PER_DAY;
    chain.start(now - day - 300, {chain.record(CFunctions::HEART_BEAT, testKey(0))});
    chain.extend({chain.reward(), chain.record(CFunctions::JOIN_NETWORK, testKey(1))}, day + 200);
    chain.extend({chain.reward(), chain.record(CFunctions::HEART_BEAT, testKey(0)),
                  chain.record(CFunctions::HEART_BEAT, testKey(1))},
                 now - chain.tip().number);
    ASSERT_EQ(chain.tip().number, now);

    CBlockDB db;
    const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(now, db.getFirstBlockId());
    ASSERT_LT(boundary, chain.blocks[1].number) << "the boundary holds the genesis alone";
    const CLedgerState::state boundaryState = CLedgerState::build(db, "", boundary);
    ASSERT_TRUE(CLedgerState::activeMemberKeysAt(boundaryState, now).empty());
    ASSERT_TRUE(CLedgerState::activeMemberKeysAt(CLedgerState::build(db, "", now - 1), now).empty());
    const std::vector<std::string> tipMembers = {K0, K1};
    ASSERT_EQ(CLedgerState::activeMemberKeysAt(CLedgerState::build(db, "", -1), now), tipMembers);
    const std::string creator = CSelector::getSelectedUserForBlock(now, chain.tip().hash, tipMembers);
    const std::string nextCreator = CSelector::getSelectedUserForBlock(now + 1, chain.tip().hash, tipMembers);

    expectValues(status(), {
                               {"active_member_count", "0"},
                               {"latest_active_member_count", "2"},
                               {"recovery_public_key", K0},
                               {"recovery_mode", "no"},
                               {"latest_state_creator_fallback", "yes"},
                               {"current_block_creator", creator},
                               {"current_block_creator_is_wallet", creator == K0 ? "yes" : "no"},
                               {"next_block_creator", nextCreator},
                               {"next_recovery_mode", "no"},
                               {"next_latest_state_creator_fallback", "yes"},
                               {"creator_eligible", "yes"},
                           });
}

// The figures the status keeps of the store follow each new block: the tip,
// the block count and the run of the recovery key's blocks ending at the
// tip (with no other member, the first block's creator makes them all).
TEST_F(WalletStatusRouteTest, TheKeptStoreFiguresFollowEachNewBlock) {
    wallettest::writeWallet();
    chain.start(now - 8, {chain.reward()});
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        const std::map<std::string, std::string> before = status();
        EXPECT_EQ(status(), before);
        const chaintest::Block tip = chain.extend({chain.reward()});
        const std::map<std::string, std::string> got = status();
        expectValues(got, {{"latest_block_id", std::to_string(tip.number)},
                           {"latest_block_hash", tip.hash},
                           {"latest_block_time", tip.time},
                           {"latest_block_record_count", "1"},
                           {"block_count", std::to_string(k + 1)},
                           {"recovery_run_blocks", std::to_string(k + 1)}});
    }
}

}  // namespace
