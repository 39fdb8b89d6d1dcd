/*
 * Carries out the console commands that work on the node's whole store: exchanging blocks with the
 * peers, rebuilding the best chain index, refilling the user index and erasing everything. Each
 * command runs to its end on the calling thread and writes its report to the caller's stream as it
 * goes. Where a command compares before and after, it reads the figures from the store again
 * around the work, so the order of reads and work is what gives the two numbers their meaning.
 */
#include "node/consolemaintenance.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "chain/chainscan.h"
#include "chain/nodefiles.h"
#include "chain/replay/connectedtip.h"
#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "chain/store/userdb.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"
#include "net/localpeerclient.h"
#include "node/blockbuilder.h"
#include "node/chainlisting.h"

namespace consolemaintenance {

namespace {

using textutil::printable;

const char* const kNoPeers = "  No local peers configured. Start with --peer http://host:port";

// Asks the store anew at each call; syncPeers and recoverChain depend on this to see blocks that
// arrived between two calls.
std::int64_t localTip() { return CBlockDB().getLatestBlockId(); }

// The three figures "recover" reports before and after.
struct recovery_figures {
    std::int64_t latest = -1;
    std::int64_t connected = -1;
    std::int64_t forks = 0;
};

// The three figures come from separate reads with no lock held here, so they may belong to
// slightly different moments while another thread is adding blocks.
recovery_figures readFigures() {
    CBlockDB db;
    recovery_figures f;
    f.latest = db.getLatestBlockId();
    f.connected = CConnectedTip::current(db).number;
    f.forks = CStoreSummary::current(db).fork_count;
    return f;
}

}  // namespace

std::string shownResponse(const std::string& response) {
    if (response.empty()) return "(empty response)";
    // The cut to kResponseShown bytes comes before printable, so a very long answer is not
    // converted whole. A shorter one is taken as it is: substr from position 0 cannot throw.
    return printable(std::string_view(response).substr(0, kResponseShown));
}

// For each peer in turn it pulls first and pushes second, with both tips read around the pair. If
// the local tip is 90 and the pull brings blocks up to 100, the line reads "90 -> 100".
void syncPeers(std::ostream& out, push_kind push) {
    const bool full = push == push_kind::full_chain;
    out << (full ? " Full syncing local peers... " : " Syncing local peers... ") << std::endl;
    const std::vector<std::string> peers = CLocalPeerClient::getPeers();
    // There is no return here: without peers the time sync and the offset line still run, and the
    // loop below simply has nothing to do.
    if (peers.empty()) out << kNoPeers << std::endl;
    CLocalPeerClient::syncNetworkTime();
    out << "  Network time offset: " << CNetworkTime::getOffset() << "s" << std::endl;
    for (const std::string& url : peers) {
        out << "  " << printable(url) << std::endl;
        const std::int64_t localBefore = localTip();
        const std::int64_t peerBefore = CLocalPeerClient::getPeerLatestBlockId(url);
        CLocalPeerClient::syncFromPeer(url);
        const CLocalPeerClient::push_result result =
            full ? CLocalPeerClient::pushFullChainToPeerDetailed(url) : CLocalPeerClient::pushToPeerDetailed(url);
        const std::int64_t localAfter = localTip();
        const std::int64_t peerAfter = CLocalPeerClient::getPeerLatestBlockId(url);
        out << "    local latest: " << localBefore << " -> " << localAfter << std::endl;
        out << "    peer latest: " << peerBefore << " -> " << peerAfter << std::endl;
        out << "    candidate blocks: " << result.candidate_blocks << std::endl;
        out << "    pushed blocks: " << result.pushed_blocks << std::endl;
        // A negative failed_block means that no block failed. With 500 candidates, 200 pushed and
        // failed_block -1, the hint to run again appears; with failed_block 201, the failure and
        // the peer's response are shown instead.
        if (result.failed_block < 0 && result.pushed_blocks < result.candidate_blocks)
            out << "    more blocks remain; run " << (full ? "syncfull" : "sync")
                << " again to continue this batch repair." << std::endl;
        if (result.failed_block >= 0) {
            out << "    failed block: " << result.failed_block << std::endl;
            out << "    response: " << shownResponse(result.response) << std::endl;
        }
    }
}

// The first pass gathers blocks from the peers, the rebuild then works on all that is stored, and
// the second pass exchanges blocks again on top of the rebuilt index. Moving the rebuild before
// the first pass would leave out the blocks just pulled.
void recoverChain(std::ostream& out) {
    const recovery_figures before = readFigures();
    out << " Chain recovery:" << std::endl;
    out << "  latest before: " << before.latest << std::endl;
    out << "  connected before: " << before.connected << std::endl;
    out << "  fork variants before: " << before.forks << std::endl;
    const std::vector<std::string> peers = CLocalPeerClient::getPeers();
    if (peers.empty()) out << kNoPeers << std::endl;
    CLocalPeerClient::syncNetworkTime();
    for (int pass = 1; pass <= 2; ++pass) {
        out << "  sync pass " << pass << std::endl;
        for (const std::string& url : peers) {
            CLocalPeerClient::syncFromPeer(url);
            // The push result is dropped, so a failed push does not show in this report; its
            // figures describe the local store.
            CLocalPeerClient::pushToPeerDetailed(url);
        }
        if (pass == 1) {
            // Read again instead of using before.latest, since the first pass may already have
            // moved the tip.
            const std::int64_t tipBefore = localTip();
            const std::int64_t tipAfter = CBlockDB().rebuildBestChainIndex();
            out << "  repair: " << tipBefore << " -> " << tipAfter << std::endl;
        }
    }
    const recovery_figures after = readFigures();
    out << "  latest after: " << after.latest << std::endl;
    out << "  connected after: " << after.connected << std::endl;
    out << "  fork variants after: " << after.forks << std::endl;
}

void repairChain(std::ostream& out) {
    CBlockDB db;
    const std::int64_t before = CConnectedTip::current(db).number;
    const std::int64_t after = db.rebuildBestChainIndex();
    out << " Chain repair:" << std::endl;
    out << "  connected latest before: " << before << std::endl;
    out << "  connected latest after: " << after << std::endl;
}

// Pulls without pushing. The id printed is the tip before the pulls, and nothing is reported
// afterwards.
void requestBlocks(std::ostream& out) {
    out << " Request block... " << std::endl;
    out << " id: " << localTip() << std::endl;
    for (const std::string& url : CLocalPeerClient::getPeers()) CLocalPeerClient::syncFromPeer(url);
}

void printChain(std::ostream& out, CFunctions& status, const std::string& key) {
    out << " Blockchain detail: " << std::endl;
    CChainListing::scanChain(status, key, out);
    CBlockDB db;
    // Both ids are read after the scan, so they can include a block that arrived while the listing
    // was being written.
    out << "First Block:  " << db.getFirstBlockId() << std::endl;
    out << "Latest Block: " << db.getLatestBlockId() << std::endl;
}

void reindex(std::ostream& out, CFunctions& status, const std::string& key) {
    out << " Reindex: " << std::endl;
    // No other scan may credit the index between its erase and the refill.
    CLockGuard lock(CChainScan::scanLock());
    CUserDB::DeleteIndex();
    CChainListing::scanChain(status, key, out);
}

void resetAll(std::ostream& out, std::ostream& err) {
    out << " Purging node data: " << std::endl;
    // Nothing pulls or builds a block onto the store while it is erased; the
    // shutdown that follows stops both anyway.
    CLocalPeerClient::stop();
    CBlockBuilder::isBuildingBlocks = false;
    std::string error;
    // A failure here is reported but does not end the command: the block store is erased in either
    // case.
    if (!CNodeFiles::DeleteAll(error)) err << " Error: " << error << std::endl;
    CBlockDB().DeleteAll();
}

void runSelfTest() { CECDSACrypto().runTests(); }

}  // namespace consolemaintenance
