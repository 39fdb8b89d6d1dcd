/*
 * Starts peer syncs and chain recoveries on detached threads, and erases the chain data within the
 * request itself. Two atomic flags keep these apart: a start that finds a flag taken answers at
 * once instead of waiting, and a recovery takes the recovery flag first and the sync flag second.
 * The job body clears its flags through scope guards; when no thread starts, the start function
 * clears them instead. A recovery's report replaces the kept status text before its flags are
 * cleared, and the status route returns a copy of that text.
 */
#include "http/api/job_routes.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "chain/store/blockdb.h"
#include "http/api/admin_routes.h"
#include "http/api/json_text.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"
#include "http/api/wallet_access.h"
#include "ledger/threadsafety.h"
#include "service/chainreset.h"
#include "service/peerrepair.h"

namespace http {
namespace server3 {

const char RESET_CONFIRMATION[] = "jvfoz-shevm-brkqi";

namespace {

// These texts are served as they stand by the status route, so each must be a complete JSON
// object.
const char kInitialRecoveryStatus[] =
    R"({"status":"ok","recovery_running":"no","message":"No chain recovery has run yet."})";
const char kRunningRecoveryStatus[] =
    R"({"status":"ok","recovery_running":"yes","message":"Chain recovery is running."})";
const char kFailedRecoveryStatus[] = R"({"status":"error","recovery_running":"no","message":"Chain recovery failed."})";

std::atomic<bool> api_sync_in_progress{false};            // a sync, recovery or reset runs
std::atomic<bool> api_chain_recovery_in_progress{false};  // a recovery runs
CMutex api_chain_recovery_status_mutex;
std::string api_chain_recovery_last_status GUARDED_BY(api_chain_recovery_status_mutex) = kInitialRecoveryStatus;

CMutex seam_mutex;
job_seams::thread_starter seam_starter GUARDED_BY(seam_mutex);  // empty: std::thread
std::function<void()> seam_recovery_step GUARDED_BY(seam_mutex);

// False means that the body has not run and will not run: the callers then clear the flags that
// the body's guards would have cleared. A replaced starter has to keep to this.
bool start_detached(std::function<void()> body) {
    job_seams::thread_starter starter;
    {
        CLockGuard lock(seam_mutex);
        starter = seam_starter;
    }
    // Called after the lock is released: a starter may run the body on the spot, and a recovery
    // body locks seam_mutex again in run_recovery_step.
    if (starter) return starter(std::move(body));
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Copies the step under the lock and runs the copy outside it, so a long step does not hold up
// set_recovery_step or the start of another job.
void run_recovery_step() {
    std::function<void()> step;
    {
        CLockGuard lock(seam_mutex);
        step = seam_recovery_step;
    }
    if (step) step();
}

// Clears a flag when it goes out of scope, whatever way the scope ends.
class flag_guard {
public:
    // Takes over a flag that is already claimed: the constructor does not set it. A guard made
    // without a successful claim would clear the flag of another job.
    explicit flag_guard(std::atomic<bool>& flag) : flag_(flag) {}
    ~flag_guard() { flag_.store(false); }
    // A copy would clear the flag a second time, perhaps after another job has claimed it.
    flag_guard(const flag_guard&) = delete;
    flag_guard& operator=(const flag_guard&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Test and set are one atomic step, so of two requests arriving together just one gets true. The
// one that gets false must leave the flag alone, since it belongs to the other.
bool claim(std::atomic<bool>& flag) {
    bool expected = false;
    return flag.compare_exchange_strong(expected, true);
}

std::string error_json(const char* message) { return status_message_json("error", message); }

// The access rule of the job routes for a route call: true when the job may
// start; otherwise false with the 403 or the failed-key 503 in the reply.
bool admit_job_call(const route_call& call) {
    const sent_key sent = read_sent_key(call.req, call.path, ADMIN_API_KEY_HEADER);
    // A key in the query string is dealt with before any key is compared; the result is inverted
    // because this function returns true for "go on".
    if (sent.in_query) return !shared_key_refusal(call.rep, key_check::key_in_query);
    // The configured key is fetched only when the caller sent one. Otherwise both keys are empty
    // and the decision has to rest on the request itself.
    const std::string key = sent.value.empty() ? std::string() : configured_admin_api_key();
    switch (local_or_key_permitted(call.req, call.limiter, sent.value, key)) {
        case wallet_access::permitted: return true;
        case wallet_access::rate_limited: key_failures_reply(call.rep); return false;
        // Leaves the switch for the 403 below; the other two cases return from within it.
        case wallet_access::forbidden: break;
    }
    json_reply(call.rep, reply::forbidden,
               error_json("Peer sync and chain recovery are limited to local clients or the admin API key."));
    return false;
}

void sync_route(const route_call& call) {
    if (!admit_job_call(call)) return;
    job_start started = start_sync_peers();
    json_reply(call.rep, started.status, std::move(started.json));
}

void recover_route(const route_call& call) {
    if (!admit_job_call(call)) return;
    job_start started = start_chain_recovery();
    json_reply(call.rep, started.status, std::move(started.json));
}

void recover_status_route(const route_call& call) { json_reply(call.rep, reply::ok, chain_recovery_status_json()); }

// Checks the admin key, then the confirmation word, and claims the flag last, so a refused request
// never blocks a sync or recovery.
void reset_route(const route_call& call) {
    if (!admit_admin_call(call,
                          "Chain reset over the API is disabled. Add admin_api_key:<secret> to settings.dat to "
                          "enable it."))
        return;
    if (submitted_value_any(call.req, call.path, "confirm") != RESET_CONFIRMATION)
        return json_reply(call.rep, reply::bad_request, error_json("Reset confirmation is required."));
    if (!claim(api_sync_in_progress))
        return json_reply(call.rep, reply::service_unavailable,
                          error_json("A peer sync or chain recovery is running; try the reset again after it "
                                     "finishes."));
    // The erase runs on the request's own thread, so this guard holds the flag until the reply has
    // been filled in, whether the erase succeeds or fails.
    flag_guard release(api_sync_in_progress);
    if (!CChainReset::eraseChainData(call.db, CChainReset::peer_list::remove).erased)
        return json_reply(call.rep, reply::service_unavailable,
                          error_json("Local blockchain data could not be reset."));
    json_reply(call.rep, reply::ok,
               status_message_json("ok",
                                   "Local blockchain data was reset. Restart the node to resync from configured "
                                   "peers."));
}

}  // namespace

job_start start_sync_peers() {
    if (!claim(api_sync_in_progress))
        return {reply::ok, R"({"status":"ok","sync_running":"yes","message":"Peer sync is already running."})"};
    // The body captures nothing from the request and opens its own store object, because it goes
    // on running after the reply is sent.
    const bool started = start_detached([] {
        flag_guard release(api_sync_in_progress);
        // An exception that leaves a thread's function ends the whole process, so everything is
        // caught here.
        try {
            CBlockDB db;
            sync_peers_json(db);
        } catch (...) {
            // A sync's report is read by nobody; a failed one leaves no trace.
        }
    });
    if (!started) {
        // The body never ran, so no guard exists to clear the flag; left set, it would turn away
        // every later sync, recovery and reset.
        api_sync_in_progress.store(false);
        return {reply::service_unavailable, error_json("Peer sync could not be started.")};
    }
    return {reply::ok, R"({"status":"ok","sync_started":"yes","sync_running":"yes","message":"Peer sync started."})"};
}

// Claims both flags or neither. If a sync holds its flag, the recovery flag just taken is given
// back before the answer, or later recoveries would be reported as already running.
job_start start_chain_recovery() {
    if (!claim(api_chain_recovery_in_progress))
        return {reply::ok, R"({"status":"ok","recovery_started":"no","recovery_running":"yes",)"
                           R"("message":"Chain recovery is already running."})"};
    if (!claim(api_sync_in_progress)) {
        api_chain_recovery_in_progress.store(false);
        return {reply::ok, R"({"status":"ok","recovery_started":"no","recovery_running":"no",)"
                           R"("message":"Peer sync is already running; try recovery again after it finishes."})"};
    }
    std::string previous;
    {
        CLockGuard lock(api_chain_recovery_status_mutex);
        previous = api_chain_recovery_last_status;
        // Set before the thread starts: if it were set afterwards, a job that ends quickly could
        // have its report overwritten by the "running" text. The old text is kept in case the
        // start fails.
        api_chain_recovery_last_status = kRunningRecoveryStatus;
    }
    const bool started = start_detached([] {
        // Cleared in this order on every path: sync first, then recovery.
        flag_guard releaseRecovery(api_chain_recovery_in_progress);
        // Locals are destroyed in reverse order of declaration, so this guard, declared second,
        // clears its flag first. Swapping the two declarations would swap the order of release.
        flag_guard releaseSync(api_sync_in_progress);
        std::string report;
        try {
            // Destroyed at the end of the try block, before the guards clear the flags, so the
            // next job does not start while this one still has its store object.
            CBlockDB db;
            report = run_chain_recovery_json(db);
        } catch (...) {
            report = kFailedRecoveryStatus;
        }
        // Stored while both flags are still set, so whoever sees the recovery flag cleared finds
        // the final report and not the "running" text.
        set_chain_recovery_status(report);
    });
    if (!started) {
        // Brings back the report of the last recovery, which would otherwise be lost to one that
        // never began.
        set_chain_recovery_status(previous);
        api_sync_in_progress.store(false);
        api_chain_recovery_in_progress.store(false);
        return {reply::service_unavailable, error_json("Chain recovery could not be started.")};
    }
    return {reply::ok, R"({"status":"ok","recovery_started":"yes","recovery_running":"yes",)"
                       R"("message":"Chain recovery started."})"};
}

std::string start_sync_peers_json() { return start_sync_peers().json; }
std::string start_chain_recovery_json() { return start_chain_recovery().json; }

std::string chain_recovery_status_json() {
    CLockGuard lock(api_chain_recovery_status_mutex);
    // The returned copy is made before the lock is released, so it cannot mix an old and a new
    // text.
    return api_chain_recovery_last_status;
}

void set_chain_recovery_status(const std::string& text) {
    CLockGuard lock(api_chain_recovery_status_mutex);
    api_chain_recovery_last_status = text;
}

// Makes one object per peer and inserts the finished array as raw JSON; with no peers the member
// is []. The URL and the peer's response go through text(), which escapes them.
std::string sync_peers_json(CBlockDB& db) {
    const CPeerRepair::sync_report report = CPeerRepair::syncPeers(db, CPeerRepair::push_when::unless_catching_up);
    json_array peers;
    for (const CPeerRepair::peer_report& p : report.peers)
        peers.raw(json_object()
                      .text("url", p.url)
                      .number("local_latest_before", p.local_before)
                      .number("local_latest_after", p.local_after)
                      .number("peer_latest_before", p.peer_before)
                      .number("peer_latest_after", p.peer_after)
                      .flag("pulled", p.pulled)
                      .number("candidate_blocks", p.push.candidate_blocks)
                      .number("pushed_blocks", p.push.pushed_blocks)
                      .number("failed_block", p.push.failed_block)
                      .text("response", p.push.response)
                      .str());
    return json_object()
        .stored("status", "ok")
        .number("network_time_offset", report.network_time_offset)
        .raw("peers", peers.str())
        .str();
}

std::string run_chain_recovery_json(CBlockDB& db) {
    const CPeerRepair::recovery_report r =
        CPeerRepair::recover(db, CPeerRepair::push_when::unless_catching_up, run_recovery_step);
    return json_object()
        .stored("status", "ok")
        .stored("recovery_running", "no")
        .flag("changed", r.changed)
        .number("latest_before", r.before.latest)
        .number("latest_after", r.after.latest)
        .number("connected_before", r.before.connected)
        .number("connected_after", r.after.connected)
        .number("repair_before", r.repair_before)
        .number("repair_after", r.repair_after)
        .number("fork_count_before", r.before.forks)
        .number("fork_count_after", r.after.forks)
        .number("last_reorg_previous_block", r.reorg.previous_block)
        .number("last_reorg_new_block", r.reorg.new_block)
        .text("message", r.changed ? "Chain recovery completed with local changes."
                                   : "Chain recovery completed; no local changes were needed.")
        .str();
}

bool sync_job_running() { return api_sync_in_progress.load(); }
bool recovery_job_running() { return api_chain_recovery_in_progress.load(); }

// Checks the flags about every 20 ms and may overrun the limit by one sleep: with 50 ms and a long
// job, the checks fall near 0, 20, 40 and 60, and the last returns false. A limit of 0 checks once
// without sleeping. The steady clock keeps changes of the system time out of the wait.
bool wait_for_jobs(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sync_job_running() || recovery_job_running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace job_seams {

// Takes effect from the next start on; a start that has already copied the old starter still uses
// it.
void set_thread_starter(thread_starter starter) {
    CLockGuard lock(seam_mutex);
    seam_starter = std::move(starter);
}

void set_recovery_step(std::function<void()> step) {
    CLockGuard lock(seam_mutex);
    seam_recovery_step = std::move(step);
}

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
