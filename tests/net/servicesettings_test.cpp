// The settings of the outside services: the endpoint form, the STUN server
// and port, the ICE credentials and local addresses, each off or at its
// default unless "settings.dat" holds a well-formed line.
#include "net/servicesettings.h"

#include <gtest/gtest.h>

#include "ledger/settingsfile.h"
#include "support/workdir.h"

namespace {

class ServiceSettingsTest : public ::testing::Test {
protected:
    // Each call replaces the file's whole text. The loops below depend on that: a refused value
    // must read as the default even though the call before it wrote a good one.
    static void settings(const std::string& text) { testsupport::spit(CSettingsFile::API_SETTINGS_FILE, text); }
    testsupport::ScopedWorkDir dir_{"varnel-services"};
};

TEST_F(ServiceSettingsTest, EndpointsAreOriginsWithoutAPath) {
    const std::string long2048 = "http://" + std::string(2048 - 7, 'a');
    // Each value is paired with the endpoint expected of it, empty for a refusal. Blanks and line
    // ends around the value and one closing slash are taken off, while a second slash already
    // counts as a path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://relay.example", "http://relay.example"},
        {" https://relay.example:8443/\r\n", "https://relay.example:8443"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {long2048, long2048},
        {long2048 + "a", ""},
        {"http://relay.example//", ""},
        {"http://relay.example/relay.php", ""},
        {"http://relay.example?x=1", ""},
        {"http://user@relay.example", ""},
        {"http://relay example", ""},
        {"http://relay.example:0", ""},
        {"http://relay.example:65536", ""},
        {"ftp://relay.example", ""},
        {"relay.example", ""},
        {"", ""},
    };
    for (const auto& [value, endpoint] : cases) EXPECT_EQ(CServiceSettings::endpointOf(value), endpoint) << value;

    EXPECT_EQ(CServiceSettings::relayEndpoint(), "");
    EXPECT_EQ(CServiceSettings::peerExchangeEndpoint(), "");
    settings("relay_endpoint:http://a:1/\npeer_exchange_endpoint: https://b \n");
    EXPECT_EQ(CServiceSettings::relayEndpoint(), "http://a:1");
    EXPECT_EQ(CServiceSettings::peerExchangeEndpoint(), "https://b");
}

TEST_F(ServiceSettingsTest, StunServerIsAnAddressLiteral) {
    EXPECT_EQ(CServiceSettings::stunServer(), "");
    EXPECT_EQ(CServiceSettings::stunPort(), 3478);
    const std::vector<std::pair<std::string, std::string>> servers = {
        {"127.0.0.1", "127.0.0.1"}, {" 2001:db8::1\r", "2001:db8::1"}, {"stun.example", ""}, {"127.1", ""}, {"", ""}};
    for (const auto& [value, server] : servers) {
        settings("stun_server:" + value + "\n");
        EXPECT_EQ(CServiceSettings::stunServer(), server) << value;
    }
    // A bad port gives the default and is neither clamped nor cut short: 65536 reads as 3478, not
    // 65535, and "12x" is not taken as 12.
    const std::vector<std::pair<std::string, int>> ports = {
        {"19302", 19302}, {"1", 1}, {"65535", 65535}, {"0", 3478}, {"65536", 3478}, {"-5", 3478}, {"12x", 3478}};
    for (const auto& [value, port] : ports) {
        settings("stun_port:" + value + "\n");
        EXPECT_EQ(CServiceSettings::stunPort(), port) << value;
    }
}

TEST_F(ServiceSettingsTest, IceCredentialsAreTheSharedPairOrWellFormed) {
    std::string ufrag = "unchanged";
    std::string password = "unchanged";
    ASSERT_TRUE(CServiceSettings::iceCredentials(ufrag, password));
    EXPECT_EQ(ufrag, "VDC1");
    EXPECT_EQ(password, "VarnelSharedIcePass001");
    // ICE asks for at least 4 characters in the name and 22 in the password and has "+" and "/" in
    // its alphabet, so this pair sits right at the limit.
    settings("ice_ufrag:a+/9\r\nice_password:ABCDEFGHIJKLMNOPQRSTU/\n");
    ASSERT_TRUE(CServiceSettings::iceCredentials(ufrag, password));
    EXPECT_EQ(ufrag, "a+/9");
    EXPECT_EQ(password, "ABCDEFGHIJKLMNOPQRSTU/");
    // In turn: a name of 3 characters, a password of 21, a "-" outside the alphabet, and a name
    // without its password, which is not completed from the shared pair.
    for (const std::string& bad :
         {std::string("ice_ufrag:abc\nice_password:ABCDEFGHIJKLMNOPQRSTUV\n"),
          std::string("ice_ufrag:abcd\nice_password:ABCDEFGHIJKLMNOPQRSTU\n"),
          std::string("ice_ufrag:ab-d\nice_password:ABCDEFGHIJKLMNOPQRSTUV\n"), std::string("ice_ufrag:abcd\n")}) {
        settings(bad);
        // The accepted pair above left its values here, so both are reset before each call to show
        // that a refusal does not write the name.
        ufrag = password = "unchanged";
        EXPECT_FALSE(CServiceSettings::iceCredentials(ufrag, password)) << bad;
        EXPECT_EQ(ufrag, "unchanged");
    }
}

TEST_F(ServiceSettingsTest, LocalAddressesAreLiteralsInFileOrder) {
    EXPECT_TRUE(CServiceSettings::iceLocalAddresses().empty());
    settings("ice_local_address:127.0.0.1\nice_local_address:host.example\nice_local_address: ::1\r\n");
    EXPECT_EQ(CServiceSettings::iceLocalAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
