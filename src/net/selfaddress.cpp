#include "net/selfaddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "ledger/textutil.h"
#include "net/peerurl.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the machine's interfaces and hosts file say, read again once it is
// a second old: interfaces come and go and the file may change, while a
// registry walk or a peer list asks about many hosts in a row.
constexpr std::chrono::seconds kRereadAfter{1};

struct Snapshot {
    Clock::time_point read;
    bool valid = false;
    std::vector<in_addr> v4;
    std::vector<in6_addr> v6;
    std::string hostsPath;                     // the file the names below come from
    std::map<std::string, std::string> names;  // lower-case name -> first line's address literal
};

std::mutex g_mutex;       // guards the two below
std::string g_hostsFile;  // empty: the system's
Snapshot g_snapshot;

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

// The snapshot, read again when it is old or another hosts file was named.
// Requires g_mutex.
const Snapshot& snapshotLocked() {
    const std::string path = g_hostsFile.empty() ? std::string("/etc/hosts") : g_hostsFile;
    const Clock::time_point now = Clock::now();
    if (g_snapshot.valid && now - g_snapshot.read < kRereadAfter && g_snapshot.hostsPath == path) return g_snapshot;
    Snapshot fresh;
    fresh.read = now;
    fresh.valid = true;
    fresh.hostsPath = path;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr) continue;
            if (i->ifa_addr->sa_family == AF_INET)
                fresh.v4.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
            else if (i->ifa_addr->sa_family == AF_INET6)
                fresh.v6.push_back(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        }
        freeifaddrs(list);
    }
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        if (!(words >> address)) continue;
        const std::string literal = addressLiteral(address);
        // The first line that names a host decides, as the resolver reads it.
        while (words >> name) fresh.names.emplace(textutil::lowercase(name), literal);
    }
    g_snapshot = std::move(fresh);
    return g_snapshot;
}

// An address of one of this machine's interfaces, of family AF_INET
// (address an in_addr) or AF_INET6 (an in6_addr).
bool isInterfaceAddress(int family, const void* address) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const Snapshot& snapshot = snapshotLocked();
    if (family == AF_INET) {
        for (const in_addr& a : snapshot.v4)
            if (std::memcmp(&a, address, sizeof a) == 0) return true;
        return false;
    }
    for (const in6_addr& a : snapshot.v6)
        if (std::memcmp(&a, address, sizeof a) == 0) return true;
    return false;
}

// 127.0.0.0/8 (loopback) and 0.0.0.0/8 (which a connect takes as this
// host) reach this machine whatever its interfaces are.
bool reachesThisMachine(const in_addr& address) {
    const std::uint32_t first = ntohl(address.s_addr) >> 24;
    return first == 127 || first == 0 || isInterfaceAddress(AF_INET, &address);
}

}  // namespace

std::string CSelfAddress::hostsFileAddress(std::string_view name) {
    std::string wanted = textutil::lowercase(name);
    if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
    if (wanted.empty()) return std::string();
    std::string literal;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const Snapshot& snapshot = snapshotLocked();
        const auto it = snapshot.names.find(wanted);
        if (it == snapshot.names.end()) return std::string();
        literal = it->second;
    }
    return !literal.empty() && isThisMachine(literal) ? literal : std::string();
}

void CSelfAddress::setHostsFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hostsFile = path;
    g_snapshot.valid = false;
}

bool CSelfAddress::isLocalhostName(const std::string& name) {
    static const std::string suffix = ".localhost";
    return name == "localhost" ||
           (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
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
    if (isLocalhostName(name)) return true;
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
