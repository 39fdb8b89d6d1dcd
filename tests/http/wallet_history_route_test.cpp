// The wallet history route against real wallet files and a real store: its
// refusals, the empty chain, and on a generated chain the entries of every
// direction, compared with tests/http/vectors/wallet_figures.py's
// recomputation from the served blocks, whose nets add up to the ledger's
// balance; the newest-500 limit on a long history.
#include <gtest/gtest.h>

#include <filesystem>

#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "http/api/json_text.h"
#include "http/api/wallet_history_route.h"
#include "ledger/wallet.h"
#include "support/routefixture.h"
#include "support/walletchain.h"

using namespace http::server3;
using namespace routetest;
using chaintest::testKey;

namespace {

const std::string K0 = testKey(0).pub;
const std::string K1 = testKey(1).pub;
const std::string K2 = testKey(2).pub;

class WalletHistoryRouteTest : public RouteTest {
protected:
    chaintest::ValidChain chain;
};

TEST_F(WalletHistoryRouteTest, RefusalsAndTheEmptyChain) {
    struct Case {
        const char* what;
        std::string target;
        int status;
        std::string content;
    };
    const reply noFile = localCall("GET", "/api/wallet/history");
    EXPECT_EQ(noFile.status, reply::not_found);
    EXPECT_EQ(noFile.content, R"({"status":"no_wallet","records":[]})");
    EXPECT_TRUE(hasExactHeaders(noFile, "application/json"));

    // A store without accounts: no key pair to be had.
    testsupport::spit(CWallet::WALLET_STORE_FILE, "active:x\n");
    const reply noAccount = localCall("POST", "/api/wallet/history", "wallet_id=x");
    EXPECT_EQ(noAccount.status, reply::not_found);
    EXPECT_EQ(noAccount.content, R"({"status":"no_wallet","message":"Wallet account not found.","records":[]})");

    wallettest::writeWallet();
    for (const std::string target : {"/api/wallet/history", "/api/wallet/history?wallet_id=nobody"}) {
        const reply empty = localCall("GET", target);
        EXPECT_EQ(empty.status, reply::ok);
        EXPECT_EQ(empty.content, R"({"status":"ok","records":[]})");
        EXPECT_TRUE(hasExactHeaders(empty, "application/json"));
    }
}

// Every key of the generated chain: the answer is the one python writes from
// the served blocks, and the nets add up to the key's balance in the ledger
// (and in python's own replay).
TEST_F(WalletHistoryRouteTest, EntriesMatchTheRecomputation) {
    wallettest::writeWallet();
    wallettest::buildWalletChain(chain, now - 40);
    CBlockDB db;
    for (const std::string& key : {K0, K1, K2}) {
        SCOPED_TRACE(key);
        const wallettest::Figures py = wallettest::pythonFigures(key);
        const std::string target = "/api/wallet/history?wallet_id=" + key;
        const reply rep = localCall("GET", key == K2 ? "/api/wallet/history?address=" + key : target);
        // K2 is no account: the active account's history.
        if (key == K2) {
            EXPECT_EQ(rep.content, wallettest::pythonFigures(K0).historyJson);
            EXPECT_EQ(wallet_history_json(db, K2), py.historyJson);
        } else {
            EXPECT_EQ(rep.status, reply::ok);
            EXPECT_EQ(rep.content, py.historyJson);
        }
        const double ledger = CLedgerState::build(db, key, -1).queriedBalance;
        EXPECT_EQ(wallettest::exact(ledger), py.balance);
        double nets = 0;
        for (const CWalletFigures::history_entry& e : CWalletFigures::historyOf(db, key, 0, true)) nets += e.net;
        EXPECT_EQ(wallettest::exact(nets), py.netSum);
        EXPECT_NEAR(nets, ledger, 1e-9);
    }
    // The directions K0's history shows, in chain order.
    std::string directions;
    for (const CWalletFigures::history_entry& e : CWalletFigures::historyOf(db, K0, 0, true))
        directions += e.direction + " ";
    EXPECT_EQ(directions,
              "REWARD SENT FEE REWARD SELF FEE VOTE FEE RECEIVED FEE REWARD CARRY_FORWARD CARRY_FORWARD "
              "CARRY_FORWARD REWARD ");
    // The console's form leaves the carry-forward entries out.
    for (const CWalletFigures::history_entry& e : CWalletFigures::historyOf(db, K0, 0, false))
        EXPECT_NE(e.direction, "CARRY_FORWARD");
}

// A key with 600 entries lists the newest 500 in chain order.
TEST_F(WalletHistoryRouteTest, TheNewest500) {
    wallettest::writeWallet();
    chain.start(now - 400);
    for (int i = 0; i < 300; ++i) chain.extend({chain.reward(), chain.transfer(testKey(0), K1, 0.001, 0)});
    CBlockDB db;
    const std::vector<CWalletFigures::history_entry> all = CWalletFigures::historyOf(db, K0, 0, true);
    ASSERT_EQ(all.size(), 600u);
    const std::vector<CWalletFigures::history_entry> newest = CWalletFigures::historyOf(db, K0, 500, true);
    ASSERT_EQ(newest.size(), 500u);
    for (std::size_t i = 0; i < newest.size(); ++i) {
        EXPECT_EQ(newest[i].rec.hash, all[i + 100].rec.hash) << i;
        EXPECT_EQ(newest[i].direction, all[i + 100].direction) << i;
    }
    EXPECT_EQ(localCall("GET", "/api/wallet/history").content, wallettest::pythonFigures(K0, 500).historyJson);
}

}  // namespace
