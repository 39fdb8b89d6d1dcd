// The network steps of start-up: the API server's lines (served, failed on a
// port in use), the public-peer mode line (off by default: the router is
// never contacted; on: the mapper's own verdict), the peer lines of the
// status block and the peer sync thread with its prompt stop.
#include "node/networkstartup.h"

#include "net/localpeerclient.h"
#include "net/natmapper.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

namespace {

class NetworkStartupTest : public ::testing::Test {
protected:
    void TearDown() override {
        CLocalPeerClient::setAdvertisedPeer("");
        CLocalPeerClient::setPeers({});
    }
    testsupport::ScopedWorkDir dir_{"varnel-netstart", true};
};

CNodeOptions::settings apiOn(const std::string& port) {
    CNodeOptions::settings s;
    s.nodePort = port;
    s.apiPort = port;
    return s;
}

// Starts the API on `port` in public-peer mode; what it printed.
std::string startInPublicPeerMode(CNetworkStartup& network, const std::string& port) {
    CNodeOptions::settings s = apiOn(port);
    s.publicPeerMode = true;
    std::ostringstream out;
    network.startApi(s, out);
    return out.str();
}

bool sameStatus(const CNatMapper::status& a, const CNatMapper::status& b) {
    return a.enabled == b.enabled && a.mapped == b.mapped && a.internal_port == b.internal_port &&
           a.message == b.message && a.method == b.method;
}

TEST_F(NetworkStartupTest, ApiLinesAndPublicPeerMode) {
    const std::string port = std::to_string(testsupport::freeLoopbackPort());
    struct Case {
        const char* what;
        std::string advertised;
        std::string apiPort;
        std::string lines;  // before the public-peer line
    };
    const std::string served = " Local node API.         http://127.0.0.1:" + port + "/api/status\n";
    const Case cases[] = {
        {"no advertised URL", "", port, served},
        {"an advertised URL", "http://127.0.0.1:" + port, port,
         served + " Public peer URL.        http://127.0.0.1:" + port + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLocalPeerClient::setAdvertisedPeer(c.advertised);
        CNodeOptions::settings s = apiOn(c.apiPort);
        const CNatMapper::status before = CNatMapper::currentStatus();
        std::ostringstream out;
        CNetworkStartup network;
        network.startApi(s, out);
        ASSERT_TRUE(network.hasApiServer());
        EXPECT_EQ(out.str(), c.lines + " Public peer mode.       [off]\n");
        EXPECT_TRUE(sameStatus(CNatMapper::currentStatus(), before)) << "the router is left alone";
        // The server answers on the port.
        const std::string answer = testsupport::exchange(static_cast<unsigned short>(std::stoi(c.apiPort)),
                                                         "GET /api/status HTTP/1.0\r\n\r\n", 5000);
        EXPECT_EQ(answer.rfind("HTTP/1.0 ", 0), 0u) << answer;
        network.stopPeerClientAndMapping();
        network.stopApi();
        EXPECT_FALSE(network.hasApiServer());
    }
}

TEST_F(NetworkStartupTest, APortTextThatIsNoPortNumberFailsBeforeAnythingIsBound) {
    // Each would have reached the server: as a service name, as a port past
    // 65535 that wraps to another one, or as "any free port".
    for (const std::string port : {"99999", "65536", "0", "abc", "http", "-80", "+80", " 80", "8080x"}) {
        SCOPED_TRACE(port);
        const CNatMapper::status before = CNatMapper::currentStatus();
        CNetworkStartup network;
        EXPECT_EQ(startInPublicPeerMode(network, port),
                  " Local node API.         [failed] \"" + port + "\" is not a port number from 1 to 65535\n");
        EXPECT_FALSE(network.hasApiServer());
        EXPECT_TRUE(sameStatus(CNatMapper::currentStatus(), before)) << "no mapping was started";
    }
}

TEST_F(NetworkStartupTest, PortInUseFailsAndTheNodeGoesOnWithoutApiOrMapping) {
    // A listener on 127.0.0.1 keeps the server from binding the port on
    // every address.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const CNatMapper::status before = CNatMapper::currentStatus();
    CNetworkStartup network;
    const std::string out = startInPublicPeerMode(network, port);
    close(blocker);

    const std::string failed = " Local node API.         [failed] ";
    ASSERT_EQ(out.rfind(failed, 0), 0u) << out;
    EXPECT_GT(out.size(), failed.size() + 1) << "the reason follows";
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line only: no mapping was started";
    EXPECT_FALSE(network.hasApiServer());
    EXPECT_TRUE(sameStatus(CNatMapper::currentStatus(), before));
    network.stopApi();  // nothing to stop

    // Without an API port nothing is started or printed.
    std::ostringstream none;
    network.startApi(CNodeOptions::settings(), none);
    EXPECT_EQ(none.str(), "");
    EXPECT_FALSE(network.hasApiServer());
}

TEST_F(NetworkStartupTest, PeerLinesAndSyncThreadOnlyWithPeers) {
    CNetworkStartup network;
    char program[] = "varnel";
    char* argv[] = {program, nullptr};
    {
        std::ostringstream out;
        CNodeOptions::settings none;
        CNetworkStartup::handOverPeers(none);
        CNetworkStartup::printPeerLines(none, out);
        network.startPeerSync(none, 1, argv, out);
        EXPECT_EQ(out.str(), "");
    }
    // A configured peer that nobody serves: a port that was just free.
    const std::string peer = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    CNodeOptions::settings s;
    s.peers = {peer};
    CNetworkStartup::handOverPeers(s);
    std::ostringstream out;
    CNetworkStartup::printPeerLines(s, out);
    EXPECT_EQ(out.str(), " Peer sync: no\n Peer latest block: -1\n Peer source: " + peer + "\n");

    std::ostringstream sync;
    network.startPeerSync(s, 1, argv, sync);
    EXPECT_EQ(sync.str(), " Local peer sync.        1 peer(s)\n");
    const auto start = std::chrono::steady_clock::now();
    network.stopPeerClientAndMapping();
    network.joinPeerSync();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
