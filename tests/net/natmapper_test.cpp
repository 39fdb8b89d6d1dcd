// The router port mapper against fake routers on 127.0.0.1 and fake router
// tools (small shell scripts in a temporary directory): the order of the
// fallbacks and the status texts, tool output judging, the tool search
// list, tools run without a shell and killed at their time bound, renewal
// and a prompt stop. Where the machine lets the test make network
// namespaces of its own, one real mapping against miniupnpd as the router.
#include "net/natmapper.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "net/peerfetch.h"
#include "support/elapsed.h"
#include "support/fakerouter.h"
#include "support/polluntil.h"
#include "support/spawnlogged.h"
#include "support/workdir.h"

namespace {

using routertest::Datagram;
using routertest::FakeUdpResponder;
using routertest::FakeUpnpGateway;
using Clock = std::chrono::steady_clock;

using testsupport::msSince;
using testsupport::spawnLogged;
using testsupport::waitExit;

// Writes an executable shell script name into dir that appends its
// arguments to "dir/name.args" and then runs body.
void writeTool(const std::string& dir, const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    // The arguments are written before the body runs, so a call is on record even when the body
    // hangs or fails. Each run adds one line with the arguments joined by spaces: a call with -r,
    // 8080 and TCP leaves "-r 8080 TCP" and a newline.
    testsupport::spit(path, "#!/bin/sh\necho \"$@\" >> \"" + path + ".args\"\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

// A tool that was never run has left no file, and the tests compare that case with an empty text.
// Several runs give several lines, oldest first.
std::string toolArgs(const std::string& dir, const std::string& name) {
    return testsupport::slurp(dir + "/" + name + ".args");
}

// Everything published, as one comparable line.
std::string statusLine(const CNatMapper::status& s) {
    // Seven fields in a fixed order. An empty method and address leave three bars in a row, as in
    // "disabled|unmapped|8080|8080|||disabled".
    return std::string(s.enabled ? "enabled" : "disabled") + "|" + (s.mapped ? "mapped" : "unmapped") + "|" +
           std::to_string(s.internal_port) + "|" + std::to_string(s.external_port) + "|" + s.method + "|" +
           s.external_address + "|" + s.message;
}

// Fixture for the tests against fakes. The status is read through a static call and not from a
// mapper object, so a test has to read it before another mapper publishes over it.
class NatMapperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CPeerFetch::initialize(); }

    // Options aimed at the fakes, with short waits.
    CNatMapper::options optionsFor(std::uint16_t natPmpPort, std::uint16_t ssdpPort) const {
        // Each address and port is set to a fake's, so neither the real default gateway nor real
        // multicast discovery takes part. Tests change single fields of the result before they
        // build a mapper.
        CNatMapper::options o;
        o.natpmp.gateway.gateway = "127.0.0.1";
        o.natpmp.port = natPmpPort;
        o.natpmp.reply_timeout_ms = 200;
        o.upnp.ssdp_address = "127.0.0.1";
        o.upnp.ssdp_port = ssdpPort;
        o.upnp.quiet_ms = 200;
        o.upnp.total_ms = 2000;
        o.upnp.gateway.gateway = "127.0.0.1";
        // Makes the mapper look for tools in the directory of the fake scripts instead of the PATH
        // of the test process.
        o.tool_path_given = true;
        o.tool_path = tools.path();
        o.tool_timeout_ms = 3000;
        // The renewal wait is counted in steps, one for each second of it. A lease of 3600 waits
        // 1800 steps, here 18 seconds, so no renewal disturbs a test that counts requests.
        o.wait_step_ms = 10;  // a stop never waits long for the renewal thread
        return o;
    }

    // GoogleTest builds a new fixture object for each test, so scripts and their argument files do
    // not carry over from one test to the next.
    testsupport::TempDir tools{"varnel-tools"};
};

TEST_F(NatMapperTest, InvalidPortsAreRefused) {
    // The values lie on both sides of the valid range 1 to 65535, with 0 and 65536 directly at its
    // edges.
    for (int port : {0, -5, 65536, 70000}) {
        CNatMapper mapper;
        EXPECT_FALSE(mapper.start(port, 3600)) << port;
        const std::string p = std::to_string(port);
        // A refused start still publishes: the state is enabled but unmapped, with the bad port in
        // both port fields and the reason as the message.
        EXPECT_EQ(statusLine(CNatMapper::currentStatus()),
                  "enabled|unmapped|" + p + "|" + p + "||" + "|invalid node port");
        mapper.stop();  // never started: publishes nothing
        EXPECT_EQ(CNatMapper::currentStatus().message, "invalid node port");
    }
}

TEST_F(NatMapperTest, LeaseAndRenewalWait) {
    // Columns: requested lease, lease used, seconds until renewal. A request of 300 is replaced by
    // 3600 while 301 is kept. The wait is half the lease but not under 300: 1000 gives 500, and
    // 301 gives 300 instead of 150.
    const std::vector<std::tuple<int, int, int>> table = {
        {300, 3600, 1800}, {301, 301, 300}, {1000, 1000, 500}, {0, 3600, 1800}, {-1, 3600, 1800}, {7200, 7200, 3600},
    };
    for (const auto& [requested, lease, wait] : table) {
        EXPECT_EQ(CNatMapper::leaseFor(requested), lease) << requested;
        EXPECT_EQ(CNatMapper::renewalWaitSeconds(lease), wait) << requested;
    }
}

// One row: how the routers behave, which tools exist and what they print,
// and what the mapper publishes.
struct FallbackCase {
    // Printed with each failed check, to tell which row of the table broke.
    const char* name;
    routertest::NatPmpBehaviour natpmp;
    routertest::UpnpBehaviour upnp;
    const char* upnpc;    // the script body, or null for no tool
    const char* natpmpc;  // the same
    const char* status;   // statusLine after start
    // Expected argument file of the tool after start: one line per run, or empty when the tool
    // must not have been run.
    const char* upnpcArgs;
    const char* natpmpcArgs;
};

TEST_F(NatMapperTest, FallbacksInOrder) {
    const routertest::NatPmpBehaviour pmpOk;
    // Answers, but with a non-zero result code, which has to count as a refusal and move the
    // mapper on to UPnP. The silent variant below gets there through the reply timeout instead.
    const routertest::NatPmpBehaviour pmpRefuses{"100.128.0.7", true, true, 2};
    const routertest::NatPmpBehaviour pmpSilent{"", false, false, 0};
    const routertest::UpnpBehaviour upnpOk;
    const routertest::UpnpBehaviour upnpSilent{false, 200, "", ""};
    const routertest::UpnpBehaviour upnpRefuses{true, 500, "", ""};
    // Each of the four ways reports its own external address, ending in 7 for NAT-PMP, 9 for UPnP,
    // 11 for upnpc and 12 for natpmpc. The published address therefore shows which one mapped,
    // although upnpc is also published as UPnP and natpmpc as NAT-PMP.
    const char* redirected =
        "echo 'ExternalIPAddress = 100.128.0.11'; echo 'external 100.128.0.11:8080 TCP is "
        "redirected to internal 127.0.0.1:8080'";
    const char* natpmpcOk =
        "echo 'Public IP address : 100.128.0.12'; echo 'Mapped public port 8080 protocol TCP to "
        "local port 8080 lifetime 3600'";
    // Writes to the error output and exits with 1, so the mapper must go on to natpmpc.
    const char* noIgd = "echo 'No IGD UPnP Device found on the network !' >&2; exit 1";
    // The first four rows move one step down the chain each time. The others end unmapped and fix
    // the message: the last non-empty line a tool printed wins, a later silent tool does not erase
    // it, and with no tool output the UPnP text remains.
    const std::vector<FallbackCase> table = {
        {"NAT-PMP first", pmpOk, upnpOk, redirected, natpmpcOk, "enabled|mapped|8080|8080|NAT-PMP|100.128.0.7|mapped",
         "", ""},
        {"UPnP second", pmpRefuses, upnpOk, redirected, natpmpcOk, "enabled|mapped|8080|8080|UPnP|100.128.0.9|mapped",
         "", ""},
        {"upnpc third", pmpSilent, upnpSilent, redirected, natpmpcOk,
         "enabled|mapped|8080|8080|UPnP|100.128.0.11|mapped", "-r 8080 TCP\n", ""},
        {"natpmpc last", pmpSilent, upnpSilent, noIgd, natpmpcOk,
         "enabled|mapped|8080|8080|NAT-PMP|100.128.0.12|mapped", "-r 8080 TCP\n", "-a 8080 8080 tcp 3600\n"},
        {"no tools: the UPnP text", pmpRefuses, upnpSilent, nullptr, nullptr,
         "enabled|unmapped|8080|8080|||router did not answer UPnP discovery", "", ""},
        {"no tools: a refusing UPnP gateway", pmpSilent, upnpRefuses, nullptr, nullptr,
         "enabled|unmapped|8080|8080|||router refused UPnP port mapping", "", ""},
        {"the last non-empty line of the last tool", pmpSilent, upnpSilent,
         "echo 'Found IGD'; echo '  AddPortMapping failed: 718 ConflictInMappingEntry  '; printf '\\r\\n\\n'", nullptr,
         "enabled|unmapped|8080|8080|||AddPortMapping failed: 718 ConflictInMappingEntry", "-r 8080 TCP\n", ""},
        {"a silent natpmpc leaves the upnpc line", pmpSilent, upnpSilent, "echo 'odd answer'", "true",
         "enabled|unmapped|8080|8080|||odd answer", "-r 8080 TCP\n", "-a 8080 8080 tcp 3600\n"},
        {"silent tools leave the UPnP text", pmpSilent, upnpSilent, "true", "true",
         "enabled|unmapped|8080|8080|||router did not answer UPnP discovery", "-r 8080 TCP\n",
         "-a 8080 8080 tcp 3600\n"},
        {"a success phrase beside a failure word", pmpSilent, upnpSilent, "echo 'Mapped public port 8080 failed'",
         nullptr, "enabled|unmapped|8080|8080|||Mapped public port 8080 failed", "-r 8080 TCP\n", ""},
        {"a hanging tool is killed", pmpSilent, upnpSilent, "exec sleep 30", nullptr,
         "enabled|unmapped|8080|8080|||router tool timed out", "-r 8080 TCP\n", ""},
    };
    for (const FallbackCase& row : table) {
        // Tools, routers and mapper are made anew for each row, so arguments and requests recorded
        // by one row cannot satisfy or break the next.
        testsupport::TempDir dir("varnel-tools");
        if (row.upnpc != nullptr) writeTool(dir.path(), "upnpc", row.upnpc);
        if (row.natpmpc != nullptr) writeTool(dir.path(), "natpmpc", row.natpmpc);
        FakeUdpResponder pmp(routertest::natPmpScript(row.natpmp));
        FakeUpnpGateway upnp(row.upnp);
        CNatMapper::options o = optionsFor(pmp.port(), upnp.ssdpPort());
        o.tool_path = dir.path();
        // Far below the 30 seconds of the hanging script, so that row can only meet the time check
        // below if the tool is killed.
        o.tool_timeout_ms = 500;
        CNatMapper mapper(o);
        const Clock::time_point start = Clock::now();
        // True means the mapper is active, not that a port was mapped: rows that end unmapped
        // expect it too. The first attempt is over when start returns, which is why the status can
        // be read without waiting.
        ASSERT_TRUE(mapper.start(8080, 3600)) << row.name;
        EXPECT_LT(msSince(start), 3000) << row.name;
        EXPECT_EQ(statusLine(CNatMapper::currentStatus()), row.status) << row.name;
        // The later methods were not tried once one mapped.
        if (row.natpmp.answerMapping && row.natpmp.resultCode == 0) {
            EXPECT_TRUE(upnp.ssdp().requests().empty()) << row.name;
        }
        // Must come before stop, because stop runs upnpc with -d and would add a line to its
        // argument file.
        EXPECT_EQ(toolArgs(dir.path(), "upnpc"), row.upnpcArgs) << row.name;
        EXPECT_EQ(toolArgs(dir.path(), "natpmpc"), row.natpmpcArgs) << row.name;
        mapper.stop();
        // Stopping clears the method, the address and the mapped flag but leaves both port numbers
        // in the status.
        EXPECT_EQ(statusLine(CNatMapper::currentStatus()), "disabled|unmapped|8080|8080|||disabled") << row.name;
    }
}

// Stop does not limit itself to the method that made the mapping. NAT-PMP maps here, yet the
// removal also goes out through UPnP and upnpc.
TEST_F(NatMapperTest, StopRemovesTheMappingEverywhere) {
    writeTool(tools.path(), "upnpc", "echo 'No IGD UPnP Device found on the network !'");
    writeTool(tools.path(), "natpmpc", "true");
    FakeUdpResponder pmp(routertest::natPmpScript({}));
    FakeUpnpGateway upnp;
    CNatMapper mapper(optionsFor(pmp.port(), upnp.ssdpPort()));
    ASSERT_TRUE(mapper.start(8080, 3600));
    // Answers true without sending anything: a request for port 9090 would appear as an additional
    // lifetime of 600 in the list checked after stop.
    EXPECT_TRUE(mapper.start(9090, 600));  // already active: nothing changes
    EXPECT_EQ(CNatMapper::currentStatus().internal_port, 8080);
    mapper.stop();
    // In NAT-PMP a mapping request with lifetime 0 deletes the mapping, so the two entries are the
    // creation and the removal.
    EXPECT_EQ(routertest::mappingLifetimes(pmp.requests()), (std::vector<std::uint32_t>{3600, 0}));
    EXPECT_EQ(upnp.actions(),
              std::vector<std::string>{"\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\""});
    // There is no "-r" line, since NAT-PMP mapped first and upnpc was needed only for the removal.
    EXPECT_EQ(toolArgs(tools.path(), "upnpc"), "-d 8080 TCP\n");
    EXPECT_EQ(toolArgs(tools.path(), "natpmpc"), "");  // not used for removal
    EXPECT_EQ(statusLine(CNatMapper::currentStatus()), "disabled|unmapped|8080|8080|||disabled");
    mapper.stop();  // a second stop does nothing
    EXPECT_EQ(routertest::mappingLifetimes(pmp.requests()).size(), 2u);
}

TEST_F(NatMapperTest, RenewsAfterHalfTheLease) {
    FakeUdpResponder pmp(routertest::natPmpScript({}));
    // Takes the discovery requests and never answers, so the UPnP part of the removal finds no
    // gateway.
    FakeUdpResponder ssdp([](const std::string&) { return std::vector<Datagram>(); });
    CNatMapper::options o = optionsFor(pmp.port(), ssdp.port());
    o.wait_step_ms = 1;  // 300 steps of the renewal wait in about 0.3 s
    CNatMapper mapper(o);
    // 301 is a lease the mapper keeps as it is, and its renewal wait is the minimum of 300
    // seconds, the shortest the lease table shows.
    ASSERT_TRUE(mapper.start(8080, 301));
    // Three requests are the first mapping and two renewals. If they do not arrive within five
    // seconds the poll just ends, and the size check after stop reports it.
    testsupport::pollUntil([&] { return routertest::mappingLifetimes(pmp.requests()).size() >= 3; },
                           std::chrono::seconds(5), std::chrono::milliseconds(20));
    mapper.stop();
    const std::vector<std::uint32_t> lifetimes = routertest::mappingLifetimes(pmp.requests());
    ASSERT_GE(lifetimes.size(), 4u);  // two or more renewals, then the removal
    // All entries but the last must carry the full lease. The loop compares i + 1 with the size so
    // that the closing 0 is left out.
    for (std::size_t i = 0; i + 1 < lifetimes.size(); ++i) EXPECT_EQ(lifetimes[i], 301u);
    EXPECT_EQ(lifetimes.back(), 0u);
}

TEST_F(NatMapperTest, StopsWithinASecond) {
    // While the renewal thread waits.
    {
        FakeUdpResponder pmp(routertest::natPmpScript({}));
        FakeUdpResponder ssdp([](const std::string&) { return std::vector<Datagram>(); });
        CNatMapper::options o = optionsFor(pmp.port(), ssdp.port());
        o.wait_step_ms = 1000;  // the real step of the renewal wait
        CNatMapper mapper(o);
        ASSERT_TRUE(mapper.start(8080, 3600));
        const Clock::time_point start = Clock::now();
        // With steps of one second, the limit of 1500 ms leaves no room for a second full step:
        // stop may wait for the current one at most, not for the 1800 of this lease.
        mapper.stop();
        EXPECT_LT(msSince(start), 1500);
    }
    // While a renewal waits for a tool that does not end: the tool is
    // killed, not waited for. The first run fails at once, later ones hang.
    {
        // Neither router answers, so each attempt falls through to the upnpc script written below.
        FakeUdpResponder pmp(routertest::natPmpScript({"", false, false, 0}));
        FakeUdpResponder ssdp([](const std::string&) { return std::vector<Datagram>(); });
        const std::string marker = tools.path() + "/ran";
        const std::string pidFile = tools.path() + "/pid";
        // A call with -d returns at once, so the removal done by stop cannot hang. The first
        // mapping call creates the marker and fails; later ones find it, store their process id
        // and turn into sleep. As exec keeps the process id, the stored number is that of the
        // sleeping process.
        writeTool(tools.path(), "upnpc",
                  "case \"$1\" in -d) exit 0;; esac\n"
                  "if [ -e '" +
                      marker + "' ]; then echo $$ > '" + pidFile +
                      "'; exec sleep 30; fi\n"
                      "touch '" +
                      marker + "'; echo 'No IGD UPnP Device found'");
        CNatMapper::options o = optionsFor(pmp.port(), ssdp.port());
        o.wait_step_ms = 1;
        // Much longer than the limit on stop below, so the tool's own time bound cannot be what
        // ends it: the kill has to come from stop.
        o.tool_timeout_ms = 20000;
        CNatMapper mapper(o);
        // Returns quickly because the first run of the script only fails. The renewal thread
        // starts the hanging run after 300 steps of 1 ms.
        ASSERT_TRUE(mapper.start(8080, 301));
        testsupport::pollUntil([&] { return !testsupport::slurp(pidFile).empty(); }, std::chrono::seconds(10),
                               std::chrono::milliseconds(20));
        const pid_t hung = static_cast<pid_t>(std::atol(testsupport::slurp(pidFile).c_str()));
        // An unreadable number becomes 0, and kill with 0 would address the test's own process
        // group instead of the tool.
        ASSERT_GT(hung, 0);
        const Clock::time_point start = Clock::now();
        mapper.stop();
        EXPECT_LT(msSince(start), 1500);
        // Signal 0 only asks whether the process exists. A killed but unreaped child still exists
        // as a zombie and would make this 0.
        EXPECT_NE(kill(hung, 0), 0);  // killed and reaped
    }
}

TEST_F(NatMapperTest, ToolOutputJudging) {
    // Success needs a known phrase and no failure word anywhere in the output, even on another
    // line. Failure words match in any letter case, as "ERROR" and "Can't" show; output with
    // neither kind, such as "all fine", is no success.
    const std::vector<std::pair<std::string, bool>> table = {
        {"external 1.2.3.4:8080 TCP is redirected to internal 192.168.1.2:8080", true},
        {"AddPortMapping() returned : 0", true},
        {"Mapped public port 8080 protocol TCP to local port 8080 lifetime 3600", true},
        {"port mapping successful", true},
        {"Mapped public port 8080\nfailed to renew", false},
        {"is redirected to internal\nERROR: x", false},
        {"No IGD UPnP Device found on the network !", false},
        {"is redirected to internal but we Can't tell", false},
        {"cannot open socket; is redirected to internal", false},
        {"service not found", false},
        {"mapped public port 8080", false},  // the success phrases keep their letter case
        {"all fine", false},
        {"", false},
    };
    for (const auto& [output, success] : table) EXPECT_EQ(CNatMapper::outputLooksSuccessful(output), success) << output;
}

TEST_F(NatMapperTest, ToolOutputReading) {
    // Both carriage return and newline end a line, blank lines are skipped and the result is
    // trimmed. In "a\r\rb\r" the pieces are a, an empty one, b and an empty one, which gives "b".
    const std::vector<std::pair<std::string, std::string>> lastLines = {
        {"first\nsecond\n\n\r\n", "second"},
        {"  padded \t\r\n", "padded"},
        {"only", "only"},
        {"\r\n\n", ""},
        {"", ""},
        {"a\r\rb\r", "b"},
    };
    for (const auto& [text, line] : lastLines) EXPECT_EQ(CNatMapper::lastLine(text), line) << text;
    // The ExternalIPAddress label printed by upnpc is tried before the one of natpmpc. A label
    // with nothing behind it does not count, so the third row goes on to the second label.
    const std::vector<std::pair<std::string, std::string>> addresses = {
        {"Found IGD\nExternalIPAddress = 100.128.0.11 \r\nmore", "100.128.0.11"},
        {"Public IP address : 100.128.0.12\n", "100.128.0.12"},
        {"ExternalIPAddress = \nPublic IP address : 100.128.0.12", "100.128.0.12"},
        {"ExternalIPAddress = 1.1.1.1\nPublic IP address : 2.2.2.2", "1.1.1.1"},
        {"nothing here", ""},
    };
    for (const auto& [output, address] : addresses) EXPECT_EQ(CNatMapper::parseExternalIp(output), address) << output;
    // The first occurrence of the token decides, wherever it stands in its line, and the value
    // runs to the end of that line with the spaces around it removed.
    EXPECT_EQ(CNatMapper::parseAfterToken("a: 1\na: 2", "a:"), "1");
    EXPECT_EQ(CNatMapper::parseAfterToken("tail a:  x", "a:"), "x");
    EXPECT_EQ(CNatMapper::parseAfterToken("none", "a:"), "");
}

TEST_F(NatMapperTest, FindExecutableSearchList) {
    testsupport::TempDir a("varnel-path-a");
    testsupport::TempDir b("varnel-path-b");
    writeTool(a.path(), "both", "true");
    writeTool(b.path(), "both", "true");
    writeTool(b.path(), "onlyb", "true");
    // Written without the execute bit. The search must pass over it and go on to the script of the
    // same name in b.
    testsupport::spit(a.path() + "/plain", "not executable");
    writeTool(b.path(), "plain", "true");
    const std::string ab = a.path() + ":" + b.path();
    // Columns: search path, program name, expected result. Directories are tried from left to
    // right, empty entries do not end the search, and a program that is not found gives an empty
    // text.
    const std::vector<std::tuple<std::string, std::string, std::string>> table = {
        {ab, "both", a.path() + "/both"},
        {b.path() + ":" + a.path(), "both", b.path() + "/both"},
        {"::" + a.path() + "::" + b.path() + ":", "onlyb", b.path() + "/onlyb"},
        {ab, "plain", b.path() + "/plain"},  // not executable in a
        {ab, "missing", ""},
        {"/x", "sh", ""},           // only /x, /usr/local/bin and /opt/homebrew/bin
        {"", "sh", "/usr/bin/sh"},  // the fixed list when PATH is empty
    };
    for (const auto& [path, name, found] : table)
        EXPECT_EQ(CNatMapper::findExecutable(name, path.c_str()), found) << path << " " << name;
    EXPECT_EQ(CNatMapper::findExecutable("sh", nullptr), "/usr/bin/sh");  // PATH unset
}

TEST_F(NatMapperTest, RunCommandWithoutShell) {
    // Output and error output together, in order.
    writeTool(tools.path(), "both", "echo out; echo err >&2; echo again");
    // The error line can only be relied on to land between the two output lines if both streams go
    // into the same pipe.
    EXPECT_EQ(CNatMapper::runCommand({tools.path() + "/both"}, 3000), "out\nerr\nagain\n");
    // Arguments reach the program as they are: nothing is run by a shell.
    const std::string marker = tools.path() + "/injected";
    // A shell would run touch twice here, once after the semicolon and once in the substitution.
    // Either would create the marker file.
    const std::string hostile = "8080; touch " + marker + " $(touch " + marker + ")";
    EXPECT_EQ(CNatMapper::runCommand({"/bin/echo", "-r", hostile, "TCP"}, 3000), "-r " + hostile + " TCP\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // A program that cannot be started gives nothing.
    EXPECT_EQ(CNatMapper::runCommand({tools.path() + "/none"}, 3000), "");
    // An empty argument list has no program name to start and has to end like a failed start.
    EXPECT_EQ(CNatMapper::runCommand({}, 3000), "");
    // One that outlives the bound is killed by its process id.
    const std::string pidFile = tools.path() + "/pid";
    writeTool(tools.path(), "hang", "echo partial; echo $$ > '" + pidFile + "'; exec sleep 30");
    const Clock::time_point start = Clock::now();
    // The timeout text replaces the whole output: the line "partial" printed before the hang is
    // dropped.
    EXPECT_EQ(CNatMapper::runCommand({tools.path() + "/hang"}, 400), "router tool timed out");
    EXPECT_LT(msSince(start), 2000);
    const pid_t pid = static_cast<pid_t>(std::atol(testsupport::slurp(pidFile).c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0);
    // One that ends while a child it left holds the output open is not waited for.
    writeTool(tools.path(), "leaves", "echo done; (sleep 30 &)");
    // The background sleep inherits the output pipe, so reading until the pipe closes would run
    // into the 5000 ms bound and return the timeout text. Getting "done" shows that the end of the
    // program itself ends the reading.
    EXPECT_EQ(CNatMapper::runCommand({tools.path() + "/leaves"}, 5000), "done\n");
}

// --- A real router in network namespaces made by the test -----------------
//
// The test starts itself again under "unshare -rn": a user and network
// namespace of its own, holding only a loopback device. Inside, it makes a
// second namespace for the router, joins the two with a veth pair
// (10.77.0.2 for the node, 10.77.0.1 for the router, the node's default
// route through it), gives the router a WAN side that leads nowhere, and
// runs miniupnpd there with NAT-PMP and UPnP on. Nothing in either
// namespace can reach the machine's own network.

const char* const kInsideVariable = "VARNEL_NAT_NAMESPACE_DIR";
// The exit status by which the inner run asks the outer one to skip. It differs from 0 for a pass
// and from the 1 GoogleTest returns for a failure.
constexpr int kSkipStatus = 77;

// Runs argv to its end (at most 20 s) with its output appended to logPath.
bool runLogged(const std::vector<std::string>& argv, const std::string& logPath) {
    const pid_t pid = spawnLogged(argv, logPath);
    // The process id is checked first, so a program that failed to start counts as a failure
    // without any waiting.
    return pid > 0 && waitExit(pid, 20000) == 0;
}

// Ends the inner process at once. The outer run looks for the "SKIP: " mark in the log, and the
// flush is needed because _Exit does not write out buffered output. Destructors do not run either.
[[noreturn]] void skipInside(const std::string& why) {
    std::printf("SKIP: %s\n", why.c_str());
    std::fflush(stdout);
    std::_Exit(kSkipStatus);
}

// The link text names the namespace, so two processes share one exactly when their texts are
// equal. The result is empty if the process is gone. readlink adds no terminator, which is why the
// length is passed on.
std::string netnsOf(const std::string& pid) {
    char target[256] = {};
    const ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The router's forwarding rules as nft lists them.
std::string routerRules(const std::string& routerPid, const std::string& dir) {
    const std::string out = dir + "/rules.txt";
    // runLogged appends, so without emptying the file an earlier listing would remain and a
    // removed port would still be found.
    testsupport::spit(out, "");
    runLogged({"nsenter", "-t", routerPid, "-n", "nft", "list", "table", "inet", "miniupnpd"}, out);
    return testsupport::slurp(out);
}

// Runs as root of the new user namespace. Set-up that does not work is a skip, since it depends on
// the machine; only the checks after the router has answered can fail the test.
void realRouterInside(const std::string& dir) {
    const std::string log = dir + "/setup.log";
    if (!runLogged({"ip", "link", "set", "lo", "up"}, log)) skipInside("cannot configure the namespace");
    // The router's namespace, held open by a sleeping process.
    const pid_t holder = spawnLogged({"unshare", "-n", "sleep", "120"}, log);
    if (holder <= 0) skipInside("cannot start the router namespace");
    const std::string rp = std::to_string(holder);
    // The process exists before it has switched namespaces, and until then its link equals the
    // test's own. Going on too early would put the router's devices into the node's namespace.
    testsupport::pollUntil([&] { return !netnsOf(rp).empty() && netnsOf(rp) != netnsOf("self"); },
                           std::chrono::seconds(5));
    if (netnsOf(rp).empty() || netnsOf(rp) == netnsOf("self")) skipInside("the router namespace did not appear");
    // The order matters: the first command creates both ends of the pair and puts vr into the
    // router namespace, and the route needs the address and the raised link before it.
    const std::vector<std::vector<std::string>> node = {
        {"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vr", "netns", rp},
        {"ip", "addr", "add", "10.77.0.2/24", "dev", "vc"},
        {"ip", "link", "set", "vc", "up"},
        {"ip", "route", "add", "default", "via", "10.77.0.1"},
    };
    // Run after the node's list, which creates vr. Both ends of the WAN pair stay in this
    // namespace, and wanp is raised because a veth end has no carrier while its peer is down.
    const std::vector<std::vector<std::string>> router = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "set", "vr", "up"},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "vr"},
        {"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wanp"},
        {"ip", "link", "set", "wanp", "up"},
        {"ip", "addr", "add", "100.128.0.7/24", "dev", "wan0"},
        {"ip", "link", "set", "wan0", "up"},
        {"ip", "route", "add", "default", "dev", "wan0"},
        {"nft", "-f", dir + "/rules.nft"},
    };
    // Has to exist before the last router command loads it. Forwarding is dropped by default, and
    // the table and chain names must match those given in miniupnpd.conf below.
    testsupport::spit(dir + "/rules.nft",
                      "table inet miniupnpd {\n"
                      "  chain forward { type filter hook forward priority 0; policy drop; jump forward_miniupnpd; }\n"
                      "  chain forward_miniupnpd { }\n"
                      "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
                      "prerouting_miniupnpd; }\n"
                      "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
                      "postrouting_miniupnpd; }\n"
                      "  chain prerouting_miniupnpd { }\n"
                      "  chain postrouting_miniupnpd { }\n"
                      "}\n");
    for (const auto& argv : node)
        if (!runLogged(argv, log))
            skipInside("network set-up failed: " + argv[1] + " " + argv[2] + "\n" + testsupport::slurp(log));
    // Copies each command, because the nsenter prefix is inserted into it and the table is const.
    for (auto argv : router) {
        argv.insert(argv.begin(), {"nsenter", "-t", rp, "-n"});
        if (!runLogged(argv, log)) skipInside("router set-up failed\n" + testsupport::slurp(log));
    }
    // The allow line covers the node's subnet and the ports 8080 to 8082 used below; the deny line
    // after it refuses everything else.
    testsupport::spit(dir + "/miniupnpd.conf",
                      "ext_ifname=wan0\nlistening_ip=vr\nhttp_port=0\nenable_natpmp=yes\nenable_upnp=yes\n"
                      "secure_mode=yes\nsystem_uptime=yes\next_ip=100.128.0.7\n"
                      "uuid=3c4f1a2e-8a11-4bde-9b0a-2f7c6d5e4b10\n"
                      "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\n"
                      "upnp_forward_chain=forward_miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                      "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                      "lease_file=" +
                          dir +
                          "/leases\n"
                          "allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    const std::string routerLog = dir + "/miniupnpd.log";
    // The -d option keeps miniupnpd in the foreground, so this process id remains the daemon's and
    // can be used to kill it.
    const pid_t daemon = spawnLogged(
        {"nsenter", "-t", rp, "-n", "miniupnpd", "-d", "-f", dir + "/miniupnpd.conf", "-P", dir + "/miniupnpd.pid"},
        routerLog);
    if (daemon <= 0) skipInside("cannot start miniupnpd");
    // Kills and reaps the daemon and the namespace holder on each return from here on, including
    // the early return of a failed ASSERT.
    struct stopper {
        pid_t a, b;
        ~stopper() {
            for (pid_t p : {a, b}) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
    } stopAll{daemon, holder};

    // Ready when it answers NAT-PMP.
    natpmp::endpoint real;  // the default gateway from the real routing table, port 5351
    real.reply_timeout_ms = 200;
    bool up = false;
    const Clock::time_point readyBy = Clock::now() + std::chrono::seconds(10);
    // Asks only for the external address, which changes nothing on the router, and repeats for up
    // to ten seconds while the daemon starts.
    while (!up && Clock::now() < readyBy) {
        natpmp::bytes answer;
        std::string message;
        up = natpmp::natPmpRequest(real, "10.77.0.1", natpmp::externalAddressRequest(), answer, message);
    }
    if (!up) skipInside("miniupnpd did not come up\n" + testsupport::slurp(routerLog));

    EXPECT_EQ(routetable::defaultGatewayAddress(), "10.77.0.1");

    std::string external, message;
    EXPECT_TRUE(natpmp::mapWithNativeNatPmp(natpmp::endpoint(), 8080, 3600, external, message)) << message;
    EXPECT_EQ(message, "mapped");
    EXPECT_EQ(external, "100.128.0.7");
    // The router's own rules are read as well, so a reply that claims success without a mapping
    // would not pass. Each part below uses its own port, so a rule left by one cannot satisfy the
    // next.
    EXPECT_NE(routerRules(rp, dir).find("dport 8080"), std::string::npos) << routerRules(rp, dir);
    EXPECT_TRUE(natpmp::mapWithNativeNatPmp(natpmp::endpoint(), 8080, 0, external, message)) << message;
    EXPECT_EQ(routerRules(rp, dir).find("dport 8080"), std::string::npos);

    // NAT-PMP and UPnP report the same address here. Without clearing it, the value from the
    // earlier call could hide a UPnP call that sets none.
    external.clear();
    EXPECT_TRUE(upnp::mapWithNativeUpnp(upnp::search(), 8081, 3600, external, message)) << message;
    EXPECT_EQ(message, "mapped");
    EXPECT_EQ(external, "100.128.0.7");
    EXPECT_NE(routerRules(rp, dir).find("dport 8081"), std::string::npos);
    upnp::clearNativeUpnpMapping(upnp::search(), 8081);
    EXPECT_EQ(routerRules(rp, dir).find("dport 8081"), std::string::npos);

    // An empty directory as the tool path keeps the router tools on the machine's PATH out of this
    // part.
    testsupport::TempDir noTools("varnel-no-tools");
    CNatMapper::options o;  // the real addresses
    o.tool_path_given = true;
    o.tool_path = noTools.path();
    {
        CNatMapper mapper(o);
        ASSERT_TRUE(mapper.start(8082, 3600));
        EXPECT_EQ(statusLine(CNatMapper::currentStatus()), "enabled|mapped|8082|8082|NAT-PMP|100.128.0.7|mapped");
        EXPECT_NE(routerRules(rp, dir).find("dport 8082"), std::string::npos);
        mapper.stop();
        EXPECT_EQ(statusLine(CNatMapper::currentStatus()), "disabled|unmapped|8082|8082|||disabled");
        EXPECT_EQ(routerRules(rp, dir).find("dport 8082"), std::string::npos);
    }
}

// Plays two roles: with the variable set it is the inner run that does the work, otherwise it
// starts itself in new namespaces and judges the exit status and the log.
TEST(RealRouter, MapsThroughMiniupnpdInNamespaces) {
    if (const char* inside = std::getenv(kInsideVariable)) {
        // This test does not use the fixture, whose suite set-up makes this call for the others.
        CPeerFetch::initialize();
        realRouterInside(inside);
        return;
    }
    for (const char* tool : {"unshare", "nsenter", "ip", "nft", "miniupnpd"})
        if (CNatMapper::findExecutable(tool).empty())
            GTEST_SKIP() << "needs " << tool << " (packages util-linux, iproute2, nftables, miniupnpd-nftables)";
    testsupport::TempDir dir("varnel-natns");
    chmod(dir.path().c_str(), 0755);
    const std::string log = dir.path() + "/child.log";
    char self[4096] = {};
    // The buffer is zeroed and one byte is held back, so the path is terminated although readlink
    // does not do that.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The filter limits the inner run to this suite, and the variable both selects its role and
    // passes it the shared directory.
    const pid_t child = spawnLogged({"unshare", "-rn", self, "--gtest_filter=RealRouter.*"}, log,
                                    {std::string(kInsideVariable) + "=" + dir.path()});
    ASSERT_GT(child, 0);
    const int status = waitExit(child, 90000);
    const std::string output = testsupport::slurp(log);
    // This status comes from skipInside, which has printed the mark before leaving, so the search
    // finds it.
    if (status == kSkipStatus) GTEST_SKIP() << output.substr(output.find("SKIP: "));
    // Only a log that begins with unshare's own message means the namespaces were refused. Once
    // the inner test has started, its output comes first and the failure counts.
    if (status != 0 && output.rfind("unshare: ", 0) == 0)
        GTEST_SKIP() << "this machine does not let the test make its own network namespaces: " << output;
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 is not enough: GoogleTest also returns it when the filter matches no test, so
    // the passed line itself must be in the log.
    EXPECT_NE(output.find("[       OK ] RealRouter.MapsThroughMiniupnpdInNamespaces"), std::string::npos) << output;
}

}  // namespace
