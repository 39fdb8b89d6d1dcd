// The one form of a peer's host: the numeric IPv4 forms, case, a trailing
// dot, IPv4-mapped IPv6, "localhost" and the hosts file's names of this
// machine, and the origin and address by which the registry tells servers
// apart.
#include <gtest/gtest.h>

#include "net/peerhost.h"
#include "support/hostaddress.h"

namespace {

TEST(PeerHost, CanonicalHosts) {
    testsupport::ScopedHostsFile hosts("127.0.1.1 thishost\n192.0.2.77 elsewhere\n");
    const struct {
        std::string host;
        std::string canonical;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"0X7F.0.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"0", "0.0.0.0"},
        {"0.0.0.0", "0.0.0.0"},
        {"192.0.2.1.", "192.0.2.1"},
        {"LocalHost", "127.0.0.1"},
        {"localhost.", "127.0.0.1"},
        {"node.localhost", "127.0.0.1"},
        {"[::ffff:127.0.0.1]", "127.0.0.1"},
        {"[::ffff:7f00:1]", "127.0.0.1"},
        {"[::FFFF:C000:0201]", "192.0.2.1"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[2001:DB8:0::1]", "[2001:db8::1]"},
        {"[::1", ""},
        {"[1:2]", ""},
        {"ThisHost.", "127.0.1.1"},
        // A name the hosts file gives another machine stays a name.
        {"elsewhere", "elsewhere"},
        {"Node-1.Example.", "node-1.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(CPeerHost::canonicalHost(c.host), c.canonical) << c.host;
}

TEST(PeerHost, UrlsOriginsAndAddresses) {
    testsupport::ScopedHostsFile hosts("127.0.1.1 thishost\n");
    EXPECT_EQ(CPeerHost::canonicalUrl(" http://0x7f000001:8080/a1/ \n"), "http://127.0.0.1:8080/a1");
    EXPECT_EQ(CPeerHost::canonicalUrl("https://A.Example./x"), "https://a.example/x");
    EXPECT_EQ(CPeerHost::canonicalUrl("http://[::ffff:7f00:1]:9"), "http://127.0.0.1:9");
    EXPECT_EQ(CPeerHost::canonicalUrl("http://[::1]:9"), "http://[::1]:9");
    EXPECT_EQ(CPeerHost::canonicalUrl("http://a.example/?x"), "");
    EXPECT_EQ(CPeerHost::canonicalUrl("http://[1:2]:9"), "");

    // One origin whatever the path, the spelling or a default port written
    // out; every address of this machine is one.
    const std::string origin = CPeerHost::originOf("http://127.0.0.1:8080");
    EXPECT_EQ(origin, "http://127.0.0.1:8080");
    std::vector<std::string> same = {
        "http://127.0.0.1:8080/a24",      "http://127.1:8080", "http://0:8080/x",       "http://LocalHost:8080",
        "http://[::ffff:127.0.0.1]:8080", "http://[::1]:8080", "http://thishost:8080/y"};
    const std::string own = testsupport::interfaceAddress();
    if (!own.empty()) same.push_back("http://" + own + ":8080");
    for (const std::string& url : same) {
        EXPECT_EQ(CPeerHost::originOf(url), origin) << url;
        EXPECT_EQ(CPeerHost::addressOf(url), "127.0.0.1") << url;
    }
    EXPECT_EQ(CPeerHost::originOf("http://a.example"), CPeerHost::originOf("http://A.example.:80/p"));
    EXPECT_NE(CPeerHost::originOf("http://a.example"), CPeerHost::originOf("https://a.example"));
    EXPECT_NE(CPeerHost::originOf("http://127.0.0.1:8081"), origin);
    EXPECT_EQ(CPeerHost::addressOf("http://127.0.0.1:8081"), "127.0.0.1");
    EXPECT_EQ(CPeerHost::addressOf("https://192.0.2.1:1/x"), "192.0.2.1");
    // An address as a connection reports it.
    EXPECT_EQ(CPeerHost::addressOfHost("192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(CPeerHost::addressOfHost("2001:DB8::1"), "[2001:db8::1]");
    EXPECT_EQ(CPeerHost::addressOfHost("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(CPeerHost::addressOfHost("::1"), "127.0.0.1");
    EXPECT_EQ(CPeerHost::addressOfHost(""), "");
    EXPECT_EQ(CPeerHost::originOf("ftp://a"), "");
    EXPECT_EQ(CPeerHost::addressOf("http://a b"), "");
}

}  // namespace
