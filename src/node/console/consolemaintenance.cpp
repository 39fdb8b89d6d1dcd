/*
 * Carries out the console's maintenance commands by passing the work to the peer repair, store and
 * scan classes and printing the figures they hand back. The commands keep no state of their own
 * between calls; those that read or rebuild the store open a CBlockDB for the length of the call.
 * Recovery and repair finish their work before they print the first line, so their output is a
 * report and not a progress display. Reindexing and resetting depend on order: other work on the
 * same data is locked out or stopped before anything is erased.
 */
#include "node/console/consolemaintenance.h"

#include <cstdint>
#include <mutex>

#include "chain/chainscan.h"
#include "chain/replay/connectedtip.h"
#include "chain/store/blockdb.h"
#include "chain/store/userdb.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/textutil.h"
#include "net/localpeerclient.h"
#include "node/blockbuilder.h"
#include "node/console/chainlisting.h"
#include "service/chainreset.h"
#include "service/peerrepair.h"

namespace consolemaintenance {

namespace {

using textutil::printable;

const char* const kNoPeers = "  No local peers configured. Start with --peer http://host:port";

// Opens a store handle for this one query. The figure is the latest stored block, which can differ
// from the connected tip that repairChain prints.
std::int64_t localTip() { return CBlockDB().getLatestBlockId(); }

}  // namespace

std::string shownResponse(const std::string& response) {
    if (response.empty()) return "(empty response)";
    // The cut comes first, so printable handles at most kResponseShown bytes: a reply of 600 bytes
    // is shown as its first 512. substr accepts a shorter reply and returns it whole.
    return printable(std::string_view(response).substr(0, kResponseShown));
}

void syncPeers(std::ostream& out, push_kind push) {
    const bool full = push == push_kind::full_chain;
    // std::endl flushes, so the line is on the screen while syncPeers below is still at work.
    out << (full ? " Full syncing local peers... " : " Syncing local peers... ") << std::endl;
    CBlockDB db;
    const CPeerRepair::sync_report report =
        CPeerRepair::syncPeers(db, CPeerRepair::push_when::always,
                               full ? CPeerRepair::push_reach::full_chain : CPeerRepair::push_reach::recent);
    // With no peers the loop below prints nothing; this hint explains the empty report.
    if (report.peers.empty()) out << kNoPeers << std::endl;
    out << "  Network time offset: " << report.network_time_offset << "s" << std::endl;
    for (const CPeerRepair::peer_report& p : report.peers) {
        const CLocalPeerClient::push_result& result = p.push;
        out << "  " << printable(p.url) << std::endl;
        out << "    local latest: " << p.local_before << " -> " << p.local_after << std::endl;
        out << "    peer latest: " << p.peer_before << " -> " << p.peer_after << std::endl;
        out << "    candidate blocks: " << result.candidate_blocks << std::endl;
        out << "    pushed blocks: " << result.pushed_blocks << std::endl;
        // A shortfall without a failed block means the batch ended early. With 500 candidates and
        // 200 pushed the hint appears; with 500 of 500 it does not. After a failure the lines
        // below are printed in its place.
        if (result.failed_block < 0 && result.pushed_blocks < result.candidate_blocks)
            out << "    more blocks remain; run " << (full ? "syncfull" : "sync")
                << " again to continue this batch repair." << std::endl;
        // Block 0 is a valid number, so only a negative failed_block stands for no failure.
        if (result.failed_block >= 0) {
            out << "    failed block: " << result.failed_block << std::endl;
            out << "    response: " << shownResponse(result.response) << std::endl;
        }
    }
}

void recoverChain(std::ostream& out) {
    CBlockDB db;
    // Both sync passes and the rebuild happen inside this call. The "sync pass" lines below only
    // lay out the finished report.
    const CPeerRepair::recovery_report r = CPeerRepair::recover(db, CPeerRepair::push_when::always);
    out << " Chain recovery:" << std::endl;
    out << "  latest before: " << r.before.latest << std::endl;
    out << "  connected before: " << r.before.connected << std::endl;
    out << "  fork variants before: " << r.before.forks << std::endl;
    if (r.peer_count == 0) out << kNoPeers << std::endl;
    out << "  sync pass 1" << std::endl;
    out << "  repair: " << r.repair_before << " -> " << r.repair_after << std::endl;
    out << "  sync pass 2" << std::endl;
    out << "  latest after: " << r.after.latest << std::endl;
    out << "  connected after: " << r.after.connected << std::endl;
    out << "  fork variants after: " << r.after.forks << std::endl;
}

void repairChain(std::ostream& out) {
    CBlockDB db;
    // Read before the rebuild, which may move the connected tip.
    const std::int64_t before = CConnectedTip::current(db).number;
    const std::int64_t after = db.rebuildBestChainIndex();
    out << " Chain repair:" << std::endl;
    out << "  connected latest before: " << before << std::endl;
    out << "  connected latest after: " << after << std::endl;
}

void requestBlocks(std::ostream& out) {
    out << " Request block... " << std::endl;
    out << " id: " << localTip() << std::endl;
    // The peers are pulled from one after another, after the id is printed, so that id is the tip
    // before the pulls.
    for (const std::string& url : CLocalPeerClient::getPeers()) CLocalPeerClient::syncFromPeer(url);
}

void printChain(std::ostream& out, CFunctions& status, const std::string& key) {
    out << " Blockchain detail: " << std::endl;
    CChainListing::scanChain(status, key, out);
    CBlockDB db;
    // The ends are read after the scan, so a block stored meanwhile can show up here without being
    // in the listing.
    out << "First Block:  " << db.getFirstBlockId() << std::endl;
    out << "Latest Block: " << db.getLatestBlockId() << std::endl;
}

void reindex(std::ostream& out, CFunctions& status, const std::string& key) {
    out << " Reindex: " << std::endl;
    // No other scan may credit the index between its erase and the refill.
    CLockGuard lock(CChainScan::scanLock());
    // The guard above lives until the function returns, so the lock also covers the refill.
    CUserDB::DeleteIndex();
    CChainListing::scanChain(status, key, out);
}

void resetAll(std::ostream& out, std::ostream& err) {
    out << " Purging node data: " << std::endl;
    // Nothing pulls or builds a block onto the store while it is erased; the
    // shutdown that follows stops both anyway.
    CLocalPeerClient::stop();
    CBlockBuilder::isBuildingBlocks = false;
    CBlockDB db;
    const CChainReset::result reset = CChainReset::eraseChainData(db, CChainReset::peer_list::keep);
    // A failed file removal is reported but does not change the control flow: the function returns
    // normally.
    if (!reset.filesRemoved) err << " Error: " << reset.error << std::endl;
}

void runSelfTest() { CECDSACrypto().runTests(); }

}  // namespace consolemaintenance
