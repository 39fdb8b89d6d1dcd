#include "node/noderuntime.h"

#include "chain/store/blockdb.h"
#include "chain/store/chain.h"
#include "chain/chainscan.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/filelogger.h"
#include "ledger/functions.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"
#include "ledger/wallet.h"
#include "net/peerfetch.h"
#include "node/blockbuilder.h"
#include "node/carryforward.h"
#include "node/cli.h"
#include "node/guilauncher.h"
#include "node/heartbeat.h"
#include "node/jobwait.h"
#include "node/networkstartup.h"
#include "node/nodeoptions.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

// After a C library header, which tells whether the library is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

volatile std::sig_atomic_t g_shutdown_requested = 0;

extern "C" void requestShutdown(int) { g_shutdown_requested = 1; }

namespace {

const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kReset = "\x1b[0m";

#ifdef __APPLE__
const char* const kPlatformLine = " Platform.               [OSX] \n";
#else
const char* const kPlatformLine = " Platform.               [Linux] \n";
#endif

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// The offset a test asked for through the environment, added to the
// network clock. A value that is not a whole decimal number is refused.
void applyTimeOffsetFromEnvironment() {
    const char* text = std::getenv(CNodeRuntime::kTimeOffsetVariable);
    if (text == nullptr || *text == '\0') return;
    std::int64_t seconds = 0;
    if (!textutil::parseStrictDecimal(text, seconds) || seconds < -86400 || seconds > 86400) {
        std::cerr << " Ignoring " << CNodeRuntime::kTimeOffsetVariable << ": not a number of seconds within a day.\n";
        return;
    }
    CNetworkTime::setOffset(static_cast<long>(CNetworkTime::getOffset() + seconds));
}

// The line that ends a start whose block store would not open; the lines
// above it on standard error give leveldb's reason and what to do.
std::string openFailureLine(leveldbhandle::open_report::failure failure) {
    using failed = leveldbhandle::open_report::failure;
    if (failure == failed::damaged)
        return " Error: unable to open block database: the store is damaged (see above for what to do).\n";
    if (failure == failed::unusable) return " Error: unable to open block database (see above).\n";
    return " Error: unable to open block database. Another Varnel process may already be running.\n";
}

// Reads the active account's key pair, or makes, stores and returns a new
// one. A key pair that cannot be stored is reported; the node then runs with
// it in memory.
void readOrCreateWallet(std::string& privateKey, std::string& publicKey) {
    if (CWallet::read(privateKey, publicKey)) return;
    std::cout << "No wallet found. Creating a new one...\n" << std::flush;
    CECDSACrypto crypto;
    std::string uncompressed;
    privateKey.clear();
    publicKey.clear();
    if (!crypto.RandomPrivateKey(privateKey) || !crypto.GetPublicKey(privateKey, uncompressed, publicKey)) {
        privateKey.clear();
        publicKey.clear();
        std::cerr << " Error: unable to make a new key pair; the node runs without a wallet.\n";
        return;
    }
    if (!CWallet::write(privateKey, publicKey))
        std::cerr << " Error: unable to write the new wallet to \"wallet.dat\" and \"wallets.dat\"; "
                     "the key is kept in memory only and is lost when the node stops.\n";
}

void printStatusBlock(const std::string& publicKey, const CNodeOptions::settings& settings) {
    CFunctions functions;
    std::cout << " Your public address: " << publicKey << "\n";
    CChainScan(functions).scanChain(publicKey);
    std::cout << " Your balance: " << functions.queriedBalance << " vnl\n";
    std::cout << " Network up to date: " << yesNo(CChainScan::IsChainUpToDate()) << "\n";
    if (!settings.peers.empty())
        CNetworkStartup::printPeerLines(settings, std::cout);
    else
        std::cout << " Sync Progress: " << CChainScan::SyncProgress() << "% \n";
    std::cout << " Network time offset: " << CNetworkTime::getOffset() << "s\n";
    std::cout << " Block creator mode: " << (settings.creatorMode ? "on" : "off") << "\n";
    std::cout << " Joined network: " << yesNo(functions.queriedJoined) << "\n";
}

// Warns when the stored first block is not the genesis that "varnel.conf"
// names; the node starts all the same.
void checkGenesis() {
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    if (first <= 0) return;
    const CFunctions::block_structure block = db.getBlock(first);
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    if (config.genesisMatches(first, block.hash)) return;
    std::cout << kRed << " Configured chain changed. " << kReset << "\n";
    std::cout << "  Local genesis: " << first << " " << block.hash << "\n";
    std::cout << "  Config genesis: " << config.genesis_block << " " << config.genesis_hash << "\n";
    std::cout << "  Run resetall and restart to sync the configured test network.\n";
}

// Start-up has read the whole chain (the rebuild's parsed copy of every
// block, the scan's walk) and freed what it read: the heap's wholly free
// pages go back to the system, so that a node after start-up holds about
// what a node that synced the same chain holds, not hundreds of megabytes
// more.
void returnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// From now on SIGINT and SIGTERM ask for the ordered stop.
void installShutdownHandlers() {
    struct sigaction action {};
    action.sa_handler = requestShutdown;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void sleepUntilShutdownRequested() {
    while (g_shutdown_requested == 0) usleep(500000);
}

}  // namespace

int CNodeRuntime::run(int argc, char** argv) {
    std::cout << kRed << "Varnel Digital Currency v0.0.1.03" << kReset << "\n\n" << std::flush;
    // A mistyped word would otherwise start an ordinary node in silence.
    const std::string mistakes = CNodeOptions::mistakesLine(CNodeOptions::argumentMistakes(argc, argv));
    if (!mistakes.empty()) std::cerr << " " << mistakes << "\n" << std::flush;

    if (CNodeOptions::guiRequested(argc, argv)) {
        std::string message;
        const bool launched = varnelLaunchGuiInterface(message);
        std::cout << " " << message << "\n" << std::flush;
        return launched ? 0 : 1;
    }

    // Before any thread starts (the block database starts its own).
    CPeerFetch::initialize();

    if (CBlockDB::getDatabase() == nullptr) {
        std::cout << openFailureLine(CBlockDB::openFailure()) << std::flush;
        return 1;
    }

    CFileLogger::clearLog();
    CFileLogger::log("Varnel starting.\n");

    CBlockDB db;
    if (CNodeOptions::resetRequested(argc, argv)) {
        std::cout << "Reseting Node... \n" << std::flush;
        db.DeleteAll();
        std::cout << std::flush;
        return 1;
    }

    CBlockBuilder builder;
    CHeartbeat heartbeat;
    CCarryforward carryforward;
    CChain chainIndex;  // loads "chain.index"

    applyTimeOffsetFromEnvironment();
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    const CNodeOptions::settings settings = CNodeOptions::derive(argc, argv, config);
    CNetworkStartup::handOverPeers(settings);

    std::string privateKey, publicKey;
    readOrCreateWallet(privateKey, publicKey);

    // The best-chain rebuild reads and replays the whole store once; the
    // status scan then takes its figures from that replay instead of
    // replaying the chain a second time.
    db.rebuildBestChainIndex();
    printStatusBlock(publicKey, settings);
    returnFreedMemory();
    checkGenesis();

    std::cout << "\n Starting networking.    " << kGreen << "[ok] " << kReset << "\n" << std::flush;
    CNetworkStartup network;
    network.startApi(settings, std::cout);
    std::cout << std::flush;

    db.rebuildBestChainIndex();
    std::cout << " Validating chain.       " << kGreen << "[ok] " << kReset << "\n";
    network.startPeerSync(settings, argc, argv, std::cout);

    std::cout << " Interface type.         [cli] \n" << kPlatformLine << std::flush;

    std::thread builderThread;
    if (settings.creatorMode) builderThread = std::thread(&CBlockBuilder::blockBuilderThread, &builder, argc, argv);
    std::thread heartbeatThread(&CHeartbeat::heartbeatThread, &heartbeat, argc, argv);
    std::thread carryforwardThread(&CCarryforward::carryforwardThread, &carryforward, argc, argv);

    if (CNodeOptions::headlessRequested(argc, argv)) {
        installShutdownHandlers();
        std::cout << " Headless mode.          [on] \n" << std::flush;
        sleepUntilShutdownRequested();
    } else {
        std::cout << "\n" << std::flush;
        CCLI cli;
        const bool userEnded = cli.processUserInput();
        if (!userEnded && !settings.apiPort.empty()) {
            installShutdownHandlers();
            std::cout << " CLI input closed.       [service mode] \n" << std::flush;
            sleepUntilShutdownRequested();
        }
    }

    std::cout << "Shutting down... \n" << std::flush;
    network.stopPeerClientAndMapping();
    CChain::writeFile();
    heartbeat.stop();
    builder.stop();
    carryforward.stop();
    if (builderThread.joinable()) builderThread.join();
    heartbeatThread.join();
    carryforwardThread.join();
    network.joinPeerSync();
    network.stopApi();
    CJobWait::finishAfterJobs(std::cout);
    usleep(100000);
    std::cout << "Done \n" << std::flush;
    return 0;
}
