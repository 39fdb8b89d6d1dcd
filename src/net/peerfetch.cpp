/*
 * Gives callers a GET with their own limits by handing it to CPeerHttp, along with URL helpers and
 * libcurl's one-time set-up. CPeerHttp calls that set-up again before each transfer, which the
 * once flag makes harmless.
 */
#include "net/peerfetch.h"

#include <curl/curl.h>
#include <signal.h>

#include <mutex>

#include "net/peerhttp.h"

void CPeerFetch::initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        signal(SIGPIPE, SIG_IGN);
    });
}

bool CPeerFetch::isHttpUrl(std::string_view url) {
    // substr stops at the end of the text, so a URL shorter than the prefix simply compares
    // unequal.
    return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://";
}

std::string CPeerFetch::get(const std::string& url, const limits& limits) {
    // The one request function of the network layer, with these limits.
    return CPeerHttp::get(url, CPeerHttp::limits{limits.connect_timeout_ms, limits.total_timeout_ms, limits.max_body});
}

std::string CPeerFetch::urlEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char would index hex out of bounds; byte 0xC3 gives 12 and 3,
    // hence "%C3".
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}
