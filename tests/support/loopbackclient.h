// A TCP client on 127.0.0.1 for tests of the HTTP server: raw bytes in and
// out, every wait a poll with a deadline, and sends that never raise SIGPIPE.
#pragma once

#include <string>

namespace testsupport {

class LoopbackClient {
public:
    // A socket not yet connected; receiveBuffer > 0 sets SO_RCVBUF before the
    // connect, so that a client that does not read stalls the sender soon.
    explicit LoopbackClient(int receiveBuffer = 0);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Connects to 127.0.0.1:port; false when the socket could not be made or
    // the connection not be set up within timeoutMs.
    bool connect(unsigned short port, int timeoutMs = 5000);
    // The same to another IPv4 address: only one inside a network namespace
    // the test made itself, never one outside this machine.
    bool connectTo(const std::string& ipv4, unsigned short port, int timeoutMs = 5000);
    // Connects to 127.0.0.1:port from the loopback address source (such as
    // "127.0.0.2"), so that the server sees another client address.
    bool connectFrom(const std::string& source, unsigned short port, int timeoutMs = 5000);
    // Sends every byte; false on an error or when the deadline passes first.
    bool send(const std::string& bytes, int timeoutMs = 5000);
    // Half-closes: no more bytes will be sent.
    void shutdownSend();
    // Reads until the peer closes (or resets) the connection or the deadline
    // passes; closedByPeer() tells which.
    std::string readAll(int timeoutMs = 5000);
    // Reads until at least `count` bytes have come, the peer closes or the
    // deadline passes.
    std::string readAtLeast(std::size_t count, int timeoutMs = 5000);
    // True when a read saw the end of the stream or a reset.
    bool closedByPeer() const { return closed_; }
    // Closes with a reset (SO_LINGER 0) instead of an orderly close.
    void reset();

private:
    std::string read(std::size_t count, int timeoutMs);

    int fd_ = -1;          // the socket, -1 once closed
    bool closed_ = false;  // the peer ended the stream
};

// One whole exchange on a fresh connection: sends request, then reads until
// the server closes. Empty when the connection failed or nothing came.
std::string exchange(unsigned short port, const std::string& request, int timeoutMs = 5000);
// The same from the loopback address source (another client address to the
// server than 127.0.0.1).
std::string exchangeFrom(const std::string& source, unsigned short port, const std::string& request,
                         int timeoutMs = 5000);

}  // namespace testsupport
