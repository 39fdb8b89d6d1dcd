#include "node/nodeoptions.h"

#include "ledger/networkconfig.h"
#include "net/peerurl.h"

bool CNodeOptions::hasArg(int argc, char** argv, const std::string& text) {
    for (int i = 1; i < argc; ++i)
        if (text == argv[i]) return true;
    return false;
}

std::string CNodeOptions::getArgValue(int argc, char** argv, const std::string& option) {
    for (int i = 1; i + 1 < argc; ++i)
        if (option == argv[i]) return argv[i + 1];
    return std::string();
}

std::vector<std::string> CNodeOptions::getArgValues(int argc, char** argv, const std::string& option) {
    std::vector<std::string> values;
    for (int i = 1; i + 1 < argc; ++i)
        if (option == argv[i]) values.emplace_back(argv[i + 1]);
    return values;
}

bool CNodeOptions::creatorModeEnabled(int argc, char** argv, const CNetworkConfig& config) {
    return config.creator_mode || hasArg(argc, argv, "--creator-mode") || hasArg(argc, argv, "--enable-block-creation");
}

CNodeOptions::settings CNodeOptions::derive(int argc, char** argv, const CNetworkConfig& config) {
    settings s;
    s.nodePort = getArgValue(argc, argv, "--node-port");

    s.advertisedUrl = getArgValue(argc, argv, "--public-url");
    if (s.advertisedUrl.empty()) s.advertisedUrl = config.public_peer_url;

    s.publicPeerMode =
        (config.enable_nat || hasArg(argc, argv, "--enable-nat") || hasArg(argc, argv, "--public-peer")) &&
        !hasArg(argc, argv, "--disable-nat");

    s.creatorMode = creatorModeEnabled(argc, argv, config);

    s.apiPort = s.nodePort.empty() ? getArgValue(argc, argv, "--api-port") : s.nodePort;

    s.peers = getArgValues(argc, argv, "--peer");
    if (s.peers.empty() && !hasArg(argc, argv, "--peer") && !config.default_peer.empty()) {
        // The node would list itself.
        const bool self = !s.advertisedUrl.empty() && CPeerUrl::trimTrailingSlash(s.advertisedUrl) ==
                                                          CPeerUrl::trimTrailingSlash(config.default_peer);
        // A node that serves peers but has no URL to give them is meant to be
        // found, not to go looking for the default peer.
        const bool unadvertisedNode = !s.nodePort.empty() && s.advertisedUrl.empty();
        if (!self && !unadvertisedNode) s.peers.push_back(config.default_peer);
    }
    return s;
}

bool CNodeOptions::guiRequested(int argc, char** argv) {
    return hasArg(argc, argv, "gui") || hasArg(argc, argv, "--gui") || hasArg(argc, argv, "launchgui");
}

bool CNodeOptions::headlessRequested(int argc, char** argv) {
    return hasArg(argc, argv, "--headless") || hasArg(argc, argv, "--no-cli") || hasArg(argc, argv, "headless");
}

bool CNodeOptions::resetRequested(int argc, char** argv) { return argc >= 2 && std::string(argv[1]) == "reset"; }

bool CNodeOptions::genesisRequested(int argc, char** argv, std::string* name) {
    if (argc < 3 || std::string(argv[1]) != "genesis") return false;
    if (name != nullptr) *name = argv[2];
    return true;
}
