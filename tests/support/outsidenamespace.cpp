/*
 * Lets a test make a real request from an address that is not loopback, by running the work in a
 * child process inside a namespace of its own. In the parent, expectOutsideNamespaceChildPassed
 * starts the child and reads one report line from a pipe; in the child, serveInOutsideNamespace
 * enters the namespace, runs the work and writes that line. The line begins with "S" when the
 * namespace could not be made and "F" when the work failed, each followed by the reason, and is
 * just "P" for a pass. serveApiOnOutsideAddress and outsideRequest are server and client for such
 * work, and both need the address added on entry.
 */
#include "support/outsidenamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "http/api/request_handler.h"
#include "http/server/server.h"
#include "support/childtest.h"
#include "support/loopbackclient.h"

namespace testsupport {

const char kOutsideAddress[] = "198.51.100.1";

namespace {

// The kernel wants an id map in a single write, so a short write counts as failure and is not
// continued.
bool writeProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

std::string enterNamespaceWithOutsideAddress() {
    // Read before unshare: inside the new user namespace the ids show as unmapped until the maps
    // below are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // CLONE_NEWUSER is refused to a process with more than one thread, so this has to run before
    // any thread is started.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // Each map covers one id; for uid 1000 the text is "0 1000 1", which makes root inside the
    // namespace the same user outside.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("identity maps: ") + std::strerror(errno);
    // The socket carries no traffic; the interface ioctls just need a descriptor.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) failure = "SIOCGIFFLAGS";
    req.ifr_flags |= IFF_UP;
    if (failure.empty() && ioctl(fd, SIOCSIFFLAGS, &req) != 0) failure = "SIOCSIFFLAGS";
    // The label "lo:1" adds a second address; setting it on "lo" itself would replace 127.0.0.1.
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, kOutsideAddress, &address.sin_addr);
    std::memcpy(&alias.ifr_addr, &address, sizeof address);
    if (failure.empty() && ioctl(fd, SIOCSIFADDR, &alias) != 0) failure = "SIOCSIFADDR";
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(fd);
    return failure.empty() ? failure : failure + ": " + std::strerror(error);
}

std::string outsideRequest(unsigned short port, const std::string& path, const std::string& headers,
                           const std::string& body) {
    LoopbackClient client;
    if (!client.connectTo(kOutsideAddress, port)) return std::string();
    const std::string text = "POST " + path + " HTTP/1.0\r\n" + headers +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!client.send(text)) return std::string();
    return client.readAll();
}

std::string serveApiOnOutsideAddress(const std::function<std::string(unsigned short port)>& work) {
    using http::server3::reply;
    using http::server3::request;
    auto handler = std::make_shared<http::server3::request_handler>(".");
    std::unique_ptr<http::server3::server> api;
    try {
        // Port "0" lets the system choose. The server is built before the thread starts, so a
        // failure to listen is caught here and returned as text.
        api = std::make_unique<http::server3::server>(
            kOutsideAddress, "0", [handler](const request& req, reply& rep) { handler->handle_request(req, rep); });
    } catch (const std::exception& e) {
        return std::string("cannot listen on the outside address: ") + e.what();
    }
    std::thread serving([&api] { api->run(); });
    const std::string failure = work(api->port());
    // The thread uses api by reference, so it must be stopped and joined before api goes out of
    // scope.
    api->stop();
    serving.join();
    return failure;
}

bool serveInOutsideNamespace(const char* variable, const char* fdVariable, const std::function<std::string()>& work) {
    const char* fdText = std::getenv(fdVariable);
    if (std::getenv(variable) == nullptr || fdText == nullptr) return false;
    const int fd = std::atoi(fdText);
    std::string line;
    const std::string why = enterNamespaceWithOutsideAddress();
    if (!why.empty()) {
        line = "S " + why;
    } else {
        const std::string failure = work();
        line = failure.empty() ? "P" : "F " + failure;
    }
    // The parent reads up to the first newline, so a line break within the reason would cut the
    // report short.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    return true;
}

void expectOutsideNamespaceChildPassed(const std::string& serveTest, const char* variable, const char* fdVariable) {
    ChildTest child = startChildTest(serveTest, {{variable, "1"}}, fdVariable);
    ASSERT_GE(child.pid, 0) << "the namespace child could not be started";
    std::string line;
    char byte = 0;
    while (line.size() < 4096 && readChildByte(child, byte, 30000) && byte != '\n') line.push_back(byte);
    // Cleaned up before the checks, because ASSERT_FALSE and GTEST_SKIP return from this function
    // at once.
    killChildTest(child);
    close(child.readyFd);
    ASSERT_FALSE(line.empty()) << "the namespace child reported nothing";
    if (line[0] == 'S')
        GTEST_SKIP() << "this machine does not let a test make a network namespace (" << line.substr(2)
                     << "); the request from a non-loopback address was not tried";
    // An "F" line fails here too, and the mismatch prints the child's reason.
    EXPECT_EQ(line, "P");
}

}  // namespace testsupport
