#include "node/noderuntime.h"

#include "chain/store/blockdb.h"
#include "chain/store/chain.h"
#include "chain/chainscan.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/filelogger.h"
#include "ledger/functions.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/settingsfile.h"
#include "ledger/terminalwriter.h"
#include "ledger/textutil.h"
#include "ledger/wallet.h"
#include "net/peerfetch.h"
#include "node/blockbuilder.h"
#include "node/carryforward.h"
#include "node/console/cli.h"
#include "node/guilauncher.h"
#include "node/heartbeat.h"
#include "node/jobwait.h"
#include "node/networkstartup.h"
#include "node/nodeoptions.h"

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include <unistd.h>

// After a C library header, which tells whether the library is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

std::atomic<int> g_shutdown_requested{0};

extern "C" void requestShutdown(int) { g_shutdown_requested.store(1); }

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
void applyTimeOffsetFromEnvironment(std::ostream& err) {
    const char* text = std::getenv(CNodeRuntime::kTimeOffsetVariable);
    if (text == nullptr || *text == '\0') return;
    std::int64_t seconds = 0;
    if (!textutil::parseStrictDecimal(text, seconds) || seconds < -86400 || seconds > 86400) {
        err << " Ignoring " << CNodeRuntime::kTimeOffsetVariable << ": not a number of seconds within a day.\n";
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

// Reads the active account's key pair through the wallet's start-up check,
// which keeps every key the files hold and names each repair it made on
// standard error. A new pair is made and stored only when neither file
// exists; one that cannot be stored is reported and the node runs with it in
// memory. False when a wallet file cannot be read: the node must not start.
bool readOrCreateWallet(std::ostream& out, std::ostream& err, std::string& privateKey, std::string& publicKey) {
    using outcome = CWallet::startup_check::outcome;
    const CWallet::startup_check check = CWallet::checkAtStartup();
    for (const std::string& note : check.notes) err << " Wallet: " << note << "\n";
    if (check.result == outcome::refused) {
        err << " Error: " << check.reason << " The node stops and leaves the wallet files as they are.\n" << std::flush;
        return false;
    }
    err << std::flush;
    if (check.result == outcome::ready) {
        privateKey = check.privateKey;
        publicKey = check.publicKey;
        return true;
    }
    out << "No wallet found. Creating a new one...\n";
    CECDSACrypto crypto;
    std::string uncompressed;
    privateKey.clear();
    publicKey.clear();
    if (!crypto.RandomPrivateKey(privateKey) || !crypto.GetPublicKey(privateKey, uncompressed, publicKey)) {
        privateKey.clear();
        publicKey.clear();
        err << " Error: unable to make a new key pair; the node runs without a wallet.\n";
        return true;
    }
    if (!CWallet::write(privateKey, publicKey))
        err << " Error: unable to write the new wallet to \"wallet.dat\" and \"wallets.dat\"; "
               "the key is kept in memory only and is lost when the node stops.\n";
    return true;
}

void printStatusBlock(std::ostream& out, const std::string& publicKey, const CNodeOptions::settings& settings) {
    CFunctions functions;
    out << " Your public address: " << publicKey << "\n";
    CChainScan(functions).scanChain(publicKey);
    out << " Your balance: " << functions.queriedBalance << " vnl\n";
    out << " Network up to date: " << yesNo(CChainScan::IsChainUpToDate()) << "\n";
    if (!settings.peers.empty())
        CNetworkStartup::printPeerLines(settings, out);
    else
        out << " Sync Progress: " << CChainScan::SyncProgress() << "% \n";
    out << " Network time offset: " << CNetworkTime::getOffset() << "s\n";
    out << " Block creator mode: " << (settings.creatorMode ? "on" : "off") << "\n";
    out << " Joined network: " << yesNo(functions.queriedJoined) << "\n";
}

// Warns when the stored first block is not the genesis that "varnel.conf"
// names; the node starts all the same.
void checkGenesis(std::ostream& out) {
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    if (first <= 0) return;
    const CFunctions::block_structure block = db.getBlock(first);
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    if (config.genesisMatches(first, block.hash)) return;
    out << kRed << " Configured chain changed. " << kReset << "\n";
    out << "  Local genesis: " << first << " " << block.hash << "\n";
    out << "  Config genesis: " << config.genesis_block << " " << config.genesis_hash << "\n";
    out << "  Run resetall and restart to sync the configured test network.\n";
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

// Blocks of 1 MiB and more (peers' replies, batches of blocks) are mapped
// on their own and go back to the system when freed. By default the C
// library raises this threshold after such a free and from then on keeps
// freed large blocks in the heap of each thread that used them, so the
// bound on the reply bytes held at once (CReplyBudget) would not bound
// what the process keeps.
void mapLargeBlocksApart() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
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
    while (g_shutdown_requested.load() == 0) usleep(500000);
}

}  // namespace

int CNodeRuntime::run(int argc, char** argv) {
    // Start-up's and the stop's lines go to the terminal through the one
    // writer, a whole line at a time, as every other thread's do.
    mapLargeBlocksApart();
    CTerminalWriter::stream out(CTerminalWriter::kind::out);
    CTerminalWriter::stream err(CTerminalWriter::kind::err);
    out << kRed << "Varnel Digital Currency v0.0.1.03" << kReset << "\n\n";
    // Before anything is made or erased: a mistyped word or a forgotten
    // value would otherwise start a node other than the one asked for (a
    // network named after the next option, a new wallet in a directory
    // the user did not mean).
    const std::string mistakes = CNodeOptions::mistakesLine(CNodeOptions::argumentMistakes(argc, argv));
    if (!mistakes.empty()) {
        err << " " << mistakes << "\n " << CNodeOptions::usage() << "\n" << std::flush;
        return kUsageStatus;
    }

    if (CNodeOptions::guiRequested(argc, argv)) {
        std::string message;
        const bool launched = varnelLaunchGuiInterface(message);
        out << " " << message << "\n";
        return launched ? 0 : 1;
    }

    // Before anything is logged (the store's open may log what it found).
    CFileLogger::setSizeBound(CSettingsFile::logSizeBound());
    // Before any thread starts (the block database starts its own).
    CPeerFetch::initialize();

    if (CBlockDB::getDatabase() == nullptr) {
        out << openFailureLine(CBlockDB::openFailure()) << std::flush;
        return 1;
    }

    CFileLogger::clearLog();
    CFileLogger::log("Varnel starting.\n");

    CBlockDB db;
    if (CNodeOptions::resetRequested(argc, argv)) {
        out << "Reseting Node... \n";
        db.DeleteAll();
        return 1;
    }

    CBlockBuilder builder;
    CHeartbeat heartbeat;
    CCarryforward carryforward;
    CChain chainIndex;  // loads "chain.index"

    applyTimeOffsetFromEnvironment(err);
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    const CNodeOptions::settings settings = CNodeOptions::derive(argc, argv, config);
    CNetworkStartup::handOverPeers(settings);

    // A store with damaged tables is named with what it lost. A node with a
    // peer goes on from the blocks it can read, and a sync fetches the
    // rest; one without stops, leaving the store as it is.
    if (!CBlockDB::tableDamage().empty()) {
        const bool peers = !settings.peers.empty();
        db.reportTableDamage(peers);
        if (!peers) {
            err << " " << CBlockDB::damagedStoreAdvice() << "\n" << std::flush;
            out << openFailureLine(leveldbhandle::open_report::failure::damaged) << std::flush;
            return 1;
        }
    }

    std::string privateKey, publicKey;
    if (!readOrCreateWallet(out, err, privateKey, publicKey)) return 1;

    // The best-chain rebuild reads and replays the whole store once; the
    // status scan then takes its figures from that replay instead of
    // replaying the chain a second time.
    db.rebuildBestChainIndex();
    printStatusBlock(out, publicKey, settings);
    returnFreedMemory();
    checkGenesis(out);

    out << "\n Starting networking.    " << kGreen << "[ok] " << kReset << "\n";
    CNetworkStartup network;
    network.startApi(settings, out);

    db.rebuildBestChainIndex();
    out << " Validating chain.       " << kGreen << "[ok] " << kReset << "\n";
    network.startPeerSync(settings, argc, argv, out);

    out << " Interface type.         [cli] \n" << kPlatformLine;

    std::thread builderThread;
    if (settings.creatorMode) builderThread = std::thread(&CBlockBuilder::blockBuilderThread, &builder, argc, argv);
    std::thread heartbeatThread(&CHeartbeat::heartbeatThread, &heartbeat, argc, argv);
    std::thread carryforwardThread(&CCarryforward::carryforwardThread, &carryforward, argc, argv);

    if (CNodeOptions::headlessRequested(argc, argv)) {
        installShutdownHandlers();
        out << " Headless mode.          [on] \n";
        sleepUntilShutdownRequested();
    } else {
        out << "\n";
        CCLI cli;
        const bool userEnded = cli.processUserInput();
        if (!userEnded && !settings.apiPort.empty()) {
            installShutdownHandlers();
            out << " CLI input closed.       [service mode] \n";
            sleepUntilShutdownRequested();
        }
    }

    out << "Shutting down... \n";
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
    CJobWait::finishAfterJobs(out);
    usleep(100000);
    out << "Done \n";
    return 0;
}
