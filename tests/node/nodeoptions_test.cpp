#include "node/nodeoptions.h"

#include "ledger/networkconfig.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// argv as the program gets it: the program name first.
struct Args {
    // The pointers refer to the buffers of the strings in words_, so they are taken after the
    // program name is inserted, which moves the other strings. words_ must not change afterwards,
    // and an Args should be used where it was built: a copy would still point into the strings of
    // the original. One word, "reset", gives argc 2.
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        words_.insert(words_.begin(), "varnel");
        for (std::string& w : words_) ptrs_.push_back(&w[0]);
        // The null entry closes argv as main() receives it and is not counted by argc(), which
        // takes its number from words_.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// The configuration as start-up reads it: "varnel.conf" with these lines.
CNetworkConfig configFrom(const std::string& text) {
    // The path is relative, so the file goes to the current directory; the calling test keeps a
    // ScopedWorkDir for its whole loop.
    testsupport::spit("varnel.conf", text);
    return CNetworkConfig::load("varnel.conf");
}

// Rows are filled by position, so the order of the fields matters: nodePort and url are both
// strings, and swapping them would still compile. nat is compared with publicPeerMode and creator
// with creatorMode.
struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string conf;
    // Expected settings.
    std::string nodePort;
    std::string url;
    bool nat;
    bool creator;
    std::string apiPort;
    std::vector<std::string> peers;
};

// Ends in a newline so that it can follow another configuration line in the same text. The slash
// at the end of the URL is expected back unchanged in the peer list, although it is ignored when
// the URL is compared with the node's own.
const std::string kDefaultPeer = "default_peer=http://seed.example:8080/\n";

// The port rows fix an order of precedence: --node-port sets both nodePort and apiPort, whatever
// --api-port says, while --api-port alone leaves nodePort empty. For the two switches,
// --disable-nat beats the other flags and the file, and block creation is on unless the file turns
// it off and no flag turns it back on.
TEST(NodeOptions, SettingsFromCommandLineAndConfiguration) {
    testsupport::ScopedWorkDir work("varnel-options");
    const std::vector<Case> cases = {
        {"nothing at all: the file's defaults", {}, "", "", "", false, true, "", {}},
        {"default peer used without options", {}, kDefaultPeer, "", "", false, true, "", {"http://seed.example:8080/"}},
        {"--peer values in order, default peer kept out",
         {"--peer", "http://a:1", "--peer", "http://b:2"},
         kDefaultPeer,
         "",
         "",
         false,
         true,
         "",
         {"http://a:1", "http://b:2"}},
        {"a value is itself tested as an option",
         {"--peer", "--peer", "http://b:2"},
         kDefaultPeer,
         "",
         "",
         false,
         true,
         "",
         {"--peer", "http://b:2"}},
        {"--peer as the last argument: no peer, no default", {"--peer"}, kDefaultPeer, "", "", false, true, "", {}},
        {"node port without an advertised URL keeps the default peer out",
         {"--node-port", "8080"},
         kDefaultPeer,
         "8080",
         "",
         false,
         true,
         "8080",
         {}},
        {"node port with an advertised URL uses the default peer",
         {"--node-port", "8080", "--public-url", "http://me:8080"},
         kDefaultPeer,
         "8080",
         "http://me:8080",
         false,
         true,
         "8080",
         {"http://seed.example:8080/"}},
        {"api port alone: default peer used",
         {"--api-port", "9000"},
         kDefaultPeer,
         "",
         "",
         false,
         true,
         "9000",
         {"http://seed.example:8080/"}},
        {"node port wins over api port",
         {"--api-port", "9000", "--node-port", "8080"},
         "",
         "8080",
         "",
         false,
         true,
         "8080",
         {}},
        {"the first of two node ports counts",
         {"--node-port", "8080", "--node-port", "8081"},
         "",
         "8080",
         "",
         false,
         true,
         "8080",
         {}},
        {"advertised URL equal to the default peer up to slashes: not listed",
         {"--public-url", "http://seed.example:8080///"},
         kDefaultPeer,
         "",
         "http://seed.example:8080///",
         false,
         true,
         "",
         {}},
        {"advertised URL from the file",
         {},
         "public_peer_url=http://me:1\n" + kDefaultPeer,
         "",
         "http://me:1",
         false,
         true,
         "",
         {"http://seed.example:8080/"}},
        {"--public-url before the file's URL",
         {"--public-url", "http://cli:2"},
         "public_peer_url=http://me:1\n",
         "",
         "http://cli:2",
         false,
         true,
         "",
         {}},
        {"file's own URL equals its default peer",
         {},
         "public_peer_url=http://seed.example:8080\n" + kDefaultPeer,
         "",
         "http://seed.example:8080",
         false,
         true,
         "",
         {}},
        {"--enable-nat", {"--enable-nat"}, "", "", "", true, true, "", {}},
        {"--public-peer", {"--public-peer"}, "", "", "", true, true, "", {}},
        {"the file's enable_nat", {}, "enable_nat=yes\n", "", "", true, true, "", {}},
        {"--disable-nat wins over both",
         {"--enable-nat", "--disable-nat"},
         "enable_nat=1\n",
         "",
         "",
         false,
         true,
         "",
         {}},
        {"file switches creation off", {}, "creator_mode=off\n", "", "", false, false, "", {}},
        {"--creator-mode over a file that switches it off",
         {"--creator-mode"},
         "creator_mode=0\n",
         "",
         "",
         false,
         true,
         "",
         {}},
        {"--enable-block-creation over the alias",
         {"--enable-block-creation"},
         "enable_block_creation=no\n",
         "",
         "",
         false,
         true,
         "",
         {}},
        {"option words are case-sensitive",
         {"--Creator-Mode", "--ENABLE-NAT"},
         "creator_mode=off\n",
         "",
         "",
         false,
         false,
         "",
         {}},
        {"a flag given as another option's value still counts",
         {"--public-url", "--enable-nat"},
         "",
         "",
         "--enable-nat",
         true,
         true,
         "",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args args(c.args);
        // Written for each case, also when conf is empty, so that the lines of the case before do
        // not stay in force.
        const CNetworkConfig config = configFrom(c.conf);
        const CNodeOptions::settings s = CNodeOptions::derive(args.argc(), args.argv(), config);
        EXPECT_EQ(s.nodePort, c.nodePort);
        EXPECT_EQ(s.advertisedUrl, c.url);
        EXPECT_EQ(s.publicPeerMode, c.nat);
        EXPECT_EQ(s.creatorMode, c.creator);
        // The creator setting can also be asked for on its own; both ways must agree for the same
        // arguments and file.
        EXPECT_EQ(s.creatorMode, CNodeOptions::creatorModeEnabled(args.argc(), args.argv(), config));
        EXPECT_EQ(s.apiPort, c.apiPort);
        EXPECT_EQ(s.peers, c.peers);
    }
}

TEST(NodeOptions, ArgumentTests) {
    // "headless" stands here as the value of --public-url, "gui2" merely starts with a known word,
    // and "--node-port" has nothing after it.
    Args a({"--public-url", "headless", "gui2", "--node-port"});
    EXPECT_TRUE(CNodeOptions::headlessRequested(a.argc(), a.argv())) << "a value still counts as a word";
    EXPECT_FALSE(CNodeOptions::guiRequested(a.argc(), a.argv())) << "whole arguments only";
    EXPECT_EQ(CNodeOptions::getArgValue(a.argc(), a.argv(), "--node-port"), "") << "an option last has no value";
    EXPECT_FALSE(CNodeOptions::hasArg(a.argc(), a.argv(), "varnel")) << "the program name is not an argument";

    for (const char* word : {"gui", "--gui", "launchgui"}) {
        // The word comes third on purpose: unlike "reset" and "genesis", it counts in a later
        // position too.
        Args g({"--peer", "x", word});
        EXPECT_TRUE(CNodeOptions::guiRequested(g.argc(), g.argv())) << word;
    }
    for (const char* word : {"--headless", "--no-cli", "headless"}) {
        Args h({word});
        EXPECT_TRUE(CNodeOptions::headlessRequested(h.argc(), h.argv())) << word;
    }

    Args reset({"reset"}), laterReset({"--peer", "x", "reset"});
    EXPECT_TRUE(CNodeOptions::resetRequested(reset.argc(), reset.argv()));
    EXPECT_FALSE(CNodeOptions::resetRequested(laterReset.argc(), laterReset.argv())) << "first argument only";

    std::string name;
    // The name must directly follow "genesis", which must itself be the first argument; options
    // after the name, such as --creator-mode, do no harm.
    Args genesis({"genesis", "devnet", "--creator-mode"}), bare({"genesis"}), later({"--x", "genesis", "devnet"});
    EXPECT_TRUE(CNodeOptions::genesisRequested(genesis.argc(), genesis.argv(), &name));
    EXPECT_EQ(name, "devnet");
    EXPECT_FALSE(CNodeOptions::genesisRequested(bare.argc(), bare.argv())) << "no name: not genesis mode";
    EXPECT_FALSE(CNodeOptions::genesisRequested(later.argc(), later.argv()));
}

TEST(NodeOptions, StartUpMistakesAreNamed) {
    // Used as it stands when nothing follows "genesis"; the rows add the refused word when
    // something does.
    const std::string noName = "\"genesis\" needs the name of the new network after it";
    const std::string noUrl = "\"--peer\" needs an http:// or https:// URL such as http://127.0.0.1:8080, not ";
    const auto noPort = [](const std::string& option, const std::string& value) {
        return "\"" + option + "\" needs a port number from 1 to 65535, not \"" + value + "\"";
    };
    // An option word is not used up as the value of the option before it but is checked in its own
    // right. So "--public-url genesis x" gives three mistakes: the missing value, "genesis" out of
    // place and "x" unknown. An empty string does count as a value and is refused as a port. Both
    // ports are checked even though one would win. In the last row the escape byte comes back as
    // "?", so printing the message cannot clear the screen.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> mistakes;
    } cases[] = {
        {{}, {}},
        {{"genesis", "mynet", "--node-port", "8080", "--public-url", "http://a:1", "--headless"}, {}},
        {{"reset"}, {}},
        {{"--peer", "http://a:1", "--peer", "https://b.example/x/", "--creator-mode", "gui", "--no-cli", "headless",
          "--enable-nat", "--disable-nat"},
         {}},
        // Values that are no port number, whichever port counts.
        {{"--node-port", "8080", "--api-port", "65535"}, {}},
        {{"--node-port", "abc", "--api-port", "0"}, {noPort("--node-port", "abc"), noPort("--api-port", "0")}},
        {{"--node-port", "99999"}, {noPort("--node-port", "99999")}},
        {{"--api-port", "-1"}, {noPort("--api-port", "-1")}},
        {{"--api-port", ""}, {noPort("--api-port", "")}},
        {{"--node-port", " 80"}, {noPort("--node-port", " 80")}},
        // Values missing or taken by an option word.
        {{"--peer"}, {"\"--peer\" needs a value after it"}},
        {{"--headless", "--node-port"}, {"\"--node-port\" needs a value after it"}},
        {{"--node-port", "--headless"}, {"\"--node-port\" needs a value after it, not the option \"--headless\""}},
        {{"--peer", "--peer", "http://b:2"}, {"\"--peer\" needs a value after it, not the option \"--peer\""}},
        {{"--public-url", "genesis", "x"},
         {"\"--public-url\" needs a value after it, not the option \"genesis\"",
          "\"genesis\" must be the first argument", "unknown option \"x\""}},
        // Peers the registry would not take.
        {{"--peer", "127.0.0.1:8080"}, {noUrl + "\"127.0.0.1:8080\""}},
        {{"--peer", "ftp://a:1"}, {noUrl + "\"ftp://a:1\""}},
        {{"--peer", "http://a:1?x=1"}, {noUrl + "\"http://a:1?x=1\""}},
        // Genesis without a name of its own.
        {{"genesis"}, {noName}},
        {{"genesis", "--headless"}, {noName + ", not \"--headless\""}},
        {{"genesis", "--node-port", "8080"}, {noName + ", not \"--node-port\""}},
        {{"genesis", "headless"}, {noName + ", not \"headless\""}},
        {{"genesis", "-net"}, {noName + ", not \"-net\""}},
        // Words out of place or unknown.
        {{"--headless", "genesis", "mynet"}, {"\"genesis\" must be the first argument", "unknown option \"mynet\""}},
        {{"--headless", "reset"}, {"\"reset\" must be the first argument"}},
        {{"reset", "reset"}, {"\"reset\" must be the first argument"}},
        {{"--node-prot", "8080"}, {"unknown option \"--node-prot\"", "unknown option \"8080\""}},
        {{"\x1b[2J"}, {"unknown option \"?[2J\""}},
    };
    for (const auto& c : cases) {
        Args a(c.args);
        // Compares whole lists, so the number of mistakes and their order, which follows the
        // arguments, are part of what is tested.
        EXPECT_EQ(CNodeOptions::argumentMistakes(a.argc(), a.argv()), c.mistakes) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(CNodeOptions::mistakesLine({}), "");
    EXPECT_EQ(CNodeOptions::mistakesLine({"a", "b"}), "a; b");
}

// -1 marks text that is not a port. The text must be digits from end to end, without sign or
// space, and its value from 1 to 65535; a leading zero is accepted and read as decimal, so "08080"
// gives 8080. The twenty nines exceed what 64 bits can hold, so a conversion that wrapped or threw
// would show up here.
TEST(NodeOptions, PortNumbers) {
    for (const auto& [text, port] : std::vector<std::pair<std::string, std::int32_t>>{{"1", 1},
                                                                                      {"8080", 8080},
                                                                                      {"65535", 65535},
                                                                                      {"08080", 8080},
                                                                                      {"0", -1},
                                                                                      {"65536", -1},
                                                                                      {"99999", -1},
                                                                                      {"-1", -1},
                                                                                      {"+80", -1},
                                                                                      {" 80", -1},
                                                                                      {"80 ", -1},
                                                                                      {"abc", -1},
                                                                                      {"http", -1},
                                                                                      {"", -1},
                                                                                      {"99999999999999999999", -1}})
        EXPECT_EQ(CNodeOptions::portNumber(text), port) << text;
}

}  // namespace
