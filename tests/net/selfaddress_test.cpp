// Whether a URL names this machine on the node's own port: every spelling of
// loopback and the unspecified address a request would reach this machine
// by, an address of one of its interfaces, and what is someone else.
#include <gtest/gtest.h>

#include "net/selfaddress.h"
#include "support/hostaddress.h"

namespace {

using testsupport::interfaceAddress;

TEST(SelfAddress, Hosts) {
    const struct {
        std::string host;
        bool self;
    } cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"localhost.", true},
        {"node.localhost", true},
        {"127.0.0.1", true},
        {"127.9.8.7", true},
        {"127.1", true},
        {"2130706433", true},
        {"0x7f.0.0.1", true},
        {"0177.0.0.1", true},
        {"0.0.0.0", true},
        {"0", true},
        {"[::1]", true},
        {"[::]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"[::ffff:127.0.0.1]", true},
        // Someone else, or names that are not resolved here.
        {"a.example", false},
        {"localhost.example", false},
        {"127.0.0.1.example", false},
        {"notlocalhost", false},
        {"192.0.2.1", false},
        {"128.0.0.1", false},
        {"[2001:db8::1]", false},
        {"[::ffff:192.0.2.1]", false},
        {"[::1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CSelfAddress::isThisMachine(c.host), c.self) << c.host;
    const std::string own = interfaceAddress();
    if (!own.empty()) {
        EXPECT_TRUE(CSelfAddress::isThisMachine(own)) << own;
    }
}

// Names of the hosts file count when the file gives them an address of this
// machine, whatever their case or a trailing dot; the first line that names
// one decides, as the resolver reads the file.
TEST(SelfAddress, NamesOfTheHostsFile) {
    const std::string own = interfaceAddress();
    testsupport::ScopedHostsFile hosts(
        "127.0.0.1\tlocalhost\n"
        "127.0.1.1 thishost.example thishost  # a comment\n"
        "# 127.0.0.1 commented\n"
        "::1 ip6-localhost ip6-loopback\n"
        "192.0.2.77 elsewhere\n"
        "192.0.2.78 thishost\n"
        "not-an-address hostile\n" +
        (own.empty() ? std::string() : own + " ownname\n"));
    const struct {
        std::string name;
        std::string address;
    } cases[] = {
        {"thishost", "127.0.1.1"}, {"ThisHost.", "127.0.1.1"}, {"thishost.example", "127.0.1.1"},
        {"ip6-loopback", "[::1]"}, {"elsewhere", ""},          {"commented", ""},
        {"hostile", ""},           {"a.example", ""},          {"ownname", own},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSelfAddress::hostsFileAddress(c.name), c.address) << c.name;
        EXPECT_EQ(CSelfAddress::isThisMachine(c.name), !c.address.empty()) << c.name;
    }
    EXPECT_TRUE(CSelfAddress::isListeningUrl("http://ThisHost:8080/x", 8080));
}

TEST(SelfAddress, ListeningUrls) {
    EXPECT_TRUE(CSelfAddress::isListeningUrl("http://127.0.0.1:8080", 8080));
    EXPECT_TRUE(CSelfAddress::isListeningUrl("http://localhost:8080/api/wallet/send", 8080));
    EXPECT_TRUE(CSelfAddress::isListeningUrl("http://127.1", 80));
    EXPECT_TRUE(CSelfAddress::isListeningUrl("https://[::1]", 443));
    // Another port of this machine is another node; no port is no node.
    EXPECT_FALSE(CSelfAddress::isListeningUrl("http://127.0.0.1:8081", 8080));
    EXPECT_FALSE(CSelfAddress::isListeningUrl("http://127.0.0.1", 8080));
    EXPECT_FALSE(CSelfAddress::isListeningUrl("http://127.0.0.1:8080", 0));
    EXPECT_FALSE(CSelfAddress::isListeningUrl("http://a.example:8080", 8080));
    EXPECT_FALSE(CSelfAddress::isListeningUrl("http://127.0.0.1:8080?x", 8080));
}

}  // namespace
