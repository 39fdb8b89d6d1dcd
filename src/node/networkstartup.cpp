#include "node/networkstartup.h"

#include "http/gossip_queue.h"
#include "http/request_handler.h"
#include "http/server.h"
#include "net/localpeerclient.h"

#include <exception>

CNetworkStartup::CNetworkStartup() = default;

CNetworkStartup::~CNetworkStartup() { stopApi(); }

void CNetworkStartup::handOverPeers(const CNodeOptions::settings& settings) {
    CLocalPeerClient::setAdvertisedPeer(settings.advertisedUrl);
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
    try {
        // The handler keeps no state; the server's connections share it.
        auto handler = std::make_shared<http::server3::request_handler>(".");
        server_ = std::make_unique<http::server3::server>(
            "0.0.0.0", settings.apiPort,
            [handler](const http::server3::request& req, http::server3::reply& rep) {
                handler->handle_request(req, rep);
            },
            1);
    } catch (const std::exception& e) {
        out << " Local node API.         [failed] " << e.what() << "\n";
        server_.reset();
        return;
    }
    // Blocks and records the routes accept go on to this node's peers.
    http::server3::gossip_queue::shared().set_sender([](const http::server3::gossip_job& job) {
        if (job.kind == http::server3::gossip_job::block)
            CLocalPeerClient::broadcastBlock(job.block_data);
        else
            CLocalPeerClient::broadcastRecord(job.record_data);
    });
    http::server3::server* server = server_.get();
    serverThread_ = std::thread([server] { server->run(); });
    out << " Local node API.         http://127.0.0.1:" << settings.apiPort << "/api/status\n";
    const std::string advertised = CLocalPeerClient::getAdvertisedPeer();
    if (!advertised.empty()) out << " Public peer URL.        " << advertised << "\n";
}

void CNetworkStartup::stopPeerClient() { CLocalPeerClient::stop(); }

void CNetworkStartup::stopApi() {
    if (!server_) return;
    server_->stop();
    if (serverThread_.joinable()) serverThread_.join();
    server_.reset();
    http::server3::gossip_queue::shared().stop();
}
