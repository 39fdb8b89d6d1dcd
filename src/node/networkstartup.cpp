#include "node/networkstartup.h"

#include "http/request_handler.h"
#include "http/server.h"

#include <exception>

CNetworkStartup::CNetworkStartup() = default;

CNetworkStartup::~CNetworkStartup()
{
    stopApi();
}

void CNetworkStartup::startApi(const CNodeOptions::settings& settings, std::ostream& out)
{
    if (settings.apiPort.empty())
        return;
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
    http::server3::server* server = server_.get();
    serverThread_ = std::thread([server] { server->run(); });
    out << " Local node API.         http://127.0.0.1:" << settings.apiPort << "/api/status\n";
}

unsigned short CNetworkStartup::apiPort() const
{
    return server_ ? server_->port() : 0;
}

void CNetworkStartup::stopApi()
{
    if (!server_)
        return;
    server_->stop();
    if (serverThread_.joinable())
        serverThread_.join();
    server_.reset();
}
