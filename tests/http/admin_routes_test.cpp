// The admin routes against real files and a real store: the command route
// for each state of "settings.dat" and each kind of request, the failed-key
// limit, the command outputs against the routes that build them, the page
// route, and the fork and reorganisation views on a fresh store, with a
// fork variant and after a reorganisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "http/api/admin_page.h"
#include "http/api/admin_routes.h"
#include "http/api/job_routes.h"
#include "http/api/request_params.h"
#include "http/api/rate_limiter.h"
#include "http/api/status_routes.h"
#include "support/routefixture.h"
#include "support/workdir.h"

using namespace http::server3;
using namespace routetest;

namespace {

// The answer texts in these constants are compared byte for byte with the reply content, so a
// change of wording, spacing or field order in a route has to be made here as well.
const char kDisabled[] =
    R"({"status":"error","message":"Admin command API is disabled. Add admin_api_key:<secret> to settings.dat to enable it."})";
const char kBadKey[] = R"({"status":"error","message":"Invalid or missing admin API key."})";
const char kNoCommand[] = R"({"status":"error","message":"Command is required."})";
const char kUnsupported[] =
    R"({"status":"error","message":"Unsupported admin command. Allowed: status, network, sync, recover, users, mempool, blockchain, peers, exchange, accounts."})";
// This refusal carries its own status word, "rate_limited", where the other refusals say "error".
// It comes with service_unavailable and replaces the answer about the key.
const char kTooMany[] = R"({"status":"rate_limited","message":"Too many failed key attempts."})";
const char kKeyInQuery[] = R"({"status":"error","message":"Send the key in the request body."})";

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
// The rest of the page may change without breaking the tests. Here the page is what a target gets
// when no API or admin route answers it, such as "/adminx".
bool isLegacyPage(const reply& rep) { return rep.content.rfind("Varnel Client v0.0.1. ", 0) == 0; }

class AdminRoutesTest : public RouteTest {
protected:
    // The remote address is the source under which failed keys are counted. Calls that leave it
    // out share one count under kRemote, and a test passes another address to act as a separate
    // source.
    static reply post(const std::string& body, const std::string& remote = kRemote) {
        return call("POST", "/api/admin/command", body, {}, remote);
    }
    // The output goes in as raw JSON, without quotes or escaping, so it must already be a complete
    // JSON value. The command must be given in lower case, as the route writes it back.
    static std::string wrapped(const std::string& command, const std::string& output) {
        return R"({"status":"ok","command":")" + command + R"(","output":)" + output + "}";
    }
};

// Runs every request against every state of the key file. The request table is written for an
// enabled API; for the disabled states the loop expects one and the same refusal in place of the
// tabled answers.
TEST_F(AdminRoutesTest, CommandRouteForEachKeyFile) {
    const struct {
        const char* name;
        const char* file;  // nullptr: no "settings.dat"
        // The value is percent-encoded because the key is everything after the colon up to the
        // newline: "k1\r\n" keeps its carriage return and gives "k1%0D", and ": k1" keeps its
        // blank and gives "%20k1". The first key line decides, so a later k2 is not used, and an
        // empty first line disables the API even when a later line sets a key.
        const char* key;   // the key as a form or query value; nullptr: disabled
    } states[] = {
        {"no file", nullptr, nullptr},
        {"a key", "admin_api_key:k1\n", "k1"},
        {"a key with a carriage return", "admin_api_key:k1\r\n", "k1%0D"},
        {"a key line with a leading blank", " admin_api_key:k1\n", nullptr},
        {"an empty key", "admin_api_key:\n", nullptr},
        {"a first key line empty, a later one set", "admin_api_key:\nadmin_api_key:k1\n", nullptr},
        {"a key among other lines", "fee:0.01\nadmin_api_key: k1\nadmin_api_key:k2\n", "%20k1"},
    };
    CBlockDB db;
    const std::string peers = peers_json(db);
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        // Starts each state without the file, which is all that "no file" needs. Removing a file
        // that does not exist is no error.
        std::filesystem::remove("settings.dat");
        if (s.file) testsupport::spit("settings.dat", s.file);
        // Failed keys would otherwise add up over the states. With k1 as the key, three requests
        // carry a wrong or missing key, and with each of the two encoded keys five do. That could
        // make 13 from one source, past the ten that are answered normally.
        gossip_rate_limiter::shared().clear();
        const bool enabled = s.key != nullptr;
        // Disabled states still send k1, so a file such as " admin_api_key:k1" is shown to refuse
        // the very key written in it.
        const std::string right = enabled ? s.key : "k1";
        std::string rawRight;  // as a header carries it
        // A header value is not percent-decoded, so the header row needs the real bytes: "k1%0D"
        // becomes k, 1 and a carriage return.
        ASSERT_TRUE(form_url_decode(right, rawRight));

        // Asked without a key, since this route has to answer in the disabled states too.
        const reply status = call("GET", "/api/admin/status");
        EXPECT_EQ(status.content,
                  std::string(R"({"status":"ok","command_api":")") + (enabled ? "enabled" : "disabled") + "\"}");
        EXPECT_TRUE(hasExactHeaders(status, "application/json"));

        // Some rows depend on the state. "k1 as sent" succeeds only where the key is plain k1, so
        // with "k1%0D" it expects the bad-key answer. The JSON row sends "?" in those states and
        // is refused likewise. An unsupported command is still reply::ok; only the body says
        // error.
        const struct {
            const char* what;
            std::string method, target, body;
            reply::status_type status;
            // The word "legacy" is a marker and not a body to compare. For such a row the loop
            // checks the start of the page and skips the status and the headers.
            std::string answer;  // "legacy": the legacy page
            Headers headers = {};
        } requests[] = {
            {"right key, Peers", "POST", "/api/admin/command", "api_key=" + right + "&command=Peers", reply::ok,
             wrapped("peers", peers)},
            {"wrong key", "POST", "/api/admin/command", "api_key=k1x&command=peers", reply::unauthorized, kBadKey},
            {"the key without its last byte", "POST", "/api/admin/command", "api_key=k&command=peers",
             reply::unauthorized, kBadKey},
            {"k1 as sent", "POST", "/api/admin/command", "api_key=k1&command=peers",
             right == "k1" ? reply::ok : reply::unauthorized,
             right == "k1" ? wrapped("peers", peers) : std::string(kBadKey)},
            {"no key", "POST", "/api/admin/command", "command=peers", reply::unauthorized, kBadKey},
            {"no command", "POST", "/api/admin/command", "api_key=" + right + "&command=", reply::bad_request,
             kNoCommand},
            // A form without "command=" has no command.
            {"form without a command", "POST", "/api/admin/command", "api_key=" + right, reply::bad_request,
             kNoCommand},
            {"reboot", "POST", "/api/admin/command", "api_key=" + right + "&command=reboot", reply::ok, kUnsupported},
            {"padded command", "POST", "/api/admin/command", "api_key=" + right + "&command=%20peers", reply::ok,
             kUnsupported},
            {"JSON body", "POST", "/api/admin/command",
             "{\"api_key\":\"" + std::string(enabled && right == "k1" ? "k1" : "?") + "\",\"command\":\"peers\"}",
             enabled && right == "k1" ? reply::ok : reply::unauthorized,
             enabled && right == "k1" ? wrapped("peers", peers) : std::string(kBadKey)},
            // The key is never read from a query, even beside a right one.
            {"key in the query", "GET", "/api/admin/command?api_key=" + right + "&command=peers", "",
             reply::bad_request, kKeyInQuery},
            {"key in the query and the body", "POST", "/api/admin/command?api_key=" + right,
             "api_key=" + right + "&command=peers", reply::bad_request, kKeyInQuery},
            {"GET with ? and the key header",
             "GET",
             "/api/admin/command?command=peers",
             "",
             reply::ok,
             wrapped("peers", peers),
             {{"X-Admin-Api-Key", rawRight}}},
            {"GET without ?", "GET", "/api/admin/command", "", reply::ok, "legacy"},
        };
        for (const auto& r : requests) {
            SCOPED_TRACE(r.what);
            const reply rep = call(r.method, r.target, r.body, r.headers);
            // This comes before the enabled check because a GET without "?" gets the legacy page
            // in the disabled states as well.
            if (r.answer == "legacy") {
                EXPECT_TRUE(isLegacyPage(rep)) << rep.content;
                continue;
            }
            // When disabled, even the rows with a missing command or a key in the query must
            // answer forbidden, so the disabled state takes precedence over every other complaint
            // about the request.
            const reply::status_type status = enabled ? r.status : reply::forbidden;
            EXPECT_EQ(rep.status, status);
            EXPECT_EQ(rep.content, enabled ? r.answer : std::string(kDisabled));
            EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
        }
    }
}

TEST_F(AdminRoutesTest, EleventhWrongKeyIsRefusedForThatSourceOnly) {
    testsupport::spit("settings.dat", "admin_api_key:k1\n");
    // The ten wrong keys, i from 0 to 9, still get the ordinary answer. This holds only if the
    // limiter has no earlier failures for kRemote.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(post("api_key=bad&command=peers").content, kBadKey) << i;
    const reply refused = post("api_key=bad&command=peers");
    EXPECT_EQ(refused.status, reply::service_unavailable);
    EXPECT_EQ(refused.content, kTooMany);
    // Every keyed request of that source, the right key included.
    EXPECT_EQ(post("api_key=k1&command=peers").content, kTooMany);
    // The reset route shares the count with the command route, and the limit answers before
    // anything is said about the confirm value.
    EXPECT_EQ(call("POST", "/api/blockchain/reset", "api_key=k1&confirm=x", {}, kRemote).content, kTooMany);
    // Another source is not affected.
    const reply other = post("api_key=k1&command=reboot", "192.0.2.77");
    // The unsupported-command answer proves that the key was accepted, without running any
    // command.
    EXPECT_EQ(other.status, reply::ok);
    EXPECT_EQ(other.content, kUnsupported);
    // The window ends.
    gossip_rate_limiter::shared().set_clock([] { return std::int64_t(4102444800); });
    EXPECT_EQ(post("api_key=k1&command=reboot").content, kUnsupported);
}

TEST_F(AdminRoutesTest, CommandOutputsAreTheirRoutesAnswers) {
    testsupport::spit("settings.dat", "admin_api_key:k1\n");
    // Several words share a route, so "status" and "network" must give the same output under
    // different command names. "EXCHANGE" checks that case is ignored.
    const struct {
        const char* command;
        const char* route;
    } cases[] = {
        {"status", "/api/exchange/status"},   {"network", "/api/exchange/status"},
        {"EXCHANGE", "/api/exchange/status"}, {"users", "/api/network/users"},
        {"mempool", "/api/mempool"},          {"blockchain", "/api/blockchain/recent"},
        {"chain", "/api/blockchain/recent"},  {"peers", "/api/peers"},
        {"accounts", "/api/wallet/accounts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The route and the command are called from the same address, so a difference between the
        // two answers cannot come from the source.
        const reply route = call("GET", c.route, "", {}, "127.0.0.1");
        const reply rep = post(std::string("api_key=k1&command=") + c.command, "127.0.0.1");
        if (isLegacyPage(route)) {
            // A route group not in this build: the command answers as the
            // dispatcher answers its route.
            EXPECT_TRUE(isLegacyPage(rep)) << rep.content;
        } else {
            EXPECT_EQ(rep.content, wrapped(lowercase(c.command), route.content));
        }
    }
    // The job commands start the jobs and wrap the start answers.
    job_seams::set_thread_starter([](std::function<void()> body) {
        // Runs the job to its end on the calling thread, so no background work is left using the
        // test's directory. The start answers below still say "yes" for running.
        body();
        return true;
    });
    EXPECT_EQ(
        post("api_key=k1&command=Sync").content,
        wrapped("sync", R"({"status":"ok","sync_started":"yes","sync_running":"yes","message":"Peer sync started."})"));
    // Both words start the recovery, but the wrapper repeats the word that was sent, so "repair"
    // does not come back as "recover".
    for (const char* word : {"recover", "repair"})
        EXPECT_EQ(post(std::string("api_key=k1&command=") + word).content,
                  wrapped(word, R"({"status":"ok","recovery_started":"yes","recovery_running":"yes",)"
                                R"("message":"Chain recovery started."})"));
    // The starter and the recovery status are held outside the test object, so both are put back
    // for the tests that follow.
    job_seams::set_thread_starter(nullptr);
    job_seams::reset_recovery_status();
}

TEST_F(AdminRoutesTest, PageRoute) {
    for (const char* path : {"/admin", "/admin/"}) {
        const reply rep = call("GET", path);
        EXPECT_EQ(rep.status, reply::ok);
        EXPECT_TRUE(hasExactHeaders(rep, "text/html"));
        EXPECT_EQ(rep.content, admin_page_html());
    }
    // The expected position 0 means the page must begin with exactly these bytes. The comparison
    // stops at "sha256-" because the hash after it depends on the script's own bytes.
    const std::string& page = admin_page_html();
    EXPECT_EQ(
        page.find("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'sha256-"),
        0u);
    EXPECT_NE(page.find("<title>Varnel Admin</title>"), std::string::npos);
    EXPECT_TRUE(isLegacyPage(call("GET", "/adminx")));
}

// The fork view as the route must write it, from the store's own list.
std::string expectedForks(CBlockDB& db) {
    std::string items;
    // At most 100 variants are listed, while fork_count comes from a separate count and is not the
    // length of this list.
    for (const CBlockDB::fork_variant& v : db.getForkVariants(100)) {
        if (!items.empty()) items += ",";
        items += "{\"block_id\":\"" + std::to_string(v.block_id) + "\",\"hash\":\"" + v.hash +
                 "\",\"previous_hash\":\"" + v.previous_hash + "\",\"creator_key\":\"" + v.creator_key +
                 "\",\"canonical\":\"" + (v.canonical ? "yes" : "no") + "\"}";
    }
    return "{\"status\":\"ok\",\"fork_count\":\"" + std::to_string(db.getForkVariantCount()) + "\",\"variants\":[" +
           items + "]}";
}

// The expected text comes from the store's own record, so this checks how the route writes it, not
// whether the record is right. Both block numbers must be above 0 for "yes"; the -1 of a fresh
// store gives "no".
std::string expectedReorg(CBlockDB& db) {
    const CBlockDB::reorg_info r = db.getLastReorgInfo();
    return std::string("{\"status\":\"ok\",\"has_reorg\":\"") +
           (r.previous_block > 0 && r.new_block > 0 ? "yes" : "no") + "\",\"previous_block\":\"" +
           std::to_string(r.previous_block) + "\",\"previous_hash\":\"" + r.previous_hash + "\",\"new_block\":\"" +
           std::to_string(r.new_block) + "\",\"new_hash\":\"" + r.new_hash + "\",\"time\":\"" + std::to_string(r.time) +
           "\",\"reason\":\"" + r.reason + "\"}";
}

TEST_F(AdminRoutesTest, ForksAndReorganisations) {
    CBlockDB db;
    EXPECT_EQ(call("GET", "/api/forks").content, R"({"status":"ok","fork_count":"0","variants":[]})");
    const char kNoReorg[] =
        R"({"status":"ok","has_reorg":"no","previous_block":"-1","previous_hash":"","new_block":"-1","new_hash":"","time":"0","reason":""})";
    for (const char* path : {"/api/reorgs", "/api/reorg"}) {
        const reply rep = call("GET", path);
        EXPECT_EQ(rep.content, kNoReorg) << path;
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    }

    // A chain g-a1-a2 and a second block at a1's number.
    chaintest::ValidChain vc;
    // Leaves room for the whole chain before now: the last block, b3, is at base + 3, which is now
    // - 17.
    const std::int64_t base = now - 20;
    const chaintest::Block g = vc.start(base);
    vc.extend();
    vc.extend();
    const chaintest::Block a2 = vc.tip();
    const chaintest::Block b1 = vc.child(g, base + 1, {vc.reward()});
    ASSERT_TRUE(vc.add(b1));
    const std::string forks = call("GET", "/api/forks").content;
    EXPECT_EQ(forks, expectedForks(db));
    EXPECT_NE(forks.find(R"("fork_count":"1")"), std::string::npos) << forks;
    EXPECT_NE(forks.find(b1.hash), std::string::npos);
    EXPECT_EQ(call("GET", "/api/reorgs").content, expectedReorg(db));

    // The variant's branch grows longer than the tip's: the tip moves to it.
    const chaintest::Block b2 = vc.child(b1, base + 2, {vc.reward()});
    ASSERT_TRUE(vc.add(b2));
    // With b2 the new branch only equals the old one, two blocks after g on each side. b3 makes it
    // three against two.
    const chaintest::Block b3 = vc.child(b2, base + 3, {vc.reward()});
    ASSERT_TRUE(vc.add(b3));
    db.rebuildBestChainIndex();
    // Stops the test here if the tip did not move, since the checks below would then describe no
    // reorganisation.
    ASSERT_EQ(db.getLatestBlockHash(), b3.hash);
    const std::string reorg = call("GET", "/api/reorgs").content;
    EXPECT_EQ(reorg, expectedReorg(db));
    EXPECT_NE(reorg.find(R"("has_reorg":"yes")"), std::string::npos) << reorg;
    EXPECT_NE(reorg.find(b3.hash), std::string::npos) << reorg;
    EXPECT_EQ(call("GET", "/api/forks").content, expectedForks(db));
}

}  // namespace
