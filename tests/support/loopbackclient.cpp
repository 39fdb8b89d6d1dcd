/*
 * A TCP client with time limits, built on a non-blocking socket. Sending and reading try the
 * system call first and, when it would block, poll for what is left of one deadline. An object
 * serves a single connection, and after reset() it cannot connect again. exchange and exchangeFrom
 * run connect, send and readAll in turn on a client of their own.
 */
#include "support/loopbackclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 0.
int remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// True once poll reports anything, even an error or hangup; the caller's next system call finds
// out which. After a signal the time left is worked out afresh, so signals do not stretch the
// wait.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = poll(&p, 1, remaining(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

LoopbackClient::LoopbackClient(int receiveBuffer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP agrees its window scaling in the handshake.
    if (fd_ >= 0 && receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::connect(unsigned short port, int timeoutMs) { return connectTo("127.0.0.1", port, timeoutMs); }

bool LoopbackClient::connectTo(const std::string& ipv4, unsigned short port, int timeoutMs) {
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (!waitFor(fd_, POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs))) return false;
    // Writable only means that the attempt has ended; SO_ERROR holds 0 on success or the reason,
    // such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool LoopbackClient::connectFrom(const std::string& source, unsigned short port, int timeoutMs) {
    if (fd_ < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) return false;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    return connectTo("127.0.0.1", port, timeoutMs);
}

bool LoopbackClient::send(const std::string& bytes, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part: if 60000 of 100000 bytes go, the next call offers the
        // other 40000. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd_, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

void LoopbackClient::shutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Stops at count bytes, at the peer's close or at the deadline, and returns what has arrived in
// each case. The result can exceed count, since one recv takes up to 65536 bytes and the surplus
// is not kept for the next call.
std::string LoopbackClient::read(std::size_t count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string bytes;
    char buffer[65536];
    while (fd_ >= 0 && !closed_ && bytes.size() < count) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // End of stream and a hard error such as a reset both set closed_ for good, so later
            // reads return empty at once.
            closed_ = true;
        } else if (!waitFor(fd_, POLLIN, deadline)) {
            break;
        }
    }
    return bytes;
}

// npos is the largest size_t, a length never reached, so only a close, an error or the deadline
// ends the read.
std::string LoopbackClient::readAll(int timeoutMs) { return read(std::string::npos, timeoutMs); }

std::string LoopbackClient::readAtLeast(std::size_t count, int timeoutMs) { return read(count, timeoutMs); }

void LoopbackClient::reset() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes close drop unsent data and send a RST instead of the usual
    // FIN.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    // Keeps the destructor from closing a number that may by then belong to another file.
    fd_ = -1;
}

// Each step gets the full timeoutMs, so 1000 can take about 3000 ms in all. If the server keeps
// the connection open, the answer is returned only when the read times out.
std::string exchange(unsigned short port, const std::string& request, int timeoutMs) {
    LoopbackClient client;
    if (!client.connect(port, timeoutMs) || !client.send(request, timeoutMs)) return std::string();
    return client.readAll(timeoutMs);
}

std::string exchangeFrom(const std::string& source, unsigned short port, const std::string& request, int timeoutMs) {
    LoopbackClient client;
    if (!client.connectFrom(source, port, timeoutMs) || !client.send(request, timeoutMs)) return std::string();
    return client.readAll(timeoutMs);
}

}  // namespace testsupport
