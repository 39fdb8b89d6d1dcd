// The peer client: everything this node asks of other nodes, over the API
// routes they serve.
//
// It keeps the node's one registry of peers (the configured ones and those
// found later, each with what its "/api/status" last said and a score),
// caches it in "peers.dat", pulls missing blocks from peers and pushes its
// own, gossips records, blocks and signed block handoffs, estimates the
// network clock offset, computes the creator schedule and tells whether the
// node is caught up enough to create blocks. A sync thread runs the
// periodic part.
//
// CLocalPeerClient has no instances: all its state is process-wide and
// static. The registry is guarded by one mutex that is never held across a
// request: an operation copies what it needs, makes its requests, and takes
// the mutex again to note how each peer behaved. Every request goes through
// CPeerHttp (3 s to connect, 12 s in all, 40 MiB at most) and is given up
// once `stop` has cleared the running flag; every loop over peers or blocks
// checks the flag before each request.
//
// The implementation is spread over one file per concern: peerregistry.cpp
// (registry, probes, notes, purge), peercache.cpp ("peers.dat"),
// creatorschedule.cpp (schedule, best peer, readiness), gossip.cpp,
// chainpull.cpp, chainpush.cpp and peersync.cpp (sync thread, discovery,
// announce, network time).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ledger/functions.h"
#include "ledger/threadsafety.h"

class CLocalPeerClient {
public:
    // Where a registry peer came from. Only peers the operator named count
    // for block-creation readiness while they do not answer; a peer learned
    // from the network is left out of it until it answers again.
    enum class peer_origin {
        configured,  // named by the operator ("--peer", the configuration's peer)
        announced,   // announced itself to this node's API
        peer_list,   // named in another peer's list
        cached,      // read from a "peers.dat" line that does not say
    };

    // One registry entry: what the peer last said about itself and how it
    // behaved. Times are local Unix seconds, never network time.
    struct peer_status {
        std::string url;                    // normal form
        std::string public_key;             // the peer node's key, as its status says
        std::string public_name;            // its public name, as its status says
        std::int64_t first_block_id = -1;   // its first block number
        std::string first_block_hash;       // and hash
        std::int64_t latest_block_id = -1;  // its tip number; -1 when none (or not believable)
        std::string latest_block_hash;      // and hash
        std::int32_t protocol_version = 0;  // from its status
        std::int32_t consensus_rules_version = 0;
        bool rules_compatible = false;                // protocol 1 and rules 2
        std::int32_t score = 0;                       // -100 to 100
        std::uint32_t success_count = 0;              // successful contacts
        std::uint32_t failure_count = 0;              // failed contacts
        std::int64_t last_checked_epoch = 0;          // last answered probe, success or failure note
        std::int64_t last_success_epoch = 0;          // last success
        std::int64_t first_failure_epoch = 0;         // start of the current run of failures; 0 when healthy
        bool genesis_match = false;                   // on this node's genesis block
        bool reachable = false;                       // reported a tip, or a request succeeded
        std::string last_error = "not checked";       // reason of the last failure; empty after a success
        peer_origin origin = peer_origin::announced;  // kept by merges; cached in "peers.dat"
        bool answered = false;                        // its last status probe got an answer; not cached
    };

    // The outcome of one push.
    struct push_result {
        std::int32_t candidate_blocks = 0;  // local blocks chosen
        std::int32_t pushed_blocks = 0;     // blocks the peer accepted
        std::int64_t failed_block = -1;     // the block it did not accept; -1 when none
        std::string response;               // its reply to that block, or why the push did not start or stopped
    };

    // One upcoming slot of the creator schedule.
    struct creator_schedule_slot {
        std::int64_t block_id = -1;                    // the slot number
        std::int64_t selection_boundary_block = -1;    // whose ledger state selects the creator
        std::int64_t selection_checkpoint_block = -1;  // last block of that state
        std::string selection_checkpoint_hash;         // its hash, the seed of the draw
        std::string creator_key;                       // selected key; empty when none
        std::string creator_peer_url;                  // a registered peer of that key; empty when none
    };

    CLocalPeerClient() = delete;

    // ---- Registry (peerregistry.cpp) ----------------------------------------

    // Replaces the registry by the given configured peers (normal form, each
    // once, no count limit) and, when the list is not empty, the peers cached
    // in "peers.dat" (up to the registry limit), then purges; sets running.
    static void setPeers(const std::vector<std::string>& urls);
    // This node's own public URL, in normal form (empty when it has none).
    static void setAdvertisedPeer(const std::string& url);
    static std::string getAdvertisedPeer();
    // The port on which this node's API listens, on every address of the
    // machine; 0 or less when it has none.
    static void setListeningPort(int port);
    // True when url is this node itself: its normal form is the advertised
    // URL, or it names this machine (CSelfAddress) on the listening port.
    // Such a URL is never registered as a peer.
    static bool isOwnUrl(const std::string& url);
    // The registry list in insertion order.
    static std::vector<std::string> getPeers();
    // One entry per registry URL in list order; with refresh each is probed
    // first and the probe merged (the cache is then saved once).
    static std::vector<peer_status> getPeerStatuses(bool refresh);
    // Registry URLs are in the normal form with their host in one form
    // (CPeerHost::canonicalUrl), so that the registry holds servers, not
    // spellings.
    // Registers a URL without contacting it, with its origin. False when it
    // has no normal form, is this node itself (isOwnUrl), is already known,
    // the registry holds 64 URLs, or (for a peer the operator did not name)
    // an entry has the same origin whatever its path, or its address holds
    // as many learnt entries as one address may (admissibleLocked).
    static bool addPeer(const std::string& url, bool save, peer_origin origin = peer_origin::announced);
    // Registers a URL only when addPeer would and a probe finds it
    // reachable, on this genesis and rules compatible, and (for a URL from
    // a peer's list) naming another key than this node's own; the entry is
    // then that probe, with its origin.
    static bool addVerifiedPeer(const std::string& url, bool save, peer_origin origin = peer_origin::announced);
    // The text of an origin in "peers.dat" ("configured", "announced",
    // "peer_list", "cached"), and back; an unknown text reads as cached.
    static const char* originText(peer_origin origin);
    static peer_origin originFromText(const std::string& text);
    // Bookkeeping after a request (an entry is created for an unlisted URL;
    // the cache is saved). Success: +3, failure: -8 and the reason.
    static void notePeerSuccess(const std::string& url);
    static void notePeerFailure(const std::string& url, const std::string& reason);
    // The score is below -40 and the URL is not a configured peer.
    static bool shouldSkipPeerForScore(const peer_status& status);
    // Drops peers that are not configured and have failed for three days
    // without a success since.
    static void purgeUnavailablePeers();
    // Rewrites "peers.dat" from the registry.
    static void savePeerCache();
    // Clears running: every loop ends at its next check and requests under
    // way are given up.
    static void stop();
    static bool isRunning();

    // A fresh entry for url with every other member at its initial value.
    static peer_status emptyPeerStatus(const std::string& url);
    // Probes url's "/api/status" and grades the answer into a fresh entry;
    // never touches the registry.
    static peer_status statusFromPeer(const std::string& url);
    // Whether a probe of statusFromPeer got a status answer at all: one that
    // got none holds nothing about the peer's network.
    static bool probeAnswered(const peer_status& probe);
    // Whether some registry peer answered its last status probe.
    static bool anyPeerAnswers();
    // Folds a re-probe into a registry entry: the probe's chain fields and
    // flags, the entry's counters and score moved by the probe's verdict. A
    // probe that got no answer marks the peer unreachable and keeps what the
    // entry last knew of its network (key, name, blocks, versions, genesis
    // match) and its last check time.
    static void mergePeerStatus(peer_status& entry, const peer_status& probe);

    // The local clock of every registry time (local Unix seconds); tests
    // inject their own. Null restores the system clock.
    using clock_function = std::int64_t (*)();
    static void setLocalClock(clock_function clock);
    static std::int64_t localNow();

    // ---- Creator schedule and readiness (creatorschedule.cpp) ---------------

    // One slot per entry from the current slot on, at most min(n, 200);
    // empty when n is 0 or below or the store has no first block.
    static std::vector<creator_schedule_slot> getUpcomingCreatorSchedule(int n);
    // The distinct creator peer URLs of the next n slots, in slot order.
    static std::vector<std::string> getPriorityPeersForUpcomingCreators(int n);
    // Re-probes one peer (merging the probe) and answers its tip, or -1
    // unless it is on this genesis, reachable and rules compatible.
    static std::int64_t getPeerLatestBlockId(const std::string& url);
    // The compatible peer with the highest tip (then the higher score), after
    // re-probing peers not probed for 10 s; an empty entry (latest -1) when
    // there is none. Configured peers are re-probed on the caller's thread;
    // the others on background threads (at most
    // peerlimits::background_probes at once) whose results count from the
    // next call, so that a peer learned from the network that accepts and
    // never answers cannot hold the caller (the block builder) up.
    static peer_status getBestPeerStatus();
    static std::int64_t getBestPeerLatestBlockId();
    static std::string getBestPeerLatestBlockHash();
    // Whether this node may create blocks: true with "ok" when it has no
    // peers or holds the best peer's tip block; else false with "no
    // compatible peer tip", "local chain is empty", "behind peer latest
    // block" or "peer chain hash mismatch". A peer the operator did not
    // name counts only while its last probe found it reachable, on this
    // genesis and rules compatible: one that stops answering can never
    // pause block creation, while a node whose configured peers all fail
    // still answers "no compatible peer tip".
    static bool canCreateBlocks(std::string& reason);
    // canCreateBlocks' rule and reasons over the registry as the sync thread
    // last left it: no peer is probed, so a view can call it without
    // waiting on the network.
    static bool canCreateBlocksWithoutProbes(std::string& reason);
    static bool isSyncedWithPeers();

    // ---- Gossip and block handoff (gossip.cpp) -------------------------------
    // Each peer may cost a request time-out, so the node makes these calls
    // only from the gossip thread (gossipqueue.h), never from a request, a
    // command or the block builder.

    // Up to limit peer URLs: the next 30 slots' creator peers first (with
    // withCreators), then by score, last success and tip, then the rest of
    // the registry, low scores included.
    static std::vector<std::string> getGossipPeers(int limit, bool withCreators);
    // Offers a record to up to 8 peers: an announce of its hash when this
    // node has a URL and the hash is 64 hexadecimal digits, else (or when
    // not accepted) a submit of the whole record, POST then GET.
    static void broadcastRecord(const CFunctions::record_structure& record);
    // The same for a block (announce, then submit POST, then GET).
    static void broadcastBlock(const CFunctions::block_structure& block);
    // Sends the signed handoff message of a block just created to up to 8
    // peers.
    static void broadcastHandoff(const CFunctions::block_structure& block, const std::string& privateKey);
    // Sends a handoff message made by handoffJson; nothing when it is empty.
    static void sendHandoff(const std::string& message);
    // The handoff message: block, next slot and its selected creator, the
    // hash of the active member set, the handoff hash and its signature with
    // privateKey. Empty unless the block has a number above 0 and a hash and
    // the key is not empty.
    static std::string handoffJson(const CFunctions::block_structure& block, const std::string& privateKey);

    // ---- Chain pull (chainpull.cpp) -------------------------------------------

    // Brings the local chain up to one peer's: checks its rules and genesis,
    // fetches the blocks after the local tip in batches (with fallbacks to
    // other request forms, to pulling along hash links, to a fork repair
    // window and to a re-pull from the peer's first block), at most about
    // 5000 blocks and 120 s per call. Blocks go through the block store and
    // the best-chain rebuild only. True when the local chain changed; false
    // at once when another pull is running.
    static bool syncFromPeer(const std::string& url);
    // The time one pull call may take; tests shorten it. 0 or less restores
    // the default of 120 s.
    static void setPullDeadlineMs(std::int64_t milliseconds);

    // ---- Chain push (chainpush.cpp) -------------------------------------------

    // Offers the peer the local blocks it likely lacks (those after its tip
    // when its tip is a local block, from 100 below its tip when it names no
    // tip hash, from the first block when its tip is unknown or differs), at
    // most 200, stopping at the first refusal; the registry notes each.
    static push_result pushToPeerDetailed(const std::string& url);
    static int pushToPeer(const std::string& url);
    // Offers the whole connected chain from the first block (at most 200
    // accepted); the registry is left untouched.
    static push_result pushFullChainToPeerDetailed(const std::string& url);

    // ---- Sync thread and network time (peersync.cpp) --------------------------

    // The sync thread's body: cycles until running is cleared, pausing 2 s
    // after a cycle, except after one in which a pull stored blocks: a node
    // catching up goes straight on to its next pull, and the pause begins
    // once a cycle brings nothing new (the peers may have made blocks while
    // the last ones were stored). Its arguments are not used.
    static void syncThread(int argc, char** argv);
    // One cycle: time sync, discovery, announce (when lastAnnounce is 0 or a
    // minute old; it is then set), purge, then a pull and a push for each of
    // the first 12 usable peers, the next creators' peers first. True when
    // a pull stored blocks.
    static bool syncCycle(std::int64_t& lastAnnounce);
    // The pauses the sync thread has begun since the process started (tests).
    static std::uint64_t syncPausesBegun();
    // Asks every usable peer for its time (at most 3 s
    // each) and sets the network clock offset by CTimeEstimate's rule
    // (timeestimate.h): one voice per server, the configured peers' median
    // while one of them answers in time, learnt servers only when three
    // distinct ones agree, the configured peers' first estimate since
    // setPeers taken whole and every other one moving the offset by at most
    // 2 s, never beyond the window (timeWindowSeconds). A peer whose own
    // offset lies beyond the window is no sample. An offset held at the
    // window's edge is logged, once until it is within again. False, with
    // the offset unchanged, when no sample counts.
    static bool syncNetworkTime();
    // The window around the local clock that the offset never leaves: 150 s,
    // or the "max_time_offset:" seconds of "settings.dat" when that is more
    // (at most a day).
    static std::int64_t timeWindowSeconds();
    // Asks up to 8 peers for their peer lists and registers new peers that
    // pass a probe (at most 32 probes per answer).
    static void discoverPeers();
    // Tells up to 8 peers this node's advertised URL.
    static void announceToPeers();
    static std::int64_t getNetworkTimeOffset();

private:
    // The steps of one pull call (chainpull.cpp).
    class chain_pull;

    // What one pull call did.
    struct pull_outcome {
        bool changed = false;  // the local chain changed (syncFromPeer's answer)
        bool stored = false;   // it stored blocks
        // The local tip at its end is a block this peer served in the call:
        // the peer holds it and every block under it, so a push to it could
        // only offer blocks it has.
        bool tipFromPeer = false;
    };
    // syncFromPeer with its outcome (chainpull.cpp).
    static pull_outcome pullFromPeer(const std::string& url);

    // Offers one block to a peer's submit route, POST then GET; true when
    // it was accepted ("status" "accepted", or exactly "accepted"). reply
    // receives the last reply or the reason (chainpush.cpp).
    static bool submitBlockToPeer(const std::string& url, const CFunctions::block_structure& block, std::string& reply);
    // Offers blocks in order until one is refused, the push cap is reached or
    // the client stops, counting them in result; with note, each answer is
    // noted in the registry. True when any answer was noted (chainpush.cpp).
    static bool submitInOrder(const std::string& url, const std::vector<CFunctions::block_structure>& blocks,
                              push_result& result, bool note);

    // GET and POST to a peer, given up when running is cleared.
    static std::string httpGet(const std::string& url);
    static std::string httpPost(const std::string& url, const std::string& body);

    // Registry steps for the other parts; each takes the registry mutex.
    // The entry of a normal-form URL after folding in a probe (created when
    // missing); the cache is saved.
    static void mergeProbeIntoRegistry(const std::string& url, const peer_status& probe);
    // Sets an entry's last error (created when missing) and saves the cache.
    static void setPeerError(const std::string& url, const std::string& reason);
    // The URL has an entry for which shouldSkipPeerForScore holds.
    static bool isSkippedForScore(const std::string& url);
    // Whether addPeer could register the URL with that origin, room at its
    // address aside: it is not this node, not known and of no known origin.
    static bool mayRegister(const std::string& url, peer_origin origin);
    // A block the peer accepted (+1) or refused (-10, with the reason) in a
    // push; the cache is saved only when save is set.
    static void notePushResult(const std::string& url, bool accepted, const std::string& reason, bool save);
    // The entries in URL order (a copy).
    static std::map<std::string, peer_status> statusesByUrl();

    // True when a probe of a URL learnt from a peer's list or the cache
    // names this node's own key (CWallet::activePublicKey): that URL is this
    // node under another name.
    static bool namesThisNode(const peer_status& probe, peer_origin origin);
    // True when a peer's tip lies more than the tolerated slots past the
    // later of the network slot and the slot before the local clock's: such
    // a tip cannot exist, while one that is only past a network clock that
    // peers moved back belongs to an honest peer.
    static bool isTipBeyondClock(std::int64_t tip);

    // Under registryMutex.
    // Whether a URL in the registry's form may be added with that origin:
    // not this node, not known, room in the registry, and, unless the
    // operator named it, no entry of the same origin (whatever its path or
    // spelling) and, with countAddress, fewer than
    // peerlimits::max_learnt_peers_per_address learnt entries at its address.
    static bool admissibleLocked(const std::string& u, peer_origin origin, bool countAddress) REQUIRES(registryMutex);
    static bool addPeerLocked(const std::string& url, bool save, peer_origin origin) REQUIRES(registryMutex);
    static bool isOwnUrlLocked(const std::string& normal) REQUIRES(registryMutex);
    static peer_status& entryLocked(const std::string& url) REQUIRES(registryMutex);
    static void saveCacheLocked() REQUIRES(registryMutex);
    static void purgeLocked() REQUIRES(registryMutex);
    static bool skippedLocked(const peer_status& status) REQUIRES(registryMutex);

    // Wakes the sync thread's pause (stop).
    static void wakeSyncThread();
    // Re-probes the URLs on background threads, skipping those already
    // being probed and those past the bound; joins finished threads. With
    // an empty list, only the joining (creatorschedule.cpp).
    static void probeInBackground(const std::vector<std::string>& urls);
    // Among the statuses, the reachable, genesis- and rules-compatible peer
    // not skipped for its score with the highest tip (then score); an empty
    // entry (latest -1) when there is none.
    static peer_status bestCompatiblePeer(const std::vector<peer_status>& statuses);
    // canCreateBlocks' judgement once the best peer is known.
    static bool canCreateBlocksAgainst(const peer_status& best, std::string& reason);
    // Joins every background probe (stop; they end within about a second of
    // running being cleared).
    static void joinBackgroundProbes();

    static std::atomic<bool> running;               // cleared by stop, set by setPeers
    static std::atomic<bool> timeEstimated;         // syncNetworkTime set the offset since setPeers
    static std::atomic<bool> timeHeld;              // the last estimate was held at the window's edge
    static std::atomic<clock_function> localClock;  // null: the system clock
    // The registry and "peers.dat" are used under registryMutex only.
    static CMutex registryMutex;
    static std::vector<std::string> peers GUARDED_BY(registryMutex);  // the registry list, insertion order
    // One entry per URL (also unlisted ones).
    static std::map<std::string, peer_status> peerStatuses GUARDED_BY(registryMutex);
    // Given at start-up; never purged, skipped or cached.
    static std::set<std::string> configuredPeers GUARDED_BY(registryMutex);
    static std::string advertisedPeerUrl GUARDED_BY(registryMutex);  // this node's URL, or empty
    static std::atomic<int> listeningPort;                           // this node's API port, 0 when none
    // The last re-probe of getBestPeerStatus, per URL.
    static std::map<std::string, std::int64_t> bestPeerProbeTimes GUARDED_BY(registryMutex);
};
