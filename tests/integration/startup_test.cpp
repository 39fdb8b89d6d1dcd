// The node program's start-up requests and its stop without a console.
#include "chain/store/blockdb.h"
#include "chain/store/userdb.h"
#include "ledger/wallet.h"
#include "support/chainfixture.h"
#include "support/nodeprocess.h"
#include "support/peerfixture.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>

namespace {

using testsupport::NodeProcess;

const std::string kBanner = "\x1b[31mVarnel Digital Currency v0.0.1.03\x1b[0m\n\n";
const std::string kShutdown = "Shutting down... \nDone \n";

std::vector<std::pair<std::string, std::string>> quietEnv(const std::string& dir) {
    return {{"HOME", dir},          {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
            {"SSH_CONNECTION", ""}, {"SSH_TTY", ""}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

TEST(StartupEndToEnd, HeadlessStopsInOrderOnSigtermWithinTwoSeconds) {
    for (const char* word : {"--headless", "--no-cli", "headless"}) {
        SCOPED_TRACE(word);
        testsupport::TempDir dir("varnel-headless");
        NodeProcess node(dir.path(), {word}, NodeProcess::input::none, quietEnv(dir.path()));
        ASSERT_GT(node.pid(), 0);
        ASSERT_TRUE(node.waitForOutput(" Headless mode.          [on] \n")) << node.output();
        // The creator-mode builder is waiting for a first block meanwhile.
        ASSERT_TRUE(node.waitForOutput("Synchronizing blockchain.\n")) << node.output();
        const auto start = std::chrono::steady_clock::now();
        node.signal(SIGTERM);
        const int status = node.waitExit(2000);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(exitCode(status), 0);
        EXPECT_LT(took, std::chrono::seconds(2));
        const std::string out = testsupport::withoutBuilderWaitLines(node.output());
        ASSERT_GE(out.size(), kShutdown.size());
        EXPECT_EQ(out.substr(out.size() - kShutdown.size()), kShutdown);
        EXPECT_EQ(out.find("Commands:"), std::string::npos) << "no console";
        EXPECT_TRUE(std::filesystem::exists(dir.path() + "/chain.index")) << "written by the ordered stop";
    }
}

TEST(StartupEndToEnd, SecondProcessOnTheSameDirectoryIsRefused) {
    testsupport::TempDir dir("varnel-twice");
    NodeProcess first(dir.path(), {"--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
    ASSERT_TRUE(first.waitForOutput(" Headless mode.          [on] \n")) << first.output();

    NodeProcess second(dir.path(), {"--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
    EXPECT_EQ(exitCode(second.waitExit()), 1);
    EXPECT_EQ(second.output(),
              kBanner + " Error: unable to open block database. Another Varnel process may already be running.\n");
    EXPECT_NE(second.errors().find("Another Varnel process is probably already using this blockdb"), std::string::npos)
        << second.errors();

    first.signal(SIGTERM);
    EXPECT_EQ(exitCode(first.waitExit(2000)), 0) << "the first node is untouched";
}

// A store whose files no longer describe it is damage, not another process,
// and the start changes none of its files.
TEST(StartupEndToEnd, ADamagedStoreIsReportedAsDamageAndLeftAsItIs) {
    for (const char* lost : {"MANIFEST-", "CURRENT"}) {
        SCOPED_TRACE(lost);
        testsupport::TempDir dir("varnel-damaged");
        {
            NodeProcess node(dir.path(), {"--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
            ASSERT_TRUE(node.waitForOutput(" Headless mode.          [on] \n")) << node.output();
            node.signal(SIGTERM);
            ASSERT_EQ(exitCode(node.waitExit(5000)), 0);
        }
        const std::string store = dir.path() + "/blockdb";
        for (const auto& e : std::filesystem::directory_iterator(store))
            if (e.path().filename().string().rfind(lost, 0) == 0) std::filesystem::remove(e.path());
        // The store's files and their bytes; leveldb's own diagnostics (its
        // LOG, renamed at each open) aside.
        auto listing = [&store] {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(store)) {
                const std::string name = e.path().filename().string();
                if (name.rfind("LOG", 0) != 0) names.push_back(name + " " + testsupport::slurp(e.path().string()));
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> before = listing();

        NodeProcess again(dir.path(), {"--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
        EXPECT_EQ(exitCode(again.waitExit()), 1);
        EXPECT_EQ(
            again.output(),
            kBanner + " Error: unable to open block database: the store is damaged (see above for what to do).\n");
        EXPECT_NE(again.errors().find("Corruption: "), std::string::npos) << again.errors();
        EXPECT_NE(again.errors().find("The block store is damaged: its MANIFEST or CURRENT file"), std::string::npos)
            << again.errors();
        EXPECT_EQ(again.errors().find("Another Varnel process"), std::string::npos) << again.errors();
        EXPECT_EQ(listing(), before);
    }
}

TEST(StartupEndToEnd, ResetAsFirstArgumentErasesTheStoreOnly) {
    testsupport::TempDir dir("varnel-reset");
    {
        NodeProcess node(dir.path(), {"--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
        ASSERT_TRUE(node.waitForOutput(" Headless mode.          [on] \n"));
        node.signal(SIGTERM);
        ASSERT_EQ(exitCode(node.waitExit(2000)), 0);
    }
    const std::string wallet = testsupport::slurp(dir.path() + "/wallet.dat");
    testsupport::spit(dir.path() + "/varnel.conf", "network=kept\n");
    NodeProcess reset(dir.path(), {"reset"}, NodeProcess::input::none, quietEnv(dir.path()));
    EXPECT_EQ(exitCode(reset.waitExit()), 1);
    const std::string out = reset.output();
    const std::string resetting = kBanner + "Reseting Node... \n";
    EXPECT_EQ(out.substr(0, resetting.size()), resetting);
    EXPECT_NE(out.find("Delete: chain:schema_version\n"), std::string::npos) << out;
    EXPECT_EQ(testsupport::slurp(dir.path() + "/wallet.dat"), wallet);
    EXPECT_EQ(testsupport::slurp(dir.path() + "/varnel.conf"), "network=kept\n");

    // A later "reset" is just another word.
    NodeProcess later(dir.path(), {"--headless", "reset"}, NodeProcess::input::none, quietEnv(dir.path()));
    ASSERT_TRUE(later.waitForOutput(" Headless mode.          [on] \n")) << later.output();
    later.signal(SIGTERM);
    EXPECT_EQ(exitCode(later.waitExit(2000)), 0);
}

TEST(StartupEndToEnd, NewWalletThatCannotBeStoredIsReported) {
    testsupport::TempDir dir("varnel-wallet");
    // The account store cannot be replaced while a directory holds its name.
    std::filesystem::create_directory(dir.path() + "/wallets.dat");
    NodeProcess node(dir.path(), {"--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
    ASSERT_TRUE(node.waitForOutput(" Headless mode.          [on] \n")) << node.output();
    EXPECT_NE(node.output().find("No wallet found. Creating a new one...\n Your public address: "), std::string::npos);
    node.signal(SIGTERM);
    EXPECT_EQ(exitCode(node.waitExit(2000)), 0) << "the node runs on with the key in memory";
    EXPECT_NE(node.errors().find("unable to write the new wallet"), std::string::npos) << node.errors();
}

TEST(StartupEndToEnd, GuiArgumentWithoutDesktopEndsWithOneWithoutTheStore) {
    testsupport::TempDir dir("varnel-gui");
    for (const char* word : {"gui", "--gui", "launchgui"}) {
        NodeProcess node(dir.path(), {"--peer", "x", word}, NodeProcess::input::none, quietEnv(dir.path()));
        EXPECT_EQ(exitCode(node.waitExit()), 1) << word;
        EXPECT_EQ(node.output(),
                  kBanner + " No graphical window session detected. Start the GUI from a desktop session.\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/blockdb")) << "the store is never opened";
}

TEST(StartupEndToEnd, StartUpMistakesAreReportedAndNoOtherPortIsBound) {
    const std::string failed = " Local node API.         [failed] ";
    const struct {
        std::vector<std::string> args;
        std::string out;  // a line of standard output
        std::string err;  // a part of the line on standard error; empty: none
    } cases[] = {
        {{"--node-port", "99999", "--headless"}, failed + "\"99999\" is not a port number from 1 to 65535\n", ""},
        {{"--node-port", "abc", "--headless"}, failed + "\"abc\" is not a port number from 1 to 65535\n", ""},
        {{"--headless", "genesis", "mynet"},
         " Headless mode.          [on] \n",
         "\"genesis\" must be the first argument; unknown option \"mynet\" (usage: varnel [genesis NAME | reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        testsupport::TempDir dir("varnel-mistakes");
        NodeProcess node(dir.path(), c.args, NodeProcess::input::none, quietEnv(dir.path()));
        ASSERT_TRUE(node.waitForOutput(" Headless mode.          [on] \n")) << node.output();
        const std::string out = node.output();
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_EQ(out.find("http://127.0.0.1:"), std::string::npos) << "no API line: " << out;
        EXPECT_EQ(out.find("Creating genesis"), std::string::npos) << "an ordinary node";
        EXPECT_EQ(testsupport::listeningPorts(node.pid()), std::vector<unsigned short>{});
        // Beside the data directory's line, one line at most.
        std::vector<std::string> lines;
        std::istringstream err(node.errors());
        for (std::string line; std::getline(err, line);)
            if (line.rfind("Varnel path: ", 0) != 0) lines.push_back(line);
        if (c.err.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{});
        } else {
            ASSERT_EQ(lines.size(), 1u) << node.errors();
            EXPECT_NE(lines[0].find(c.err), std::string::npos) << lines[0];
        }
        node.signal(SIGTERM);
        EXPECT_EQ(exitCode(node.waitExit(2000)), 0);
    }
}

// The status block of a node whose wallet key made a generated chain: the
// figures the chain gives, worked out here from the blocks themselves.
TEST(StartupEndToEnd, StatusLinesOfAGeneratedChain) {
    chaintest::ScopedStoreDir scope("varnel-status");
    const chaintest::TestKey& creator = chaintest::testKey(0);
    const std::vector<chaintest::Block> chain = peertest::validChain(40);
    peertest::storeChain(chain);
    ASSERT_TRUE(CWallet::write(creator.priv, creator.pub));
    CBlockDB::closeDatabase();
    CUserDB::closeDatabase();
    double balance = 0;
    for (const chaintest::Block& b : chain)
        for (const chaintest::Record& r : b.records)
            if (r.typ == CFunctions::ISSUE_CURRENCY && r.rcvkey == creator.pub) balance += r.amt;
    std::ostringstream expected;
    expected << " Your public address: " << creator.pub << "\n Your balance: " << balance
             << " vnl\n Network up to date: yes\n Sync Progress: 100% \n Network time offset: 0s\n"
             << " Block creator mode: on\n Joined network: yes\n";

    NodeProcess node(scope.path(), {"--headless"}, NodeProcess::input::none, quietEnv(scope.path()));
    ASSERT_TRUE(node.waitForOutput(" Headless mode.          [on] \n")) << node.output();
    const std::string out = node.output();
    EXPECT_EQ(out.substr(0, kBanner.size() + expected.str().size()), kBanner + expected.str()) << out;
    EXPECT_NE(out.find(" Validating chain.       \x1b[32m[ok] \x1b[0m\n"), std::string::npos) << out;
    node.signal(SIGTERM);
    EXPECT_EQ(exitCode(node.waitExit(5000)), 0);
    // The generated chain is still the node's (its builder may have added
    // a block of its own on top).
    CBlockDB db;
    EXPECT_EQ(db.getBlock(chain.back().number).hash, chain.back().hash);
}

}  // namespace
