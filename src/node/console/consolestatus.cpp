/*
 * Prints three console views as indented text lines on the stream the caller passes in. The status
 * page first refreshes the clock and the session's scan, then reads the store, the configuration,
 * the peer registry and a ledger state, and prints from those. The peer list runs discovery before
 * it copies the registry, and the member list joins membership records with ledger balances by
 * key. Nothing is kept here between calls: the block store is opened anew by each view that needs
 * it, while the scan object belongs to the caller and carries its refreshed figures back.
 */
#include "node/console/consolestatus.h"

#include <algorithm>
#include <map>
#include <vector>

#include "chain/chainscan.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"
#include "net/localpeerclient.h"
#include "net/natmapper.h"
#include "node/console/consoleformat.h"

namespace consolestatus {

namespace {

const char* yesNo(bool flag) { return flag ? "yes" : "no"; }

}  // namespace

// Refreshing comes before reading: the page mixes figures the scan leaves in the caller's object
// with figures read straight from the store, so moving a read above the refresh would show values
// from two different moments.
void printNetwork(std::ostream& out, CFunctions& scan, const std::string& key, std::size_t relayPeers) {
    using consoleformat::number;
    using textutil::printable;
    // Runs before everything else so that the offset and clock status printed further down
    // describe the clock after this sync.
    CLocalPeerClient::syncNetworkTime();
    // Fills the scan fields printed below: joined, heartbeat due, last heartbeat, balance and
    // issued supply. Without this call they would still hold the figures of the session's previous
    // scan.
    CChainScan(scan).scanChain(key);
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    // This copy decides which sync lines appear and also gives the local peer count near the end,
    // so both agree even if the registry changes meanwhile.
    const std::vector<CLocalPeerClient::peer_status> registry = CLocalPeerClient::getPeerStatuses(false);

    out << " Network up to date: " << (latest >= 0 ? "yes" : "no ") << "\n";
    // With at least one registered peer, progress is told by comparison with the best peer. With
    // none there is nothing to compare with, so the scan's own percentage is shown instead.
    if (!registry.empty()) {
        const CLocalPeerClient::peer_status best = CLocalPeerClient::getBestPeerStatus();
        out << " Peer sync: " << (CLocalPeerClient::isSyncedWithPeers() ? "yes" : "no ") << "\n";
        out << " Peer latest block: " << best.latest_block_id << "\n";
        if (!best.latest_block_hash.empty())
            out << " Peer latest hash: " << printable(consoleformat::shortKey(best.latest_block_hash)) << "\n";
    } else {
        out << " Sync Progress: " << number(CChainScan::SyncProgress()) << "% \n";
    }
    // A negative first id means an empty store. No block is fetched then, and the genesis check
    // gets an empty hash along with the negative id.
    const std::string firstHash = first >= 0 ? db.getBlock(first).hash : std::string();
    out << " First block: " << first << "\n";
    out << " Latest block: " << latest << "\n";
    out << " Genesis match: " << yesNo(config.genesisMatches(first, firstHash)) << "\n";
    out << " Storage profile: " << config.normalizedStorageProfile() << "\n";
    out << " Carry-forward period: " << config.carryForwardPeriodBlocks() << " blocks\n";
    if (config.prunesOldBlocks())
        out << " Retention target: " << config.pruneHorizonBlocks() << " blocks\n";
    else
        out << " Retention target: full history\n";
    out << " Network time offset: " << CNetworkTime::getOffset() << "s\n";
    out << " Clock status: " << (CNetworkTime::isClockHealthy() ? "ok" : "check local clock") << "\n";
    out << " Block creator mode: " << (config.creator_mode ? "on" : "off") << "\n";
    out << " Joined network: " << yesNo(scan.queriedJoined) << "\n";

    // One ledger state serves the active-member test, the balance total and the user count, so
    // these three describe the same tip. Building it again for each figure would repeat the work
    // and could let them drift apart.
    const CLedgerState::state tip = CLedgerState::build(db, "", -1);
    const std::vector<std::string> active = CLedgerState::activeMemberKeysAt(tip, CSelector::getCurrentTimeBlock());
    // An empty key, as in a session without a wallet, is answered "no" before the list is
    // searched.
    const bool isActive = !key.empty() && std::find(active.begin(), active.end(), key) != active.end();
    out << " Active heartbeat: " << yesNo(isActive) << "\n";
    out << " Heartbeat renewal due: " << yesNo(scan.queriedNeedsHeartbeat) << "\n";
    out << " Last heartbeat block: ";
    // Zero is a valid block number here, so only a negative value prints as "-".
    if (scan.queriedLastHeartbeat < 0)
        out << "-";
    else
        out << scan.queriedLastHeartbeat;
    out << "\n";

    const double total = CWalletFigures::balanceTotal(tip.balances);
    // The sign tells the direction: ledger balances of 105 against an issued supply of 100 give 5,
    // the reverse gives -5. Subtracting floating-point sums can leave a tiny remainder, hence the
    // tolerance step before printing.
    const double difference = CWalletFigures::zeroBelowTolerance(total - scan.totalIssued);
    out << " Your balance: " << number(scan.queriedBalance) << " vnl\n";
    out << " Issued supply: " << number(scan.totalIssued) << " vnl\n";
    out << " Ledger balance total: " << number(total) << " vnl\n";
    out << " Supply difference: " << number(difference) << " vnl\n";
    out << " User count: " << tip.memberList.size() << "\n";
    out << " Blockchain size:  0MB\n";
    out << " Pending transactions:  0\n";
    out << " Peers: " << relayPeers << "\n";
    out << " Local peers: " << registry.size() << "\n";

    // Taken once so that the flags, method, address and port on this line belong to the same
    // moment. The line has three shapes: "off" alone, "on mapped" with whichever details are
    // filled in, or "on" followed by the mapper's message while no mapping exists.
    const CNatMapper::status nat = CNatMapper::currentStatus();
    out << " Public peer mode: " << (nat.enabled ? "on" : "off");
    if (nat.enabled && nat.mapped) {
        out << " mapped";
        if (!nat.method.empty()) out << " via " << printable(nat.method);
        if (!nat.external_address.empty()) out << " " << printable(nat.external_address) << ":" << nat.external_port;
    } else if (nat.enabled && !nat.message.empty()) {
        out << " " << printable(nat.message);
    }
    out << "\n";
}

void printPeers(std::ostream& out) {
    using textutil::printable;
    // Has to precede the copy below, otherwise peers found by this discovery would be missing from
    // the list.
    CLocalPeerClient::discoverPeers();
    std::vector<CLocalPeerClient::peer_status> peers = CLocalPeerClient::getPeerStatuses(false);
    out << " Local peers: " << peers.size() << "\n";
    if (peers.empty()) out << "  No local peers configured. Start a wallet normally or use --peer http://host:port\n";
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // A check time of zero marks an entry never probed. The probe records its result in the
        // registry, not in this local copy, so the entry is read again afterwards. The bounds test
        // keeps the old entry if the registry has become shorter in the meantime.
        if (peers[i].last_checked_epoch == 0) {
            CLocalPeerClient::getPeerLatestBlockId(peers[i].url);
            std::vector<CLocalPeerClient::peer_status> again = CLocalPeerClient::getPeerStatuses(false);
            if (i < again.size()) peers[i] = again[i];
        }
        const CLocalPeerClient::peer_status& p = peers[i];
        out << "  " << printable(p.url) << "\n";
        out << "    reachable: " << yesNo(p.reachable) << "\n";
        out << "    genesis match: " << yesNo(p.genesis_match) << "\n";
        out << "    protocol: " << p.protocol_version << "\n";
        out << "    latest: " << p.latest_block_id;
        if (!p.latest_block_hash.empty()) out << " hash " << printable(consoleformat::shortKey(p.latest_block_hash));
        out << "\n";
        out << "    score: " << p.score << " successes " << p.success_count << " failures " << p.failure_count << "\n";
        // Times of zero mean the event has not been recorded, so the line is left out rather than
        // showing the start of the epoch.
        if (p.last_success_epoch > 0)
            out << "    last success: " << consoleformat::formatEpochTimeString(std::to_string(p.last_success_epoch))
                << "\n";
        if (p.first_failure_epoch > 0) {
            out << "    failing since: " << consoleformat::formatEpochTimeString(std::to_string(p.first_failure_epoch))
                << "\n";
            out << "    purge after: 3 days unavailable\n";
        }
        if (!p.last_error.empty()) out << "    last error: " << printable(p.last_error) << "\n";
    }
}

void printUsers(std::ostream& out) {
    CBlockDB db;
    const std::vector<CFunctions::record_structure> members = CWalletFigures::membershipRecords(db);
    const std::map<std::string, double> balances = CWalletFigures::ledgerBalances(db);
    out << "Users: \n";
    out << "User count: " << members.size() << "\n";
    for (const CFunctions::record_structure& m : members) {
        // Looked up with find because a member may have no balance entry; such a member is still
        // listed, with a balance of 0.
        const auto it = balances.find(m.sndkey);
        out << "  user: " << textutil::printable(m.sndkey) << " "
            << consoleformat::number(it == balances.end() ? 0.0 : it->second) << " vnl";
        if (!m.name.empty()) out << " name \"" << textutil::printable(m.name) << "\"";
        out << "\n";
    }
}

}  // namespace consolestatus
