/*
 * Serves scripted HTTP answers on loopback sockets and records what was asked. One thread accepts
 * on the first socket and on those of addPort, and gives each connection a thread that reads one
 * request, records it, runs a copy of the script and writes the answer. mutex_ guards the script,
 * the records, the extra sockets and the connection threads, and changed_ wakes those waiting for
 * a request or for the stop. Destruction raises stopping_, joins the threads and only then closes
 * the listening sockets. ChainScript is one such script, answering block routes from a vector.
 */
#include "support/scriptedpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace peertest {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// True once all bytes are handed to the kernel; false on a stop, a failed send or after 20
// seconds, counted for the whole call.
bool sendAll(int fd, const std::string& bytes, const std::atomic<bool>& stopping) {
    std::size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (sent < bytes.size()) {
        if (stopping || Clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // send may take fewer bytes than offered, so sent moves on by what it took. Without
        // MSG_NOSIGNAL, a client that has closed would raise SIGPIPE, which by default ends the
        // test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

std::string PeerRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return std::string();
}

std::string PeerRequest::pathAfter(const std::string& prefix) const {
    if (target.compare(0, prefix.size(), prefix) == 0) return target.substr(prefix.size());
    return target;
}

PeerAnswer answer(const std::string& body, int status) {
    PeerAnswer a;
    a.body = body;
    a.status = status;
    return a;
}

PeerAnswer notFound() { return answer(std::string(), 404); }

namespace {

// A "%" without two hex digits after it stays as it is: "a%2Bb+c" gives "a+b c", and "5%" stays
// "5%".
std::string formDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> formFields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    // start may equal the size, so an empty body gives one field with an empty name and value.
    // After the last field, end + 1 passes the size: for "a=1&b" start runs 0, 4, 6 and the loop
    // ends.
    for (std::size_t start = 0; start <= body.size();) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        // Decoding comes after the split, so "%26" and "%3D" stay part of their field. Only the
        // first "=" splits: "a=b=c" has the value "b=c".
        fields.emplace_back(formDecode(pair.substr(0, eq)),
                            eq == std::string::npos ? std::string() : formDecode(pair.substr(eq + 1)));
        start = end + 1;
    }
    return fields;
}

std::string formValue(const std::string& body, const std::string& key) {
    for (const auto& [name, value] : formFields(body))
        if (name == key) return value;
    return std::string();
}

namespace {

// A socket listening on 127.0.0.1 and a free port; the port through port.
int listenOnLoopback(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
    // Must come before the thread starts, since acceptLoop reads listenFd_ without a lock. A
    // client may connect as soon as the constructor returns; the backlog holds it until it is
    // accepted.
    listenFd_ = listenOnLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

unsigned short ScriptedPeer::addPort() const {
    unsigned short port = 0;
    const int fd = listenOnLoopback(port);
    std::lock_guard<std::mutex> lock(mutex_);
    // acceptLoop copies this list on each pass, so the new socket is polled from the next pass on;
    // earlier connections wait in its backlog.
    moreFds_.push_back(fd);
    return port;
}

std::string ScriptedPeer::urlOn(unsigned short port, const std::string& prefix) {
    return "http://127.0.0.1:" + std::to_string(port) + prefix;
}

ScriptedPeer::~ScriptedPeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that pause cannot test stopping_, miss the change and then sleep
        // through the notify.
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined first because only this thread adds to connections_.
    acceptThread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the lock but joined without it: serve locks mutex_ to record its
        // request, so a join under the lock could wait forever.
        connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
    ::close(listenFd_);
    for (int fd : moreFds_) ::close(fd);
}

std::string ScriptedPeer::url(const std::string& prefix) const { return urlOn(port_, prefix); }

std::vector<PeerRequest> ScriptedPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedPeer::lines() const {
    std::vector<std::string> out;
    for (const PeerRequest& r : requests()) out.push_back(r.line());
    return out;
}

void ScriptedPeer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void ScriptedPeer::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

bool ScriptedPeer::waitForRequests(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts what requests_ holds now, so clearRequests starts the count again. serve records
    // before it runs the script, so true means that the requests arrived, not that they were
    // answered.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
}

bool ScriptedPeer::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate, true on a stop, hence the inversion. A notify for a new
    // request does not shorten the wait.
    return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void ScriptedPeer::acceptLoop() {
    while (!stopping_) {
        std::vector<pollfd> listening{{listenFd_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : moreFds_) listening.push_back({fd, POLLIN, 0});
        }
        // The 50 ms limit bounds how long an idle loop takes to notice a stop or a new port.
        if (::poll(listening.data(), listening.size(), 50) <= 0) continue;
        for (const pollfd& p : listening) {
            if ((p.revents & POLLIN) == 0) continue;
            const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            // Finished threads stay in the list until the destructor joins them, as destroying a
            // joinable std::thread ends the program.
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
}

void ScriptedPeer::serve(int fd) {
    // The request: head up to the blank line, then Content-Length bytes.
    std::string data;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    PeerRequest request;
    char buffer[65536];
    while (!stopping_ && Clock::now() < deadline) {
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const std::string head = data.substr(0, headEnd);
                std::size_t lineEnd = head.find("\r\n");
                const std::string first = head.substr(0, lineEnd);
                // For "GET /a/api/status HTTP/1.0" the blanks are at 3 and 17, so the target is
                // the 13 characters from 4.
                const std::size_t space1 = first.find(' ');
                const std::size_t space2 = first.find(' ', space1 + 1);
                request.method = first.substr(0, space1);
                request.target = first.substr(space1 + 1, space2 - space1 - 1);
                // lineEnd stands on the line break before the next header line, hence the + 2. The
                // last line has no break after it, so next is npos and ends the loop.
                while (lineEnd != std::string::npos && lineEnd < head.size()) {
                    const std::size_t next = head.find("\r\n", lineEnd + 2);
                    const std::string line =
                        head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
                    const std::size_t colon = line.find(':');
                    if (colon != std::string::npos) {
                        std::string value = line.substr(colon + 1);
                        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                        request.headers.emplace_back(line.substr(0, colon), value);
                    }
                    lineEnd = next;
                }
                // A missing header gives an empty text, which atoll reads as 0, so no body is
                // waited for.
                bodyLength = static_cast<std::size_t>(std::atoll(request.header("Content-Length").c_str()));
            }
        }
        // Tested before the poll, so a complete request goes on without waiting. The 4 is the
        // "\r\n\r\n": a head of 40 bytes with a body of 10 is complete at 54.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // With a complete head, the request is still recorded with as much of the body as came.
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    if (headEnd == std::string::npos) {
        ::close(fd);
        return;
    }
    request.body = data.substr(headEnd + 4, bodyLength);
    Script script;
    {
        // The script is copied here and run outside the lock, so a slow one holds up neither other
        // connections nor setScript. It may run on several threads at once, so state it shares
        // needs its own guard.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        script = script_;
    }
    changed_.notify_all();
    const PeerAnswer reply = script ? script(request) : notFound();
    // The request is already recorded during the delay, so a test can wait for it and act before
    // the answer goes out.
    if (reply.delayMs > 0 && !pause(reply.delayMs)) {
        ::close(fd);
        return;
    }
    if (!reply.noAnswer) {
        std::string head = "HTTP/1.0 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
        // Without a length, the client learns the end of the body from the close of the
        // connection.
        if (reply.declareLength && !reply.endless)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Content-Type: application/json\r\n\r\n";
        if (sendAll(fd, head + reply.body, stopping_) && reply.endless) {
            const std::string chunk(1 << 16, 'x');
            // Ends when the client gives up (the send fails) or the peer stops.
            while (sendAll(fd, chunk, stopping_)) {}
        }
    }
    ::shutdown(fd, SHUT_WR);
    // Lets the client read the whole answer before the socket goes.
    const auto drainEnd = Clock::now() + std::chrono::seconds(2);
    // The client's close makes recv return 0 and ends the wait early. Bytes read here are dropped;
    // left unread, they could make close reset the connection.
    while (!stopping_ && Clock::now() < drainEnd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    ::close(fd);
}

// ---- The chain script ---------------------------------------------------------

std::string statusJson(std::int64_t firstId, const std::string& firstHash, std::int64_t latestId,
                       const std::string& latestHash, int protocolVersion, int rulesVersion,
                       const std::string& genesisMatch, const std::string& publicKey) {
    // Numbers go out as JSON strings. Texts are put in as they are, so they must not need
    // escaping.
    return "{\"status\":\"ok\",\"protocol_version\":\"" + std::to_string(protocolVersion) +
           "\",\"consensus_rules_version\":\"" + std::to_string(rulesVersion) + "\",\"public_key\":\"" + publicKey +
           "\",\"public_name\":\"\",\"first_block_id\":\"" + std::to_string(firstId) + "\",\"first_block_hash\":\"" +
           firstHash + "\",\"genesis_match\":\"" + genesisMatch + "\",\"latest_block_id\":\"" +
           std::to_string(latestId) + "\",\"latest_block_hash\":\"" + latestHash + "\"}";
}

std::string ChainScript::statusJson() const {
    // An empty chain reports number -1 and an empty hash for both ends.
    const std::int64_t firstId = chain.empty() ? -1 : chain.front().number;
    const std::string firstHash = chain.empty() ? "" : chain.front().hash;
    std::int64_t latestId = chain.empty() ? -1 : chain.back().number;
    std::string latestHash = chain.empty() ? "" : chain.back().hash;
    if (claimLatest) {
        latestId = claimedLatest;
        latestHash = claimedLatestHash;
    }
    // The qualifier is needed, as the member of the same name hides the free function here.
    return peertest::statusJson(firstId, firstHash, latestId, latestHash, protocolVersion, rulesVersion, genesisMatch,
                                publicKey);
}

// The longer routes are tested before the plain "/api/blocks/" prefix, which matches them too and
// would read a word such as "submit" as block number 0.
PeerAnswer ChainScript::operator()(const PeerRequest& request) const {
    const std::string path = request.pathAfter(prefix);
    CFunctions functions;
    auto startsWith = [&path](const std::string& p) { return path.compare(0, p.size(), p) == 0; };
    auto indexOfHash = [this](const std::string& hash) -> long {
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (chain[i].hash == hash) return static_cast<long>(i);
        return -1;
    };
    auto blockAt = [&](long i) {
        // The "after" routes pass an index one past the tip when nothing follows, which gives a
        // 404.
        return i >= 0 && i < static_cast<long>(chain.size()) ? answer(functions.blockJSON(chain[i])) : notFound();
    };
    if (path == "/api/status") return answer(statusJson());
    if (path == "/api/blocks/first") return first && !chain.empty() ? blockAt(0) : notFound();
    if (startsWith("/api/blocks/batch-after-hash/")) {
        if (!batch) return notFound();
        // 29 is the length of the prefix just matched, as are 23, 18 and 12 below; a path and its
        // number change together.
        const std::string rest = path.substr(29);
        const std::size_t slash = rest.find('/');
        long count = slash == std::string::npos ? 100 : std::atol(rest.c_str() + slash + 1);
        // Without a count the limit is 100 blocks. A given one is held to 1 to 250: "H/0" gives 1
        // and "H/900" gives 250.
        count = std::max(1L, std::min(250L, count));
        const long at = indexOfHash(rest.substr(0, slash));
        if (at < 0) return notFound();
        std::string text;
        // Starts after the named block: at 2 with count 3 takes indexes 3, 4 and 5, or fewer near
        // the tip. At the tip the text stays empty, which becomes a 404.
        for (long i = at + 1; i < static_cast<long>(chain.size()) && i <= at + count; ++i)
            text += functions.blockJSON(chain[i]);
        return text.empty() ? notFound() : answer(text);
    }
    if (startsWith("/api/blocks/after-hash/")) {
        if (!afterHash) return notFound();
        const long at = indexOfHash(path.substr(23));
        // The unknown hash is tested first, since -1 + 1 would answer with the first block.
        return at < 0 ? notFound() : blockAt(at + 1);
    }
    if (startsWith("/api/blocks/after/")) {
        if (!afterNumber) return notFound();
        const long number = std::atol(path.c_str() + 18);
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (chain[i].number == number) return blockAt(static_cast<long>(i) + 1);
        return notFound();
    }
    if (startsWith("/api/blocks/submit")) {
        if (!submit) return notFound();
        return submit(request.method == "POST" ? request.body : path);
    }
    if (startsWith("/api/blocks/")) {
        if (!byNumber) return notFound();
        const long number = std::atol(path.c_str() + 12);
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (chain[i].number == number) return blockAt(static_cast<long>(i));
        return notFound();
    }
    return notFound();
}

}  // namespace peertest
