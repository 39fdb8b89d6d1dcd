// Fake home routers on 127.0.0.1 for tests of the port mapping: a NAT-PMP
// gateway on a UDP port, and a UPnP gateway made of an SSDP responder (a
// UDP port answering searches by unicast) and an HTTP server for its
// description and control point. Each records what it received and
// answers what the test's script says; nothing leaves the loopback range.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scriptedpeer.h"

namespace routertest {

using bytes = std::vector<std::uint8_t>;

// Bytes written as hex digits, blanks ignored ("0082 0000" -> 00 82 00 00).
bytes hexBytes(const std::string& hex);

// One datagram a fake sends back.
struct Datagram {
    std::string payload;
    // Sent from another socket bound to this address (a stranger); empty
    // sends it from the fake's own socket.
    std::string strangerAddress;
    int delayMs = 0;  // wait before sending
};

// A UDP responder on 127.0.0.1 (or another loopback address): every
// datagram received is recorded and answered with what the script returns.
class FakeUdpResponder {
public:
    using Script = std::function<std::vector<Datagram>(const std::string& request)>;
    explicit FakeUdpResponder(Script script, const std::string& address = "127.0.0.1");
    ~FakeUdpResponder();
    FakeUdpResponder(const FakeUdpResponder&) = delete;
    FakeUdpResponder& operator=(const FakeUdpResponder&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const;
    bool waitForRequests(std::size_t count, int timeoutMs) const;
    void setScript(Script script);

private:
    void loop();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;  // guards script_ and requests_
    Script script_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A NAT-PMP gateway that answers as a real one would, unless told otherwise:
// the external address request with `external`, a mapping request with the
// requested port.
struct NatPmpBehaviour {
    std::string external = "100.128.0.7";
    bool answerAddress = true;
    bool answerMapping = true;
    std::uint16_t resultCode = 0;
};
FakeUdpResponder::Script natPmpScript(const NatPmpBehaviour& behaviour);

// The lifetimes of the mapping requests a NAT-PMP fake received, in order.
std::vector<std::uint32_t> mappingLifetimes(const std::vector<std::string>& requests);

// A UPnP gateway: SSDP answers naming "<http>/rootDesc.xml", a description
// with a WANIPConnection:1 service whose control URL is "/ctl/IPConn", and
// SOAP answers for the three actions.
struct UpnpBehaviour {
    bool answerSearch = true;
    int addStatus = 200;                   // AddPortMapping's HTTP status (500: a SOAP fault)
    std::string external = "100.128.0.9";  // GetExternalIPAddress's address; empty: a fault
    std::string description;               // replaces the standard description when not empty
};

class FakeUpnpGateway {
public:
    explicit FakeUpnpGateway(const UpnpBehaviour& behaviour = UpnpBehaviour());
    // The SSDP port to point the search at.
    std::uint16_t ssdpPort() const { return ssdp_->port(); }
    // "http://127.0.0.1:PORT".
    std::string http() const { return http_->url(); }
    // The standard description, with controlURL as its control URL.
    static std::string description(const std::string& controlUrl,
                                   const std::string& serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1");
    FakeUdpResponder& ssdp() { return *ssdp_; }
    peertest::ScriptedPeer& server() { return *http_; }
    // The SOAPAction headers of the control requests, in order.
    std::vector<std::string> actions() const;

private:
    UpnpBehaviour behaviour_;
    std::unique_ptr<peertest::ScriptedPeer> http_;
    std::unique_ptr<FakeUdpResponder> ssdp_;
};

// An SSDP answer naming location.
std::string ssdpAnswer(const std::string& location);

}  // namespace routertest
