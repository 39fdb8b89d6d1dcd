/*
 * Reads settings lines through CSettingsFile and passes a value on only when it fits a strict
 * form. Both endpoints share endpointOf, and the STUN server and the local addresses share
 * isAddressLiteral, so one form check serves each kind. What fails becomes an empty string, the
 * default port, false or a dropped list entry, and no error is reported.
 */
#include "net/servicesettings.h"

#include <arpa/inet.h>

#include "ledger/settingsfile.h"
#include "ledger/textutil.h"
#include "net/peerlimits.h"
#include "net/peerurl.h"

namespace {

std::string firstValue(const char* prefix) {
    return std::string(textutil::trim(CSettingsFile::firstLineValue(prefix)));
}

bool isCredentialByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string CServiceSettings::endpointOf(std::string_view value) {
    std::string url(textutil::trim(value));
    // The length is checked before the slash is cut, so a trailing "/" counts toward the limit.
    if (url.size() > peerlimits::max_endpoint_url_bytes) return std::string();
    if (!url.empty() && url.back() == '/') url.pop_back();
    // An origin whose server part is all of it has no path.
    if (!CPeerUrl::isOriginUrl(url) || CPeerUrl::serverOf(url) != url) return std::string();
    return url;
}

std::string CServiceSettings::relayEndpoint() {
    return endpointOf(CSettingsFile::firstLineValue(CSettingsFile::RELAY_ENDPOINT_SETTING));
}

std::string CServiceSettings::peerExchangeEndpoint() {
    return endpointOf(CSettingsFile::firstLineValue(CSettingsFile::PEER_EXCHANGE_ENDPOINT_SETTING));
}

std::string CServiceSettings::stunServer() {
    const std::string value = firstValue(CSettingsFile::STUN_SERVER_SETTING);
    return isAddressLiteral(value) ? value : std::string();
}

int CServiceSettings::stunPort() {
    const std::string value = firstValue(CSettingsFile::STUN_PORT_SETTING);
    // Five characters are enough for 65535 and keep the sum below at 99999 or less, so it cannot
    // overflow an int.
    if (value.empty() || value.size() > 5) return DEFAULT_STUN_PORT;
    int port = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return DEFAULT_STUN_PORT;
        // "3478" grows as 3, 34, 347, 3478.
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535 ? port : DEFAULT_STUN_PORT;
}

bool CServiceSettings::isIceCredential(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!isCredentialByte(c)) return false;
    return true;
}

bool CServiceSettings::iceCredentials(std::string& ufrag, std::string& password) {
    const std::vector<std::string> ufrags = CSettingsFile::lineValues(CSettingsFile::ICE_UFRAG_SETTING);
    const std::vector<std::string> passwords = CSettingsFile::lineValues(CSettingsFile::ICE_PASSWORD_SETTING);
    if (ufrags.empty() && passwords.empty()) {
        ufrag = DEFAULT_ICE_UFRAG;
        password = DEFAULT_ICE_PASSWORD;
        return true;
    }
    // A lone line is refused rather than paired with the other half of the default pair.
    if (ufrags.empty() || passwords.empty()) return false;
    const std::string_view u = textutil::trim(ufrags.front());
    const std::string_view p = textutil::trim(passwords.front());
    // Both values are checked before either output is written, which keeps the outputs unchanged
    // on failure.
    if (!isIceCredential(u, 4) || !isIceCredential(p, 22)) return false;
    ufrag = std::string(u);
    password = std::string(p);
    return true;
}

std::vector<std::string> CServiceSettings::iceLocalAddresses() {
    std::vector<std::string> out;
    for (const std::string& line : CSettingsFile::lineValues(CSettingsFile::ICE_LOCAL_ADDRESS_SETTING)) {
        const std::string_view value = textutil::trim(line);
        // A malformed line is skipped without losing the others.
        if (isAddressLiteral(value)) out.emplace_back(value);
    }
    return out;
}

bool CServiceSettings::isAddressLiteral(std::string_view text) {
    // The longest IPv6 text has 45 characters, so the bound turns no valid address away.
    if (text.empty() || text.size() > 64) return false;
    // inet_pton needs a terminating null, which a string_view does not promise.
    const std::string s(text);
    // Room for an IPv6 address, the larger of the two; only the return value is used.
    unsigned char buffer[16];
    return inet_pton(AF_INET, s.c_str(), buffer) == 1 || inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}
