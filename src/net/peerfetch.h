// The short fetches that the API's announce routes make from the announcing
// node, with limits of their own, through the network layer's one request
// function (CPeerHttp), and the process-wide libcurl set-up.
//
// libcurl's process-wide state is set up once, by initialize(), which start-up
// and tests call before any thread starts; it also makes the process ignore
// SIGPIPE, so that a peer closing its socket mid-write cannot end the node.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CPeerFetch {
public:
    // What one request may cost.
    struct limits {
        long connect_timeout_ms = 1000;  // to open the connection
        long total_timeout_ms = 2000;    // for the whole transfer
        std::size_t max_body = 1 << 20;  // bytes; a longer body is no answer
    };

    // curl_global_init and SIGPIPE ignored, once per process; later calls do
    // nothing. Call it before starting threads.
    static void initialize();

    // One GET of url. Only "http://" and "https://" URLs are fetched, and
    // redirects are never followed. The result is the body received, judged by
    // the caller from its text (the status code is not read): empty when the
    // URL has another scheme, nothing arrived in time, or the body grew past
    // limits.max_body; what arrived before a time-out otherwise.
    static std::string get(const std::string& url, const limits& limits);

    // Percent-encoding of every byte but the letters, digits, "-", ".", "_"
    // and "~", with upper-case hexadecimal digits ("a b/" -> "a%20b%2F").
    static std::string urlEncode(std::string_view text);

    // True when the text begins with "http://" or "https://" (case-sensitive).
    static bool isHttpUrl(std::string_view url);
};
