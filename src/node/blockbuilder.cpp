#include "node/blockbuilder.h"

#include "chain/store/blockdb.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/chainconstants.h"
#include "chain/chainscan.h"
#include "chain/chainvalidator.h"
#include "chain/replay/ledgerstate.h"
#include "chain/mempool.h"
#include "chain/walletfigures.h"
#include "chain/rules/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/filelogger.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/terminalwriter.h"
#include "ledger/textutil.h"
#include "ledger/wallet.h"
#include "net/gossipqueue.h"
#include "net/localpeerclient.h"
#include "net/recordsubmission.h"
#include "node/blockadmission.h"
#include "node/nodeoptions.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <utility>

std::atomic<bool> CBlockBuilder::isBuildingBlocks{true};

namespace {

using record = CFunctions::record_structure;
using block = CFunctions::block_structure;

// Pending records are announced again this often (local clock).
constexpr std::int64_t kRebroadcastSeconds = 30;
// The issue reward every built block pays its creator.
constexpr double kReward = 1.0;
// The run flag is looked at this often while the thread waits.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

bool running() { return CBlockBuilder::isBuildingBlocks.load(); }

// Sleeps about a second; returns early when the run flag is cleared.
void pauseOneSecond() {
    for (int i = 0; i < 10 && running(); ++i) std::this_thread::sleep_for(kWaitStep);
}

// Polls the slot once a second until it differs from slot. A stop ends the
// wait too: the next thing the thread does is to look at the run flag.
void waitForSlotAfter(std::int64_t slot) {
    while (running() && CSelector::getCurrentTimeBlock() == slot) pauseOneSecond();
}

// Root, hash and signature of a block whose records are final.
void sealBlock(block& b, const std::string& privateKey) {
    CFunctions functions;
    b.records_merkle_root = functions.getRecordsMerkleRoot(b.records);
    b.hash = functions.getBlockHash(b);
    CECDSACrypto().SignMessage(privateKey, b.hash, b.signature);
}

record issueReward(const std::string& network, const std::string& time, const std::string& publicKey,
                   const std::string& privateKey) {
    record r;
    r.network = network;
    r.time = time;
    r.typ = CFunctions::ISSUE_CURRENCY;
    r.amt = kReward;
    r.fee = 0;
    r.sndkey = publicKey;
    r.rcvkey = publicKey;
    CFunctions::sealRecord(r, privateKey);
    return r;
}

std::vector<std::string> peerUrls() {
    const auto& hook = CBlockBuilder::network().peers;
    return hook ? hook() : std::vector<std::string>();
}

void syncFromEveryPeer() {
    const auto& hook = CBlockBuilder::network().syncFromPeer;
    if (!hook) return;
    for (const std::string& url : peerUrls()) {
        if (!running()) return;
        hook(url);
    }
}

bool canCreateBlocks(std::string& reason) {
    const auto& hook = CBlockBuilder::network().canCreateBlocks;
    reason = "ok";
    return hook ? hook(reason) : true;
}

// Drained records that the mempool could not take back (its store failed
// to write them): held here and drained again with the next block, so that
// a record the node acknowledged is not lost with a block it could not
// store. Used by the builder's thread, under the spend lock.
std::vector<record>& heldRecords() {
    static std::vector<record> held;
    return held;
}

void requeueOrHold(CMempool& mempool, const record& r) {
    if (!mempool.addToQueue(r)) heldRecords().push_back(r);
}

// Hands the block and its handoff, signed with the block's key, to the
// gossip thread: no peer, silent or slow, holds up the next block.
void announceBlock(const block& b, const std::string& privateKey) { CGossipQueue::announceBlock(b, privateKey); }

// What the thread keeps from pass to pass.
struct thread_state {
    std::string privateKey;  // the creator account, re-read at every pass
    std::string publicKey;
    std::string network = "main";  // written into the genesis and reward records
    std::int64_t lastRebroadcast = 0;
    std::int64_t lastBuiltSlot = -1;
    bool storePaused = false;  // the store could not write: said once, until it can
    CFunctions status;         // the creator account's figures
};

void refreshCreatorAccount(thread_state& t) {
    std::string privateKey, publicKey;
    if (CWallet::fileExists(CWallet::LEGACY_WALLET_FILE) && CWallet::readCreatorAccount(privateKey, publicKey)) {
        t.privateKey = privateKey;
        t.publicKey = publicKey;
    } else {
        t.privateKey.clear();
        t.publicKey.clear();
    }
    CBlockDB db;
    CBlockBuilder::applyLedgerStateToFunctions(t.status, CLedgerState::build(db, t.publicKey, -1));
}

// Creates the genesis block of a new network, writes "varnel.conf" for it
// and stores and announces it. False, with nothing erased, when it cannot.
bool createGenesis(thread_state& t, const std::string& name, std::int64_t startSlot) {
    const std::string refusal = CBlockBuilder::genesisRefusal(name, t.privateKey, t.publicKey);
    if (!refusal.empty()) {
        CTerminalWriter::writeLines(CTerminalWriter::target::out,
                                    " Genesis block not created: " + refusal + ". The block builder stops.\n");
        return false;
    }
    CTerminalWriter::writeLines(CTerminalWriter::target::out,
                                "Creating genesis block for a new network named " + name + "\n");
    CBlockDB db;
    db.DeleteAllKeepingSchema();
    const std::string time = std::to_string(CNetworkTime::getEpoch());
    const block genesis =
        CBlockBuilder::makeGenesisBlock(name, t.privateKey, t.publicKey, CSelector::getCurrentTimeBlock(), time);

    CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    config.network = name;
    config.genesis_block = genesis.number;
    config.genesis_hash = genesis.hash;
    config.recovery_public_key = t.publicKey;
    config.strict_genesis = true;
    config.creator_mode = true;
    if (!config.save(CNetworkConfig::CONFIG_FILE))
        CTerminalWriter::writeLines(CTerminalWriter::target::err,
                                    " Error: unable to write \"varnel.conf\" for the new network.\n");

    db.AddBlock(genesis);
    db.setFirstBlockId(genesis.number);
    announceBlock(genesis, t.privateKey);
    waitForSlotAfter(startSlot);
    return true;
}

// Waits on an empty store for the first blocks, pulling from every peer.
void initialSynchronisation() {
    // The heading goes out in whole lines, the spinner as the terminal's
    // status line, which stays below other threads' lines and above the
    // console's prompt until the wait ends.
    CBlockDB db;
    const bool peersPresent = !peerUrls().empty();
    const auto& best = CBlockBuilder::network().bestPeerLatestBlockId;
    std::string heading = "Synchronizing blockchain.\n Latest local block: " + std::to_string(db.getLatestBlockId());
    if (peersPresent) heading += " peer latest block: " + std::to_string(best ? best() : -1);
    CTerminalWriter::writeLines(CTerminalWriter::target::out, heading + "\n");

    static const char* const kSpinner[] = {"|", "/", "-", "-"};
    std::size_t frame = 0;
    // Whether the peers were asked once at least, and whether the log was
    // told that none of them answers (told again after one has answered).
    bool asked = false, silenceLogged = false;
    const auto& answers = CBlockBuilder::network().peerAnswers;
    auto showFrame = [&]() {
        std::string label = "waiting for genesis";
        if (peersPresent && best) {
            const std::int64_t peerTip = best();
            if (peerTip >= 0) label = std::to_string(peerTip);
        }
        const bool answering = answers && answers();
        const bool silent = peersPresent && asked && answers && !answering;
        if (silent && label == "waiting for genesis") label += ": " + std::string(CBlockBuilder::kNoPeerAnswers);
        if (silent && !silenceLogged) {
            std::string urls;
            for (const std::string& url : peerUrls()) urls += (urls.empty() ? "" : ", ") + url;
            CFileLogger::log("Synchronizing blockchain: " + std::string(CBlockBuilder::kNoPeerAnswers) + " (" + urls +
                             "); waiting for one to answer.\n");
            silenceLogged = true;
        }
        if (answering) silenceLogged = false;
        CTerminalWriter::showStatus("Synchronizing: " + std::string(kSpinner[frame++ % 4]) + " " +
                                    std::to_string(db.getLatestBlockId()) + "-" + label);
    };
    while (!CChainScan::IsChainUpToDate() && running()) {
        showFrame();
        pauseOneSecond();
        if (peersPresent) {
            syncFromEveryPeer();
            asked = true;
        }
    }
    // The node holds a tip or stops: the frame of where it got to (its tip
    // now, not the one of the frame before the last pull) stays as a line.
    if (running()) showFrame();
    CTerminalWriter::endStatus();
}

// Builds, stores and announces the block of slot on tip.
void buildBlock(thread_state& t, const block& tip) {
    CBlockDB db;
    const std::string time = std::to_string(CNetworkTime::getEpoch());
    const std::int64_t number = CSelector::getCurrentTimeBlock();
    const std::int64_t previous = db.getLatestBlockId();
    if (previous == -1) {
        // Such a block would be a genesis to every validator: it is neither
        // stored nor announced, and the mempool keeps its records.
        CTerminalWriter::writeLines(CTerminalWriter::target::out,
                                    "ERROR: Block generation without previous block assigned. \n");
        return;
    }
    CFunctions::block_structure built;
    if (CBlockBuilder::buildAndStore(db, tip, previous, number, time, t.network, t.privateKey, t.publicKey,
                                     t.lastBuiltSlot, built))
        announceBlock(built, t.privateKey);
}

// Whether the store takes the block of this pass. While a failed write
// keeps it from writing, the builder waits, trying it once a second (a
// reopen once the disk has room), and says once what stops it and what to
// do; false then.
bool storeTakesBlocks(thread_state& t) {
    if (CBlockDB::takesWrites()) {
        if (t.storePaused) CFileLogger::log("Block builder resumes: the block store takes writes again.\n");
        t.storePaused = false;
        return true;
    }
    if (!t.storePaused) {
        const std::string failure = CBlockDB::writeFailure();
        CFileLogger::log("Block builder paused: the block store cannot be written" +
                         (failure.empty() ? std::string() : " (" + failure + ")") +
                         ". Free space on the disk that holds ./blockdb: block creation resumes by itself within "
                         "seconds, with no restart.\n");
    }
    t.storePaused = true;
    return false;
}

// One pass of the loop; false when the thread is to end.
bool runPass(thread_state& t, int argc, char** argv) {
    if (!running()) return false;
    refreshCreatorAccount(t);
    const bool creatorMode =
        CNodeOptions::creatorModeEnabled(argc, argv, CNetworkConfig::load(CNetworkConfig::CONFIG_FILE));
    CBlockBuilder::queueHeartbeatIfDue(t.status, t.privateKey, t.publicKey, creatorMode);

    const std::int64_t now = CNetworkTime::getLocalEpoch();
    if (t.lastRebroadcast == 0 || now - t.lastRebroadcast >= kRebroadcastSeconds) {
        CBlockBuilder::rebroadcastPendingQueueRecords();
        t.lastRebroadcast = now;
    }

    CBlockDB db;
    const std::int64_t slot = CSelector::getCurrentTimeBlock();
    const block tip = db.getBlock(db.getLatestBlockId());
    bool selected = false;
    if (tip.number > 0 && tip.number < slot) {
        const std::string creator = CChainValidator::authorizedCreator(db, slot, tip);
        selected = !creator.empty() && creator == t.publicKey;
    }
    if (!t.status.queriedJoined || !creatorMode) selected = false;
    std::string reason;
    if (!canCreateBlocks(reason)) {
        CFileLogger::log("Block builder paused: " + reason + "\n");
        selected = false;
    }
    CFileLogger::log(selected ? " build yes \n" : " build no \n");

    if (selected && !storeTakesBlocks(t)) {
        pauseOneSecond();
        return true;
    }
    if (selected) {
        CFileLogger::log("Generate new block\n");
        if (!running()) return false;
        buildBlock(t, tip);
        // A block the store could not write is built again within the
        // slot once the store takes writes.
        if (CBlockDB::writeFailure().empty())
            waitForSlotAfter(slot);
        else
            pauseOneSecond();
        return true;
    }

    std::string ignored;
    const bool behind = !CChainScan::IsChainUpToDate() || (!peerUrls().empty() && !canCreateBlocks(ignored));
    if (behind) {
        CFileLogger::log("Block builder. Currently behind on chain. Requesting blocks from the network...\n");
        syncFromEveryPeer();
    }
    pauseOneSecond();
    return true;
}

}  // namespace

CBlockBuilder::network_hooks& CBlockBuilder::network() {
    static network_hooks hooks{
        &CLocalPeerClient::getPeers,
        &CLocalPeerClient::getBestPeerLatestBlockId,
        [](const std::string& url) { CLocalPeerClient::syncFromPeer(url); },
        &CLocalPeerClient::canCreateBlocks,
        &CLocalPeerClient::anyPeerAnswers,
    };
    return hooks;
}

void CBlockBuilder::stop() { isBuildingBlocks.store(false); }

void CBlockBuilder::blockBuilderThread(int argc, char** argv) {
    thread_state t;
    refreshCreatorAccount(t);

    std::string name;
    const bool genesis = CNodeOptions::genesisRequested(argc, argv, &name);
    if (genesis) t.network = name;
    const std::int64_t startSlot = CSelector::getCurrentTimeBlock();

    if (genesis && !createGenesis(t, name, startSlot)) return;
    if (!genesis && CBlockDB().getFirstBlockId() == -1) initialSynchronisation();

    while (runPass(t, argc, argv)) {}
}

void CBlockBuilder::applyLedgerStateToFunctions(CFunctions& status, const CLedgerState::state& state) {
    CChainScan::applyLedgerState(status, state);
}

std::string CBlockBuilder::genesisRefusal(const std::string& network, const std::string& privateKey,
                                          const std::string& publicKey) {
    if (privateKey.empty() || publicKey.empty()) return "no wallet key pair to sign it with";
    if (network.empty()) return "the network name is empty";
    if (textutil::trim(network) != network) return "the network name begins or ends with a blank";
    record probe;
    probe.network = network;
    const std::string error = CFunctions().recordSizeError(probe);
    if (!error.empty()) return "the network name does not fit a record (" + error + ")";
    std::string signature;
    if (!CECDSACrypto().SignMessage(privateKey, network, signature)) return "the wallet's private key cannot sign";
    return std::string();
}

CFunctions::block_structure CBlockBuilder::makeGenesisBlock(const std::string& network, const std::string& privateKey,
                                                            const std::string& publicKey, std::int64_t slot,
                                                            const std::string& time) {
    record join;
    join.network = network;
    join.time = time;
    join.typ = CFunctions::JOIN_NETWORK;
    join.amt = 0;
    join.fee = 0;
    join.sndkey = publicKey;
    CFunctions::sealRecord(join, privateKey);

    block b;
    b.network = network;
    b.creator_key = publicKey;
    b.records = {join, issueReward(network, time, publicKey, privateKey)};
    b.number = slot;
    b.previous_block_id = -1;
    b.time = time;
    sealBlock(b, privateKey);
    return b;
}

CBlockBuilder::assembly CBlockBuilder::assembleBlock(CBlockDB& db, const std::vector<record>& drained,
                                                     std::int64_t previousNumber, const std::string& previousHash,
                                                     std::int64_t number, const std::string& time,
                                                     const std::string& network, const std::string& privateKey,
                                                     const std::string& publicKey) {
    assembly out;
    block& b = out.built;
    b.creator_key = publicKey;
    b.number = number;
    b.time = time;
    b.previous_block_id = previousNumber;
    b.previous_block_hash = previousHash;

    // The text size of the block so far: its head with a root, hash and
    // signature of their final lengths, then each record's text.
    CFunctions functions;
    block head = b;
    head.records_merkle_root.assign(64, '0');
    head.hash.assign(64, '0');
    head.signature.assign(128, '0');
    std::size_t textSize = functions.blockJSON(head).size();

    CBlockAdmission admission(db, previousNumber, number, publicKey);
    std::string reason;
    const record reward = issueReward(network, time, publicKey, privateKey);
    admission.admit(reward, reason);
    b.records.push_back(reward);
    textSize += functions.recordJSON(reward).size();

    for (const record& r : drained) {
        const std::size_t size = functions.recordJSON(r).size();
        if (b.records.size() >= chainconstants::kMaxBlockRecords ||
            textSize + size > chainconstants::kMaxBlockTextBytes) {
            out.deferred.push_back(r);
        } else if (admission.admit(r, reason)) {
            b.records.push_back(r);
            textSize += size;
        } else {
            out.dropped.push_back(r);
        }
    }
    sealBlock(b, privateKey);
    return out;
}

bool CBlockBuilder::storeBuilt(const block& built, std::int64_t& lastBuiltSlot, bool& stored) {
    // The drained records of a block that is not stored wait for the next
    // block instead of being lost.
    auto requeue = [&built] {
        CMempool mempool;
        for (std::size_t i = 1; i < built.records.size(); ++i) requeueOrHold(mempool, built.records[i]);
    };
    stored = false;
    if (built.number == lastBuiltSlot) {
        requeue();
        return false;
    }
    const std::int64_t before = lastBuiltSlot;
    lastBuiltSlot = built.number;
    stored = CBlockDB().AddBlock(built);
    if (stored) return true;
    requeue();
    if (CBlockDB::writeFailure().empty()) return true;
    // The store could not write it: the slot is built again once the store
    // takes writes, and a block this node does not hold is not announced.
    lastBuiltSlot = before;
    return false;
}

bool CBlockBuilder::buildAndStore(CBlockDB& db, const block& tip, std::int64_t previous, std::int64_t number,
                                  const std::string& time, const std::string& network, const std::string& privateKey,
                                  const std::string& publicKey, std::int64_t& lastBuiltSlot, block& built) {
    // A send that read the mempool between the drain and the store would
    // take a nonce the block is about to use: the spend lock covers both.
    CLockGuard spend(CWalletFigures::spendLock());
    CMempool mempool;
    std::vector<record> drained = std::move(heldRecords());
    heldRecords().clear();
    for (record& r : mempool.parseQueueRecords()) drained.push_back(std::move(r));
    assembly made = assembleBlock(db, drained, previous, tip.hash, number, time, network, privateKey, publicKey);
    for (const record& r : made.deferred) requeueOrHold(mempool, r);
    built = std::move(made.built);
    bool stored = false;
    return storeBuilt(built, lastBuiltSlot, stored);
}

bool CBlockBuilder::storeAndAnnounce(const block& built, const std::string& privateKey, std::int64_t& lastBuiltSlot) {
    bool stored = false;
    if (storeBuilt(built, lastBuiltSlot, stored)) announceBlock(built, privateKey);
    return stored;
}

bool CBlockBuilder::hasPendingHeartbeat(const std::string& publicKey) {
    for (const record& r : CMempool().peekQueueRecords())
        if (r.typ == CFunctions::HEART_BEAT && !CMempool::isExpiredHeartbeatRecord(r, -1) && r.sndkey == publicKey)
            return true;
    return false;
}

bool CBlockBuilder::queueHeartbeatIfDue(const CFunctions& status, const std::string& privateKey,
                                        const std::string& publicKey, bool creatorMode) {
    if (!creatorMode || !status.queriedJoined || !status.queriedNeedsHeartbeat || hasPendingHeartbeat(publicKey))
        return false;
    record r = CFunctions::newOwnRecord(CFunctions::HEART_BEAT, publicKey);
    r.amt = 0;
    r.fee = 0;
    CFunctions::sealRecord(r, privateKey);
    std::string error;
    return CRecordSubmission::submit(r, CGossipQueue::reach::peers, error);
}

void CBlockBuilder::pruneAcceptedQueueRecords() {
    CBlockDB db;
    std::unordered_set<std::string> seen;
    auto keep = [&](const record& r) {
        if (CMempool::isExpiredHeartbeatRecord(r, -1)) return false;
        if (r.hash.empty()) return true;
        return seen.insert(r.hash).second && !CMempool::recordExistsInAcceptedChain(db, r.hash);
    };
    bool anyDropped = false;
    for (const record& r : CMempool().peekQueueRecords()) anyDropped = !keep(r) || anyDropped;
    if (!anyDropped) return;
    // Rewrite from what the drain takes, not from what was peeked: a record
    // another thread added in between is drained too and so kept. No send
    // may read the mempool while it is drained.
    CLockGuard spend(CWalletFigures::spendLock());
    seen.clear();
    CMempool mempool;
    for (const record& r : mempool.parseQueueRecords())
        if (keep(r)) mempool.addToQueue(r);
}

void CBlockBuilder::rebroadcastPendingQueueRecords() {
    pruneAcceptedQueueRecords();
    CBlockDB db;
    std::vector<record> candidates;
    for (record& r : CMempool().peekQueueRecords())
        if (!r.hash.empty() && !CMempool::recordExistsInAcceptedChain(db, r.hash)) candidates.push_back(std::move(r));
    if (candidates.empty()) return;
    // Where the last round stopped; only the builder thread runs rounds.
    static std::size_t next = 0;
    if (next >= candidates.size()) next = 0;
    const std::size_t count = std::min(rebroadcast_batch, candidates.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (!CGossipQueue::announceRecord(candidates[next], CGossipQueue::reach::peers)) break;
        next = (next + 1) % candidates.size();
    }
}
