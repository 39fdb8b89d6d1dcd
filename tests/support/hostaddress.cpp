/*
 * Finds a non-loopback IPv4 address of the machine and swaps the hosts file that CSelfAddress
 * uses. The swap is a static setting, so scopes must not overlap.
 */
#include "support/hostaddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

#include "net/selfaddress.h"
#include "support/workdir.h"

namespace testsupport {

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

ScopedHostsFile::ScopedHostsFile(const std::string& lines) {
    char name[] = "/tmp/varnel-hosts-XXXXXX";
    const int fd = ::mkstemp(name);
    // mkstemp serves to reserve a unique name; the lines are written by path.
    if (fd >= 0) ::close(fd);
    path_ = name;
    spit(path_, lines);
    CSelfAddress::setHostsFile(path_);
}

ScopedHostsFile::~ScopedHostsFile() {
    // Reset before the file is removed, so the setting does not name a deleted file.
    CSelfAddress::setHostsFile(std::string());
    ::unlink(path_.c_str());
}

}  // namespace testsupport
