#include "support/filesizelimit.h"
#include "support/workdir.h"
#include "ledger/wallet.h"

#include "ledger/ecdsacrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Two key pairs as the files hold them; the wallet does not check that a
// pair belongs together, so plain patterns make the expected bytes readable.
const std::string P1(64, '1');
const std::string K1 = "02" + std::string(64, 'A');
const std::string P2(64, '2');
const std::string K2 = "03" + std::string(64, 'B');
const std::string P3(64, '3');
const std::string K3 = "02" + std::string(64, 'C');

using testsupport::entries;
using testsupport::modeOf;
using testsupport::slurp;
using testsupport::spit;

std::string legacyText(const std::string& priv, const std::string& pub) {
    return "private:" + priv + "\npublic:" + pub + "\n";
}

std::string line(const std::string& id, const std::string& label, const std::string& priv, const std::string& pub) {
    return "wallet\t" + id + "\t" + label + "\t" + priv + "\t" + pub + "\n";
}

std::string storeHead(const std::string& active, const std::string& creator) {
    return "active:" + active + "\ncreator:" + creator + "\n";
}

// Each test runs in a fresh directory of its own, since the wallet files are
// relative to the working directory.
class WalletTest : public ::testing::Test {
protected:
    testsupport::ScopedWorkDir work_{"varnel-wallet"};
    const std::string dir_ = work_.path();
};

TEST_F(WalletTest, NoFilesThenFirstAccountUnderUmaskZero) {
    std::string priv, pub;
    EXPECT_FALSE(CWallet::read(priv, pub));
    EXPECT_FALSE(CWallet::readCreatorAccount(priv, pub));
    EXPECT_EQ(CWallet::activeAccountId(), "");
    EXPECT_EQ(CWallet::creatorAccountId(), "");
    EXPECT_TRUE(CWallet::listAccounts().empty());
    EXPECT_FALSE(CWallet::fileExists("wallet.dat"));
    EXPECT_TRUE(entries().empty());

    const mode_t old = ::umask(0);
    CWallet::account created;
    const bool ok = CWallet::createAccount("", created);
    ::umask(old);
    ASSERT_TRUE(ok);

    // A real key pair: 64 lower-case hex digits and its compressed point.
    ASSERT_EQ(created.privateKey.size(), 64u);
    EXPECT_EQ(created.privateKey.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string uncompressed, compressed;
    CECDSACrypto crypto;
    ASSERT_TRUE(crypto.GetPublicKey(created.privateKey, uncompressed, compressed));
    EXPECT_EQ(created.publicKey, compressed);
    EXPECT_EQ(created.id, compressed);
    EXPECT_EQ(created.label, "Account");

    const std::string& k = created.publicKey;
    EXPECT_EQ(slurp("wallets.dat"), storeHead(k, k) + line(k, "Account", created.privateKey, k));
    EXPECT_EQ(modeOf("wallets.dat"), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"wallets.dat"});  // no "wallet.dat"
    EXPECT_TRUE(CWallet::fileExists("wallet.dat"));
    ASSERT_TRUE(CWallet::read(priv, pub));
    EXPECT_EQ(priv, created.privateKey);
    EXPECT_EQ(pub, k);
}

TEST_F(WalletTest, MigrationFromLegacyFileWritesTheExactStore) {
    spit("wallet.dat", legacyText(P1, K1));
    const mode_t old = ::umask(0);
    const bool ok = CWallet::ensureWalletStore();
    ::umask(old);
    ASSERT_TRUE(ok);

    const std::string expected = "active:" + K1 +
                                 "\n"
                                 "creator:" +
                                 K1 +
                                 "\n"
                                 "wallet\t" +
                                 K1 + "\tMain\t" + P1 + "\t" + K1 + "\n";
    EXPECT_EQ(slurp("wallets.dat"), expected);
    EXPECT_EQ(modeOf("wallets.dat"), 0600u);
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P1, K1));

    std::string priv, pub;
    ASSERT_TRUE(CWallet::readCreatorAccount(priv, pub));
    EXPECT_EQ(priv, P1);
    EXPECT_EQ(pub, K1);
    EXPECT_TRUE(CWallet::ensureWalletStore());
    EXPECT_EQ(slurp("wallets.dat"), expected);  // read again, not rewritten
}

TEST_F(WalletTest, EveryReadingOperationMigratesTheLegacyFile) {
    using Op = void (*)();
    const Op ops[] = {
        [] {
            std::string a, b;
            CWallet::read(a, b);
        },
        [] {
            std::string a, b;
            CWallet::readAccount("", a, b);
        },
        [] { (void)CWallet::activeAccountId(); },
        [] { (void)CWallet::creatorAccountId(); },
        [] { (void)CWallet::listAccounts(); },
    };
    const std::string expected = storeHead(K1, K1) + line(K1, "Main", P1, K1);
    for (Op op : ops) {
        std::filesystem::remove("wallets.dat");
        spit("wallet.dat", legacyText(P1, K1));
        op();
        EXPECT_EQ(slurp("wallets.dat"), expected);
    }
}

TEST_F(WalletTest, LegacyFileReading) {
    struct Case {
        std::string text;
        bool ok;
        std::string priv;
        std::string pub;
        bool migrated;  // whether the pair went into the store
    };
    const Case cases[] = {
        {legacyText("ab", "CD"), true, "ab", "CD", true},
        {"public:CD\nprivate:ab", true, "ab", "CD", true},  // order and last line end do not matter
        // Nothing is trimmed; a key ending in CR could not be chosen from the
        // store, so the pair is served from the legacy file only.
        {"private:ab\r\npublic:CD\r\n", true, "ab\r", "CD\r", false},
        {"private:ab\n", false, "", "", false},
        {"private:\npublic:CD\n", false, "", "", false},
        {"private:ab\npublic:\n", false, "", "", false},
        {"", false, "", "", false},
    };
    for (const Case& c : cases) {
        spit("wallet.dat", c.text);
        spit("wallets.dat", "");  // an empty store is replaced by the migration
        std::string priv = "unchanged", pub = "unchanged";
        EXPECT_EQ(CWallet::read(priv, pub), c.ok) << c.text;
        EXPECT_EQ(priv, c.ok ? c.priv : "unchanged") << c.text;
        EXPECT_EQ(pub, c.ok ? c.pub : "unchanged") << c.text;
        EXPECT_EQ(slurp("wallets.dat"), c.migrated ? storeHead(c.pub, c.pub) + line(c.pub, "Main", c.priv, c.pub) : "")
            << c.text;
    }
}

TEST_F(WalletTest, StoreReading) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<CWallet::account> accounts;
        std::string active;
        std::string creator;
    };
    const Case cases[] = {
        {"choices filled from the first account",
         "wallet\tid1\tOne\tp1\tk1\nwallet\tid2\tTwo\tp2\tk2\n",
         {{"id1", "One", "p1", "k1"}, {"id2", "Two", "p2", "k2"}},
         "id1",
         "id1"},
        {"four fields, empty keys skipped; empty id becomes the key",
         "active:k3\ncreator:  k3\t\r\n"
         "wallet\tid1\tOne\tp1\n"
         "wallet\tid2\tTwo\t\tk2\n"
         "wallet\tid2\tTwo\tp2\t\n"
         "wallet\t\tThree\tp3\tk3\n",
         {{"k3", "Three", "p3", "k3"}},
         "k3",
         "k3"},
        {"extra fields ignored, trailing tab adds none, later choice wins",
         "active:a\nactive:id1\ncreator:id2\nwallet\tid1\t\tp1\tk1\textra\t\nwallet\tid2\tL\tp2\tk2\t\n",
         {{"id1", "", "p1", "k1"}, {"id2", "L", "p2", "k2"}},
         "id1",
         "id2"},
        {"other lines ignored, CR stays in the last field",
         "# note\nwallets\tx\tx\tx\tx\n wallet\tid1\tOne\tp1\tk1\nwallet\tid1\tOne\tp1\tk1\r\n",
         {{"id1", "One", "p1", "k1\r"}},
         "id1",
         "id1"},
    };
    for (const Case& c : cases) {
        spit("wallets.dat", c.text);
        const std::vector<CWallet::account> got = CWallet::listAccounts();
        ASSERT_EQ(got.size(), c.accounts.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.accounts[i].id) << c.what;
            EXPECT_EQ(got[i].label, c.accounts[i].label) << c.what;
            EXPECT_EQ(got[i].privateKey, c.accounts[i].privateKey) << c.what;
            EXPECT_EQ(got[i].publicKey, c.accounts[i].publicKey) << c.what;
        }
        EXPECT_EQ(CWallet::activeAccountId(), c.active) << c.what;
        EXPECT_EQ(CWallet::creatorAccountId(), c.creator) << c.what;
        EXPECT_EQ(slurp("wallets.dat"), c.text) << c.what;  // reading never rewrites
    }
}

TEST_F(WalletTest, SafeLabel) {
    const std::pair<std::string, std::string> cases[] = {
        {" My\tWallet\n", "My Wallet"}, {"a\rb\nc", "a b c"},   {"   ", "Account"}, {"", "Account"},
        {"\t\r\n", "Account"},          {"Savings", "Savings"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CWallet::safeLabel(in), out);

    CWallet::account created;
    ASSERT_TRUE(CWallet::createAccount(" My\tWallet\n", created));
    EXPECT_EQ(created.label, "My Wallet");
    EXPECT_EQ(slurp("wallets.dat"),
              storeHead(created.id, created.id) + line(created.id, "My Wallet", created.privateKey, created.publicKey));
    ASSERT_TRUE(CWallet::createAccount("  ", created));
    EXPECT_EQ(CWallet::listAccounts().back().label, "Account");
}

TEST_F(WalletTest, SetActiveAndCreatorAccount) {
    const std::string store = storeHead(K1, K1) + line(K1, "Main", P1, K1) + line("acct2", "Two", P2, K2);
    spit("wallets.dat", store);
    spit("wallet.dat", legacyText(P1, K1));

    for (const std::string& unknown : {std::string("nope"), std::string(), P2, std::string("Two")}) {
        EXPECT_FALSE(CWallet::setActiveAccount(unknown)) << unknown;
        EXPECT_FALSE(CWallet::setCreatorAccount(unknown)) << unknown;
    }
    EXPECT_EQ(slurp("wallets.dat"), store);
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P1, K1));

    // Found by public key; the active id is the account's id.
    ASSERT_TRUE(CWallet::setActiveAccount(K2));
    EXPECT_EQ(slurp("wallets.dat"), storeHead("acct2", K1) + line(K1, "Main", P1, K1) + line("acct2", "Two", P2, K2));
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P2, K2));
    EXPECT_EQ(modeOf("wallet.dat"), 0600u);
    std::string priv, pub;
    ASSERT_TRUE(CWallet::read(priv, pub));
    EXPECT_EQ(pub, K2);
    ASSERT_TRUE(CWallet::readCreatorAccount(priv, pub));
    EXPECT_EQ(pub, K1);

    ASSERT_TRUE(CWallet::setCreatorAccount("acct2"));
    EXPECT_EQ(CWallet::creatorAccountId(), "acct2");
    EXPECT_EQ(CWallet::activeAccountId(), "acct2");
    ASSERT_TRUE(CWallet::readAccount(K1, priv, pub));
    EXPECT_EQ(priv, P1);
    EXPECT_FALSE(CWallet::readAccount("nope", priv, pub));
    EXPECT_EQ(priv, P1);  // untouched on failure
}

TEST_F(WalletTest, WriteUpdatesAnExistingPairOrAppends) {
    // Into nothing: both files, the account is "Main".
    ASSERT_TRUE(CWallet::write(P1, K1));
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P1, K1));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K1) + line(K1, "Main", P1, K1));

    // An account with this public key gets the new private key and id = key;
    // nothing is appended, the label stays.
    spit("wallets.dat", storeHead(K1, K1) + line(K1, "Main", P1, K1) + line("custom", "Kept", "oldpriv", K2));
    ASSERT_TRUE(CWallet::write(P2, K2));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K1) + line(K1, "Main", P1, K1) + line(K2, "Kept", P2, K2));
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P2, K2));

    // A new key in a store with accounts is appended as "Account".
    ASSERT_TRUE(CWallet::write(P3, K3));
    EXPECT_EQ(slurp("wallets.dat"),
              storeHead(K1, K1) + line(K1, "Main", P1, K1) + line(K2, "Kept", P2, K2) + line(K3, "Account", P3, K3));
}

TEST_F(WalletTest, WriteRefusesKeysThatWouldBreakTheFiles) {
    const std::pair<std::string, std::string> bad[] = {
        {"", K1}, {P1, ""}, {P1, K1 + "\n"}, {"ab\tcd", K1}, {P1, "A\nactive:X"}, {P1, " " + K1}, {P1, K1 + "\r"}};
    for (const auto& [priv, pub] : bad) EXPECT_FALSE(CWallet::write(priv, pub));
    EXPECT_TRUE(entries().empty());
}

TEST_F(WalletTest, WriteKeepsALegacyOnlyKey) {
    spit("wallet.dat", legacyText(P1, K1));
    ASSERT_TRUE(CWallet::write(P2, K2));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K1) + line(K1, "Main", P1, K1) + line(K2, "Account", P2, K2));
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P2, K2));
}

TEST_F(WalletTest, WriteFollowsAChoiceWhoseIdItReplaces) {
    spit("wallets.dat", storeHead("custom", "custom") + line("custom", "Mine", P1, K1));
    ASSERT_TRUE(CWallet::write(P2, K1));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K1) + line(K1, "Mine", P2, K1));
}

TEST_F(WalletTest, StoreWithoutAccountsIsKeptAsideNotOverwritten) {
    const std::string damaged = "active:" + K1 + "\nwallet\t" + K1 + "\tMain\t" + P1 + "\n";  // cut short
    const std::time_t before = std::time(nullptr);

    // Through the migration of the legacy file.
    spit("wallets.dat", damaged);
    spit("wallet.dat", legacyText(P2, K2));
    std::string priv, pub;
    const mode_t old = ::umask(0);
    const bool ok = CWallet::read(priv, pub);
    ::umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(pub, K2);
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K2, K2) + line(K2, "Main", P2, K2));

    // Through createAccount, with no legacy file.
    std::filesystem::remove("wallet.dat");
    spit("wallets.dat", damaged);
    CWallet::account created;
    ASSERT_TRUE(CWallet::createAccount("New", created));
    EXPECT_EQ(CWallet::listAccounts().size(), 1u);
    const std::time_t after = std::time(nullptr);

    std::vector<std::string> kept;
    for (const std::string& name : entries())
        if (name.rfind("wallets.dat.bad-", 0) == 0) kept.push_back(name);
    ASSERT_EQ(kept.size(), 2u);
    for (const std::string& name : kept) {
        EXPECT_EQ(slurp(name), damaged) << name;
        EXPECT_EQ(modeOf(name), 0600u) << name;
        const long stamp = std::stol(name.substr(16));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }

    // An empty store file holds nothing worth keeping.
    for (const std::string& name : kept) std::filesystem::remove(name);
    spit("wallets.dat", "");
    ASSERT_TRUE(CWallet::createAccount("", created));
    EXPECT_EQ(entries(), std::vector<std::string>{"wallets.dat"});
}

TEST_F(WalletTest, DanglingChoicesAreReplacedWhenTheStoreIsWritten) {
    // Reading follows the file: an active id that names nothing fails.
    const std::string store = storeHead("gone", "gone") + line(K1, "Main", P1, K1);
    spit("wallets.dat", store);
    std::string priv, pub;
    EXPECT_FALSE(CWallet::read(priv, pub));
    EXPECT_FALSE(CWallet::readCreatorAccount(priv, pub));
    EXPECT_EQ(CWallet::activeAccountId(), "gone");
    EXPECT_EQ(slurp("wallets.dat"), store);

    // Start-up then stores a new key: it becomes active, the creator falls to
    // the first account, and the next start reads without another key.
    ASSERT_TRUE(CWallet::write(P2, K2));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K2, K1) + line(K1, "Main", P1, K1) + line(K2, "Account", P2, K2));
    ASSERT_TRUE(CWallet::read(priv, pub));
    EXPECT_EQ(pub, K2);

    // createAccount: the new account becomes active.
    spit("wallets.dat", store);
    CWallet::account created;
    ASSERT_TRUE(CWallet::createAccount("x", created));
    EXPECT_EQ(CWallet::activeAccountId(), created.id);
    EXPECT_EQ(CWallet::creatorAccountId(), K1);

    // setCreatorAccount / setActiveAccount: the other choice falls to the first account.
    spit("wallets.dat", storeHead("gone", "gone") + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2));
    ASSERT_TRUE(CWallet::setCreatorAccount(K2));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K2) + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2));
    spit("wallets.dat", storeHead("gone", "gone") + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2));
    ASSERT_TRUE(CWallet::setActiveAccount(K2));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K2, K1) + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2));
}

TEST_F(WalletTest, FileExists) {
    EXPECT_FALSE(CWallet::fileExists("wallet.dat"));
    spit("wallets.dat", "");
    EXPECT_TRUE(CWallet::fileExists("wallet.dat"));  // the store counts for the legacy name
    EXPECT_TRUE(CWallet::fileExists("wallets.dat"));
    EXPECT_FALSE(CWallet::fileExists("other.dat"));
    std::filesystem::remove("wallets.dat");
    spit("wallet.dat", "");
    EXPECT_TRUE(CWallet::fileExists("wallet.dat"));
    EXPECT_FALSE(CWallet::fileExists("wallets.dat"));
}

using testsupport::FileSizeLimit;

TEST_F(WalletTest, FailedRewriteLeavesBothFilesIntact) {
    const std::string store = storeHead(K1, K1) + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2);
    spit("wallets.dat", store);
    spit("wallet.dat", legacyText(P1, K1));
    {
        FileSizeLimit limit(64);  // less than either file
        ASSERT_TRUE(limit.active());
        CWallet::account created;
        EXPECT_FALSE(CWallet::createAccount("lost", created));
        EXPECT_FALSE(CWallet::setActiveAccount(K2));
        EXPECT_FALSE(CWallet::setCreatorAccount(K2));
        EXPECT_FALSE(CWallet::write(P3, K3));
    }
    EXPECT_EQ(slurp("wallets.dat"), store);
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P1, K1));
    EXPECT_EQ(entries(), (std::vector<std::string>{"wallet.dat", "wallets.dat"}));
    std::string priv, pub;
    ASSERT_TRUE(CWallet::read(priv, pub));
    EXPECT_EQ(pub, K1);
}

TEST_F(WalletTest, ConcurrentCreatesAndReadsLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10;
    std::vector<std::vector<CWallet::account>> made(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &made, &failures] {
            for (int i = 0; i < kPerThread; ++i) {
                CWallet::account created;
                if (!CWallet::createAccount("t" + std::to_string(t) + "-" + std::to_string(i), created)) {
                    ++failures[t];
                    continue;
                }
                made[t].push_back(created);
                std::string priv, pub;
                if (!CWallet::readAccount(created.id, priv, pub) || priv != created.privateKey) ++failures[t];
                if (!CWallet::read(priv, pub)) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        EXPECT_EQ(made[t].size(), static_cast<std::size_t>(kPerThread));
    }
    const std::vector<CWallet::account> all = CWallet::listAccounts();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::string> ids;
    for (const CWallet::account& a : all) ids.insert(a.id);
    for (const auto& list : made)
        for (const CWallet::account& a : list) EXPECT_EQ(ids.count(a.id), 1u) << a.label;
    EXPECT_EQ(CWallet::activeAccountId(), all.front().id);
    EXPECT_EQ(CWallet::creatorAccountId(), all.front().id);
    EXPECT_EQ(entries(), std::vector<std::string>{"wallets.dat"});
}

}  // namespace
