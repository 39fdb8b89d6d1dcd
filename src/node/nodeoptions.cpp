#include "node/nodeoptions.h"

#include <set>

#include "ledger/networkconfig.h"
#include "ledger/textutil.h"
#include "net/peerurl.h"

namespace {

// The words that stand alone anywhere.
const std::set<std::string>& flagWords() {
    static const std::set<std::string> words = {
        "gui",           "--gui",         "launchgui",      "--enable-nat",
        "--public-peer", "--disable-nat", "--creator-mode", "--enable-block-creation",
        "--headless",    "--no-cli",      "headless"};
    return words;
}

// The options whose value is the next argument.
const std::set<std::string>& valueOptions() {
    static const std::set<std::string> words = {"--node-port", "--api-port", "--public-url", "--peer"};
    return words;
}

// Every word of the option table: a value in its place is a forgotten value.
bool isOptionWord(const std::string& word) {
    return flagWords().count(word) != 0 || valueOptions().count(word) != 0 || word == "genesis" || word == "reset";
}

// A word as the mistakes name it: in double quotes, control bytes shown as
// "?" so that a typed escape sequence cannot rewrite the terminal.
std::string quoted(const std::string& word) { return "\"" + textutil::printable(word) + "\""; }

}  // namespace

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

std::vector<std::string> CNodeOptions::argumentMistakes(int argc, char** argv) {
    std::vector<std::string> mistakes;
    int i = 1;
    if (argc >= 2 && std::string(argv[1]) == "reset") {
        i = 2;
    } else if (argc >= 2 && std::string(argv[1]) == "genesis") {
        i = 3;
        if (argc < 3) {
            mistakes.push_back("\"genesis\" needs the name of the new network after it");
        } else if (isOptionWord(argv[2]) || argv[2][0] == '-') {
            mistakes.push_back("\"genesis\" needs the name of the new network after it, not " + quoted(argv[2]));
            // An option word in the name's place is read as that option.
            if (isOptionWord(argv[2])) i = 2;
        }
    }
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (valueOptions().count(word) != 0) {
            if (i + 1 >= argc) {
                mistakes.push_back(quoted(word) + " needs a value after it");
            } else if (isOptionWord(argv[i + 1])) {
                // The option word is then read as the option it is.
                mistakes.push_back(quoted(word) + " needs a value after it, not the option " + quoted(argv[i + 1]));
            } else {
                // The peer registry's own rule: it drops any other URL, which
                // start-up would still count as a peer that is never asked.
                if (word == "--peer" && CPeerUrl::normalizePeerUrl(argv[i + 1]).empty())
                    mistakes.push_back(
                        "\"--peer\" needs an http:// or https:// URL such as http://127.0.0.1:8080, "
                        "not " +
                        quoted(argv[i + 1]));
                // A port the server cannot listen on would leave a node
                // that runs, makes its wallet and store, and serves nobody.
                if ((word == "--node-port" || word == "--api-port") && portNumber(argv[i + 1]) < 1)
                    mistakes.push_back(quoted(word) + " needs a port number from 1 to 65535, not " +
                                       quoted(argv[i + 1]));
                ++i;
            }
        } else if (word == "genesis" || word == "reset") {
            mistakes.push_back(quoted(word) + " must be the first argument");
        } else if (flagWords().count(word) == 0) {
            mistakes.push_back("unknown option " + quoted(word));
        }
    }
    return mistakes;
}

const char* CNodeOptions::usage() {
    return "usage: varnel [genesis NAME | reset | gui] [--node-port PORT] [--api-port PORT] [--public-url URL] "
           "[--peer URL]... [--public-peer | --enable-nat] [--disable-nat] [--creator-mode] [--headless]";
}

std::string CNodeOptions::mistakesLine(const std::vector<std::string>& mistakes) {
    std::string line;
    for (const std::string& m : mistakes) line += (line.empty() ? "" : "; ") + m;
    return line;
}

std::int32_t CNodeOptions::portNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    std::int64_t value = 0;
    if (!textutil::parseStrictDecimal(text, value) || value < 1 || value > 65535) return -1;
    return static_cast<std::int32_t>(value);
}
