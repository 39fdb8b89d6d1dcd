// The node program's start-up requests and its stop without a console.
#include "chain/store/blockdb.h"
#include "chain/store/userdb.h"
#include "ledger/filelogger.h"
#include "ledger/wallet.h"
#include "node/nodeoptions.h"
#include "support/chainfixture.h"
#include "support/filesizelimit.h"
#include "support/nodeprocess.h"
#include "support/peerfixture.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
        const int status = node.waitExit();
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
    EXPECT_EQ(exitCode(first.waitExit()), 0) << "the first node is untouched";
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
            ASSERT_EQ(exitCode(node.waitExit()), 0);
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
        ASSERT_EQ(exitCode(node.waitExit()), 0);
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
}

TEST(StartupEndToEnd, NewWalletThatCannotBeStoredIsReported) {
    testsupport::TempDir dir("varnel-wallet");
    // The store and its log fit in a few hundred bytes; the wallet files do
    // not fit in 100. The child keeps the limit it was started with.
    std::unique_ptr<NodeProcess> node;
    {
        testsupport::FileSizeLimit limit(100);
        ASSERT_TRUE(limit.active());
        node = std::make_unique<NodeProcess>(dir.path(), std::vector<std::string>{"--headless"},
                                             NodeProcess::input::none, quietEnv(dir.path()));
    }
    ASSERT_TRUE(node->waitForOutput(" Headless mode.          [on] \n")) << node->output() << node->errors();
    EXPECT_NE(node->output().find("No wallet found. Creating a new one...\n Your public address: "), std::string::npos);
    node->signal(SIGTERM);
    EXPECT_EQ(exitCode(node->waitExit()), 0) << "the node runs on with the key in memory";
    EXPECT_NE(node->errors().find("unable to write the new wallet"), std::string::npos) << node->errors();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/wallet.dat"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/wallets.dat"));
}

std::string walletLine(const chaintest::TestKey& key, const std::string& label) {
    return "wallet\t" + key.pub + "\t" + label + "\t" + key.priv + "\t" + key.pub + "\n";
}

// A hand-edited store: its "active:" line names an account it does not
// hold, beside a second account, and the account line of the key in
// "wallet.dat" is gone. The node starts with the key of "wallet.dat",
// says so, and both keys stay in the files.
TEST(StartupEndToEnd, DamagedWalletStartsWithEveryKeyKept) {
    testsupport::TempDir dir("varnel-wallet");
    const chaintest::TestKey& legacy = chaintest::testKey(0);
    const chaintest::TestKey& second = chaintest::testKey(1);
    const std::string legacyText = "private:" + legacy.priv + "\npublic:" + legacy.pub + "\n";
    testsupport::spit(dir.path() + "/wallet.dat", legacyText);
    testsupport::spit(dir.path() + "/wallets.dat", "active:02" + std::string(64, '0') + "\ncreator:" + second.pub +
                                                       "\n" + walletLine(second, "Two"));

    NodeProcess node(dir.path(), {"--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
    ASSERT_TRUE(node.waitForOutput(" Headless mode.          [on] \n")) << node.output() << node.errors();
    node.signal(SIGTERM);
    EXPECT_EQ(exitCode(node.waitExit()), 0);
    EXPECT_NE(node.output().find(" Your public address: " + legacy.pub + "\n"), std::string::npos) << node.output();
    EXPECT_EQ(node.output().find("No wallet found"), std::string::npos);
    const std::string err = node.errors();
    EXPECT_NE(err.find(" Wallet: added the key of \"wallet.dat\", which \"wallets.dat\" did not hold, to it as a "
                       "new account: " +
                       legacy.pub + ".\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" Wallet: the active account named in \"wallets.dat\" is not one it holds; the active "
                       "account is now " +
                       legacy.pub + ", the key of \"wallet.dat\".\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(legacy.priv), std::string::npos) << "no private key is shown";

    EXPECT_EQ(testsupport::slurp(dir.path() + "/wallet.dat"), legacyText);
    EXPECT_EQ(testsupport::slurp(dir.path() + "/wallets.dat"), "active:" + legacy.pub + "\ncreator:" + second.pub +
                                                                   "\n" + walletLine(second, "Two") +
                                                                   walletLine(legacy, "Account"));
    EXPECT_EQ(testsupport::modeOf(dir.path() + "/wallets.dat"), 0600u);
}

// A wallet file that cannot be read at all stops the start before anything
// is made; the file and its neighbour are left as they were.
TEST(StartupEndToEnd, UnreadableWalletFileStopsTheStart) {
    testsupport::TempDir dir("varnel-wallet");
    const chaintest::TestKey& legacy = chaintest::testKey(0);
    const std::string legacyText = "private:" + legacy.priv + "\npublic:" + legacy.pub + "\n";
    testsupport::spit(dir.path() + "/wallet.dat", legacyText);
    // A directory in its place: unreadable for root too.
    std::filesystem::create_directory(dir.path() + "/wallets.dat");

    NodeProcess node(dir.path(), {"--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
    EXPECT_EQ(exitCode(node.waitExit()), 1);
    EXPECT_NE(node.errors().find(" Error: \"wallets.dat\" cannot be read (Is a directory). The node stops and "
                                 "leaves the wallet files as they are.\n"),
              std::string::npos)
        << node.errors();
    EXPECT_EQ(node.output().find("No wallet found"), std::string::npos) << node.output();
    EXPECT_EQ(node.output().find(" Your public address: "), std::string::npos) << node.output();
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/wallets.dat"));
    EXPECT_EQ(testsupport::slurp(dir.path() + "/wallet.dat"), legacyText);
}

TEST(StartupEndToEnd, GuiArgumentWithoutDesktopEndsWithOneWithoutTheStore) {
    testsupport::TempDir dir("varnel-gui");
    for (const char* word : {"gui", "--gui", "launchgui"}) {
        NodeProcess node(dir.path(), {"--peer", "http://127.0.0.1:1", word}, NodeProcess::input::none,
                         quietEnv(dir.path()));
        EXPECT_EQ(exitCode(node.waitExit()), 1) << word;
        EXPECT_EQ(node.output(),
                  kBanner + " No graphical window session detected. Start the GUI from a desktop session.\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/blockdb")) << "the store is never opened";
}

// A port the server refuses (another process listens on it) is reported on
// the API's line; the node goes on without an API and binds no other port.
// A value that is no port number is a start-up mistake (below).
TEST(StartupEndToEnd, ATakenPortIsReportedAndNoOtherPortIsBound) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    testsupport::TempDir dir("varnel-ports");
    NodeProcess node(dir.path(), {"--node-port", port, "--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
    ASSERT_TRUE(node.waitForOutput(" Headless mode.          [on] \n")) << node.output();
    const std::string out = node.output();
    EXPECT_NE(out.find(" Local node API.         [failed] "), std::string::npos) << out;
    EXPECT_EQ(out.find("http://127.0.0.1:"), std::string::npos) << "no API line: " << out;
    EXPECT_EQ(testsupport::listeningPorts(node.pid()), std::vector<unsigned short>{});
    // Nothing on standard error beside the data directory's line.
    std::istringstream err(node.errors());
    for (std::string line; std::getline(err, line);) EXPECT_EQ(line.rfind("Varnel path: ", 0), 0u) << line;
    node.signal(SIGTERM);
    EXPECT_EQ(exitCode(node.waitExit()), 0);
    close(taken);
}

// A node whose only peer is an address where nothing listens says so: the
// wait for a first block names it on its frames, and the log once.
TEST(StartupEndToEnd, APeerWhereNothingListensIsNamedByTheWaitAndTheLog) {
    testsupport::TempDir dir("varnel-silent-peer");
    const std::string peer = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    NodeProcess node(dir.path(), {"--peer", peer, "--headless"}, NodeProcess::input::none, quietEnv(dir.path()));
    const std::string frame = "-1-waiting for genesis: no configured peer answers";
    ASSERT_TRUE(node.waitForCount(frame, 3, 30000)) << node.output();
    const std::string logLine =
        "Synchronizing blockchain: no configured peer answers (" + peer + "); waiting for one to answer.\n";
    const std::string log = testsupport::slurp(dir.path() + "/" + CFileLogger::currentLogFileName());
    std::size_t lines = 0;
    for (auto at = log.find(logLine); at != std::string::npos; at = log.find(logLine, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    node.signal(SIGTERM);
    EXPECT_EQ(exitCode(node.waitExit()), 0);
}

// Every file under dir with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().string().substr(dir.size());
        files[name] = entry.is_regular_file() ? testsupport::slurp(entry.path().string()) : "<directory>";
    }
    return files;
}

// A mistake on the command line ends the node with status 2, the mistake
// and the usage on standard error, before anything is made or erased: the
// directory of a node with a chain and a wallet is the same, byte for byte,
// before and after.
TEST(StartupEndToEnd, StartUpMistakesEndWithStatusTwoAndChangeNothing) {
    chaintest::ScopedStoreDir scope("varnel-mistakes");
    peertest::storeChain(peertest::validChain(5));
    ASSERT_TRUE(CWallet::write(chaintest::testKey(0).priv, chaintest::testKey(0).pub));
    CBlockDB::closeDatabase();
    CUserDB::closeDatabase();
    testsupport::spit("varnel.conf", "network=kept\n");

    const std::string noName = "\"genesis\" needs the name of the new network after it";
    const auto noPort = [](const std::string& option, const std::string& value) {
        return "\"" + option + "\" needs a port number from 1 to 65535, not \"" + value + "\"";
    };
    const struct {
        std::vector<std::string> args;
        std::string mistake;  // the first line on standard error, after its blank
    } cases[] = {
        {{"--node-prot", "8080"}, "unknown option \"--node-prot\"; unknown option \"8080\""},
        {{"--node-port"}, "\"--node-port\" needs a value after it"},
        {{"--node-port", "--headless"}, "\"--node-port\" needs a value after it, not the option \"--headless\""},
        {{"--peer", "127.0.0.1:8080", "--headless"},
         "\"--peer\" needs an http:// or https:// URL such as http://127.0.0.1:8080, not \"127.0.0.1:8080\""},
        {{"genesis"}, noName},
        {{"genesis", "--headless"}, noName + ", not \"--headless\""},
        {{"genesis", "--node-port", "8080"}, noName + ", not \"--node-port\""},
        {{"reset", "--headles"}, "unknown option \"--headles\""},
        {{"--headless", "reset"}, "\"reset\" must be the first argument"},
        {{"gui", "--peer"}, "\"--peer\" needs a value after it"},
        // A value that is no port would start a node that serves nobody.
        {{"--node-port", "99999", "--headless"}, noPort("--node-port", "99999")},
        {{"--node-port", "abc", "--headless"}, noPort("--node-port", "abc")},
        {{"--api-port", "99999", "--headless"}, noPort("--api-port", "99999")},
        {{"--api-port", "abc", "--headless"}, noPort("--api-port", "abc")},
        {{"--node-port", "8080", "--api-port", "0"}, noPort("--api-port", "0")},
    };
    const std::map<std::string, std::string> before = filesUnder(scope.path());
    ASSERT_TRUE(before.count("/blockdb/CURRENT")) << "a store to keep";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        NodeProcess node(scope.path(), c.args, NodeProcess::input::none, quietEnv(scope.path()));
        EXPECT_EQ(exitCode(node.waitExit()), 2);
        EXPECT_EQ(node.output(), kBanner);
        EXPECT_EQ(node.errors(), " " + c.mistake + "\n " + CNodeOptions::usage() + "\n");
        EXPECT_TRUE(filesUnder(scope.path()) == before) << "a file was made, changed or erased";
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
    EXPECT_EQ(exitCode(node.waitExit()), 0);
    // The generated chain is still the node's (its builder may have added
    // a block of its own on top).
    CBlockDB db;
    EXPECT_EQ(db.getBlock(chain.back().number).hash, chain.back().hash);
}

}  // namespace
