/*
 * Plays NAT-PMP and UPnP routers over real sockets. A FakeUdpResponder thread receives a datagram,
 * records it and sends whatever its script returns; natPmpScript builds such a script, and
 * FakeUpnpGateway pairs a responder for the search with an HTTP server for the description and
 * SOAP calls. Tests read the recorded requests back from their own thread, so the records and the
 * script are shared under one mutex.
 */
#include "support/fakerouter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/polluntil.h"

namespace routertest {

namespace {

// Binds to port 0 so that the kernel picks a free port, then reads it back with getsockname; port
// is in host byte order. The caller owns the descriptor. Failure to open or bind throws.
int boundUdpSocket(const std::string& address, std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("udp socket");
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &own.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) {
        close(fd);
        throw std::runtime_error("udp bind " + address);
    }
    socklen_t size = sizeof(own);
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size);
    port = ntohs(own.sin_port);
    return fd;
}

std::string bytesText(const bytes& data) { return std::string(data.begin(), data.end()); }

}  // namespace

// Holds the first digit of a pair in high until the second arrives, -1 meaning that none is held:
// "82" holds 8, then pushes 8 * 16 + 2 = 130. The input must be hex digits and blanks in whole
// pairs, as nothing here checks it.
bytes hexBytes(const std::string& hex) {
    bytes out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10.
        const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + value));
            high = -1;
        }
    }
    return out;
}

FakeUdpResponder::FakeUdpResponder(Script script, const std::string& address) : script_(std::move(script)) {
    fd_ = boundUdpSocket(address, port_);
    // Started last, because loop uses fd_ and script_ at once. The socket is already bound, so a
    // datagram sent before the first poll waits in its buffer.
    thread_ = std::thread(&FakeUdpResponder::loop, this);
}

FakeUdpResponder::~FakeUdpResponder() {
    stopping_ = true;
    // The thread must be gone before the socket is closed, since it polls and sends on fd_. Any
    // script delay still running is waited out here.
    thread_.join();
    close(fd_);
}

std::vector<std::string> FakeUdpResponder::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool FakeUdpResponder::waitForRequests(std::size_t count, int timeoutMs) const {
    return testsupport::pollUntil([&] { return requests().size() >= count; }, std::chrono::milliseconds(timeoutMs));
}

// Applies from the next datagram recorded; replies already under way come from the copy that loop
// took.
void FakeUdpResponder::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

void FakeUdpResponder::loop() {
    while (!stopping_) {
        pollfd wait{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long an idle loop takes to notice stopping_. A timeout or an
        // interrupted poll just goes round again.
        if (poll(&wait, 1, 50) != 1) continue;
        char buffer[4096];
        sockaddr_in from{};
        socklen_t fromSize = sizeof(from);
        const ssize_t got = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (got < 0) continue;
        const std::string request(buffer, static_cast<std::size_t>(got));
        Script script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            // Copied so that the script and its delays run without the lock; otherwise requests()
            // and setScript would block while a reply is held back.
            script = script_;
        }
        for (const Datagram& reply : script(request)) {
            // Delays add up, as the replies leave in order from this one thread: delays of 100 and
            // 50 ms send the second about 150 ms after the request. No other datagram is received
            // meanwhile.
            if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
            int fd = fd_;
            std::uint16_t ignored = 0;
            // A socket of its own gives this reply another source address and port, which is how a
            // client can tell it from the router's answer.
            if (!reply.strangerAddress.empty()) fd = boundUdpSocket(reply.strangerAddress, ignored);
            sendto(fd, reply.payload.data(), reply.payload.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
            if (fd != fd_) close(fd);
        }
    }
}

// Tells requests apart by length and opcode: 2 bytes with opcode 0 ask for the external address,
// 12 bytes with opcode 2 for a TCP mapping. Other requests, and kinds switched off in b, get no
// reply. b is captured by value, so the script does not depend on the caller's struct.
FakeUdpResponder::Script natPmpScript(const NatPmpBehaviour& b) {
    return [b](const std::string& request) {
        std::vector<Datagram> out;
        if (request.size() == 2 && request[1] == 0 && b.answerAddress) {
            // Version 0, opcode 128 + 0, result code 0 and an epoch of 100 seconds; the four
            // address bytes make it a 12-byte reply.
            bytes reply = hexBytes("0080 0000 00000064");
            in_addr address{};
            inet_pton(AF_INET, b.external.c_str(), &address);
            // s_addr is already in network byte order, so its bytes are copied as they lie.
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
            reply.insert(reply.end(), raw, raw + 4);
            out.push_back({bytesText(reply), "", 0});
        } else if (request.size() == 12 && request[1] == 2 && b.answerMapping) {
            bytes reply = hexBytes("0082 0000 00000064");
            // The result code is big-endian: 3 becomes 00 03. The echoed fields follow even when
            // it reports an error.
            reply[2] = static_cast<std::uint8_t>(b.resultCode >> 8);
            reply[3] = static_cast<std::uint8_t>(b.resultCode);
            reply.insert(reply.end(), request.begin() + 4, request.begin() + 12);  // ports and lifetime echoed
            out.push_back({bytesText(reply), "", 0});
        }
        return out;
    };
}

// Reads the big-endian lifetime in the last four bytes of each TCP mapping request: 00 00 0E 10
// gives 14 * 256 + 16 = 3600. A request to delete a mapping shows up as 0.
std::vector<std::uint32_t> mappingLifetimes(const std::vector<std::string>& requests) {
    std::vector<std::uint32_t> out;
    for (const std::string& r : requests) {
        if (r.size() != 12 || r[1] != 2) continue;
        std::uint32_t value = 0;
        // The cast keeps bytes above 127 from turning negative where char is signed.
        for (int i = 8; i < 12; ++i) value = value * 256 + static_cast<std::uint8_t>(r[i]);
        out.push_back(value);
    }
    return out;
}

std::string ssdpAnswer(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
           "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "LOCATION: " +
           location + "\r\n\r\n";
}

// The forwarding service is listed first with a control URL of its own, so a client that takes the
// first controlURL without checking the service type picks the wrong one.
std::string FakeUpnpGateway::description(const std::string& controlUrl, const std::string& serviceType) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
           "<controlURL>/ctl/L3F</controlURL></service>"
           "<service><serviceType>" +
           serviceType + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>" +
           controlUrl + "</controlURL></service></serviceList></device></root>";
}

// The HTTP server is made first because the search answer must carry its URL. Its handler reads
// behaviour_ through this, so the gateway must stay at one address while the server runs.
FakeUpnpGateway::FakeUpnpGateway(const UpnpBehaviour& behaviour) : behaviour_(behaviour) {
    http_ = std::make_unique<peertest::ScriptedPeer>([this](const peertest::PeerRequest& request) {
        if (request.method == "GET" && request.target == "/rootDesc.xml")
            return peertest::answer(behaviour_.description.empty() ? description("/ctl/IPConn")
                                                                   : behaviour_.description);
        if (request.method != "POST" || request.target != "/ctl/IPConn") return peertest::notFound();
        const std::string action = request.header("SOAPAction");
        const std::string fault =
            "<s:Envelope><s:Body><s:Fault><faultstring>UPnPError</faultstring></s:Fault>"
            "</s:Body></s:Envelope>";
        // Matching from the '#' on recognises the action whatever service type and quotes surround
        // it.
        if (action.find("#AddPortMapping") != std::string::npos)
            return behaviour_.addStatus == 200 ? peertest::answer(
                                                     "<s:Envelope><s:Body><u:AddPortMappingResponse/>"
                                                     "</s:Body></s:Envelope>")
                                               : peertest::answer(fault, behaviour_.addStatus);
        if (action.find("#GetExternalIPAddress") != std::string::npos)
            return behaviour_.external.empty() ? peertest::answer(fault, 500)
                                               : peertest::answer(
                                                     "<s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
                                                     "<NewExternalIPAddress>" +
                                                     behaviour_.external +
                                                     "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                                                     "</s:Body></s:Envelope>");
        if (action.find("#DeletePortMapping") != std::string::npos) return peertest::answer("<s:Envelope/>");
        return peertest::answer(fault, 500);
    });
    const std::string location = http_->url() + "/rootDesc.xml";
    const bool answer = behaviour_.answerSearch;
    // Captures copies, so the responder's thread touches nothing of the gateway. The search text
    // is not examined: each datagram is answered, or none when answerSearch is false.
    ssdp_ = std::make_unique<FakeUdpResponder>([location, answer](const std::string&) {
        std::vector<Datagram> out;
        if (answer) out.push_back({ssdpAnswer(location), "", 0});
        return out;
    });
}

std::vector<std::string> FakeUpnpGateway::actions() const {
    std::vector<std::string> out;
    for (const peertest::PeerRequest& r : http_->requests())
        if (r.method == "POST") out.push_back(r.header("SOAPAction"));
    return out;
}

}  // namespace routertest
