/*
 * Runs peer sync and chain recovery as detached background jobs, and erases the chain data on the
 * request's own thread. Two atomic flags keep the work apart: a starter claims them before the
 * thread exists and the job body clears them when it ends, while a reset holds the sync flag for
 * its duration. Recovery needs both flags. Its last report is kept as text under a mutex, so it
 * can be polled without touching the job. The functions that do the sync and recovery work claim
 * nothing themselves; their caller has to.
 */
#include "http/job_routes.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "chain/nodefiles.h"
#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "http/admin_routes.h"
#include "http/json_text.h"
#include "http/request_params.h"
#include "http/route_replies.h"
#include "http/wallet_access.h"
#include "net/localpeerclient.h"
#include "net/peercache.h"

namespace http {
namespace server3 {

// A reset request has to repeat this text exactly, letter case included, in its confirm value.
const char RESET_CONFIRMATION[] = "jvfoz-shevm-brkqi";

namespace {

// These texts are sent as the whole body of the recovery status answer, so each must remain a
// complete JSON object.
const char kInitialRecoveryStatus[] =
    R"({"status":"ok","recovery_running":"no","message":"No chain recovery has run yet."})";
const char kRunningRecoveryStatus[] =
    R"({"status":"ok","recovery_running":"yes","message":"Chain recovery is running."})";
const char kFailedRecoveryStatus[] = R"({"status":"error","recovery_running":"no","message":"Chain recovery failed."})";

std::atomic<bool> api_sync_in_progress{false};            // a sync, recovery or reset runs
std::atomic<bool> api_chain_recovery_in_progress{false};  // a recovery runs
std::mutex api_chain_recovery_status_mutex;               // guards the two below
std::string api_chain_recovery_last_status = kInitialRecoveryStatus;

std::mutex seam_mutex;                   // guards the two seams below
job_seams::thread_starter seam_starter;  // empty: std::thread
std::function<void()> seam_recovery_step;

// False means that the body has not run and will not run, so the caller must undo whatever it
// claimed for it. A starter set through the seam has to keep to the same meaning.
bool start_detached(std::function<void()> body) {
    job_seams::thread_starter starter;
    {
        std::lock_guard<std::mutex> lock(seam_mutex);
        // Copied under the lock but called outside it. A starter may run the body at once on this
        // thread, and a recovery body takes seam_mutex again in run_recovery_step, which would
        // deadlock if it were still held.
        starter = seam_starter;
    }
    if (starter) return starter(std::move(body));
    try {
        // The constructor throws std::system_error when no thread can be created. Once detached,
        // the thread cannot be joined; wait_for_jobs watches the flags instead.
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void run_recovery_step() {
    std::function<void()> step;
    {
        std::lock_guard<std::mutex> lock(seam_mutex);
        // Copied out for the same reason as the starter: the step can take long, and the setters
        // must not wait for it. With no step set, this part of a recovery does nothing.
        step = seam_recovery_step;
    }
    if (step) step();
}

// Clears a flag when it goes out of scope, whatever way the scope ends.
class flag_guard {
public:
    // Takes over a flag that the caller has already claimed; it does not claim it. A guard made
    // without a successful claim would clear the flag of somebody else's job.
    explicit flag_guard(std::atomic<bool>& flag) : flag_(flag) {}
    ~flag_guard() { flag_.store(false); }
    // A copy would clear the flag a second time, perhaps after another job had claimed it.
    flag_guard(const flag_guard&) = delete;
    flag_guard& operator=(const flag_guard&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Test and set are one atomic step, so of two simultaneous callers just one gets true; a separate
// load and store could let both in. The strong form does not fail spuriously, which would be
// reported as a job already running.
bool claim(std::atomic<bool>& flag) {
    bool expected = false;
    return flag.compare_exchange_strong(expected, true);
}

std::string error_json(const char* message) { return status_message_json("error", message); }

// What a recovery compares before and after its work. The fork-variant
// count comes from the store summary that "/api/status" and "/api/forks"
// share, read once per store generation.
struct chain_point {
    std::int64_t latest = -1;
    std::int64_t connected = -1;
    std::int64_t fork_count = 0;
};

chain_point read_chain_point(CBlockDB& db) {
    chain_point point;
    point.latest = db.getLatestBlockId();
    point.connected = db.getConnectedLatestBlockId();
    point.fork_count = CStoreSummary::current(db).fork_count;
    return point;
}

// The access rule of the job routes for a route call: true when the job may
// start; otherwise false with the 403 or the failed-key 503 in the reply.
bool admit_job_call(const route_call& call) {
    const std::string sent = submitted_value_any(call.req, call.path, "api_key");
    // The configured key is looked up only if the request sent one; a call without a key passes
    // two empty strings on.
    const std::string key = sent.empty() ? std::string() : configured_admin_api_key();
    switch (local_or_key_permitted(call.req, call.limiter, sent, key)) {
        case wallet_access::permitted: return true;
        case wallet_access::rate_limited: key_failures_reply(call.rep); return false;
        case wallet_access::forbidden: break;
    }
    json_reply(call.rep, reply::forbidden,
               error_json("Peer sync and chain recovery are limited to local clients or the admin API key."));
    return false;
}

void sync_route(const route_call& call) {
    if (!admit_job_call(call)) return;
    // Returns as soon as the job is started or turned down, so the reply tells about the start and
    // not about the outcome of the sync.
    job_start started = start_sync_peers();
    json_reply(call.rep, started.status, std::move(started.json));
}

void recover_route(const route_call& call) {
    if (!admit_job_call(call)) return;
    job_start started = start_chain_recovery();
    json_reply(call.rep, started.status, std::move(started.json));
}

void recover_status_route(const route_call& call) { json_reply(call.rep, reply::ok, chain_recovery_status_json()); }

// Erases the node's chain data; the caller holds the sync flag. True when
// the store is left with neither a first nor a latest block number and the
// node's files are gone.
bool erase_chain_data(CBlockDB& db) {
    // Held to the end of the function, so the closing check of the block numbers still sees the
    // store as this erase left it.
    CLockGuard lock(CBlockDB::storeLock());
    std::string error;
    // A failure here does not stop the erase: the store is still cleared and the peer cache
    // removed, and the result is taken into account at the end.
    const bool filesRemoved = CNodeFiles::DeleteAll(error);
    db.DeleteAll();
    // The result is ignored, since the file may well not exist; it has no part in the return
    // value.
    std::remove(CPeerCache::path());
    return filesRemoved && db.getFirstBlockId() < 0 && db.getLatestBlockId() < 0;
}

void reset_route(const route_call& call) {
    // The admin key is checked first, then the confirmation, then the flag, so a refused request
    // neither blocks the jobs nor touches the chain.
    switch (check_admin_api_key(call)) {
        case admin_key_check::disabled:
            return json_reply(call.rep, reply::forbidden,
                              error_json("Chain reset over the API is disabled. Add admin_api_key:<secret> to "
                                         "settings.dat to enable it."));
        case admin_key_check::rate_limited: return key_failures_reply(call.rep);
        case admin_key_check::rejected: return json_reply(call.rep, reply::unauthorized, admin_key_refusal_json());
        case admin_key_check::accepted: break;
    }
    if (submitted_value(call.req, call.path, "confirm") != RESET_CONFIRMATION)
        return json_reply(call.rep, reply::bad_request, error_json("Reset confirmation is required."));
    if (!claim(api_sync_in_progress))
        return json_reply(call.rep, reply::service_unavailable,
                          error_json("A peer sync or chain recovery is running; try the reset again after it "
                                     "finishes."));
    // Made only after the claim succeeded, and covers both returns below. Placed earlier, it would
    // clear the flag of the running job that had just caused the refusal.
    flag_guard release(api_sync_in_progress);
    if (!erase_chain_data(call.db))
        return json_reply(call.rep, reply::service_unavailable,
                          error_json("Local blockchain data could not be reset."));
    json_reply(call.rep, reply::ok,
               status_message_json("ok",
                                   "Local blockchain data was reset. Restart the node to resync from configured "
                                   "peers."));
}

}  // namespace

job_start start_sync_peers() {
    // Finding a job already running is answered as ok, not as an error. A recovery or a reset
    // holds this flag too and leads to the same answer.
    if (!claim(api_sync_in_progress))
        return {reply::ok, R"({"status":"ok","sync_running":"yes","message":"Peer sync is already running."})"};
    const bool started = start_detached([] {
        // Declared first, so it is destroyed last: the store object inside the try block is gone
        // before another job can claim the flag.
        flag_guard release(api_sync_in_progress);
        // An exception that left the body of a detached thread would end the whole process.
        try {
            // The job opens its own store object and captures nothing, because it can outlive the
            // request that started it.
            CBlockDB db;
            sync_peers_json(db);
        } catch (...) {
            // A sync's report is read by nobody; a failed one leaves no trace.
        }
    });
    if (!started) {
        // The body did not run, so its guard never existed and the flag has to be cleared here.
        api_sync_in_progress.store(false);
        return {reply::service_unavailable, error_json("Peer sync could not be started.")};
    }
    return {reply::ok, R"({"status":"ok","sync_started":"yes","sync_running":"yes","message":"Peer sync started."})"};
}

job_start start_chain_recovery() {
    // The recovery flag is claimed before the sync flag so that a second request hears that a
    // recovery is running, rather than that a sync is.
    if (!claim(api_chain_recovery_in_progress))
        return {reply::ok, R"({"status":"ok","recovery_started":"no","recovery_running":"yes",)"
                           R"("message":"Chain recovery is already running."})"};
    if (!claim(api_sync_in_progress)) {
        // Gives back the first claim. Left set, it would turn away later recoveries and keep
        // wait_for_jobs waiting until its limit.
        api_chain_recovery_in_progress.store(false);
        return {reply::ok, R"({"status":"ok","recovery_started":"no","recovery_running":"no",)"
                           R"("message":"Peer sync is already running; try recovery again after it finishes."})"};
    }
    std::string previous;
    {
        // The running text is set before the thread starts; set afterwards, it could overwrite the
        // report of a job that had already finished. The old text is saved under the same lock,
        // for a failed start.
        std::lock_guard<std::mutex> lock(api_chain_recovery_status_mutex);
        previous = api_chain_recovery_last_status;
        api_chain_recovery_last_status = kRunningRecoveryStatus;
    }
    const bool started = start_detached([] {
        // Cleared in this order on every path: sync first, then recovery.
        flag_guard releaseRecovery(api_chain_recovery_in_progress);
        // Locals are destroyed in reverse, so this second guard releases first. The other way
        // round, a new recovery could claim its own flag and still be turned away because the sync
        // flag was set.
        flag_guard releaseSync(api_sync_in_progress);
        std::string report;
        try {
            CBlockDB db;
            report = run_chain_recovery_json(db);
        } catch (...) {
            report = kFailedRecoveryStatus;
        }
        // Stored before the guards release, so whoever sees the recovery flag cleared can already
        // read the final report.
        set_chain_recovery_status(report);
    });
    if (!started) {
        // Puts the earlier report back, since no recovery took place, and then clears the flags in
        // the same order as the job body would.
        set_chain_recovery_status(previous);
        api_sync_in_progress.store(false);
        api_chain_recovery_in_progress.store(false);
        return {reply::service_unavailable, error_json("Chain recovery could not be started.")};
    }
    return {reply::ok, R"({"status":"ok","recovery_started":"yes","recovery_running":"yes",)"
                       R"("message":"Chain recovery started."})"};
}

// These two drop the HTTP status, so a failed start shows only in the JSON text.
std::string start_sync_peers_json() { return start_sync_peers().json; }
std::string start_chain_recovery_json() { return start_chain_recovery().json; }

std::string chain_recovery_status_json() {
    std::lock_guard<std::mutex> lock(api_chain_recovery_status_mutex);
    return api_chain_recovery_last_status;
}

// The text is served unchanged as the body of the status route, so it must be a complete JSON
// object.
void set_chain_recovery_status(const std::string& text) {
    std::lock_guard<std::mutex> lock(api_chain_recovery_status_mutex);
    api_chain_recovery_last_status = text;
}

// Works through the peers one after another on the calling thread. Network time is synchronised
// first, and the offset reported is the one that results from it.
std::string sync_peers_json(CBlockDB& db) {
    const std::vector<std::string> peers = CLocalPeerClient::getPeers();
    CLocalPeerClient::syncNetworkTime();
    const std::int64_t offset = CLocalPeerClient::getNetworkTimeOffset();
    std::string items;
    for (const std::string& url : peers) {
        // Read anew for each peer, so a later peer is measured from where the earlier one left the
        // chain: if the first takes it from 100 to 110, the second starts at 110.
        const std::int64_t localBefore = db.getLatestBlockId();
        const std::int64_t peerBefore = CLocalPeerClient::getPeerLatestBlockId(url);
        const bool pulled = CLocalPeerClient::syncFromPeer(url);
        const std::int64_t localAfter = db.getLatestBlockId();
        const std::int64_t peerAfter = CLocalPeerClient::getPeerLatestBlockId(url);
        CLocalPeerClient::push_result push;
        // Pushes unless the peer is known to be ahead. Local 120 against peer 118 pushes, as do
        // equal numbers or a negative peer number; local 118 against peer 120 skips, and the push
        // figures keep their defaults.
        if (peerAfter < 0 || localAfter >= peerAfter)
            push = CLocalPeerClient::pushToPeerDetailed(url);
        else
            push.response = "skipped push while catching up";
        // Puts commas between the objects but not before the first. Without peers, items stays
        // empty and the report holds an empty array.
        if (!items.empty()) items += ",";
        items += json_object()
                     .text("url", url)
                     .number("local_latest_before", localBefore)
                     .number("local_latest_after", localAfter)
                     .number("peer_latest_before", peerBefore)
                     .number("peer_latest_after", peerAfter)
                     .flag("pulled", pulled)
                     .number("candidate_blocks", push.candidate_blocks)
                     .number("pushed_blocks", push.pushed_blocks)
                     .number("failed_block", push.failed_block)
                     .text("response", push.response)
                     .str();
    }
    return json_object()
        .stored("status", "ok")
        .number("network_time_offset", offset)
        .raw("peers", "[" + items + "]")
        .str();
}

// Syncs, runs the optional step, rebuilds the best-chain index and syncs again, then compares the
// chain before and after. The reports of both syncs are dropped; what counts is their effect on
// the store.
std::string run_chain_recovery_json(CBlockDB& db) {
    const chain_point before = read_chain_point(db);
    sync_peers_json(db);
    run_recovery_step();
    // Read after the first sync and the step, so the repair pair measures the rebuild alone. If
    // the sync lifts the tip from 100 to 105 and the rebuild lowers it to 103, repair goes from
    // 105 to 103 while latest_before is 100.
    const std::int64_t repairBefore = db.getLatestBlockId();
    const std::int64_t repairAfter = db.rebuildBestChainIndex();
    sync_peers_json(db);
    const chain_point after = read_chain_point(db);
    const CBlockDB::reorg_info reorg = CStoreSummary::current(db).reorg;
    // The repair pair catches what the end points miss: a tip of 105 that the rebuild lowers to
    // 103 and the second sync brings back to 105 still counts as changed.
    const bool changed = before.latest != after.latest || before.connected != after.connected ||
                         before.fork_count != after.fork_count || repairBefore != repairAfter;
    return json_object()
        .stored("status", "ok")
        .stored("recovery_running", "no")
        .flag("changed", changed)
        .number("latest_before", before.latest)
        .number("latest_after", after.latest)
        .number("connected_before", before.connected)
        .number("connected_after", after.connected)
        .number("repair_before", repairBefore)
        .number("repair_after", repairAfter)
        .number("fork_count_before", before.fork_count)
        .number("fork_count_after", after.fork_count)
        .number("last_reorg_previous_block", reorg.previous_block)
        .number("last_reorg_new_block", reorg.new_block)
        .text("message", changed ? "Chain recovery completed with local changes."
                                 : "Chain recovery completed; no local changes were needed.")
        .str();
}

// Also true during a recovery or a reset, since both hold the same flag.
bool sync_job_running() { return api_sync_in_progress.load(); }
bool recovery_job_running() { return api_chain_recovery_in_progress.load(); }

// Polls the flags every 20 milliseconds against a steady clock, which changes to the system time
// do not move. The flags are tested before the deadline, so a limit of zero still returns true
// when idle. False leaves the jobs running, and nothing here keeps a new one from starting.
bool wait_for_jobs(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sync_job_running() || recovery_job_running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace job_seams {

// Takes effect from the next start on; an empty starter brings std::thread back.
void set_thread_starter(thread_starter starter) {
    std::lock_guard<std::mutex> lock(seam_mutex);
    seam_starter = std::move(starter);
}

void set_recovery_step(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(seam_mutex);
    seam_recovery_step = std::move(step);
}

// Resets the text only; the flags of a running job are left alone.
void reset_recovery_status() { set_chain_recovery_status(kInitialRecoveryStatus); }

}  // namespace job_seams

const route_table& job_routes() {
    static const route_table table = {
        {"/api/chain/recover", recover_route},
        {"/api/chain/recover/status", recover_status_route},
        {"/api/sync", sync_route},
        {"/api/blockchain/reset", reset_route},
    };
    return table;
}

}  // namespace server3
}  // namespace http
