/*
 * Drives the static operations of CWallet against real files and compares the resulting bytes. The
 * wallet keeps its accounts in "wallets.dat", a head of two choices (active and creator) followed
 * by one tab-separated line per account, while "wallet.dat" is the older file with a single key
 * pair. A typical test plants file texts with spit, calls an operation, and checks the returned
 * values, the text from slurp and sometimes the mode or the directory's entries. Since all state
 * lives in those files, the order of calls inside a test matters: later steps often build on what
 * earlier ones left.
 */
#include "support/filesizelimit.h"
#include "support/workdir.h"
#include "ledger/wallet.h"

#include "ledger/ecdsacrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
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
// A public key is 66 characters, a two-digit prefix and 64 letters. The private keys are runs of a
// single digit, so searching a text for P1, P2 or P3 can never hit inside a public key.
const std::string K1 = "02" + std::string(64, 'A');
const std::string P2(64, '2');
const std::string K2 = "03" + std::string(64, 'B');
const std::string P3(64, '3');
const std::string K3 = "02" + std::string(64, 'C');

using testsupport::entries;
using testsupport::modeOf;
using testsupport::slurp;
using testsupport::spit;

// Serves both as planted input and as the exact text expected after the wallet rewrites the legacy
// file, so label order and the final line end count.
std::string legacyText(const std::string& priv, const std::string& pub) {
    return "private:" + priv + "\npublic:" + pub + "\n";
}

// The id and the public key are separate fields. The wallet uses the key as the id for accounts it
// adds itself, but a planted line such as line("acct2", "Two", P2, K2) shows that they may differ.
std::string line(const std::string& id, const std::string& label, const std::string& priv, const std::string& pub) {
    return "wallet\t" + id + "\t" + label + "\t" + priv + "\t" + pub + "\n";
}

// Both values are account ids, not necessarily public keys. The wallet writes active before
// creator, and the byte comparisons rely on that order.
std::string storeHead(const std::string& active, const std::string& creator) {
    return "active:" + active + "\ncreator:" + creator + "\n";
}

// Each test runs in a fresh directory of its own, since the wallet files are
// relative to the working directory.
class WalletTest : public ::testing::Test {
protected:
    // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
    // its value from work_.path().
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
    // The queries above must not create a file as a side effect, even when they find nothing.
    EXPECT_TRUE(entries().empty());

    // With a umask of zero no permission bits are masked away, so the 0600 found later comes from
    // the wallet and not from the environment. The old mask is put back before the first assertion
    // that could leave the test.
    const mode_t old = ::umask(0);
    CWallet::account created;
    const bool ok = CWallet::createAccount("", created);
    ::umask(old);
    ASSERT_TRUE(ok);

    // A real key pair: 64 lower-case hex digits and its compressed point.
    ASSERT_EQ(created.privateKey.size(), 64u);
    EXPECT_EQ(created.privateKey.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The public key is derived again from the private key, which proves that the two belong
    // together and do not merely look right.
    std::string uncompressed, compressed;
    CECDSACrypto crypto;
    ASSERT_TRUE(crypto.GetPublicKey(created.privateKey, uncompressed, compressed));
    EXPECT_EQ(created.publicKey, compressed);
    EXPECT_EQ(created.id, compressed);
    EXPECT_EQ(created.label, "Account");

    const std::string& k = created.publicKey;
    // The first account of an empty store takes both choices, so its key appears four times:
    // active, creator, id and public key.
    EXPECT_EQ(slurp("wallets.dat"), storeHead(k, k) + line(k, "Account", created.privateKey, k));
    EXPECT_EQ(modeOf("wallets.dat"), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"wallets.dat"});  // no "wallet.dat"
    // Asking for the legacy name succeeds although only the store exists.
    EXPECT_TRUE(CWallet::fileExists("wallet.dat"));
    ASSERT_TRUE(CWallet::read(priv, pub));
    EXPECT_EQ(priv, created.privateKey);
    EXPECT_EQ(pub, k);
}

// The migration copies the legacy pair into a new store under the label "Main", makes it active
// and creator, and leaves the legacy file as it was.
TEST_F(WalletTest, MigrationFromLegacyFileWritesTheExactStore) {
    spit("wallet.dat", legacyText(P1, K1));
    const mode_t old = ::umask(0);
    const bool ok = CWallet::ensureWalletStore();
    ::umask(old);
    ASSERT_TRUE(ok);

    // Spelled out without storeHead and line, so that a mistake in those helpers cannot hide
    // behind itself.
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
    // Lambdas without captures convert to plain function pointers, which lets them share one
    // array. Their results are dropped because only the effect on the store is checked.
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
        // Without this the second operation would find the store made by the first and would have
        // nothing to migrate.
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
        // False covers two situations: the text yields no pair at all, or it yields one that can
        // be read but not stored.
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
        // The marker text shows whether a failed read left the caller's strings alone.
        std::string priv = "unchanged", pub = "unchanged";
        EXPECT_EQ(CWallet::read(priv, pub), c.ok) << c.text;
        EXPECT_EQ(priv, c.ok ? c.priv : "unchanged") << c.text;
        EXPECT_EQ(pub, c.ok ? c.pub : "unchanged") << c.text;
        // A migrated pair stands in the store under its public key as id. Otherwise the planted
        // empty store must still be empty.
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
    // In the second case the line for id1 has only four fields, and the two lines for id2 lack the
    // private and the public key, so all three are dropped. The last line has no id and takes its
    // key k3. The creator value "  k3\t\r" is trimmed to k3, whereas in the fourth case the CR of
    // an account line stays part of the public key.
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
        // Must stop the test on a mismatch, because the loop below uses the size of got to index
        // c.accounts.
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

// Tab, CR and LF would split a store line, so each becomes a space; then the ends are trimmed, and
// a label with nothing left becomes "Account". For example "a\rb\nc" gives "a b c", and "\t\r\n"
// gives three spaces and so "Account".
TEST_F(WalletTest, SafeLabel) {
    const std::pair<std::string, std::string> cases[] = {
        {" My\tWallet\n", "My Wallet"}, {"a\rb\nc", "a b c"},   {"   ", "Account"}, {"", "Account"},
        {"\t\r\n", "Account"},          {"Savings", "Savings"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CWallet::safeLabel(in), out);

    // The same cleaning has to happen inside createAccount, so that a raw label never reaches the
    // file.
    CWallet::account created;
    ASSERT_TRUE(CWallet::createAccount(" My\tWallet\n", created));
    EXPECT_EQ(created.label, "My Wallet");
    EXPECT_EQ(slurp("wallets.dat"),
              storeHead(created.id, created.id) + line(created.id, "My Wallet", created.privateKey, created.publicKey));
    ASSERT_TRUE(CWallet::createAccount("  ", created));
    // New accounts are appended, so the latest one is at the back.
    EXPECT_EQ(CWallet::listAccounts().back().label, "Account");
}

TEST_F(WalletTest, SetActiveAndCreatorAccount) {
    const std::string store = storeHead(K1, K1) + line(K1, "Main", P1, K1) + line("acct2", "Two", P2, K2);
    spit("wallets.dat", store);
    spit("wallet.dat", legacyText(P1, K1));

    // An account is found by id or public key only. Its private key, its label and the empty
    // string must not select it.
    for (const std::string& unknown : {std::string("nope"), std::string(), P2, std::string("Two")}) {
        EXPECT_FALSE(CWallet::setActiveAccount(unknown)) << unknown;
        EXPECT_FALSE(CWallet::setCreatorAccount(unknown)) << unknown;
    }
    // A refused choice writes neither file.
    EXPECT_EQ(slurp("wallets.dat"), store);
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P1, K1));

    // Found by public key; the active id is the account's id.
    ASSERT_TRUE(CWallet::setActiveAccount(K2));
    // Only the active choice moves. It is stored as "acct2", the id, although the call named the
    // public key; the creator stays K1.
    EXPECT_EQ(slurp("wallets.dat"), storeHead("acct2", K1) + line(K1, "Main", P1, K1) + line("acct2", "Two", P2, K2));
    // The legacy file follows the active account. Overwriting its old pair loses nothing here,
    // since the store also holds P1.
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
    // The call names K1 while acct2 holds both choices, so the lookup does not depend on them.
    ASSERT_TRUE(CWallet::readAccount(K1, priv, pub));
    EXPECT_EQ(priv, P1);
    EXPECT_FALSE(CWallet::readAccount("nope", priv, pub));
    EXPECT_EQ(priv, P1);  // untouched on failure
}

TEST_F(WalletTest, WriteUpdatesAnExistingPairOrAppends) {
    // Into nothing: both files, the account is "Main".
    ASSERT_TRUE(CWallet::write(P1, K1));
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P1, K1));
    // The first key written into an empty wallet takes both choices, just as a created account
    // does.
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K1) + line(K1, "Main", P1, K1));

    // An account with this public key gets the new private key and id = key;
    // nothing is appended, the label stays.
    spit("wallets.dat", storeHead(K1, K1) + line(K1, "Main", P1, K1) + line("custom", "Kept", "oldpriv", K2));
    ASSERT_TRUE(CWallet::write(P2, K2));
    // The choices still name a readable account, K1, so writing another key does not move them.
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K1) + line(K1, "Main", P1, K1) + line(K2, "Kept", P2, K2));
    // The legacy file takes the pair just written even though the active account is still K1.
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P2, K2));

    // A new key in a store with accounts is appended as "Account".
    ASSERT_TRUE(CWallet::write(P3, K3));
    EXPECT_EQ(slurp("wallets.dat"),
              storeHead(K1, K1) + line(K1, "Main", P1, K1) + line(K2, "Kept", P2, K2) + line(K3, "Account", P3, K3));
}

// A tab would add a field and a line end would start a new line, so "A\nactive:X" could plant a
// choice of its own. A leading space or trailing CR is refused too: choice values are trimmed when
// read, so such a key could not be matched as an id.
TEST_F(WalletTest, WriteRefusesKeysThatWouldBreakTheFiles) {
    const std::pair<std::string, std::string> bad[] = {
        {"", K1}, {P1, ""}, {P1, K1 + "\n"}, {"ab\tcd", K1}, {P1, "A\nactive:X"}, {P1, " " + K1}, {P1, K1 + "\r"}};
    for (const auto& [priv, pub] : bad) EXPECT_FALSE(CWallet::write(priv, pub));
    // The refusal comes before any file is created.
    EXPECT_TRUE(entries().empty());
}

// The legacy pair is migrated first and therefore gets "Main" and both choices; the written pair
// is appended as "Account". Only then may the legacy file be replaced, as P1 would otherwise be
// lost.
TEST_F(WalletTest, WriteKeepsALegacyOnlyKey) {
    spit("wallet.dat", legacyText(P1, K1));
    ASSERT_TRUE(CWallet::write(P2, K2));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K1) + line(K1, "Main", P1, K1) + line(K2, "Account", P2, K2));
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P2, K2));
}

// Writing a known public key changes the account's id from "custom" to the key. Both choices named
// the old id and must change with it, or they would point at nothing.
TEST_F(WalletTest, WriteFollowsAChoiceWhoseIdItReplaces) {
    spit("wallets.dat", storeHead("custom", "custom") + line("custom", "Mine", P1, K1));
    ASSERT_TRUE(CWallet::write(P2, K1));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K1) + line(K1, "Mine", P2, K1));
}

TEST_F(WalletTest, RewritesKeepTheLinesTheStoreCouldNotRead) {
    // With four fields instead of five this line gives no account, yet it still holds a private
    // key that a rewrite must not drop.
    const std::string cut = "wallet\t" + K1 + "\tMain\t" + P1;  // cut short before the public key
    const std::string damaged = "active:" + K1 + "\n" + cut + "\n";

    // Through the migration of the legacy file.
    spit("wallets.dat", damaged);
    spit("wallet.dat", legacyText(P2, K2));
    std::string priv, pub;
    const mode_t old = ::umask(0);
    const bool ok = CWallet::read(priv, pub);
    ::umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(pub, K2);
    // Active named K1, which has no readable line, so the migrated K2 takes both choices. The cut
    // line is carried along behind the accounts.
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K2, K2) + line(K2, "Main", P2, K2) + cut + "\n");
    // The store existed before this call, so the mode is checked here for a replaced file, not
    // only for a new one.
    EXPECT_EQ(modeOf("wallets.dat"), 0600u);

    // Through createAccount, with no legacy file, beside a readable account
    // and a line that is no store line at all.
    std::filesystem::remove("wallet.dat");
    spit("wallets.dat", storeHead(K3, K3) + line(K3, "Three", P3, K3) + cut + "\n# a note\n\n");
    CWallet::account created;
    ASSERT_TRUE(CWallet::createAccount("New", created));
    // Lines that could not be read keep their order but move behind the accounts, the new one
    // included. The empty line at the end is dropped.
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K3, K3) + line(K3, "Three", P3, K3) +
                                        line(created.id, "New", created.privateKey, created.publicKey) + cut +
                                        "\n# a note\n");
    // The cut line is kept as text but does not count as an account.
    EXPECT_EQ(CWallet::listAccounts().size(), 2u);
    EXPECT_EQ(entries(), std::vector<std::string>{"wallets.dat"});
}

TEST_F(WalletTest, NoOperationReplacesAFileThatMayHoldAKeyItLacks) {
    const std::string store = storeHead(K2, K2) + line(K2, "Two", P2, K2);
    // A legacy file whose key the store lacks is added to the store before
    // anything rewrites the legacy file.
    spit("wallets.dat", store);
    spit("wallet.dat", legacyText(P1, K1));
    ASSERT_TRUE(CWallet::setActiveAccount(K2));
    // The label is "Account" and not "Main" because the store already had an account, and the
    // choices stay with K2.
    EXPECT_EQ(slurp("wallets.dat"), store + line(K1, "Account", P1, K1));
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P2, K2));

    // A legacy file that yields no pair, or whose pair the store cannot hold,
    // is never replaced; the store still follows the choice.
    for (const std::string& legacy : {"private:" + P1 + "\n", "private:" + P1 + "\r\npublic:" + K1 + "\r\n"}) {
        // Each round plants the store again, since the write below adds K3 to it.
        spit("wallets.dat", store);
        spit("wallet.dat", legacy);
        EXPECT_TRUE(CWallet::setActiveAccount(K2));
        EXPECT_TRUE(CWallet::write(P3, K3));
        // The second text has a complete pair, but its keys end in CR and so cannot be stored. The
        // legacy file is then the only place that holds it.
        EXPECT_EQ(slurp("wallet.dat"), legacy);
        // These are K2 and the newly written K3; nothing was taken over from the legacy file.
        EXPECT_EQ(CWallet::listAccounts().size(), 2u);
    }

    // A store that cannot be read as a file is never replaced.
    std::filesystem::remove("wallets.dat");
    // A directory under the store's name exists but cannot be read as a file, and this holds for
    // root as well.
    std::filesystem::create_directory("wallets.dat");
    spit("wallet.dat", legacyText(P1, K1));
    CWallet::account created;
    EXPECT_FALSE(CWallet::createAccount("x", created));
    EXPECT_FALSE(CWallet::write(P3, K3));
    EXPECT_TRUE(std::filesystem::is_directory("wallets.dat"));
    // The write was refused as a whole: the legacy file was not updated on its own.
    EXPECT_EQ(slurp("wallet.dat"), legacyText(P1, K1));
    std::string priv, pub;
    ASSERT_TRUE(CWallet::read(priv, pub));  // served from the legacy file
    EXPECT_EQ(pub, K1);
}

TEST_F(WalletTest, DanglingChoicesAreReplacedWhenTheStoreIsWritten) {
    // Reading follows the file: an active id that names nothing fails.
    const std::string store = storeHead("gone", "gone") + line(K1, "Main", P1, K1);
    spit("wallets.dat", store);
    std::string priv, pub;
    EXPECT_FALSE(CWallet::read(priv, pub));
    EXPECT_FALSE(CWallet::readCreatorAccount(priv, pub));
    // The id is returned as the file has it, without a check that an account carries it.
    EXPECT_EQ(CWallet::activeAccountId(), "gone");
    EXPECT_EQ(slurp("wallets.dat"), store);

    // Start-up then stores a new key: it becomes active, the creator falls to
    // the first account, and the next start reads without another key.
    ASSERT_TRUE(CWallet::write(P2, K2));
    // The two choices are repaired differently: active goes to the key just written, creator to
    // the first account in the file.
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K2, K1) + line(K1, "Main", P1, K1) + line(K2, "Account", P2, K2));
    ASSERT_TRUE(CWallet::read(priv, pub));
    EXPECT_EQ(pub, K2);

    // createAccount: the new account becomes active (with no legacy key to
    // fall back to).
    std::filesystem::remove("wallet.dat");
    // The removed legacy file held K2 from the write above. Left in place, it would have offered a
    // pair to fall back to.
    spit("wallets.dat", store);
    CWallet::account created;
    ASSERT_TRUE(CWallet::createAccount("x", created));
    EXPECT_EQ(CWallet::activeAccountId(), created.id);
    EXPECT_EQ(CWallet::creatorAccountId(), K1);

    // setCreatorAccount / setActiveAccount: the other choice falls to the first account.
    spit("wallets.dat", storeHead("gone", "gone") + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2));
    ASSERT_TRUE(CWallet::setCreatorAccount(K2));
    // Active named nothing and becomes K1, the first account, while the creator is the one asked
    // for.
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K1, K2) + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2));
    // The call above repaired both choices, so the dangling ones are planted again for the
    // opposite direction.
    spit("wallets.dat", storeHead("gone", "gone") + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2));
    ASSERT_TRUE(CWallet::setActiveAccount(K2));
    EXPECT_EQ(slurp("wallets.dat"), storeHead(K2, K1) + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2));
}

// Existence is all that counts here; both files are empty. The store answers for the legacy name,
// but the legacy file does not answer for the store.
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

// Both wallet files as text, where they are regular files.
std::string walletText() {
    // The files are joined in a fixed order, so two results can be compared directly. A directory
    // standing in for a file adds nothing.
    std::string text;
    for (const char* name : {"wallet.dat", "wallets.dat"})
        if (std::filesystem::is_regular_file(name)) text += slurp(name);
    return text;
}

// Start-up on every kind of damaged wallet directory. Each private key that
// was in either file is still in one of them afterwards; a file that cannot
// be read stops the start and is left exactly as it was; a second start
// finds nothing more to repair.
TEST_F(WalletTest, StartupKeepsEveryKeyOfADamagedWallet) {
    using Outcome = CWallet::startup_check::outcome;
    // An empty string cannot mean this, because it stands for a file that exists with no content.
    const std::string none = "\x01";                             // the file does not exist
    const std::string cut = "wallet\t" + K3 + "\tThree\t" + P3;  // cut short before the public key
    struct Case {
        const char* what;
        std::string legacy;      // text of "wallet.dat", or none
        std::string store;       // text of "wallets.dat", or none
        const char* unreadable;  // a file to make unreadable, or nullptr
        Outcome result;
        std::string active;   // when ready: the active key afterwards
        std::string creator;  // and the creator key
    };
    // A dangling active choice goes to the legacy pair when there is one, else to the first
    // account; a dangling creator goes to the first account. With active "gone", legacy K1 and
    // only K2 stored, K1 is added and becomes active while the creator stays K2. With no legacy
    // file and K2 listed before K1, both become K2. The binary text is given its length of 6
    // because it contains zero bytes, which would otherwise end it early.
    const Case cases[] = {
        {"missing account line", legacyText(P1, K1), storeHead(K1, K1) + line(K2, "Two", P2, K2), nullptr,
         Outcome::ready, K1, K1},
        {"bad active line", legacyText(P1, K1),
         "active:02DEAD\ncreator:" + K2 + "\n" + line(K2, "Two", P2, K2) + line(K1, "Main", P1, K1), nullptr,
         Outcome::ready, K1, K2},
        {"bad active line, the legacy key's line gone", legacyText(P1, K1),
         storeHead("gone", K2) + line(K2, "Two", P2, K2), nullptr, Outcome::ready, K1, K2},
        {"bad creator line", legacyText(P2, K2),
         storeHead(K2, "02BEEF") + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2), nullptr, Outcome::ready, K2, K1},
        {"truncated line", legacyText(P1, K1), storeHead(K1, K1) + line(K1, "Main", P1, K1) + cut, nullptr,
         Outcome::ready, K1, K1},
        {"empty wallets.dat", legacyText(P1, K1), "", nullptr, Outcome::ready, K1, K1},
        {"wallet.dat missing", none, storeHead("gone", "gone") + line(K2, "Two", P2, K2) + line(K1, "Main", P1, K1),
         nullptr, Outcome::ready, K2, K2},
        {"wallet.dat cut short", "private:" + P1 + "\npubl", storeHead(K2, K2) + line(K2, "Two", P2, K2), nullptr,
         Outcome::refused, "", ""},
        {"unreadable wallets.dat", legacyText(P1, K1), storeHead(K2, K2) + line(K2, "Two", P2, K2), "wallets.dat",
         Outcome::refused, "", ""},
        {"unreadable wallet.dat", legacyText(P1, K1), storeHead(K2, K2) + line(K2, "Two", P2, K2), "wallet.dat",
         Outcome::refused, "", ""},
        {"wallets.dat not a store at all", legacyText(P1, K1),
         std::string("\x7f"
                     "ELF\0\0",
                     6) +
             P2 + "\n",
         nullptr, Outcome::refused, "", ""},
        {"no key in either file", "", "active:" + K1 + "\n", nullptr, Outcome::refused, "", ""},
        {"neither file", none, none, nullptr, Outcome::none, "", ""},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case may have left a directory under one of these names, so a plain file
        // removal is not enough.
        for (const char* name : {"wallet.dat", "wallets.dat"}) std::filesystem::remove_all(name);
        if (c.legacy != none) spit("wallet.dat", c.legacy);
        if (c.store != none) spit("wallets.dat", c.store);
        // Root reads a file whatever its permission bits, so there a
        // directory takes the file's place.
        if (c.unreadable != nullptr && root) {
            std::filesystem::remove(c.unreadable);
            std::filesystem::create_directory(c.unreadable);
        }
        // Taken after a directory may have replaced a file, so that file's keys are not expected
        // later, and before the chmod, while both files can still be read.
        const std::string before = walletText();
        std::vector<std::string> keys;  // the private keys in the directory
        for (const std::string& key : {P1, P2, P3})
            if (before.find(key) != std::string::npos) keys.push_back(key);
        if (c.unreadable != nullptr && !root) ::chmod(c.unreadable, 0);

        const CWallet::startup_check check = CWallet::checkAtStartup();
        // Readable again before any assertion and before walletText reads the files a second time.
        if (c.unreadable != nullptr && !root) ::chmod(c.unreadable, 0644);
        ASSERT_EQ(check.result, c.result) << check.reason;
        const std::string after = walletText();
        for (const std::string& key : keys) EXPECT_NE(after.find(key), std::string::npos) << "lost " << key;
        // Notes describe the repair, and no private key may appear in them.
        for (const std::string& note : check.notes)
            for (const std::string& key : {P1, P2, P3}) EXPECT_EQ(note.find(key), std::string::npos) << note;

        if (c.result == Outcome::refused) {
            // When a file was made unreadable the reason must quote that file. Otherwise the
            // prefix "wallet" after the quotation mark matches either name.
            const std::string named = c.unreadable ? c.unreadable : "wallet";
            EXPECT_NE(check.reason.find("\"" + named), std::string::npos) << check.reason;
            EXPECT_EQ(after, before) << "left as it was";
            if (c.unreadable != nullptr && root) {
                EXPECT_TRUE(std::filesystem::is_directory(c.unreadable));
            }
            continue;
        }
        // An empty directory is neither ready nor refused, and the check must not create a file in
        // it.
        if (c.result == Outcome::none) {
            EXPECT_TRUE(entries().empty());
            continue;
        }
        EXPECT_EQ(check.publicKey, c.active);
        EXPECT_FALSE(check.notes.empty()) << "the repair is named";
        // A store the check did not touch keeps the mode spit gave it, so the mode is checked only
        // after a rewrite.
        if (slurp("wallets.dat") != c.store) {
            EXPECT_EQ(modeOf("wallets.dat"), 0600u);
        }
        std::string priv, pub;
        ASSERT_TRUE(CWallet::read(priv, pub));
        EXPECT_EQ(pub, c.active);
        // The pair returned by the check must be the one an ordinary read finds afterwards.
        EXPECT_EQ(priv, check.privateKey);
        ASSERT_TRUE(CWallet::readCreatorAccount(priv, pub));
        EXPECT_EQ(pub, c.creator);

        const std::string repaired = slurp("wallets.dat");
        // Running the check on its own result must give the same key and the same bytes, or every
        // start would rewrite the store.
        const CWallet::startup_check again = CWallet::checkAtStartup();
        EXPECT_EQ(again.publicKey, c.active);
        EXPECT_EQ(slurp("wallets.dat"), repaired) << "nothing more to repair";
    }
}

using testsupport::FileSizeLimit;

TEST_F(WalletTest, FailedRewriteLeavesBothFilesIntact) {
    const std::string store = storeHead(K1, K1) + line(K1, "Main", P1, K1) + line(K2, "Two", P2, K2);
    spit("wallets.dat", store);
    spit("wallet.dat", legacyText(P1, K1));
    {
        // The legacy text is 147 bytes and the store 570, so no complete replacement fits under
        // the limit. The enclosing block ends the limit before the files are checked.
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
    // No partly written helper file may remain after the failures.
    EXPECT_EQ(entries(), (std::vector<std::string>{"wallet.dat", "wallets.dat"}));
    std::string priv, pub;
    ASSERT_TRUE(CWallet::read(priv, pub));
    EXPECT_EQ(pub, K1);
}

TEST_F(WalletTest, ConcurrentCreatesAndReadsLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10;
    // Each thread touches only its own element of made and failures, so neither needs a lock; the
    // vectors are sized beforehand and do not grow.
    std::vector<std::vector<CWallet::account>> made(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop goes on changing t while the
        // threads run.
        threads.emplace_back([t, &made, &failures] {
            for (int i = 0; i < kPerThread; ++i) {
                CWallet::account created;
                if (!CWallet::createAccount("t" + std::to_string(t) + "-" + std::to_string(i), created)) {
                    ++failures[t];
                    continue;
                }
                made[t].push_back(created);
                std::string priv, pub;
                // An account must be readable as soon as its creation returns, even while other
                // threads are rewriting the store.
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
    // All 8 * 10 = 80 accounts must be there. A smaller number would mean that one rewrite started
    // from an outdated store and dropped another thread's account.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::string> ids;
    for (const CWallet::account& a : all) ids.insert(a.id);
    for (const auto& list : made)
        for (const CWallet::account& a : list) EXPECT_EQ(ids.count(a.id), 1u) << a.label;
    // Whichever account was stored first took both choices, and the 79 later ones did not take
    // them over.
    EXPECT_EQ(CWallet::activeAccountId(), all.front().id);
    EXPECT_EQ(CWallet::creatorAccountId(), all.front().id);
    EXPECT_EQ(entries(), std::vector<std::string>{"wallets.dat"});
}

}  // namespace
