// The node's settings for the outside services of the network layer: the
// relay endpoint, the peer-exchange endpoint, the STUN server and the ICE
// link's credentials and local addresses. Each is a line of "settings.dat"
// (CSettingsFile), read afresh at every call, its value trimmed of blanks,
// tabs, carriage returns and line feeds.
//
// Every service is off by default: the program names no host of its own, so
// the node contacts none of them until its operator writes the line. A value
// that is absent, empty or malformed reads as off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CServiceSettings {
public:
    // The pair every node uses when neither credential line is present.
    static constexpr char DEFAULT_ICE_UFRAG[] = "VDC1";
    static constexpr char DEFAULT_ICE_PASSWORD[] = "VarnelSharedIcePass001";
    static constexpr int DEFAULT_STUN_PORT = 3478;

    // The endpoint form: "http://" or "https://", a host (a name, an IPv4
    // address or an IPv6 address in brackets) and optionally ":" and a port,
    // with no path, query or user part, at most
    // peerlimits::max_endpoint_url_bytes bytes; one trailing "/" is dropped.
    // The value so cut when it has that form (after trimming), else empty.
    static std::string endpointOf(std::string_view value);

    // "relay_endpoint:" in the endpoint form; empty when off.
    static std::string relayEndpoint();
    // "peer_exchange_endpoint:" in the endpoint form; empty when off.
    static std::string peerExchangeEndpoint();

    // "stun_server:" when it is an IPv4 or IPv6 address literal (never a
    // name, so nothing resolves names for the link); empty otherwise.
    static std::string stunServer();
    // "stun_port:" when it is 1 to 65535 in decimal digits, else 3478.
    static int stunPort();

    // The ICE credentials: the default pair when both lines are absent;
    // the two values when both are well formed (exactly 4 and exactly 22
    // letters, digits, "+" and "/"). False, with the outputs unchanged, when
    // a line is present but malformed, or only one of them is present.
    static bool iceCredentials(std::string& ufrag, std::string& password);
    // True when the text is a valid username fragment (length 4) or
    // password (length 22) of that alphabet.
    static bool isIceCredential(std::string_view text, std::size_t length);

    // Every "ice_local_address:" value that is an IP address literal, in
    // file order.
    static std::vector<std::string> iceLocalAddresses();

    // True when the text is an IPv4 address in dotted-quad form or an IPv6
    // address as inet_pton reads them.
    static bool isAddressLiteral(std::string_view text);
};
