#include "net/selfaddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "ledger/textutil.h"
#include "net/peerurl.h"

namespace {

// An address of one of this machine's interfaces, of family AF_INET
// (address an in_addr) or AF_INET6 (an in6_addr). The list is read on each
// call: interfaces come and go, and peers are added seldom.
bool isInterfaceAddress(int family, const void* address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
        if (family == AF_INET)
            found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, address,
                                sizeof(in_addr)) == 0;
        else
            found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, address,
                                sizeof(in6_addr)) == 0;
    }
    freeifaddrs(list);
    return found;
}

// 127.0.0.0/8 (loopback) and 0.0.0.0/8 (which a connect takes as this
// host) reach this machine whatever its interfaces are.
bool reachesThisMachine(const in_addr& address) {
    const std::uint32_t first = ntohl(address.s_addr) >> 24;
    return first == 127 || first == 0 || isInterfaceAddress(AF_INET, &address);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool CSelfAddress::isThisMachine(std::string_view host) {
    std::string name = textutil::lowercase(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        in6_addr v6{};
        if (inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr v4{};
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            return reachesThisMachine(v4);
        }
        return isInterfaceAddress(AF_INET6, &v6);
    }
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || endsWith(name, ".localhost")) return true;
    // inet_aton, unlike inet_pton, takes the short and numeric forms that
    // the resolver behind a request takes as well.
    in_addr v4{};
    if (inet_aton(name.c_str(), &v4) == 0) return false;
    return reachesThisMachine(v4);
}

bool CSelfAddress::isListeningUrl(std::string_view url, int port) {
    std::string host;
    int urlPort = 0;
    if (port < 1 || !CPeerUrl::hostAndPort(url, host, urlPort) || urlPort != port) return false;
    return isThisMachine(host);
}
