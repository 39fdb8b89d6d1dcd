#include "node/networkstartup.h"

#include "net/inbound/announcequeue.h"
#include "http/api/request_handler.h"
#include "http/server/server.h"
#include "net/gossipqueue.h"
#include "net/localpeerclient.h"
#include "net/peerpaths.h"

#include <cstdint>
#include <exception>

CNetworkStartup::CNetworkStartup() = default;

CNetworkStartup::~CNetworkStartup() {
    if (syncThread_.joinable()) stopPeerClientAndMapping();
    joinPeerSync();
    natMapper_.stop();
    stopApi();
}

void CNetworkStartup::handOverPeers(const CNodeOptions::settings& settings) {
    CLocalPeerClient::setAdvertisedPeer(settings.advertisedUrl);
    // Known before the cache is read, so that no cached URL of this node's
    // own port on this machine is registered.
    CLocalPeerClient::setListeningPort(CNodeOptions::portNumber(settings.apiPort));
    CLocalPeerClient::setPeers(settings.peers);
    CLocalPeerClient::syncNetworkTime();
}

void CNetworkStartup::printPeerLines(const CNodeOptions::settings& settings, std::ostream& out) {
    if (settings.peers.empty()) return;
    const CLocalPeerClient::peer_status best = CLocalPeerClient::getBestPeerStatus();
    out << " Peer sync: " << (CLocalPeerClient::isSyncedWithPeers() ? "yes" : "no") << "\n";
    out << " Peer latest block: " << best.latest_block_id << "\n";
    if (!best.latest_block_hash.empty())
        out << " Peer latest hash: " << best.latest_block_hash.substr(0, 12) << "...\n";
    out << " Peer source: " << settings.peers.front() << "\n";
}

void CNetworkStartup::startApi(const CNodeOptions::settings& settings, std::ostream& out) {
    if (settings.apiPort.empty()) return;
    // Only a port number: the server would take another text as a service
    // name, or a number past 65535 as another port.
    const std::int32_t port = CNodeOptions::portNumber(settings.apiPort);
    if (port < 1) {
        out << " Local node API.         [failed] \"" << settings.apiPort
            << "\" is not a port number from 1 to 65535\n";
        return;
    }
    try {
        // The handler keeps no state; the server's connections share it.
        auto handler = std::make_shared<http::server3::request_handler>(".");
        server_ = std::make_unique<http::server3::server>(
            "0.0.0.0", settings.apiPort,
            [handler](const http::server3::request& req, http::server3::reply& rep) {
                handler->handle_request(req, rep);
            },
            http::server3::default_thread_pool_size);
    } catch (const std::exception& e) {
        out << " Local node API.         [failed] " << e.what() << "\n";
        server_.reset();
        return;
    }
    http::server3::server* server = server_.get();
    serverThread_ = std::thread([server] { server->run(); });
    out << " Local node API.         http://127.0.0.1:" << settings.apiPort << peerpaths::status << "\n";
    const std::string advertised = CLocalPeerClient::getAdvertisedPeer();
    if (!advertised.empty()) out << " Public peer URL.        " << advertised << "\n";
    if (!settings.publicPeerMode) {
        out << " Public peer mode.       [off]\n";
        return;
    }
    // The server thread already runs: whatever happens from here on must
    // leave the server alone.
    try {
        natMapper_.start(port, 3600);
        const CNatMapper::status status = CNatMapper::currentStatus();
        if (status.mapped)
            out << " Public peer mode.       [mapped] " << status.method << " port " << status.external_port << "\n";
        else
            out << " Public peer mode.       [pending] " << status.message << "\n";
    } catch (const std::exception& e) {
        out << " Public peer mode.       [pending] " << e.what() << "\n";
    }
}

void CNetworkStartup::startPeerSync(const CNodeOptions::settings& settings, int argc, char** argv, std::ostream& out) {
    if (settings.peers.empty() || syncThread_.joinable()) return;
    syncThread_ = std::thread(&CLocalPeerClient::syncThread, argc, argv);
    out << " Local peer sync.        " << settings.peers.size() << " peer(s)\n";
}

void CNetworkStartup::stopPeerClientAndMapping() {
    CLocalPeerClient::stop();
    natMapper_.stop();
}

void CNetworkStartup::joinPeerSync() {
    if (syncThread_.joinable()) syncThread_.join();
}

void CNetworkStartup::stopApi() {
    if (server_) {
        server_->stop();
        if (serverThread_.joinable()) serverThread_.join();
        server_.reset();
        CAnnounceQueue::shared().stop();
    }
    // The gossip thread serves the builder, the workers and the console as
    // well as the routes: it ends here, after all of them, API or not.
    CGossipQueue::shared().stop();
}
