// Operator jobs over the API: a one-off peer sync (pull from and push to
// every registry peer, with a report per peer), a chain recovery (sync,
// rebuild the best-chain index, sync again, report what changed) and the
// reset of the local chain data.
//
// Sync and recovery take minutes, so the routes only start them on a
// detached thread and answer at once. At most one job runs at a time: a
// recovery holds the sync flag too, and the reset holds the sync flag while
// it erases. The flags are set by compare-and-exchange and cleared by a
// scope guard on every path of the job thread, so a failed job never leaves
// a flag set. The recovery's outcome is kept in memory as JSON text for
// "/api/chain/recover/status".
//
// Who may start jobs: each one sends requests to every registry peer and a
// recovery rebuilds the best chain under the store lock, so "/api/sync" and
// "/api/chain/recover" are served under the rule of the wallet routes
// (wallet_access.h) with the admin key (admin_routes.h, in the
// X-Admin-Api-Key header or as "api_key" in a POST body): a local client of
// the node's own site, or a request with the key; the reset always needs
// the admin key. Failed key comparisons count in the failed-key limiter of
// the wallet routes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "http/server/reply.h"
#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// The word the reset's "confirm" parameter must carry: a guard against
// slips, not a secret (the admin key is the secret).
extern const char RESET_CONFIRMATION[];  // "jvfoz-shevm-brkqi"

// The answer of a start request: 200 with the started or "already running"
// text, or 503 when the job thread could not be created.
struct job_start {
    reply::status_type status = reply::ok;
    std::string json;
};

// Starts a peer sync job unless a sync (or recovery) runs.
job_start start_sync_peers();
// Starts a recovery job unless a recovery or a sync runs.
job_start start_chain_recovery();
// Their answer texts (the admin commands insert them).
std::string start_sync_peers_json();
std::string start_chain_recovery_json();

// A copy of the recovery status text, taken under its mutex.
std::string chain_recovery_status_json();
// Replaces the recovery status text.
void set_chain_recovery_status(const std::string& text);

// The peer sync report (runs on the job thread; usable alone).
std::string sync_peers_json(CBlockDB& db);
// The chain recovery report (runs on the job thread; usable alone).
std::string run_chain_recovery_json(CBlockDB& db);

// Whether a sync (a recovery and a reset include one) or a recovery runs.
bool sync_job_running();
bool recovery_job_running();
// Waits until neither flag is set, up to limit; false when a job still runs.
bool wait_for_jobs(std::chrono::milliseconds limit);

// Test seams. The thread starter runs a job body on a new detached thread
// and returns false when it cannot (the default uses std::thread); the
// recovery step runs inside each recovery, after its first sync (default:
// nothing). An empty function restores the default.
namespace job_seams {
using thread_starter = std::function<bool(std::function<void()> body)>;
void set_thread_starter(thread_starter starter);
void set_recovery_step(std::function<void()> step);
// Restores the initial recovery status text (tests).
void reset_recovery_status();
}  // namespace job_seams

// "/api/sync", "/api/chain/recover", "/api/chain/recover/status",
// "/api/blockchain/reset".
const route_table& job_routes();

}  // namespace server3
}  // namespace http
