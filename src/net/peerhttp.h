// The transport of the peer client: blocking GETs and POSTs (JSON or form)
// over libcurl, all made by one request function, so that the time-outs,
// the reply cap, the protocols, TLS verification and signal handling are set
// in one place.
//
// A reply is judged by its body alone: the HTTP status code is never read,
// so a 404 or 500 with a body counts like a 200 with the same body. An empty
// result means no answer: no connection, a time-out before any byte, a reply
// without content, a body past the cap, a body past what the process-wide
// reply budget (CReplyBudget) could hold before the request's time-out, or
// a transfer given up because the caller's running flag was cleared. On a time-out after some bytes the
// result is what arrived.
//
// Every request has its own easy handle, so requests may run on any number
// of threads at once. libcurl's process-wide initialisation is
// CPeerFetch::initialize, made once before the first request.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

class CPeerHttp {
public:
    // The header that every request of this node carries, whatever it asks
    // and of whom: the node's own API serves none of its operator routes to
    // a request that bears it, so a URL that a peer or a stranger hands the
    // node can never make the node act as its own operator.
    static constexpr const char* node_header_name = "X-Varnel-Node";
    static constexpr const char* node_header_line = "X-Varnel-Node: 1";

    // What one request may cost.
    struct limits {
        long connect_timeout_ms;  // to open the connection
        long total_timeout_ms;    // for the whole transfer
        std::size_t max_body;     // bytes; past it the transfer is aborted
    };

    // One GET of url, which must begin with "http://" or "https://" (else
    // nothing is sent). Redirects are not followed; the one header added is
    // node_header_line, which every request below sends as well.
    // When keepGoing is given, the transfer is given up (empty result)
    // within about a second of the flag being cleared.
    static std::string get(const std::string& url, const std::atomic<bool>* keepGoing = nullptr);

    // One POST of body to url, with the header
    // "Content-Type: application/json" and the body's bytes sent whole
    // whatever they hold; otherwise as get.
    static std::string post(const std::string& url, const std::string& body,
                            const std::atomic<bool>* keepGoing = nullptr);

    // The same with limits of the caller's own (a request that runs inside
    // an API request, say, must be shorter).
    static std::string get(const std::string& url, const limits& limits, const std::atomic<bool>* keepGoing = nullptr);
    // The same, and the IP address the connection reached (as libcurl
    // writes it, IPv6 without brackets; empty when none was reached): the
    // server behind the URL, whatever names lead to it.
    static std::string get(const std::string& url, const limits& limits, const std::atomic<bool>* keepGoing,
                           std::string& reachedAddress);
    static std::string post(const std::string& url, const std::string& body, const limits& limits,
                            const std::atomic<bool>* keepGoing = nullptr);

    // One POST of a form: as post with the caller's limits, but with the
    // header "Content-Type: application/x-www-form-urlencoded" in place of
    // the JSON type. The body is sent as given; its values are the caller's
    // to encode (CPeerFetch::urlEncode).
    static std::string postForm(const std::string& url, const std::string& body, const limits& limits,
                                const std::atomic<bool>* keepGoing = nullptr);

    // What a device on the local network answered.
    struct exchange_result {
        bool completed = false;  // the transfer ran to its end
        long status = 0;         // the HTTP status code; 0 when none arrived
        std::string body;
        std::string address;  // the IP address the connection reached; empty when none
    };

    // One request to a device on the local network (a router's description
    // page or control point): "http://" URLs only (else nothing is sent),
    // no TLS, no redirects. A POST of *body when body is given, a GET
    // otherwise; the header lines are sent as given (a POST's content type
    // among them), then node_header_line. Unlike get and post, the status code is reported, and an
    // incomplete transfer says so; a body past the cap or a transfer given
    // up reads as not completed with an empty body.
    static exchange_result localExchange(const std::string& url, const std::string* body,
                                         const std::vector<std::string>& headers, const limits& limits,
                                         const std::atomic<bool>* keepGoing = nullptr);

    // The limits of the peer client's requests: 3 s to connect, 12 s in all
    // and a cap of 40 MiB (peerlimits), unless a test shortened them.
    static limits currentLimits();
    // Replaces them for every later request (tests only).
    static void setLimits(const limits& limits);
    // Back to the defaults.
    static void resetLimits();
};
