#include "net/selfaddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ledger/textutil.h"
#include "net/peerurl.h"

namespace {

std::mutex g_hostsFileMutex;
std::string g_hostsFile;  // empty: the system's

std::string hostsFilePath() {
    std::lock_guard<std::mutex> lock(g_hostsFileMutex);
    return g_hostsFile.empty() ? std::string("/etc/hosts") : g_hostsFile;
}

// An address literal of a hosts file line in the form a URL writes it:
// IPv4 dotted, IPv6 in brackets as inet_ntop gives it; empty when the text
// is neither.
std::string addressLiteral(const std::string& text) {
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? std::string(out) : std::string();
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr)
        return "[" + std::string(out) + "]";
    return std::string();
}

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

std::string CSelfAddress::hostsFileAddress(std::string_view name) {
    std::string wanted = textutil::lowercase(name);
    if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
    if (wanted.empty()) return std::string();
    std::ifstream file(hostsFilePath());
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, alias;
        if (!(words >> address)) continue;
        bool named = false;
        while (!named && words >> alias) named = textutil::lowercase(alias) == wanted;
        if (!named) continue;
        const std::string literal = addressLiteral(address);
        // The first line that names it decides, as the resolver reads it.
        return !literal.empty() && isThisMachine(literal) ? literal : std::string();
    }
    return std::string();
}

void CSelfAddress::setHostsFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_hostsFileMutex);
    g_hostsFile = path;
}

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
    if (inet_aton(name.c_str(), &v4) == 0) return !hostsFileAddress(name).empty();
    return reachesThisMachine(v4);
}

bool CSelfAddress::isListeningUrl(std::string_view url, int port) {
    std::string host;
    int urlPort = 0;
    if (port < 1 || !CPeerUrl::hostAndPort(url, host, urlPort) || urlPort != port) return false;
    return isThisMachine(host);
}
