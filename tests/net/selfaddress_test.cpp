// Whether a URL names this machine on the node's own port: every spelling of
// loopback and the unspecified address a request would reach this machine
// by, an address of one of its interfaces, and what is someone else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "net/selfaddress.h"

namespace {

// The first IPv4 address of an interface that is not loopback, in dotted
// form; empty when the machine has none (a bare network namespace).
std::string interfaceAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string found;
    for (const ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) found = text;
    }
    freeifaddrs(list);
    return found;
}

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
