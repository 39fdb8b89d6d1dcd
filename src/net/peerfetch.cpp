#include "net/peerfetch.h"

#include <curl/curl.h>
#include <signal.h>

#include <mutex>

namespace {

// The body being received and the cap it must stay under.
struct body_sink {
    std::string text;
    std::size_t cap = 0;
    bool overflow = false;
};

// Appends the bytes, or stops the transfer (by taking fewer than offered)
// when they would take the body past its cap.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
    body_sink* sink = static_cast<body_sink*>(target);
    const size_t bytes = size * count;
    if (bytes > sink->cap - sink->text.size()) {
        sink->overflow = true;
        return 0;
    }
    sink->text.append(data, bytes);
    return bytes;
}

}  // namespace

void CPeerFetch::initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        signal(SIGPIPE, SIG_IGN);
    });
}

bool CPeerFetch::isHttpUrl(std::string_view url) {
    return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://";
}

std::string CPeerFetch::get(const std::string& url, const limits& limits) {
    if (!isHttpUrl(url)) return std::string();
    initialize();
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return std::string();
    body_sink sink;
    sink.cap = limits.max_body;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    if (sink.overflow) return std::string();
    return std::move(sink.text);
}

std::string CPeerFetch::urlEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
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
