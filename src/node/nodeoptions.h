// The node's command line: the tests over its argument list, and the merge of
// the options with "varnel.conf" into the settings that start-up keeps.
//
// Every option word is matched exactly (case-sensitive, whole argument). The
// flag tests look at every argument after the program name. The readers
// take values as they stand: the ports go as text to the network start-up,
// which reports one that the server refuses.
//
// Start-up checks the whole argument list first (argumentMistakes) and ends
// with status 2 on a mistake, before any file, wallet or store is made or
// erased; so the readers only ever see a list without one (no option word
// in a value's place, no unknown word).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CNetworkConfig;

class CNodeOptions {
public:
    // What start-up derives once from the options and the configuration.
    struct settings {
        std::string nodePort;            // "--node-port", empty when absent
        std::string advertisedUrl;       // "--public-url", else the file's public_peer_url
        bool publicPeerMode = false;     // router mapping wanted
        bool creatorMode = false;        // start the block builder
        std::string apiPort;             // the node port, else "--api-port"
        std::vector<std::string> peers;  // "--peer" values, else possibly default_peer
    };

    // True when any of argv[1] .. argv[argc-1] equals text.
    static bool hasArg(int argc, char** argv, const std::string& text);
    // The argument after the first argv[i] (i >= 1) equal to option; empty
    // when there is none or the option is the last argument.
    static std::string getArgValue(int argc, char** argv, const std::string& option);
    // The argument after every argv[i] equal to option, in order. The scan
    // moves one argument at a time, so a value is itself tested as an option.
    static std::vector<std::string> getArgValues(int argc, char** argv, const std::string& option);

    // The merge rules, in order: node port; advertised URL; public-peer mode
    // (the file's enable_nat or "--enable-nat"/"--public-peer", and never with
    // "--disable-nat"); creator mode; API port; peer list, where the file's
    // default_peer is used only when no "--peer" word is given, the node
    // would not list its own advertised URL, and a node port does not come
    // without an advertised URL.
    static settings derive(int argc, char** argv, const CNetworkConfig& config);

    // Creator mode: the file's creator_mode (on unless the file switches it
    // off), or "--creator-mode" or "--enable-block-creation". Start-up and
    // every pass of the block builder decide it by this one rule.
    static bool creatorModeEnabled(int argc, char** argv, const CNetworkConfig& config);

    // "gui", "--gui" or "launchgui" anywhere.
    static bool guiRequested(int argc, char** argv);
    // "--headless", "--no-cli" or "headless" anywhere.
    static bool headlessRequested(int argc, char** argv);
    // argv[1] is exactly "reset".
    static bool resetRequested(int argc, char** argv);
    // Genesis mode: argv[1] is exactly "genesis" and an argument follows it,
    // which is the new network's name (stored in *name when given).
    static bool genesisRequested(int argc, char** argv, std::string* name = nullptr);

    // The mistakes of the argument list, in argument order, each naming its
    // word: a word that is neither an option word nor the value after one
    // ("--node-port", "--api-port", "--public-url", "--peer") nor the name
    // after a first "genesis"; "genesis" or "reset" anywhere but first; an
    // option without its value, or with an option word in its place; a
    // "--peer" value that is not an http or https origin (the peer registry's
    // rule, CPeerUrl::normalizePeerUrl); a first "genesis" without a name, or
    // with an option word or a word beginning with "-" in its place; a
    // "--node-port" or "--api-port" value that is not a port number
    // (portNumber), even where the other option overrides it. Empty when
    // there is none.
    static std::vector<std::string> argumentMistakes(int argc, char** argv);
    // The one line that reports them (no line end): the mistakes joined by
    // "; ". Empty when there is none.
    static std::string mistakesLine(const std::vector<std::string>& mistakes);
    // The usage hint: every option word in its form.
    static const char* usage();

    // The port number of a port text: its value when the text is a decimal
    // number from 1 to 65535 (digits only), else -1.
    static std::int32_t portNumber(const std::string& text);
};
