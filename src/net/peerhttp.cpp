#include "net/peerhttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ledger/textutil.h"
#include "net/peerfetch.h"
#include "net/peerlimits.h"
#include "net/replybudget.h"

namespace {

std::atomic<long> g_connectTimeoutMs{peerlimits::connect_timeout_ms};
std::atomic<long> g_totalTimeoutMs{peerlimits::total_timeout_ms};
std::atomic<std::size_t> g_maxBody{peerlimits::max_reply_bytes};

// The body being received, the cap it must stay under, what it holds of
// the process-wide reply budget and the flag that keeps the transfer going.
struct transfer_state {
    std::string text;
    std::size_t cap = 0;
    bool overflow = false;
    const std::atomic<bool>* keepGoing = nullptr;
    bool abandoned = false;
    CURL* handle = nullptr;
    bool sized = false;                 // the first bytes came, and a declared length was reserved
    std::size_t charged = 0;            // bytes taken from CReplyBudget
    CReplyBudget::time_point deadline;  // the transfer's end: no wait for the budget lasts past it
};

// Makes the budget taken match what holding `held` bytes costs (nothing for
// the first reply_floor_bytes); false when that much could not be taken in
// time.
bool settleBudget(transfer_state& state, std::size_t held) {
    const std::size_t need = held > peerlimits::reply_floor_bytes ? held - peerlimits::reply_floor_bytes : 0;
    if (need < state.charged) {
        CReplyBudget::give(state.charged - need);
    } else if (need > state.charged && !CReplyBudget::take(need - state.charged, state.deadline, state.keepGoing)) {
        return false;
    }
    state.charged = need;
    return true;
}

// Appends the bytes, or ends the transfer (by taking none) when they would
// take the body past its cap or the budget cannot hold them in time. A
// declared length is reserved at once, so the body grows in place; else
// the body grows by doubling, and while it grows its old and new copies
// are both held.
size_t writeBody(char* data, size_t size, size_t count, void* target) {
    transfer_state* state = static_cast<transfer_state*>(target);
    const size_t bytes = size * count;
    if (bytes > state->cap - state->text.size()) {
        state->overflow = true;
        return 0;
    }
    if (!state->sized) {
        state->sized = true;
        curl_off_t declared = -1;
        if (curl_easy_getinfo(state->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
            declared > 0 && static_cast<std::uint64_t>(declared) <= state->cap) {
            // A body that the whole budget could never hold is given up
            // before it is waited for.
            if (static_cast<std::uint64_t>(declared) > peerlimits::reply_floor_bytes + CReplyBudget::limit()) {
                state->overflow = true;
                return 0;
            }
            state->text.reserve(static_cast<std::size_t>(declared));
        }
    }
    const std::size_t after = state->text.size() + bytes;
    if (after > state->text.capacity()) {
        if (!settleBudget(*state, state->text.size() + after)) {
            state->overflow = true;
            return 0;
        }
        state->text.reserve(std::min(state->cap, std::max({after, 2 * state->text.capacity(), std::size_t(1) << 16})));
    }
    if (!settleBudget(*state, after)) {
        state->overflow = true;
        return 0;
    }
    state->text.append(data, bytes);
    return bytes;
}

// Called by libcurl at least about once a second during a transfer: a
// non-zero answer ends it.
int checkProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    transfer_state* state = static_cast<transfer_state*>(target);
    if (state->keepGoing != nullptr && !state->keepGoing->load()) {
        state->abandoned = true;
        return 1;
    }
    return 0;
}

// What one transfer sends besides its URL.
struct transfer_request {
    const std::string* postBody = nullptr;                       // a POST of these bytes; a GET when null
    const std::vector<std::string>* headers = nullptr;           // header lines in place of the JSON content type
    const char* contentType = "Content-Type: application/json";  // of a POST without header lines
    bool httpOnly = false;                                       // "http://" URLs only, no TLS
};

CPeerHttp::exchange_result perform(const std::string& url, const transfer_request& request,
                                   const CPeerHttp::limits& limits, const std::atomic<bool>* keepGoing) {
    CPeerHttp::exchange_result result;
    const bool schemeAllowed = request.httpOnly ? textutil::startsWith(url, "http://") : CPeerFetch::isHttpUrl(url);
    if (!schemeAllowed) return result;
    if (keepGoing != nullptr && !keepGoing->load()) return result;
    CPeerFetch::initialize();
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return result;
    const char* protocols = request.httpOnly ? "http" : "http,https";
    const std::string* postBody = request.postBody;
    transfer_state state;
    state.cap = limits.max_body;
    state.keepGoing = keepGoing;
    state.handle = handle;
    state.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.total_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(state.cap));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_slist* headers = nullptr;
    if (request.headers != nullptr) {
        for (const std::string& line : *request.headers) headers = curl_slist_append(headers, line.c_str());
    } else if (postBody != nullptr) {
        headers = curl_slist_append(headers, request.contentType);
    }
    headers = curl_slist_append(headers, CPeerHttp::node_header_line);
    if (postBody != nullptr) {
        // libcurl would otherwise ask large bodies to wait for a
        // "100 Continue" that an HTTP/1.0 server never sends.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    char* address = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr)
        result.address = address;
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    // The reply is the caller's from here.
    CReplyBudget::give(state.charged);
    if (state.overflow || state.abandoned) return result;
    result.completed = code == CURLE_OK;
    result.status = status;
    result.body = std::move(state.text);
    return result;
}

std::string perform(const std::string& url, const std::string* postBody, const CPeerHttp::limits& limits,
                    const std::atomic<bool>* keepGoing) {
    transfer_request request;
    request.postBody = postBody;
    return perform(url, request, limits, keepGoing).body;
}

}  // namespace

std::string CPeerHttp::get(const std::string& url, const std::atomic<bool>* keepGoing) {
    return perform(url, nullptr, currentLimits(), keepGoing);
}

std::string CPeerHttp::post(const std::string& url, const std::string& body, const std::atomic<bool>* keepGoing) {
    return perform(url, &body, currentLimits(), keepGoing);
}

std::string CPeerHttp::get(const std::string& url, const limits& limits, const std::atomic<bool>* keepGoing) {
    return perform(url, nullptr, limits, keepGoing);
}

std::string CPeerHttp::get(const std::string& url, const limits& limits, const std::atomic<bool>* keepGoing,
                           std::string& reachedAddress) {
    transfer_request request;
    CPeerHttp::exchange_result result = perform(url, request, limits, keepGoing);
    reachedAddress = result.body.empty() ? std::string() : result.address;
    return std::move(result.body);
}

std::string CPeerHttp::post(const std::string& url, const std::string& body, const limits& limits,
                            const std::atomic<bool>* keepGoing) {
    return perform(url, &body, limits, keepGoing);
}

std::string CPeerHttp::postForm(const std::string& url, const std::string& body, const limits& limits,
                                const std::atomic<bool>* keepGoing) {
    transfer_request request;
    request.postBody = &body;
    request.contentType = "Content-Type: application/x-www-form-urlencoded";
    return perform(url, request, limits, keepGoing).body;
}

CPeerHttp::exchange_result CPeerHttp::localExchange(const std::string& url, const std::string* body,
                                                    const std::vector<std::string>& headers, const limits& limits,
                                                    const std::atomic<bool>* keepGoing) {
    transfer_request request;
    request.postBody = body;
    request.headers = &headers;
    request.httpOnly = true;
    return perform(url, request, limits, keepGoing);
}

CPeerHttp::limits CPeerHttp::currentLimits() {
    return limits{g_connectTimeoutMs.load(), g_totalTimeoutMs.load(), g_maxBody.load()};
}

void CPeerHttp::setLimits(const limits& limits) {
    g_connectTimeoutMs = limits.connect_timeout_ms;
    g_totalTimeoutMs = limits.total_timeout_ms;
    g_maxBody = limits.max_body;
}

void CPeerHttp::resetLimits() {
    setLimits(limits{peerlimits::connect_timeout_ms, peerlimits::total_timeout_ms, peerlimits::max_reply_bytes});
}
