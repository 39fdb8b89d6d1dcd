// Background jobs over the API against a real store and scripted peers: one
// job at a time (a peer that holds its answers keeps a job running), the
// recovery status text, the sync and recovery reports, flags that come back
// after a failed step or a thread that cannot be made, who may start jobs,
// and the chain reset: its key, its confirmation, its refusal while a job
// runs, what it erases and a reset that races a chain pull.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "http/api/job_routes.h"
#include "http/api/json_text.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_handler.h"
#include "http/server/server.h"
#include "net/localpeerclient.h"
#include "support/peerfixture.h"
#include "support/polluntil.h"
#include "support/routefixture.h"
#include "support/outsidenamespace.h"
#include "support/workdir.h"

using namespace http::server3;
using namespace routetest;

namespace {

// The expected texts here are whole response bodies, nearly all compared with ==, so a change in
// key order, spacing or wording in the routes fails these tests.
const char kSyncStarted[] =
    R"({"status":"ok","sync_started":"yes","sync_running":"yes","message":"Peer sync started."})";
const char kSyncRunning[] = R"({"status":"ok","sync_running":"yes","message":"Peer sync is already running."})";
const char kRecoveryStarted[] =
    R"({"status":"ok","recovery_started":"yes","recovery_running":"yes","message":"Chain recovery started."})";
const char kRecoveryRunning[] =
    R"({"status":"ok","recovery_started":"no","recovery_running":"yes","message":"Chain recovery is already running."})";
// Here recovery_running is "no" although a job is running: the field speaks of recovery alone, and
// the message names the sync that blocks it.
const char kRecoveryBlockedBySync[] =
    R"({"status":"ok","recovery_started":"no","recovery_running":"no",)"
    R"("message":"Peer sync is already running; try recovery again after it finishes."})";
// reset_recovery_status() has to bring the status back to exactly this text, because each case of
// the first test begins by expecting it.
const char kInitialStatus[] = R"({"status":"ok","recovery_running":"no","message":"No chain recovery has run yet."})";
const char kRunningStatus[] = R"({"status":"ok","recovery_running":"yes","message":"Chain recovery is running."})";
const char kFailedStatus[] = R"({"status":"error","recovery_running":"no","message":"Chain recovery failed."})";
const char kJobsLimited[] =
    R"({"status":"error","message":"Peer sync and chain recovery are limited to local clients or the admin API key."})";

// A peer whose every answer waits until the test opens the gate (or 10 s
// pass), so that a job asking it stays running.
class HeldPeer {
public:
    // The handler polls the gate, then answers 404 whether the gate opened or the time ran out. A
    // test that forgets to release it is slowed down, not hung.
    HeldPeer()
        : peer_([this](const peertest::PeerRequest&) {
              testsupport::pollUntil([this] { return open_.load(); }, std::chrono::milliseconds(10000));
              return peertest::notFound();
          }) {}
    // A handler that is still polling sees the open gate here, instead of waiting out its time
    // limit while the peer is being destroyed.
    ~HeldPeer() { release(); }
    void release() { open_ = true; }
    std::string url() const { return peer_.url("/held"); }
    // Returns true once the job's first request has reached the peer, which proves that the job is
    // under way and not merely flagged as started.
    bool waitForRequest() const { return peer_.waitForRequests(1, 10000); }

private:
    // Atomic because the test opens the gate while a handler may be reading it. It must stay
    // declared before peer_: members are built in order and destroyed in reverse, so the flag
    // exists for as long as the peer can call the handler.
    std::atomic<bool> open_{false};
    peertest::ScriptedPeer peer_;
};

// Peers, job seams and the recovery status are global state that outlives a single test, so the
// fixture sets a known start and puts the defaults back at the end.
class JobRoutesTest : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        // With no peers configured, a job that a test starts without naming a peer has nobody to
        // ask and ends by itself.
        CLocalPeerClient::setPeers({});
        job_seams::reset_recovery_status();
    }
    void TearDown() override {
        // The wait comes before the rest of the clean-up, since a running job still uses the
        // peers, the seams and the store. EXPECT rather than ASSERT lets the remaining steps run
        // even when the wait times out.
        EXPECT_TRUE(wait_for_jobs(std::chrono::seconds(30)));
        // A null starter or step selects the built-in behaviour again, so a seam set by one test
        // does not leak into the next.
        job_seams::set_thread_starter(nullptr);
        job_seams::set_recovery_step(nullptr);
        CLocalPeerClient::setPeers({});
        RouteTest::TearDown();
    }
    // The default remote is loopback, so a plain post() counts as a local client and needs no key.
    // Mind the order: remote comes before headers here, but after them in call().
    static reply post(const std::string& path, const std::string& body, const std::string& remote = "127.0.0.1",
                      const Headers& headers = {}) {
        return call("POST", path, body, headers, remote);
    }
    static std::string postText(const std::string& path) { return post(path, "").content; }
    static void keyFile(const std::string& text) { testsupport::spit("settings.dat", text); }
};

// A starter that keeps the job bodies until the test runs them, so that a
// job's flags stay set without any thread.
class DeferredJobs {
public:
    // Returning true tells the route that the job was started, so it answers "started" and sets
    // its flags while the body only waits in the list. The starter captures this, so the object
    // must be alive whenever a job is started.
    DeferredJobs() {
        job_seams::set_thread_starter([this](std::function<void()> body) {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(std::move(body));
            return true;
        });
    }
    // Runs whatever is left when a test leaves early through an ASSERT; otherwise the flags would
    // stay set and the wait in TearDown would time out.
    ~DeferredJobs() { runAll(); }
    void runAll() {
        std::vector<std::function<void()>> bodies;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapping under the lock and running outside it lets a body start another job, which
            // would lock mutex_ again and deadlock if it were still held. It also leaves the list
            // empty, so a second runAll() does not repeat a body.
            bodies.swap(bodies_);
        }
        for (auto& body : bodies) body();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> bodies_;
};

TEST_F(JobRoutesTest, OneJobAtATimeWhilePeerHoldsAnswers) {
    // Each case starts a job that a held peer keeps running, then sends
    // requests and checks their answers and both flags after each one.
    struct Step {
        const char* path;
        const char* answer;
    };
    const struct {
        const char* start;
        const char* started;
        std::vector<Step> during;
        // True when the job being started is the recovery; it selects the expected recovery flag
        // and status text further down.
        bool recovery;
    } cases[] = {
        {"/api/sync",
         kSyncStarted,
         {{"/api/sync", kSyncRunning}, {"/api/chain/recover", kRecoveryBlockedBySync}},
         false},
        {"/api/chain/recover",
         kRecoveryStarted,
         {{"/api/chain/recover", kRecoveryRunning}, {"/api/sync", kSyncRunning}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        HeldPeer held;
        // The peer must be configured before the start, or the job would find an empty list and
        // could end before the requests below are sent.
        CLocalPeerClient::setPeers({held.url()});
        EXPECT_EQ(chain_recovery_status_json(), kInitialStatus);
        EXPECT_EQ(postText(c.start), c.started);
        // ASSERT, because the checks below make sense only while the job is stuck inside the
        // peer's answer.
        ASSERT_TRUE(held.waitForRequest());
        for (const Step& step : c.during) {
            EXPECT_EQ(postText(step.path), step.answer) << step.path;
            // The sync flag is expected in both cases: a recovery holds it too, which is why
            // /api/sync answers "already running" during a recovery. The recovery flag alone tells
            // the two jobs apart.
            EXPECT_TRUE(sync_job_running());
            EXPECT_EQ(recovery_job_running(), c.recovery);
        }
        // A plain sync does not touch the recovery status, so in the first case the text is still
        // the initial one.
        EXPECT_EQ(call("GET", "/api/chain/recover/status").content, c.recovery ? kRunningStatus : kInitialStatus);
        // Open the gate before waiting; otherwise each request of the job would take the handler's
        // full time limit.
        held.release();
        ASSERT_TRUE(wait_for_jobs(std::chrono::seconds(30)));
        EXPECT_FALSE(sync_job_running());
        EXPECT_FALSE(recovery_job_running());
        const std::string after = call("GET", "/api/chain/recover/status").content;
        if (c.recovery) {
            // rfind(prefix, 0) can match only at position 0, so this is a starts-with check. The
            // rest of the report is left open and printed on failure.
            EXPECT_EQ(after.rfind(R"({"status":"ok","recovery_running":"no","changed":)", 0), 0u) << after;
        } else {
            EXPECT_EQ(after, kInitialStatus);
        }
        // Both cases share the global state: the peer list must not keep the address of a peer
        // that is about to be destroyed, and the next case expects the initial status.
        CLocalPeerClient::setPeers({});
        job_seams::reset_recovery_status();
    }
}

// Calls the report function directly, without a route or a job thread, so the text can be compared
// as soon as the call returns.
TEST_F(JobRoutesTest, SyncReportsEachPeerInOrder) {
    CBlockDB db;
    // No peers: the offset and an empty list.
    std::string report = sync_peers_json(db);
    EXPECT_EQ(report, "{\"status\":\"ok\",\"network_time_offset\":\"" +
                          std::to_string(CLocalPeerClient::getNetworkTimeOffset()) + "\",\"peers\":[]}");

    // One peer that knows nothing (404s): no pull, and the push finds
    // rules it cannot check. A second peer reports a tip far ahead: the
    // push is skipped while this node catches up.
    peertest::StatusPeers peers;
    // The tip of 900 comes back as peer_latest_before and peer_latest_after. Against a local tip
    // of -1 it is what makes the sync treat this node as behind and skip the push.
    peers.set("/ahead", peertest::statusJson(1, "aa", 900, "bb"));
    const std::string blank = peers.url("/blank");
    const std::string ahead = peers.url("/ahead");
    // The list order matters: the report has to name the blank peer first and the ahead peer
    // second.
    CLocalPeerClient::setPeers({blank, ahead});
    report = sync_peers_json(db);
    // The offset is read after the sync, not before, so the expected text follows the value the
    // client holds once both peers have been asked.
    const std::string offset = std::to_string(CLocalPeerClient::getNetworkTimeOffset());
    EXPECT_EQ(report,
              "{\"status\":\"ok\",\"network_time_offset\":\"" + offset + "\",\"peers\":[" + "{\"url\":\"" + blank +
                  "\",\"local_latest_before\":\"-1\",\"local_latest_after\":\"-1\",\"peer_latest_before\":\"-1\","
                  "\"peer_latest_after\":\"-1\",\"pulled\":\"no\",\"candidate_blocks\":\"0\",\"pushed_blocks\":\"0\","
                  "\"failed_block\":\"-1\",\"response\":\"consensus rules mismatch\"}," +
                  "{\"url\":\"" + ahead +
                  "\",\"local_latest_before\":\"-1\",\"local_latest_after\":\"-1\",\"peer_latest_before\":\"900\","
                  "\"peer_latest_after\":\"900\",\"pulled\":\"no\",\"candidate_blocks\":\"0\",\"pushed_blocks\":\"0\","
                  "\"failed_block\":\"-1\",\"response\":\"skipped push while catching up\"}]}");
}

// With an empty store and no peers each before/after pair is equal, so "changed" is "no". A block
// number of -1 means that there is none, while the fork count is a real count and starts at 0.
TEST_F(JobRoutesTest, RecoveryReportWithoutPeers) {
    CBlockDB db;
    EXPECT_EQ(run_chain_recovery_json(db),
              R"({"status":"ok","recovery_running":"no","changed":"no","latest_before":"-1","latest_after":"-1",)"
              R"("connected_before":"-1","connected_after":"-1","repair_before":"-1","repair_after":"-1",)"
              R"("fork_count_before":"0","fork_count_after":"0","last_reorg_previous_block":"-1",)"
              R"("last_reorg_new_block":"-1","message":"Chain recovery completed; no local changes were needed."})");
}

TEST_F(JobRoutesTest, FlagsComeBackAfterFailures) {
    // A recovery whose step throws reports the failure and clears both flags.
    job_seams::set_recovery_step([] { throw std::runtime_error("step failed"); });
    // The route answers "started" although the step will throw: the failure happens later, inside
    // the job, and shows up only in the status text. An exception that left a thread's function
    // would end the whole process, so the job has to catch it.
    EXPECT_EQ(postText("/api/chain/recover"), kRecoveryStarted);
    // The status and the flags are settled by the job itself, so they are read after it has ended.
    ASSERT_TRUE(wait_for_jobs(std::chrono::seconds(30)));
    EXPECT_EQ(chain_recovery_status_json(), kFailedStatus);
    EXPECT_FALSE(sync_job_running());
    EXPECT_FALSE(recovery_job_running());
    job_seams::set_recovery_step(nullptr);

    // No thread: 503, flags clear, the previous status text kept.
    job_seams::set_thread_starter([](std::function<void()>) { return false; });
    // Both routes must undo their flags when the starter returns false. Flags left set would make
    // the second row, and the start at the end of the test, answer "already running".
    const struct {
        const char* path;
        const char* body;
    } cases[] = {
        {"/api/sync", R"({"status":"error","message":"Peer sync could not be started."})"},
        {"/api/chain/recover", R"({"status":"error","message":"Chain recovery could not be started."})"},
    };
    for (const auto& c : cases) {
        const reply rep = post(c.path, "");
        EXPECT_EQ(rep.status, reply::service_unavailable) << c.path;
        EXPECT_EQ(rep.content, c.body);
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
        EXPECT_FALSE(sync_job_running());
        EXPECT_FALSE(recovery_job_running());
        // The failed text from the first half is the marker here: a recovery that did not start
        // must not replace it with "running" or with the initial text.
        EXPECT_EQ(chain_recovery_status_json(), kFailedStatus);
    }
    // And the next start works.
    job_seams::set_thread_starter(nullptr);
    // This start uses a real thread again; TearDown waits for it to end.
    EXPECT_EQ(postText("/api/sync"), kSyncStarted);
}

// The rows spell out the rule: a loopback client is admitted without a key unless its Host, Origin
// or Sec-Fetch-Site header points to another site; a remote client is admitted only with the
// configured key, whatever its Host says.
TEST_F(JobRoutesTest, WhoMayStartJobs) {
    const struct {
        const char* name;
        const char* settings;  // nullptr: no file
        std::string remote;
        Headers headers;
        std::string body;
        bool admitted;
    } cases[] = {
        {"loopback", nullptr, "127.0.0.1", {}, "", true},
        {"loopback with its own host",
         nullptr,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}},
         "",
         true},
        {"cross-site host", nullptr, "127.0.0.1", {{"Host", "evil.example"}}, "", false},
        {"cross-site origin",
         nullptr,
         "127.0.0.1",
         {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}},
         "",
         false},
        {"cross-site fetch", nullptr, "127.0.0.1", {{"Sec-Fetch-Site", "cross-site"}}, "", false},
        {"remote", nullptr, kRemote, {}, "", false},
        {"remote with a key but none configured", nullptr, kRemote, {}, "api_key=admin-key-7", false},
        {"remote with the key", "admin_api_key:admin-key-7\n", kRemote, {}, "api_key=admin-key-7", true},
        {"remote with the key in JSON",
         "admin_api_key:admin-key-7\n",
         kRemote,
         {},
         R"({"api_key":"admin-key-7"})",
         true},
        {"remote with a wrong key", "admin_api_key:admin-key-7\n", kRemote, {}, "api_key=admin-key-8", false},
        // A rebinding page's request is refused before its key is read.
        {"rebinding host with the key",
         "admin_api_key:admin-key-7\n",
         "127.0.0.1",
         {{"Host", "evil.example"}},
         "api_key=admin-key-7",
         false},
        {"remote, any host, with the key",
         "admin_api_key:admin-key-7\n",
         kRemote,
         {{"Host", "evil.example"}},
         "api_key=admin-key-7",
         true},
    };
    for (const char* path : {"/api/sync", "/api/chain/recover"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.name);
            // The old file goes first, so a row with null settings really runs without a key
            // instead of using the one from the row before. The rows rely on the route seeing the
            // current file at each request.
            std::filesystem::remove("settings.dat");
            if (c.settings) keyFile(c.settings);
            // Made anew for each row, before the request, so an admitted start leaves its body
            // here and the answer does not depend on how fast a job runs.
            DeferredJobs jobs;
            const reply rep = post(path, c.body, c.remote, c.headers);
            if (c.admitted) {
                EXPECT_EQ(rep.status, reply::ok);
                EXPECT_EQ(rep.content, std::string(path) == "/api/sync" ? kSyncStarted : kRecoveryStarted);
            } else {
                EXPECT_EQ(rep.status, reply::forbidden);
                EXPECT_EQ(rep.content, kJobsLimited);
                // A refusal has to come before the flags are taken; a refused client could
                // otherwise block the jobs of admitted ones.
                EXPECT_FALSE(sync_job_running());
            }
            EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
            // The body clears the flags when it runs. Without this step the next admitted row
            // would be told that a job is already running.
            jobs.runAll();
        }
    }
    // The status route stays open.
    const std::string status = call("GET", "/api/chain/recover/status", "", {}, kRemote).content;
    // The request is remote and carries no key. The text is the report of the last admitted
    // recovery, which ran above without peers on an empty store and so changed nothing.
    EXPECT_EQ(status.rfind(R"({"status":"ok","recovery_running":"no","changed":"no",)", 0), 0u) << status;
}

// Files the reset must remove, and one it must keep.
void writeNodeFiles() {
    // The names are relative to the test's working directory. The content is a dummy, since the
    // tests check only whether the files exist.
    for (const char* name : {"peers.dat", "queue.dat", "chain.index", "block_2026.dat"}) testsupport::spit(name, "x\n");
}

// The rows follow the order of the checks: a configured key (403), a matching key (401), the
// confirmation (400), no running job (503). Each row passes the checks before the one it fails, so
// swapping two checks in the route can change an expected status.
TEST_F(JobRoutesTest, ResetRefusals) {
    // Taken from the route's own constant, so a new confirmation text needs no change here; the
    // "confirm=yes" row shows that a plain yes is not enough.
    const std::string confirm = std::string("confirm=") + RESET_CONFIRMATION;
    const struct {
        const char* name;
        const char* settings;
        std::string body;
        bool jobRunning;
        reply::status_type status;
        const char* answer;
    } cases[] = {
        {"no admin key", nullptr, confirm, false, reply::forbidden,
         R"({"status":"error","message":"Chain reset over the API is disabled. Add admin_api_key:<secret> to settings.dat to enable it."})"},
        {"empty admin key", "admin_api_key:\n", "api_key=&" + confirm, false, reply::forbidden,
         R"({"status":"error","message":"Chain reset over the API is disabled. Add admin_api_key:<secret> to settings.dat to enable it."})"},
        {"no key sent", "admin_api_key:admin-key-7\n", confirm, false, reply::unauthorized,
         R"({"status":"error","message":"Invalid or missing admin API key."})"},
        {"wrong key", "admin_api_key:admin-key-7\n", "api_key=admin-key-8&" + confirm, false, reply::unauthorized,
         R"({"status":"error","message":"Invalid or missing admin API key."})"},
        {"confirm yes", "admin_api_key:admin-key-7\n", "api_key=admin-key-7&confirm=yes", false, reply::bad_request,
         R"({"status":"error","message":"Reset confirmation is required."})"},
        {"job running", "admin_api_key:admin-key-7\n", "api_key=admin-key-7&" + confirm, true,
         reply::service_unavailable,
         R"({"status":"error","message":"A peer sync or chain recovery is running; try the reset again after it finishes."})"},
    };
    chaintest::putChain({1, 2, 3});
    writeNodeFiles();
    // Snapshot of the seeded store. Each refusal must leave exactly these keys; the values are not
    // compared.
    const std::vector<std::string> keys = chaintest::storeKeys();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("settings.dat");
        if (c.settings) keyFile(c.settings);
        DeferredJobs jobs;
        if (c.jobRunning) {
            // Sent from loopback, so it needs no key. The deferred body keeps the sync flag set,
            // and the reset below meets a running job without any timing involved.
            ASSERT_EQ(postText("/api/sync"), kSyncStarted);
        }
        const reply rep = post("/api/blockchain/reset", c.body, kRemote);
        EXPECT_EQ(rep.status, c.status);
        EXPECT_EQ(rep.content, c.answer);
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
        // Checked before runAll(), so the comparison sees the effect of the refused reset alone.
        EXPECT_EQ(chaintest::storeKeys(), keys);
        EXPECT_TRUE(std::filesystem::exists("peers.dat"));
        EXPECT_TRUE(std::filesystem::exists("chain.index"));
        jobs.runAll();
    }
    // A GET is no reset: the legacy page answers.
    keyFile("admin_api_key:admin-key-7\n");
    // The query carries the right key and the right confirmation, so the method is all that keeps
    // this request from being a reset.
    const reply get = call("GET", "/api/blockchain/reset?api_key=admin-key-7&" + confirm);
    EXPECT_EQ(get.content.rfind("Varnel Client v0.0.1. ", 0), 0u);
    EXPECT_EQ(chaintest::storeKeys(), keys);
}

TEST_F(JobRoutesTest, AcceptedResetErasesEverything) {
    keyFile("admin_api_key:admin-key-7\n");
    chaintest::putChain({1, 2, 3});
    // Pending-transaction keys are added by hand, because the reset has to clear them along with
    // the blocks.
    chaintest::writeRaw({{"mempool:record:00000000000000000001:aa", "r"},
                         {"mempool:hash:aa", "mempool:record:00000000000000000001:aa"},
                         {"mempool:next_sequence", "2"}});
    writeNodeFiles();
    const reply rep =
        post("/api/blockchain/reset", std::string("api_key=admin-key-7&confirm=") + RESET_CONFIRMATION, kRemote);
    EXPECT_EQ(rep.status, reply::ok);
    EXPECT_EQ(
        rep.content,
        R"({"status":"ok","message":"Local blockchain data was reset. Restart the node to resync from configured peers."})");
    // Nothing but the schema version, written again for the store that stays open.
    EXPECT_EQ(chaintest::storeKeys(), std::vector<std::string>{"chain:schema_version"});
    // The same four names that writeNodeFiles() creates; a file added there needs a check here as
    // well.
    for (const char* name : {"peers.dat", "queue.dat", "chain.index", "block_2026.dat"})
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
    // The settings file holds the admin key and must survive, or the node would lose its
    // configuration along with its chain.
    EXPECT_TRUE(std::filesystem::exists("settings.dat"));
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
    // A flag left set by the reset would make later job starts answer "already running".
    EXPECT_FALSE(sync_job_running());
    // The views see the empty store.
    CBlockDB db;
    // An id of -1 is how the summary says that no block is stored.
    EXPECT_EQ(CStoreSummary::current(db).latest_id, -1);
}

TEST_F(JobRoutesTest, ResetRacingAChainPullLeavesAConsistentStore) {
    keyFile("admin_api_key:admin-key-7\n");
    const std::vector<chaintest::Block> chain = peertest::validChain(40);
    // The scripted peer serves a valid chain of 40 blocks, enough for the pull to go on after its
    // first block is stored, so the reset can land in the middle.
    peertest::ChainScript script;
    script.chain = chain;
    peertest::ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    std::atomic<bool> pulling{true};
    // The thread calls the client directly and not the job route, so the running-job check does
    // not turn the reset away with a 503 and the two really meet in the store.
    std::thread puller([&] {
        CLocalPeerClient::syncFromPeer(peer.url());
        pulling = false;
    });
    // Reset while blocks arrive (or right after, on a fast machine).
    testsupport::pollUntil([] { return CBlockDB().getLatestBlockId() >= 0; }, std::chrono::milliseconds(10000));
    // By now the poll has seen a latest id of 0 or more, meaning at least one block, or has given
    // up after 10 seconds. Its result is not checked, because the reset must succeed either way.
    const reply rep =
        post("/api/blockchain/reset", std::string("api_key=admin-key-7&confirm=") + RESET_CONFIRMATION, kRemote);
    // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
    // ends the process.
    EXPECT_EQ(rep.status, reply::ok) << rep.content;
    // The pull may still be writing after the reset has answered, so the store is examined only
    // when the thread is done.
    puller.join();
    // How many blocks remain depends on timing: none, or some that arrived after the reset. The
    // test therefore asks only that what is there fits together.
    const std::vector<std::string> problems = chaintest::checkStoreInvariants();
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
}

// One real request from a non-loopback address (outsidenamespace.h): a job
// start without the key is refused, with the admin key it is served.
const char kNamespaceVariable[] = "VARNEL_JOBS_NAMESPACE";
// Serve and OutsideAddress must pass the same two names, as the one test is run by the other and
// finds out about it through them.
const char kNamespaceFdVariable[] = "VARNEL_JOBS_NAMESPACE_FD";

// The callback returns an empty string on success and otherwise the first failure; the later
// checks test failure.empty() so as not to overwrite it.
std::string startJobsFromOutsideAddress() {
    // No fixture is at work here, so the function makes its own store directory. It must come
    // before the key file is written, which uses a relative path.
    chaintest::ScopedStoreDir dir("varnel-jobs-namespace");
    testsupport::spit("settings.dat", "admin_api_key:namespace-key\n");
    return testsupport::serveApiOnOutsideAddress([](unsigned short port) {
        std::string failure;
        // The refusal is compared as raw bytes, including the status line and the order of the
        // headers. Content-Length is computed from the body, so it follows a change of the text.
        const std::string refusal =
            "HTTP/1.0 403 Forbidden\r\nContent-Length: " + std::to_string(std::strlen(kJobsLimited)) +
            "\r\nContent-Type: application/json\r\n\r\n" + kJobsLimited;
        // A Host header naming loopback must not turn an outside client into a local one; the
        // connection's address decides.
        const std::string plain = testsupport::outsideRequest(port, "/api/sync", "Host: 127.0.0.1\r\n", "");
        if (plain != refusal) failure = "sync without the key answered: " + plain;
        // The same holds for a forwarding header, which any client can write itself.
        const std::string forged =
            testsupport::outsideRequest(port, "/api/chain/recover", "X-Forwarded-For: 127.0.0.1\r\n", "");
        if (failure.empty() && forged != refusal) failure = "recover with a forged header answered: " + forged;
        if (failure.empty() && (sync_job_running() || recovery_job_running())) failure = "a stranger started a job";
        // For the served request a search for the body is enough, so its headers are not pinned
        // down.
        const std::string keyed = testsupport::outsideRequest(port, "/api/sync", "", "api_key=namespace-key");
        if (failure.empty() && keyed.find(kSyncStarted) == std::string::npos)
            failure = "sync with the key answered: " + keyed;
        // The started job has to end before the function returns and the store directory goes away
        // beneath it.
        if (failure.empty() && !wait_for_jobs(std::chrono::seconds(30))) failure = "the job did not end";
        return failure;
    });
}

TEST(JobsNamespace, Serve) {
    // A false result means that the test was started on its own and not as the child, so it is
    // skipped instead of failing.
    if (!testsupport::serveInOutsideNamespace(kNamespaceVariable, kNamespaceFdVariable, startJobsFromOutsideAddress))
        GTEST_SKIP() << "run by OutsideAddress";
}

TEST(JobsNamespace, OutsideAddress) {
    // The child is chosen by its full test name; renaming the suite or Serve means changing this
    // string too.
    testsupport::expectOutsideNamespaceChildPassed("JobsNamespace.Serve", kNamespaceVariable, kNamespaceFdVariable);
}

}  // namespace
