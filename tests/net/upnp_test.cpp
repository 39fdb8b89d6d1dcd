// The UPnP IGD client against a fake gateway on 127.0.0.1 that answers the
// search by unicast: discovery with its bounds and the LOCATION host rule,
// description parsing, URL resolution, the SOAP request texts and the
// answers of AddPortMapping, GetExternalIPAddress and DeletePortMapping.
#include "net/upnp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "net/peerfetch.h"
#include "support/fakerouter.h"

namespace {

using routertest::Datagram;
using routertest::FakeUdpResponder;
using routertest::FakeUpnpGateway;
using routertest::ssdpAnswer;
using Clock = std::chrono::steady_clock;

class UpnpTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, not before each one, so the HTTP side is ready
    // for all of them.
    static void SetUpTestSuite() { CPeerFetch::initialize(); }

    // A search aimed at a fake's SSDP port, with short listening times.
    static upnp::search toFake(std::uint16_t ssdpPort, int quietMs = 300, int totalMs = 3000) {
        // Search and gateway both point at the loopback address, so the search goes to the fake
        // and not to the multicast group. Listening ends after quietMs without an answer, or after
        // totalMs however many answers still arrive; a test picks the two far apart to tell which
        // limit ended it.
        upnp::search how;
        how.ssdp_address = "127.0.0.1";
        how.ssdp_port = ssdpPort;
        how.quiet_ms = quietMs;
        how.total_ms = totalMs;
        how.gateway.gateway = "127.0.0.1";
        return how;
    }
    // A steady clock is needed here: a change of the system time during a test would otherwise
    // distort the measured span.
    static long msSince(Clock::time_point start) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
};

TEST_F(UpnpTest, SearchDatagrams) {
    // The fake records each request but sends nothing back, so the call returns with an empty list
    // once the quiet time of 100 ms is over.
    FakeUdpResponder fake([](const std::string&) { return std::vector<Datagram>(); });
    EXPECT_TRUE(upnp::discoverUpnpLocations(toFake(fake.port(), 100)).empty());
    const std::vector<std::string> sent = fake.requests();
    const std::vector<std::string> expected = {
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
        "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n",
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
        "ST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n\r\n",
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(UpnpTest, DiscoveryTakesOnlyLocationsOfTheAnsweringHost) {
    // Each search is answered four times: a good location (the same for
    // every search, so it is taken once), one on another host, one over
    // https and one from a sender on another address.
    int round = 0;
    // The counter is captured by reference and must outlive the responder. It is declared first
    // and therefore destroyed last. It makes the names in the second and the last datagram differ
    // from search to search, so those cannot be merged as repeats.
    FakeUdpResponder fake([&round](const std::string&) {
        ++round;
        return std::vector<Datagram>{
            {ssdpAnswer("http://127.0.0.1:5000/rootDesc.xml"), "", 0},
            {ssdpAnswer("http://127.0.0.3:5000/other" + std::to_string(round) + ".xml"), "", 0},
            {ssdpAnswer("https://127.0.0.1:5001/tls.xml"), "", 0},
            {ssdpAnswer("http://127.0.0.1:5002/spoofed.xml"), "127.0.0.2", 0},
            {"HTTP/1.1 200 OK\r\nlocation:http://127.0.0.1:5003/late" + std::to_string(round) + ".xml\r\n\r\n", "", 0},
        };
    });
    const std::vector<std::string> found = upnp::discoverUpnpLocations(toFake(fake.port()));
    // Results keep the order of arrival without repeats. rootDesc.xml is offered by all three
    // searches and listed once, while late1 to late3 show that the answers to each search were
    // read. Their header is written "location:" in small letters with no blank after it, and is
    // understood all the same.
    const std::vector<std::string> expected = {"http://127.0.0.1:5000/rootDesc.xml", "http://127.0.0.1:5003/late1.xml",
                                               "http://127.0.0.1:5003/late2.xml", "http://127.0.0.1:5003/late3.xml"};
    EXPECT_EQ(found, expected);
}

TEST_F(UpnpTest, DiscoveryBounds) {
    // Sixteen locations in all end the listening at once.
    FakeUdpResponder many([](const std::string& request) {
        std::vector<Datagram> out;
        // The three search texts differ in length because their targets do, so the length serves
        // as a tag that keeps the names of one search apart from those of the others: 3 times 10
        // gives 30 different locations, well over the limit of 16.
        const std::string tag = std::to_string(request.size());
        for (int i = 0; i < 10; ++i)
            out.push_back({ssdpAnswer("http://127.0.0.1:6000/" + tag + "-" + std::to_string(i)), "", 0});
        return out;
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(upnp::discoverUpnpLocations(toFake(many.port(), 2000, 5000)).size(), 16u);
    // With a quiet time of 2000 ms, a search that went on listening after the sixteenth location
    // could not return this early.
    EXPECT_LT(msSince(start), 1500);

    // A device that never stops answering is listened to for the total time.
    FakeUdpResponder chatty([](const std::string&) {
        std::vector<Datagram> out;
        // Forty answers 50 ms apart last about 2 seconds. The gaps stay far below the quiet time
        // of 300 ms, so only the total of 800 ms can end the listening. All of them name one
        // location, which is why the result has size 1.
        for (int i = 0; i < 40; ++i) out.push_back({ssdpAnswer("http://127.0.0.1:6000/same"), "", 50});
        return out;
    });
    start = Clock::now();
    EXPECT_EQ(upnp::discoverUpnpLocations(toFake(chatty.port(), 300, 800)).size(), 1u);
    const long elapsed = msSince(start);
    // The lower bound is a little under the 800 ms asked for, which leaves room for timer
    // rounding; the upper one stays below the time the fake goes on sending.
    EXPECT_GE(elapsed, 750);
    EXPECT_LT(elapsed, 1500);

    // Silence ends it after the quiet time; a cleared flag at once.
    FakeUdpResponder silent([](const std::string&) { return std::vector<Datagram>(); });
    start = Clock::now();
    EXPECT_TRUE(upnp::discoverUpnpLocations(toFake(silent.port(), 300, 5000)).empty());
    // Ending between 280 and 1000 ms can only come from the quiet time of 300 ms, as the total
    // here is 5000 ms.
    EXPECT_GE(msSince(start), 280);
    EXPECT_LT(msSince(start), 1000);
    // The flag is already false when the call starts. Both time limits are 3 seconds or more, so a
    // return within 500 ms must come from the flag. The call gets a pointer, so the flag has to
    // live until it returns.
    std::atomic<bool> keepGoing{false};
    start = Clock::now();
    EXPECT_TRUE(upnp::discoverUpnpLocations(toFake(silent.port(), 3000, 5000), &keepGoing).empty());
    EXPECT_LT(msSince(start), 500);
}

TEST_F(UpnpTest, HeaderValues) {
    // Names match in any letter case and only as the whole name of a line, so "X-Location" does
    // not count. A bare "\n" ends a line too, blanks and tabs around the value are cut, the first
    // of two equal headers wins, and a missing one gives an empty string.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"HTTP/1.1 200 OK\r\nLOCATION: x\r\n\r\n", "x"},
        {"HTTP/1.1 200 OK\r\nlocation:x\r\n", "x"},
        {"HTTP/1.1 200 OK\nLocation: \t http://a/b \t\r\nLOCATION: second\r\n", "http://a/b"},
        {"HTTP/1.1 200 OK\r\nX-Location: y\r\n", ""},
        {"HTTP/1.1 200 OK\r\n", ""},
    };
    for (const auto& [answer, value] : table) EXPECT_EQ(upnp::headerValue(answer, "location"), value) << answer;
    // Only ASCII letters are folded; the byte 0xC4 must come back unchanged.
    EXPECT_EQ(upnp::lowerString("AbC-9\xC4"), "abc-9\xC4");
}

TEST_F(UpnpTest, UrlParts) {
    struct Row {
        const char* url;
        bool parses;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    };
    // A URL without a port gets 80, or 443 for "https", and one without a path gets "/". Port 0,
    // an empty host, an empty scheme and a missing "://" all make the parse fail.
    const std::vector<Row> table = {
        {"http://192.168.1.1:5000/rootDesc.xml", true, "http", "192.168.1.1", 5000, "/rootDesc.xml"},
        {"http://router", true, "http", "router", 80, "/"},
        {"https://router/x", true, "https", "router", 443, "/x"},
        {"HTTPS://router/x", true, "HTTPS", "router", 80, "/x"},
        {"http://router:8080", true, "http", "router", 8080, "/"},
        {"http://router:0/x", false, "", "", 0, ""},
        {"http://:80/x", false, "", "", 0, ""},
        {"://router/x", false, "", "", 0, ""},
        {"router/x", false, "", "", 0, ""},
    };
    for (const Row& row : table) {
        upnp::UrlParts parts;
        ASSERT_EQ(upnp::parseUrl(row.url, parts), row.parses) << row.url;
        // After a refused URL the contents of parts are not checked, so the empty columns of those
        // rows are fillers.
        if (!row.parses) continue;
        EXPECT_EQ(parts.scheme, row.scheme) << row.url;
        EXPECT_EQ(parts.host, row.host) << row.url;
        EXPECT_EQ(parts.port, row.port) << row.url;
        EXPECT_EQ(parts.path, row.path) << row.url;
    }
}

TEST_F(UpnpTest, AbsoluteUrls) {
    // A default port is left out of the result: ":80" with http and ":443" with https vanish. A
    // reference without a leading slash replaces what follows the last slash of the base path, so
    // "/dev/rootDesc.xml" and "ctl/IPConn" give "/dev/ctl/IPConn". An empty reference gives the
    // root, not the base itself. An absolute one is returned as it is, even for another host, so a
    // caller that cares about the host has to check it afterwards.
    const std::vector<std::tuple<std::string, std::string, std::string>> table = {
        {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
        {"http://192.168.1.1:80/dev/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1/ctl/IPConn"},
        {"http://192.168.1.1:5000/dev/rootDesc.xml", "ctl/IPConn", "http://192.168.1.1:5000/dev/ctl/IPConn"},
        {"http://192.168.1.1:5000", "ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
        {"https://router:443/a/b", "c", "https://router/a/c"},
        {"http://192.168.1.1:5000/x", "", "http://192.168.1.1:5000/"},
        {"http://192.168.1.1:5000/x", "http://10.1.1.1/ctl", "http://10.1.1.1/ctl"},
        {"not a url", "/ctl", ""},
    };
    for (const auto& [base, reference, result] : table)
        EXPECT_EQ(upnp::absoluteUrl(base, reference), result) << base << " + " << reference;
}

TEST_F(UpnpTest, DescriptionParsing) {
    const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
    struct Row {
        const char* name;
        std::string description;
        bool found;
        const char* type;
        const char* control;
    };
    // Rows join such descriptions into one text to offer several services at once. In the first
    // row PPP comes first and the IP connection is still chosen, so the type decides and not the
    // position.
    const std::string ppp = FakeUpnpGateway::description("/ctl/PPP", "urn:schemas-upnp-org:service:WANPPPConnection:1");
    const std::string ip1 = FakeUpnpGateway::description("/ctl/IP1");
    // The order of preference is WANIPConnection:2, WANIPConnection:1, then WANPPPConnection:1. A
    // service whose control URL is blank is passed over for the next best, and one without a
    // closing tag is not used. The type comes back in its usual spelling even from "URN:", while
    // the control path keeps its letter case, as "/Ctl/X" shows. Blanks around a control URL are
    // cut before it is resolved against the location.
    const std::vector<Row> table = {
        {"IP connection preferred over PPP", ppp + ip1, true, "urn:schemas-upnp-org:service:WANIPConnection:1",
         "http://192.168.1.1:5000/ctl/IP1"},
        {"version 2 preferred",
         ip1 + FakeUpnpGateway::description(" ctl/IP2 ", "urn:schemas-upnp-org:service:WANIPConnection:2"), true,
         "urn:schemas-upnp-org:service:WANIPConnection:2", "http://192.168.1.1:5000/ctl/IP2"},
        {"PPP alone", ppp, true, "urn:schemas-upnp-org:service:WANPPPConnection:1", "http://192.168.1.1:5000/ctl/PPP"},
        {"letter case of the tags",
         "<SERVICE><serviceType>URN:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<ControlURL>/Ctl/X</CONTROLURL></SERVICE>",
         true, "urn:schemas-upnp-org:service:WANIPConnection:1", "http://192.168.1.1:5000/Ctl/X"},
        {"empty control URL, PPP taken instead", FakeUpnpGateway::description("  ") + ppp, true,
         "urn:schemas-upnp-org:service:WANPPPConnection:1", "http://192.168.1.1:5000/ctl/PPP"},
        {"no WAN service",
         "<root><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
         "</serviceType><controlURL>/l3f</controlURL></service></root>",
         false, "", ""},
        {"service never closed",
         "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>/x</controlURL>",
         false, "", ""},
    };
    for (const Row& row : table) {
        std::string type, control;
        EXPECT_EQ(upnp::findUpnpService(location, row.description, type, control), row.found) << row.name;
        if (!row.found) continue;
        EXPECT_EQ(type, row.type) << row.name;
        EXPECT_EQ(control, row.control) << row.name;
    }
    // Opening and closing tag may differ in letter case and the opening one may carry attributes.
    // Without a closing tag there is no value, even if text follows, and a self-closed tag gives
    // an empty one.
    const std::vector<std::pair<std::string, std::string>> tags = {
        {"<a><NewExternalIPAddress> 1.2.3.4 </NewExternalIPAddress></a>", "1.2.3.4"},
        {"<newexternalipaddress xmlns=\"x\">Mixed</NEWEXTERNALIPADDRESS>", "Mixed"},
        {"<NewExternalIPAddress>1.2.3.4", ""},
        {"<NewExternalIPAddress/>", ""},
        {"", ""},
    };
    for (const auto& [xml, value] : tags) EXPECT_EQ(upnp::xmlTagValue(xml, "NewExternalIPAddress"), value) << xml;
}

TEST_F(UpnpTest, LocalAddress) {
    // The first argument has to be an address literal: for the loopback address the local end is
    // the loopback address too, while a host name or an empty string gives no address.
    EXPECT_EQ(upnp::localAddressForRemote("127.0.0.1", 1900), "127.0.0.1");
    EXPECT_EQ(upnp::localAddressForRemote("router.lan", 80), "");
    EXPECT_EQ(upnp::localAddressForRemote("", 80), "");
}

TEST_F(UpnpTest, SoapRequestTexts) {
    FakeUpnpGateway gateway;
    const std::string control = gateway.http() + "/ctl/IPConn";
    const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string head =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    // One port number serves as both the external and the internal port, as the expected body
    // below shows with 8080 in both places.
    ASSERT_TRUE(upnp::addUpnpMapping(control, type, "127.0.0.1", 8080, 3600));
    std::string external;
    ASSERT_TRUE(upnp::getUpnpExternalAddress(control, type, external));
    EXPECT_EQ(external, "100.128.0.9");
    // The removal has no result checked here; what it did shows only in the third request the
    // gateway recorded.
    upnp::deleteUpnpMapping(control, type, 8080);

    const std::vector<peertest::PeerRequest> sent = gateway.server().requests();
    // The loop below indexes the three expected entries by the position of the request, so a
    // different number of requests has to end the test first.
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"",
         head + "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost>"
                "</NewRemoteHost><NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                "<NewInternalPort>8080</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient>"
                "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Varnel</NewPortMappingDescription>"
                "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>"},
        {"\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"",
         head + "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                "</u:GetExternalIPAddress></s:Body></s:Envelope>"},
        {"\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"",
         head + "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost>"
                "</NewRemoteHost><NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                "</u:DeletePortMapping></s:Body></s:Envelope>"},
    };
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].line(), "POST /ctl/IPConn");
        // The double quotes are part of the header's value: they enclose the service type, "#" and
        // the action name.
        EXPECT_EQ(sent[i].header("SOAPAction"), expected[i].first);
        EXPECT_EQ(sent[i].header("Content-Type"), "text/xml; charset=\"utf-8\"");
        EXPECT_EQ(sent[i].header("Content-Length"), std::to_string(expected[i].second.size()));
        EXPECT_EQ(sent[i].body, expected[i].second);
    }

    // A fault is a failure, and leaves the address as it was.
    FakeUpnpGateway faulty({true, 500, "", ""});
    // This gateway answers the search but returns status 500 to SOAP requests, so each call
    // reaches it and fails on the reply.
    const std::string faultyControl = faulty.http() + "/ctl/IPConn";
    EXPECT_FALSE(upnp::addUpnpMapping(faultyControl, type, "127.0.0.1", 8080, 3600));
    // Set to a known value so that the check after the failed call can tell "not written" from
    // "cleared".
    external = "kept";
    EXPECT_FALSE(upnp::getUpnpExternalAddress(faultyControl, type, external));
    EXPECT_EQ(external, "kept");
    // Only plain http is used.
    std::string body;
    EXPECT_FALSE(upnp::httpSoapPost("https://127.0.0.1:1/ctl", type, "AddPortMapping", "x", body));
    EXPECT_FALSE(upnp::httpGet("ftp://127.0.0.1/x", body));
}

TEST_F(UpnpTest, MappingOutcomes) {
    // The behaviour lists, in order, whether the search is answered, the status of SOAP replies,
    // the external address and the description, where an empty description stands for the fake's
    // usual one. The field actions holds the SOAP actions that must arrive, in order.
    struct Row {
        const char* name;
        routertest::UpnpBehaviour behaviour;
        bool mapped;
        const char* message;
        const char* external;
        std::vector<std::string> actions;
    };
    const std::string add = "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"";
    const std::string get = "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"";
    const std::vector<Row> table = {
        {"mapped", {true, 200, "100.128.0.9", ""}, true, "mapped", "100.128.0.9", {add, get}},
        {"mapped without an address", {true, 200, "", ""}, true, "mapped", "", {add, get}},
        {"SOAP fault", {true, 500, "100.128.0.9", ""}, false, "router refused UPnP port mapping", "", {add}},
        {"no answer to the search", {false, 200, "", ""}, false, "router did not answer UPnP discovery", "", {}},
        {"no WAN service",
         {true, 200, "", "<root><device></device></root>"},
         false,
         "router does not expose UPnP port mapping",
         "",
         {}},
        {"control point on another host is not used",
         {true, 200, "", FakeUpnpGateway::description("http://127.0.0.2:9/ctl/IPConn")},
         false,
         "router refused UPnP port mapping",
         "",
         {}},
    };
    for (const Row& row : table) {
        // A fresh gateway for each row keeps its list of actions free of those from earlier rows.
        FakeUpnpGateway gateway(row.behaviour);
        std::string external, message;
        EXPECT_EQ(upnp::mapWithNativeUpnp(toFake(gateway.ssdpPort()), 8080, 3600, external, message), row.mapped)
            << row.name;
        EXPECT_EQ(message, row.message) << row.name;
        EXPECT_EQ(external, row.external) << row.name;
        EXPECT_EQ(gateway.actions(), row.actions) << row.name;
    }
}

TEST_F(UpnpTest, DescriptionRedirectIsNotFollowed) {
    FakeUpnpGateway gateway;
    const std::string target = gateway.http() + "/elsewhere.xml";
    // Any path other than /rootDesc.xml returns a usable description. A client that followed the
    // redirect would therefore find a service and map the port, which makes the failure below a
    // real proof.
    gateway.server().setScript([target](const peertest::PeerRequest& request) {
        if (request.target != "/rootDesc.xml") return peertest::answer(FakeUpnpGateway::description("/ctl/IPConn"));
        peertest::PeerAnswer moved = peertest::answer("", 302);
        moved.headers.push_back({"Location", target});
        return moved;
    });
    std::string external, message;
    EXPECT_FALSE(upnp::mapWithNativeUpnp(toFake(gateway.ssdpPort()), 8080, 3600, external, message));
    // The 302 reply has an empty body, so the outcome is the same as for a description without a
    // WAN service.
    EXPECT_EQ(message, "router does not expose UPnP port mapping");
    EXPECT_EQ(gateway.server().lines(), std::vector<std::string>{"GET /rootDesc.xml"});
}

TEST_F(UpnpTest, RemovalAsksEveryGateway) {
    FakeUpnpGateway first;
    FakeUpnpGateway second;
    // One SSDP responder names both gateways.
    const std::string a = first.http() + "/rootDesc.xml";
    const std::string b = second.http() + "/rootDesc.xml";
    // Both locations are repeated in the answer to each of the searches, and the gateways differ
    // only in their port, so neither the host rule nor the merging of repeats may drop the second
    // one.
    first.ssdp().setScript([a, b](const std::string&) {
        return std::vector<Datagram>{{ssdpAnswer(a), "", 0}, {ssdpAnswer(b), "", 0}};
    });
    upnp::clearNativeUpnpMapping(toFake(first.ssdp().port()), 8080);
    const std::string del = "\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"";
    // Exactly one removal per gateway: repeated locations do not lead to repeated requests, and
    // success at the first gateway does not end the round.
    EXPECT_EQ(first.actions(), std::vector<std::string>{del});
    EXPECT_EQ(second.actions(), std::vector<std::string>{del});
}

}  // namespace
