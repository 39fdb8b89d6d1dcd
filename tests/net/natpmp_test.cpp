// The NAT-PMP client against a fake gateway on 127.0.0.1: the request bytes,
// the answer table (result codes, short answers, wrong codes, a stranger's
// answer that must be ignored), and the default gateway read from tables
// of "/proc/net/route" form.
#include "net/natpmp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fakerouter.h"
#include "support/workdir.h"

namespace {

using routertest::Datagram;
using routertest::FakeUdpResponder;
using routertest::hexBytes;

// Copies by iterator range, so zero bytes stay in the string: hexBytes("0000") becomes a string of
// two characters, where building from a C string would stop at the first zero and give an empty
// one.
std::string text(const routertest::bytes& data) { return std::string(data.begin(), data.end()); }

// Names the gateway outright, so no route table is needed to find it. The short default time-out
// keeps the rows in which nobody answers quick; a caller that measures time sets its own.
natpmp::endpoint toFake(const FakeUdpResponder& fake, int timeoutMs = 300) {
    natpmp::endpoint to;
    to.gateway.gateway = "127.0.0.1";
    to.port = fake.port();
    to.reply_timeout_ms = timeoutMs;
    return to;
}

// A real gateway's answer to the external address request.
const char* const kAddressAnswer = "0080 0000 00000064 64800007";  // 100.128.0.7

TEST(NatPmpBytes, Requests) {
    EXPECT_EQ(natpmp::externalAddressRequest(), hexBytes("0000"));
    // The twelve bytes are version 0, opcode 2, two reserved zero bytes, the private and the
    // public port, and a 32-bit lifetime. One port argument fills both port fields: 8080 is 1F90,
    // and 3600 seconds is 00000E10.
    EXPECT_EQ(natpmp::mappingRequest(8080, 3600), hexBytes("0002 0000 1F90 1F90 00000E10"));
    EXPECT_EQ(natpmp::mappingRequest(65535, 0), hexBytes("0002 0000 FFFF FFFF 00000000"));
    // The largest lifetime must go out as four FF bytes, so the value has to stay unsigned and 32
    // bits wide on its way into the request.
    EXPECT_EQ(natpmp::mappingRequest(1, 0xFFFFFFFFu), hexBytes("0002 0000 0001 0001 FFFFFFFF"));
}

TEST(NatPmpBytes, BigEndianReadsAndWrites) {
    natpmp::bytes data;
    // The write at offset 2 comes first, into an empty buffer, so the writer has to grow it to six
    // bytes. The write at offset 0 must then fill the first two bytes without moving or cutting
    // the other four.
    natpmp::writeUInt32(data, 2, 0x01020304);
    natpmp::writeUInt16(data, 0, 0xA1B2);
    EXPECT_EQ(data, hexBytes("A1B2 01020304"));
    EXPECT_EQ(natpmp::readUInt16(data, 0), 0xA1B2);
    EXPECT_EQ(natpmp::readUInt32(data, 2), 0x01020304u);
    // The buffer holds six bytes, so a 16-bit read at offset 5 would need a seventh. The reader
    // gives 0 instead of reading half a value.
    EXPECT_EQ(natpmp::readUInt16(data, 5), 0);  // past the end
}

TEST(NatPmpBytes, ResultTexts) {
    // Codes 1 to 5 have their own texts, and larger ones share the general text. 65535 is the
    // largest code the 16-bit result field of an answer can carry.
    const std::vector<std::pair<int, std::string>> table = {
        {0, "success"},
        {1, "unsupported NAT-PMP version"},
        {2, "router refused automatic port mapping"},
        {3, "network failure while mapping port"},
        {4, "router ran out of mapping resources"},
        {5, "router does not support NAT-PMP"},
        {6, "router returned NAT-PMP error"},
        {65535, "router returned NAT-PMP error"},
    };
    for (const auto& [code, message] : table) EXPECT_EQ(natpmp::natPmpResultMessage(code), message) << code;
}

// One row: what the gateway sends back to each request, and the outcome.
struct ExchangeCase {
    const char* name;
    // Sent in this order in reply to the two-byte request. An empty list means that the gateway
    // stays silent.
    std::vector<Datagram> addressAnswer;
    std::vector<Datagram> mappingAnswer;
    bool mapped;
    const char* message;
    // Expected even in rows where the mapping fails, because the address is asked for first and is
    // kept whatever the mapping answer says.
    const char* external;
};

TEST(NatPmpExchange, AnswerTable) {
    // An empty source address and port 0 make the datagram come from the socket the client wrote
    // to, which is the sender it accepts.
    auto from = [](const char* hex) { return Datagram{text(hexBytes(hex)), "", 0}; };
    // Another address, and the gateway's own address from another port.
    auto stranger = [](const char* hex) { return Datagram{text(hexBytes(hex)), "127.0.0.2", 0}; };
    // The address equals the gateway's and the port does not, so a client that compared addresses
    // alone would take this datagram for the gateway's answer.
    auto otherPort = [](const char* hex) { return Datagram{text(hexBytes(hex)), "127.0.0.1", 0}; };
    const Datagram address = from(kAddressAnswer);
    // An answer carries the request's opcode plus 128, so 80 answers opcode 0 and 82 answers
    // opcode 2. The result code follows in bytes 2 and 3, and the public port is in bytes 10 and
    // 11. Full answers have 12 and 16 bytes; the short rows lack one byte. In the row with another
    // public port, 1F91 is 8081 where 8080 was asked for.
    const std::vector<ExchangeCase> table = {
        {"success", {address}, {from("0082 0000 00000064 1F90 1F90 00000E10")}, true, "mapped", "100.128.0.7"},
        {"longer answers are read for their first bytes",
         {from("0080 0000 00000064 64800007 FFFF")},
         {from("0082 0000 00000064 1F90 1F90 00000E10 FFFFFFFF")},
         true,
         "mapped",
         "100.128.0.7"},
        {"no address answer still maps", {}, {from("0082 0000 00000064 1F90 1F90 00000E10")}, true, "mapped", ""},
        {"address answer with a failure code is not taken",
         {from("0080 0003 00000064 64800007")},
         {from("0082 0000 00000064 1F90 1F90 00000E10")},
         true,
         "mapped",
         ""},
        {"short address answer is not taken",
         {from("0080 0000 00000064 648000")},
         {from("0082 0000 00000064 1F90 1F90 00000E10")},
         true,
         "mapped",
         ""},
        {"15-byte mapping answer",
         {address},
         {from("0082 0000 00000064 1F90 1F90 000E10")},
         false,
         "router returned invalid NAT-PMP response",
         "100.128.0.7"},
        {"wrong opcode",
         {address},
         {from("0081 0000 00000064 1F90 1F90 00000E10")},
         false,
         "router returned invalid NAT-PMP response",
         "100.128.0.7"},
        {"wrong version",
         {address},
         {from("0182 0000 00000064 1F90 1F90 00000E10")},
         false,
         "router returned invalid NAT-PMP response",
         "100.128.0.7"},
        {"code 1",
         {address},
         {from("0082 0001 00000064 1F90 1F90 00000E10")},
         false,
         "unsupported NAT-PMP version",
         "100.128.0.7"},
        {"code 2",
         {address},
         {from("0082 0002 00000064 1F90 1F90 00000E10")},
         false,
         "router refused automatic port mapping",
         "100.128.0.7"},
        {"code 3",
         {address},
         {from("0082 0003 00000064 1F90 0000 00000000")},
         false,
         "network failure while mapping port",
         "100.128.0.7"},
        {"code 4",
         {address},
         {from("0082 0004 00000064 1F90 0000 00000000")},
         false,
         "router ran out of mapping resources",
         "100.128.0.7"},
        {"code 5",
         {address},
         {from("0082 0005 00000064 1F90 0000 00000000")},
         false,
         "router does not support NAT-PMP",
         "100.128.0.7"},
        {"code 9",
         {address},
         {from("0082 0009 00000064 1F90 0000 00000000")},
         false,
         "router returned NAT-PMP error",
         "100.128.0.7"},
        {"different public port",
         {address},
         {from("0082 0000 00000064 1F90 1F91 00000E10")},
         false,
         "router mapped a different public port",
         "100.128.0.7"},
        {"silent gateway", {}, {}, false, "router did not answer NAT-PMP", ""},
        {"only a stranger answers",
         {stranger(kAddressAnswer)},
         {stranger("0082 0000 00000064 1F90 1F90 00000E10")},
         false,
         "router did not answer NAT-PMP",
         ""},
        {"a stranger's answer before the gateway's is ignored",
         {stranger("0080 0000 00000064 01020304"), address},
         {stranger("0082 0002 00000064 1F90 1F90 00000E10"), otherPort("0082 0002 00000064 1F90 1F90 00000E10"),
          from("0082 0000 00000064 1F90 1F90 00000E10")},
         true,
         "mapped",
         "100.128.0.7"},
    };
    for (const ExchangeCase& row : table) {
        // The address request has two bytes and the mapping request twelve, so the size is enough
        // to pick the list. The row is captured by reference, which holds because the responder is
        // destroyed at the end of the same loop turn.
        FakeUdpResponder fake(
            [&row](const std::string& request) { return request.size() == 2 ? row.addressAnswer : row.mappingAnswer; });
        // Fresh strings for each row, so an address or message left by the row before cannot
        // satisfy this one.
        std::string external;
        std::string message;
        const bool mapped = natpmp::mapWithNativeNatPmp(toFake(fake), 8080, 3600, external, message);
        EXPECT_EQ(mapped, row.mapped) << row.name;
        EXPECT_EQ(message, row.message) << row.name;
        EXPECT_EQ(external, row.external) << row.name;
        // The two requests as sent: the external address request, then the
        // mapping request.
        const std::vector<std::string> sent = fake.requests();
        // The count holds for the silent rows too: a missing address answer does not stop the
        // mapping request, and neither request is sent again. It is an ASSERT because the next
        // lines index the list.
        ASSERT_EQ(sent.size(), 2u) << row.name;
        EXPECT_EQ(sent[0], text(hexBytes("0000"))) << row.name;
        EXPECT_EQ(sent[1], text(hexBytes("0002 0000 1F90 1F90 00000E10"))) << row.name;
    }
}

TEST(NatPmpExchange, RemovalSendsLifetimeZero) {
    FakeUdpResponder fake(routertest::natPmpScript({}));
    std::string external, message;
    EXPECT_TRUE(natpmp::mapWithNativeNatPmp(toFake(fake), 8080, 0, external, message));
    // The braces make a vector with one element of value 0, not an empty vector, so exactly one
    // mapping lifetime must have been recorded.
    EXPECT_EQ(routertest::mappingLifetimes(fake.requests()), std::vector<std::uint32_t>{0});

    // A gateway confirms a removal with public port 0; for a mapping that
    // is another port.
    FakeUdpResponder confirming([](const std::string& request) {
        // No answer to the address request: the client waits out its time-out, then goes on to the
        // mapping.
        if (request.size() == 2) return std::vector<Datagram>();
        return std::vector<Datagram>{{text(hexBytes("0082 0000 00000064 1F90 0000 00000000")), "", 0}};
    });
    EXPECT_TRUE(natpmp::mapWithNativeNatPmp(toFake(confirming), 8080, 0, external, message));
    EXPECT_EQ(message, "mapped");
    // The same answer bytes as for the removal, but now with a lifetime of 3600: public port 0
    // differs from 8080, so the call fails. The port comparison therefore depends on the lifetime
    // asked for.
    EXPECT_FALSE(natpmp::mapWithNativeNatPmp(toFake(confirming), 8080, 3600, external, message));
    EXPECT_EQ(message, "router mapped a different public port");
}

TEST(NatPmpExchange, RefusedPortAnswersAtOnce) {
    // Nobody on the port: the kernel's refusal ends the wait, no time-out.
    std::uint16_t closedPort = 0;
    {
        // Borrows a free port from the system; the end of the block destroys the responder, which
        // leaves the number with no listener.
        FakeUdpResponder gone([](const std::string&) { return std::vector<Datagram>(); });
        closedPort = gone.port();
    }
    natpmp::endpoint to;
    to.gateway.gateway = "127.0.0.1";
    to.port = closedPort;
    // Longer than the four seconds allowed below, so waiting out even one reply time-out would
    // fail the test.
    to.reply_timeout_ms = 5000;
    std::string external, message;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(natpmp::mapWithNativeNatPmp(to, 8080, 3600, external, message));
    EXPECT_EQ(message, "router did not answer NAT-PMP");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(NatPmpExchange, GatewayProblems) {
    std::string external, message;
    natpmp::endpoint invalid;
    // A host name is not looked up: the gateway has to be a numeric address, and the message
    // differs from the one for a gateway that was not found.
    invalid.gateway.gateway = "router.local";
    EXPECT_FALSE(natpmp::mapWithNativeNatPmp(invalid, 8080, 3600, external, message));
    EXPECT_EQ(message, "router gateway address is invalid");

    testsupport::TempDir dir;
    natpmp::endpoint none;
    // With no gateway given, the client turns to the route file. The directory is new and empty,
    // so the file does not exist.
    none.gateway.route_file = dir.path() + "/missing";
    EXPECT_FALSE(natpmp::mapWithNativeNatPmp(none, 8080, 3600, external, message));
    EXPECT_EQ(message, "router gateway not found");
    EXPECT_EQ(external, "");
}

// Tables as the Linux kernel writes them on a little-endian host.
const char* const kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(RouteTable, DefaultGatewayFromTableFiles) {
    const std::uint16_t one = 1;
    // The kernel prints an address as the hex value of its word in memory, so on a little-endian
    // host the bytes read backwards: 0101A8C0 holds C0 A8 01 01 from its low end, which is
    // 192.168.1.1.
    const bool littleEndian = *reinterpret_cast<const unsigned char*>(&one) == 1;
    if (!littleEndian) GTEST_SKIP() << "the fixtures are written as a little-endian kernel writes them";
    // A line qualifies when destination and mask are both zero and the flags hold 1 (up) and 2
    // (has a gateway), together 0003. The row with 0002 lacks the first and the row with 0001 the
    // second. A line with a bad hex digit or too few fields is passed over and the search goes on,
    // so the row with two such lines still finds 192.168.1.2.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.168.1.1"},
        {"eth0\t0000000A\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", ""},  // only a route to 10.0.0.0/8
        {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "eth0\t00000000\t01004D0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "10.77.0.1"},
        {"eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},  // down
        {"eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},  // default without a gateway
        {"wg0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"         // a half of the space, not a default
         "eth1\t00000000\tFE01A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "192.168.1.254"},  // the first qualifying line, not the lowest metric
        {"eth0\t0000000G\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0101A8C0\t0003\n"
         "eth0\t00000000\t0201A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0",  // no final line feed
         "192.168.1.2"},
        {"", ""},
    };
    testsupport::TempDir dir;
    for (const auto& [routes, gateway] : table) {
        // The header is put in front because the reader skips the first line; without it the first
        // route of each row would be lost.
        testsupport::spit(dir.path() + "/route", kHeader + routes);
        routetable::source from;
        from.route_file = dir.path() + "/route";
        EXPECT_EQ(routetable::defaultGatewayAddress(from), gateway) << routes;
    }
    // The first line is the header, whatever it holds.
    EXPECT_EQ(routetable::parseDefaultGateway("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"), "");
    EXPECT_EQ(routetable::parseDefaultGateway(""), "");
    routetable::source missing;
    missing.route_file = dir.path() + "/none";
    EXPECT_EQ(routetable::defaultGatewayAddress(missing), "");
    routetable::source given;
    given.gateway = "127.0.0.1";
    // The file is missing and the call still succeeds, so a given gateway takes precedence and the
    // table is not needed.
    given.route_file = dir.path() + "/none";
    EXPECT_EQ(routetable::defaultGatewayAddress(given), "127.0.0.1");
}

}  // namespace
