// The ICE peer link: the candidate and line readers and writers as tables,
// the exchange answer and form, the local line of real agents on the
// loopback (with a STUN responder written here), passes of the link thread
// against a fake exchange endpoint, two link processes that connect to each
// other, and a GLib failure in a network namespace that ends the thread and
// not the process.
#include "net/p2p.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "ledger/settingsfile.h"
#include "ledger/wallet.h"
#include "net/peerfetch.h"
#include "net/servicesettings.h"
#include "support/chainfixture.h"
#include "support/polluntil.h"
#include "support/scriptedpeer.h"
#include "support/spawnlogged.h"
#include "support/workdir.h"

namespace {

using peertest::answer;
using peertest::formValue;
using peertest::PeerRequest;
using testsupport::pollUntil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// --- GLib log lines ------------------------------------------------------------

struct GLibLine {
    // A set of bits, not a plain number: GLib may add flags such as the one for fatal messages, so
    // compare it with a mask.
    GLogLevelFlags level;
    std::string text;
};

// Collects every GLib log line of the process while it exists.
class GLibLog {
public:
    // The handler belongs to the whole process and gets this object as its data. Declare the log
    // before any thread that may write to it, so that the thread has ended when the log is
    // destroyed.
    GLibLog() { previous_ = g_log_set_default_handler(&GLibLog::collect, this); }
    // GLib hands back the old function but not its data, so null is passed with it. That suits
    // GLib's own handler, which makes no use of the data; one GLibLog must therefore not live
    // inside another.
    ~GLibLog() { g_log_set_default_handler(previous_, nullptr); }
    // Returns a copy made under the lock, so a caller can walk the lines while another thread goes
    // on logging.
    std::vector<GLibLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The text must match in full, while one shared level bit is enough.
    bool has(GLogLevelFlags level, const std::string& text) {
        for (const GLibLine& line : lines())
            if ((line.level & level) != 0 && line.text == text) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    // Runs on whichever thread logs, often the link thread, hence the lock. GLib may pass a null
    // message, which is kept as an empty text because a std::string cannot be built from null.
    static void collect(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
        GLibLog* log = static_cast<GLibLog*>(self);
        std::lock_guard<std::mutex> lock(log->mutex_);
        log->lines_.push_back(GLibLine{level, message != nullptr ? message : ""});
    }
    GLogFunc previous_;
    std::mutex mutex_;
    std::vector<GLibLine> lines_;
};

// --- Standard output to a file, read while a thread writes it -------------------
//
// The file is shown on standard error when the test failed.

class StdoutFile {
public:
    StdoutFile() {
        // Text still in the buffers belongs to the real standard output. Without this flush it
        // would be written after the switch and land in the file.
        std::fflush(nullptr);
        std::cout.flush();
        // A writable array, because mkstemp replaces the six X characters in place; the path is
        // therefore copied after the call.
        char path[] = "/tmp/varnel-p2p-out-XXXXXX";
        fd_ = mkstemp(path);
        path_ = path;
        saved_ = dup(1);
        // Descriptor 1 itself is replaced, so printf and std::cout are both caught, from whichever
        // thread they come. The copy made one line earlier is the way back.
        dup2(fd_, 1);
    }
    ~StdoutFile() {
        // Flush while descriptor 1 still points at the file, then switch back; in the other order
        // the last lines would go to the real output. The unlink comes last because text() opens
        // the file by its path.
        std::cout.flush();
        std::fflush(nullptr);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        // Failure reports went to the file with the rest: show them.
        if (::testing::Test::HasFailure()) std::cerr << text();
        unlink(path_.c_str());
    }
    // Sees what has been flushed so far, so tests poll it for a line instead of reading it once.
    std::string text() const { return testsupport::slurp(path_); }
    std::size_t count(const std::string& needle) const {
        const std::string all = text();
        std::size_t n = 0;
        // Moves on by one character after a match, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// --- A UDP port with nobody behind it --------------------------------------------

// A UDP socket bound to 127.0.0.1 and a free port, which is set.
int loopbackUdpSocket(unsigned short& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so the port is 0 and the kernel chooses a free one. getsockname then
    // reads the choice back, in network byte order. The caller owns the descriptor.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

// The number was free a moment ago, but nothing reserves it after the close.
unsigned short closedUdpPort() {
    unsigned short port = 0;
    close(loopbackUdpSocket(port));
    return port;
}

// --- A STUN responder on 127.0.0.1 ------------------------------------------------

// Answers every Binding request with the mapped address given and the
// request's source port; a silent one only counts the requests. libnice's
// first request is in the old form, without the magic cookie: the 16 bytes
// after the type and length are echoed unchanged, MAPPED-ADDRESS is always
// sent, and XOR-MAPPED-ADDRESS and FINGERPRINT only to requests with the
// cookie.
class StunResponder {
public:
    // The socket is bound before the thread starts, so port() is valid as soon as the object
    // exists, and a request that comes early waits in the socket's queue.
    StunResponder(const std::string& mapped, bool silent) : silent_(silent) {
        inet_pton(AF_INET, mapped.c_str(), mapped_);
        fd_ = loopbackUdpSocket(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~StunResponder() {
        // The order matters: set the flag, wait for the thread, then close. Closing first could
        // leave the thread polling a descriptor number that had already been given to something
        // else.
        stopping_ = true;
        thread_.join();
        close(fd_);
    }
    unsigned short port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at the stop flag again when no datagram comes, so
            // destruction takes about that long at worst.
            if (poll(&p, 1, 50) <= 0) continue;
            unsigned char in[1500];
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            const ssize_t n = recvfrom(fd_, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &size);
            // 20 bytes is the length of a STUN header, and type 0x0001 is a Binding request.
            // Anything else is dropped without being counted.
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
            ++requests_;
            if (silent_) continue;
            const bool cookie = in[4] == 0x21 && in[5] == 0x12 && in[6] == 0xA4 && in[7] == 0x42;
            // The request's 20-byte header with the type of a Binding
            // success and the length set below.
            std::vector<unsigned char> out(in, in + 20);
            // Only type and length are rewritten. Bytes 4 to 19 stay as the client sent them,
            // which is how it matches the answer to its request.
            out[0] = 0x01;
            out[1] = 0x01;
            const unsigned short port = ntohs(from.sin_port);
            // Writes type, length and value. The high length byte is fixed at 0, so a value must
            // stay below 256 bytes. There is no padding either, so its size must be a multiple of
            // four, as the 8 and 4 bytes used here are.
            auto attribute = [&](unsigned short type, const std::vector<unsigned char>& value) {
                out.push_back(static_cast<unsigned char>(type >> 8));
                out.push_back(static_cast<unsigned char>(type & 0xff));
                out.push_back(0);
                out.push_back(static_cast<unsigned char>(value.size()));
                out.insert(out.end(), value.begin(), value.end());
            };
            // The value is a zero byte, family 1 for IPv4, the port and the address, both with the
            // high byte first. The port is the one the request came from, so the client sees its
            // own port behind another address.
            attribute(0x0001, {0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff),
                               mapped_[0], mapped_[1], mapped_[2], mapped_[3]});
            // The length field leaves out the 20-byte header. The extra bytes stand for an
            // attribute that is not yet appended but has to be counted.
            auto setLength = [&](std::size_t extra) {
                const std::size_t length = out.size() - 20 + extra;
                out[2] = static_cast<unsigned char>(length >> 8);
                out[3] = static_cast<unsigned char>(length & 0xff);
            };
            if (cookie) {
                const unsigned short xport = port ^ 0x2112;
                attribute(
                    0x0020,
                    {0, 1, static_cast<unsigned char>(xport >> 8), static_cast<unsigned char>(xport & 0xff),
                     static_cast<unsigned char>(mapped_[0] ^ 0x21), static_cast<unsigned char>(mapped_[1] ^ 0x12),
                     static_cast<unsigned char>(mapped_[2] ^ 0xA4), static_cast<unsigned char>(mapped_[3] ^ 0x42)});
                // FINGERPRINT takes 8 bytes, and the checksum covers the header, so the length
                // must already include them when the checksum is made. Here it is 12 + 12 + 8 =
                // 32.
                setLength(8);
                // The CRC-32 runs over everything before the FINGERPRINT attribute and is XORed
                // with the constant the STUN standard sets for it. An attribute added later in the
                // message would break the check.
                const std::uint32_t crc =
                    static_cast<std::uint32_t>(crc32(0L, out.data(), static_cast<uInt>(out.size()))) ^ 0x5354554eu;
                attribute(0x8028, {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                   static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)});
            } else {
                setLength(0);
            }
            // Sent from the socket that received the request, so the answer comes from the address
            // the client asked.
            sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }

    bool silent_;
    unsigned char mapped_[4] = {};
    int fd_ = -1;
    unsigned short port_ = 0;
    // Set by the test thread and read by the serving thread, as requests_ is the other way round;
    // both are atomic for that reason.
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// --- An agent of the link, gathered on the test thread ----------------------------

// A receiver is attached, as the link attaches one: without it the agent
// reads no replies from the STUN server.
class GatheredAgent {
public:
    // The agent gets a context of its own that no thread runs, so its work happens when gather()
    // turns it. The signal is connected before gathering can start, so the end cannot be missed.
    explicit GatheredAgent(const CP2P& link) {
        context_ = g_main_context_new();
        agent = new_link_agent(context_, link);
        stream = nice_agent_add_stream(agent, 1);
        g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&GatheredAgent::onDone), this);
        nice_agent_attach_recv(agent, stream, 1, context_, &GatheredAgent::onReceive, nullptr);
    }
    ~GatheredAgent() {
        // The agent goes first, then the context is turned until nothing is ready, so that
        // clean-up work left there by the agent still runs. The context is released last.
        g_object_unref(agent);
        while (g_main_context_iteration(context_, FALSE)) {}
        g_main_context_unref(context_);
    }
    // Starts gathering and runs the context until it is done.
    bool gather(milliseconds timeout) {
        // When gathering cannot be started there is no signal to wait for, so this returns at once
        // and does not use up the time-out.
        if (!nice_agent_gather_candidates(agent, stream)) return false;
        return pollUntil(
            [&] {
                // FALSE means do not block: the loop handles what is ready and hands control back
                // to pollUntil, which keeps the time-out in force. done_ is set on this same
                // thread and needs no lock.
                while (g_main_context_iteration(context_, FALSE)) {}
                return done_;
            },
            timeout);
    }
    std::vector<std::string> tokens() const { return CP2P::lineTokens(get_local_data(agent, stream, 1)); }

    NiceAgent* agent = nullptr;
    guint stream = 0;

private:
    static void onDone(NiceAgent*, guint, gpointer self) { static_cast<GatheredAgent*>(self)->done_ = true; }
    static void onReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}
    GMainContext* context_ = nullptr;
    bool done_ = false;
};

// A working directory with a wallet and the settings lines given.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        CPeerFetch::initialize();
        dir_ = std::make_unique<testsupport::ScopedWorkDir>("varnel-p2p");
        // Key 3 is the wallet key whose public half the exchange form is later compared with.
        ASSERT_TRUE(CWallet::write(chaintest::testKey(3).priv, chaintest::testKey(3).pub));
    }
    void TearDown() override { dir_.reset(); }
    // Replaces the whole file, so each call gives the complete settings and an empty string
    // removes them all. Write the addresses and the STUN server before building the link that is
    // to use them.
    static void settings(const std::string& lines) { testsupport::spit(CSettingsFile::API_SETTINGS_FILE, lines); }

private:
    std::unique_ptr<testsupport::ScopedWorkDir> dir_;
};

// --- Reading candidates ------------------------------------------------------------

TEST_F(LinkTest, ReadsCandidatesStrictly) {
    GLibLog log;
    NiceCandidate* host = parse_candidate("1,100,192.168.1.5,5000,host", 7);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->type, NICE_CANDIDATE_TYPE_HOST);
    EXPECT_STREQ(host->foundation, "1");
    EXPECT_EQ(host->priority, 100u);
    gchar text[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&host->addr, text);
    EXPECT_STREQ(text, "192.168.1.5");
    EXPECT_EQ(nice_address_get_port(&host->addr), 5000u);
    // The token has no field for transport, component or stream. The parser sets UDP and component
    // 1 itself and takes the stream number from its second argument.
    EXPECT_EQ(host->transport, NICE_CANDIDATE_TRANSPORT_UDP);
    EXPECT_EQ(host->component_id, 1u);
    EXPECT_EQ(host->stream_id, 7u);
    nice_candidate_free(host);

    // Longer than a libnice foundation can be: its buffer has 33 bytes, the last one for the
    // closing zero. The parser shortens such a foundation to 32 characters and still accepts the
    // candidate.
    const std::string f40(40, 'f');
    struct Case {
        std::string token;
        int type;  // -1: no candidate
        // True where the address itself is refused, which logs a message of its own. A bad port,
        // priority, type or field count must not log that message.
        bool badAddress;
    };
    // The rows sit on the edges: ports 0, 65535 and 65536, priorities 4294967295 and 4294967296,
    // and a type in capitals. Addresses must be complete numeric ones, so "127.1" and "localhost"
    // fail, as do unspecified, multicast and broadcast addresses.
    const std::vector<Case> cases = {
        {"a,1,10.0.0.1,9,srflx", NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, false},
        {"a,1,10.0.0.1,9,prflx", NICE_CANDIDATE_TYPE_PEER_REFLEXIVE, false},
        {"a,1,2001:db8::7,9,relay", NICE_CANDIDATE_TYPE_RELAYED, false},
        {"1,100,192.168.1.5,5000,HOST", -1, false},
        {"1,100,192.168.1.5,5000", -1, false},
        {"1,100,192.168.1.5,5000,host,x", -1, false},
        {f40 + ",1,10.0.0.1,9,host", NICE_CANDIDATE_TYPE_HOST, false},
        {",1,10.0.0.1,9,host", -1, false},
        {"1,1,localhost,9,host", -1, true},
        {"1,1,127.1,9,host", -1, true},
        {"1,1,0.0.0.0,9,host", -1, true},
        {"1,1,::,9,host", -1, true},
        {"1,1,224.0.0.1,9,host", -1, true},
        {"1,1,ff02::1,9,host", -1, true},
        {"1,1,255.255.255.255,9,host", -1, true},
        {"1,1,10.0.0.1,0,host", -1, false},
        {"1,1,10.0.0.1,65536,host", -1, false},
        {"1,1,10.0.0.1,70000,host", -1, false},
        {"1,1,10.0.0.1,50x,host", -1, false},
        {"1,1,10.0.0.1,65535,host", NICE_CANDIDATE_TYPE_HOST, false},
        {"1,4294967295,10.0.0.1,9,host", NICE_CANDIDATE_TYPE_HOST, false},
        {"1,4294967296,10.0.0.1,9,host", -1, false},
        {"1,-1,10.0.0.1,9,host", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        log.clear();
        NiceCandidate* candidate = parse_candidate(c.token, 1);
        EXPECT_EQ(candidate != nullptr, c.type >= 0);
        if (candidate != nullptr) {
            EXPECT_EQ(static_cast<int>(candidate->type), c.type);
            if (c.token == f40 + ",1,10.0.0.1,9,host") {
                EXPECT_EQ(std::string(candidate->foundation), f40.substr(0, 32));
            }
            nice_candidate_free(candidate);
        }
        // Cuts the third field out of the token. The search starts at index 2 to get past the
        // comma after a one-character foundation: in "1,1,127.1,9,host" it finds the comma at
        // index 3, and the text up to the next comma is "127.1".
        const std::string address = c.token.substr(c.token.find(',', 2) + 1);
        EXPECT_EQ(log.has(G_LOG_LEVEL_MESSAGE, "failed to parse addr: " + address.substr(0, address.find(','))),
                  c.badAddress);
    }
    // The largest priority and port must come through unchanged, which needs an unsigned 32-bit
    // field and one wider than a signed 16-bit number.
    const CP2P::candidate_read top = CP2P::readCandidate("1,4294967295,10.0.0.1,65535,host");
    EXPECT_EQ(top.fields.priority, 4294967295u);
    EXPECT_EQ(top.fields.port, 65535);
}

TEST_F(LinkTest, ReadsALineInReverseOrderAndStopsAtABadToken) {
    // Space, tab and line feed all separate tokens, and the one at the end adds no empty token.
    // The last candidate read stands first in the result.
    const CP2P::line_read three = CP2P::readLine("a,1,10.0.0.1,1,host b,2,10.0.0.2,2,host\tc,3,10.0.0.3,3,srflx\n");
    ASSERT_FALSE(three.failed);
    ASSERT_EQ(three.candidates.size(), 3u);
    EXPECT_EQ(three.candidates[0].foundation, "c");
    EXPECT_EQ(three.candidates[2].foundation, "a");
    EXPECT_EQ(CP2P::writeLine(three.candidates), "c,3,10.0.0.3,3,srflx b,2,10.0.0.2,2,host a,1,10.0.0.1,1,host");

    // The second and third tokens are both bad; the second is reported, so reading stopped there.
    // The good first candidate is dropped too: a failed line yields none.
    const CP2P::line_read bad = CP2P::readLine("a,1,10.0.0.1,1,host a,1,10.0.0.1,1,HOST a,1,x,1,host");
    EXPECT_TRUE(bad.failed);
    EXPECT_EQ(bad.failedToken, "a,1,10.0.0.1,1,HOST");
    EXPECT_TRUE(bad.candidates.empty());

    std::string seventeen;
    for (int i = 1; i <= 17; ++i) seventeen += std::to_string(i) + ",1,10.0.0.1," + std::to_string(i) + ",host ";
    // Reading stops after 16 tokens and the order is then reversed, so the first entry is number
    // 16, and number 17 is left out without an error.
    const CP2P::line_read many = CP2P::readLine(seventeen);
    ASSERT_EQ(many.candidates.size(), 16u);
    EXPECT_EQ(many.candidates.front().foundation, "16");

    // Through an agent: the messages, and what the agent was given.
    settings("ice_local_address:127.0.0.1\n");
    CP2P link;
    GatheredAgent gathered(link);
    ASSERT_TRUE(gathered.gather(seconds(20)));
    GLibLog log;
    struct Case {
        std::string line;
        std::string message;  // empty: success
    };
    // The row that succeeds must stay last: the agent keeps the remote candidates it was given,
    // and the failing rows expect to find none.
    const std::vector<Case> cases = {
        {"", "line must have at least ufrag, password, and one candidate"},
        {" \t\n \n", "line must have at least ufrag, password, and one candidate"},
        {"a,1,10.0.0.1,1,host a,1,10.0.0.1,1", "failed to parse candidate: a,1,10.0.0.1,1"},
        {seventeen, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        const int result = parse_remote_data(gathered.agent, gathered.stream, 1, c.line);
        EXPECT_EQ(result == 0, c.message.empty());
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has(G_LOG_LEVEL_MESSAGE, c.message));
        }
        // In the row whose second token is bad, the first token was good, yet the agent must hold
        // nothing: candidates are handed over after the whole line has been read.
        GSList* remote = nice_agent_get_remote_candidates(gathered.agent, gathered.stream, 1);
        EXPECT_EQ(g_slist_length(remote), c.message.empty() ? 16u : 0u);
        // The list and the candidates in it are copies that belong to the caller, so both are
        // freed.
        g_slist_free_full(remote, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    }
}

TEST_F(LinkTest, ReadsTheExchangeAnswer) {
    // The reader looks for text and does not parse JSON. The value starts after the key and runs
    // to the quote before the first closing brace, so a field that follows connection_string is
    // swallowed into the value, as the fourth row shows. The opening brace and the quotes are
    // required.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"connection_string\":\"a,1,10.0.0.1,1,host\"}", "a,1,10.0.0.1,1,host"},
        {"x{\"public_key\":\"K\",\"connection_string\":\"a b\"}y", "a b"},
        {"{\"connection_string\":\"a\"}{\"connection_string\":\"b\"}", "a"},
        {"{\"connection_string\":\"a\",\"x\":\"y\"}", "a\",\"x\":\"y"},
        {"{\"connection_string\":a}", ""},
        {"\"connection_string\":\"a\"", ""},
        {"{\"connection_string\":\"}", ""},
        {"", ""},
    };
    for (const auto& [reply, line] : cases) EXPECT_EQ(CP2P::exchangeLine(reply), line) << reply;
}

TEST_F(LinkTest, PostsTheExchangeFormEncoded) {
    peertest::ScriptedPeer fake(
        [](const PeerRequest&) { return answer("{\"connection_string\":\"r,1,10.0.0.9,4,host\"}"); });
    const std::string line = "1,2015364095,127.0.0.1,23953,host";
    // Commas, plus signs, ampersands and equals signs must be escaped: a bare "&" in the key would
    // end the field, and a bare "+" would be read as a space.
    EXPECT_EQ(CP2P::exchangeForm(line, "K+&="),
              "connection_string=1%2C2015364095%2C127.0.0.1%2C23953%2Chost&public_key=K%2B%26%3D");

    // The slash at the end must not be doubled: the request target below is "/getnode.php".
    settings("peer_exchange_endpoint:" + fake.url() + "/\n");
    CP2P link;
    EXPECT_EQ(link.getNewNetworkPeer(line + " x"), "r,1,10.0.0.9,4,host");
    const std::vector<PeerRequest> got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/getnode.php");
    EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(got[0].body, "connection_string=" + CPeerFetch::urlEncode(line + " x") +
                               "&public_key=" + CPeerFetch::urlEncode(chaintest::testKey(3).pub));

    // Three settings that must lead to no request: no endpoint, an endpoint that already carries a
    // path, and a scheme other than HTTP. The port is the live one, so a request sent by mistake
    // would show in the count.
    for (const std::string& off : {std::string(""), "peer_exchange_endpoint:" + fake.url() + "/getnode.php\n",
                                   "peer_exchange_endpoint:ftp://127.0.0.1:" + std::to_string(fake.port()) + "\n"}) {
        // The link object stays the same and the settings change, so the endpoint is read at each
        // call and not at construction.
        settings(off);
        EXPECT_EQ(link.getNewNetworkPeer(line), "");
    }
    EXPECT_EQ(fake.requests().size(), 1u);
}

// --- The local line -------------------------------------------------------------

TEST_F(LinkTest, WritesTheLocalLineOfTheConfiguredAddresses) {
    // A foundation may hold neither a space nor a comma, because those separate tokens and fields.
    // The port may not begin with 0, which also rules out port 0.
    const std::regex host("^[^ ,]{1,32},[0-9]+,127\\.0\\.0\\.1,[1-9][0-9]*,host$");
    settings("ice_local_address:127.0.0.1\n");
    {
        CP2P link;
        GatheredAgent one(link);
        // Both start as TRUE, so a FALSE below really comes from the agent. The null at the end
        // closes the argument list of g_object_get.
        gboolean upnp = TRUE;
        gboolean tcp = TRUE;
        g_object_get(one.agent, "upnp", &upnp, "ice-tcp", &tcp, nullptr);
        EXPECT_FALSE(upnp);
        EXPECT_FALSE(tcp);
        ASSERT_TRUE(one.gather(seconds(20)));
        const std::vector<std::string> tokens = one.tokens();
        // One token means that the configured address is the sole one used; the machine's other
        // interfaces must not appear in the line.
        ASSERT_EQ(tokens.size(), 1u) << get_local_data(one.agent, one.stream, 1);
        EXPECT_TRUE(std::regex_match(tokens[0], host)) << tokens[0];
    }
    // The blanks around the second address have to be trimmed, and the value has to begin after
    // the first colon, since an IPv6 address has colons of its own.
    settings("ice_local_address:127.0.0.1\nice_local_address: ::1 \n");
    {
        CP2P link;
        GatheredAgent two(link);
        ASSERT_TRUE(two.gather(seconds(20)));
        const std::vector<std::string> tokens = two.tokens();
        ASSERT_EQ(tokens.size(), 2u);
        for (const std::string& t : tokens) EXPECT_EQ(t.substr(t.size() - 5), ",host") << t;
    }
}

TEST_F(LinkTest, AddsTheServerReflexiveCandidateOfAStunServer) {
    // The mapped address differs from the host address, so the candidate learned from the server
    // can be told from the host's own.
    StunResponder stun("127.0.0.5", false);
    settings("ice_local_address:127.0.0.1\nice_local_address:::1\nstun_server:127.0.0.1\nstun_port:" +
             std::to_string(stun.port()) + "\n");
    CP2P link;
    EXPECT_EQ(link.stunServer, "127.0.0.1");
    EXPECT_EQ(link.stunPort, stun.port());
    GatheredAgent agent(link);
    ASSERT_TRUE(agent.gather(seconds(20)));
    const std::vector<std::string> tokens = agent.tokens();
    // Two host candidates and one from the server. The STUN server has an IPv4 address, so the ::1
    // host candidate gains no partner.
    ASSERT_EQ(tokens.size(), 3u) << get_local_data(agent.agent, agent.stream, 1);
    std::vector<CP2P::candidate_fields> read;
    for (const std::string& t : tokens) {
        const CP2P::candidate_read r = CP2P::readCandidate(t);
        ASSERT_TRUE(r.ok) << t;
        read.push_back(r.fields);
    }
    // The order of the two host candidates is not relied on, so the IPv4 one is picked by its
    // address.
    const CP2P::candidate_fields& host = read[0].address == "127.0.0.1" ? read[0] : read[1];
    EXPECT_EQ(host.address, "127.0.0.1");
    EXPECT_EQ(read[2].type, 1);
    EXPECT_EQ(read[2].address, "127.0.0.5");
    // The responder reports the port the request came from, which is the port of the host
    // candidate that sent it.
    EXPECT_EQ(read[2].port, host.port);
    EXPECT_GE(stun.requests(), 1);
}

TEST_F(LinkTest, ASilentStunServerLeavesHostCandidatesOnly) {
    StunResponder silent("127.0.0.5", true);
    settings("ice_local_address:127.0.0.1\nstun_server:127.0.0.1\nstun_port:" + std::to_string(silent.port()) + "\n");
    CP2P link;
    GatheredAgent agent(link);
    const auto start = Clock::now();
    ASSERT_TRUE(agent.gather(seconds(30)));
    // Shows that the agent waited for the server before giving up; gathering that ended at once
    // would mean it had not been asked.
    EXPECT_GE(Clock::now() - start, milliseconds(500));
    EXPECT_GE(silent.requests(), 1);
    EXPECT_EQ(agent.tokens().size(), 1u);
}

// --- Passes of the link thread ---------------------------------------------------

// Runs the link thread until stop() and reports how long it took to return.
class LinkThread {
public:
    // The future is taken from the promise in the initialiser list, so ended_ must stay declared
    // before done_. The thread starts in the body, when link and both of these already exist.
    LinkThread() : done_(ended_.get_future()) {
        thread_ = std::thread([this] {
            link.p2pNetworkThread(0, nullptr);
            ended_.set_value();
        });
    }
    ~LinkThread() {
        // exit() has to come before join(), which would otherwise wait for a loop that does not
        // end. It may be a repeated call, since tests often use stop() first.
        link.exit();
        thread_.join();
    }
    // exit() and the time until the thread body returned (above 30 s when
    // it did not).
    milliseconds stop() {
        const auto start = Clock::now();
        link.exit();
        // The result is not looked at here: after 30 seconds the method returns all the same, and
        // the caller's limit on the time fails the test.
        done_.wait_for(seconds(30));
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }
    // A wait of zero just asks for the state. The future is never read with get(), so it can be
    // asked again and again.
    bool ended() const { return done_.wait_for(milliseconds(0)) == std::future_status::ready; }
    CP2P link;

private:
    std::promise<void> ended_;
    std::future<void> done_;
    std::thread thread_;
};

TEST_F(LinkTest, APassWithoutAnEndpointEndsAndExitIsPromptAndFinal) {
    peertest::ScriptedPeer fake([](const PeerRequest&) { return answer("{}"); });
    settings("ice_local_address:127.0.0.1\n");
    // Declared before the thread, so it is destroyed after it: the link's last lines still go to
    // the file, and descriptor 1 is switched back when nothing writes to it any more.
    StdoutFile out;
    LinkThread thread;
    ASSERT_TRUE(pollUntil([&] { return out.count(" p2p x ") >= 1; }, seconds(30))) << out.text();
    // Without an endpoint there is no peer line to read, so the pass reports a failed parse and
    // ends with its " p2p x " line.
    EXPECT_NE(out.text().find(" remote parse failure "), std::string::npos);
    EXPECT_NE(out.text().find(" CP2P::myPeerAddress _"), std::string::npos);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(CP2P::connected.load());
    // Called with no connection and no peer, on the test thread: it has to return without effect.
    thread.link.sendData("nothing to send to");
    // A construction while the body winds down does not re-arm it.
    thread.link.exit();
    CP2P later;
    // The flag is static and shared by all links, so a constructor that set it would bring the
    // loop just told to stop back to life.
    EXPECT_FALSE(CP2P::running.load());
    EXPECT_LT(thread.stop(), seconds(2));
    EXPECT_TRUE(thread.ended());
    EXPECT_NE(out.text().find("P2P Network Shutdown.\n"), std::string::npos);
}

TEST_F(LinkTest, ExitGivesUpAHeldExchange) {
    peertest::ScriptedPeer fake([](const PeerRequest&) {
        peertest::PeerAnswer held = answer("{}");
        // Far longer than the two seconds allowed for stop(), so passing means that the transfer
        // was cut off and not waited for.
        held.delayMs = 60000;
        return held;
    });
    settings("ice_local_address:127.0.0.1\npeer_exchange_endpoint:" + fake.url() + "\n");
    StdoutFile out;
    LinkThread thread;
    // Once the request has arrived, the link thread is inside the exchange, which is the state the
    // test needs before it calls exit.
    ASSERT_TRUE(fake.waitForRequests(1, 30000));
    EXPECT_LT(thread.stop(), seconds(2));
    EXPECT_TRUE(thread.ended());
}

TEST_F(LinkTest, MalformedCredentialsEndTheThread) {
    // ICE asks for at least 4 characters in the user fragment and 22 in the password. The fragment
    // here has 3 and the password exactly 22, so the fragment is what makes the pair invalid.
    settings("ice_local_address:127.0.0.1\nice_ufrag:VDC\nice_password:VarnelSharedIcePass001\n");
    GLibLog log;
    StdoutFile out;
    LinkThread thread;
    // Nobody calls exit() here: the thread has to end by itself, where a pass that merely failed
    // would be followed by another.
    ASSERT_TRUE(pollUntil([&] { return thread.ended(); }, seconds(10)));
    EXPECT_TRUE(log.has(G_LOG_LEVEL_CRITICAL, "invalid ICE credentials"));
}

// A fake exchange endpoint that answers every post with one line.
class FixedExchange {
public:
    // The line is captured by value, because the handler runs later on, when the constructor's
    // argument may be gone.
    explicit FixedExchange(const std::string& line)
        : fake([line](const PeerRequest&) { return answer("{\"connection_string\":\"" + line + "\"}"); }) {}
    peertest::ScriptedPeer fake;
};

TEST_F(LinkTest, ReceivedBytesArePrintedAsTextAndANulByteEndsThePass) {
    // The candidate is well formed, so parsing succeeds, but no one listens on its port and no
    // connection can come about. That keeps the pass open while the test feeds it bytes.
    FixedExchange exchange("9,2015364095,127.0.0.1," + std::to_string(closedUdpPort()) + ",host");
    settings("ice_local_address:127.0.0.1\npeer_exchange_endpoint:" + exchange.fake.url() + "\n");
    StdoutFile out;
    LinkThread thread;
    ASSERT_TRUE(pollUntil([&] { return out.count(" sending data ") >= 1; }, seconds(30))) << out.text();
    EXPECT_NE(out.text().find(" remote parse success "), std::string::npos);
    char bytes[] = "a\x1b[2Jb\x07";
    // Stands in for the agent and calls the receive callback directly from the test thread, with
    // no agent and no user data. The length is 7: a, escape, [, 2, J, b and bell. The two control
    // characters come out as question marks, so received text cannot steer the terminal.
    cb_nice_recv(nullptr, 1, 1, 7, bytes, nullptr);
    EXPECT_TRUE(pollUntil([&] { return out.text().find("receive\na?[2Jb?") != std::string::npos; }, seconds(5)));
    EXPECT_EQ(out.count(" p2p x "), 0u);
    const auto sent = Clock::now();
    // One zero byte is the signal to end the pass; the count of 0 above shows that ordinary text
    // does not end it.
    char nul[] = {'\0'};
    cb_nice_recv(nullptr, 1, 1, 1, nul, nullptr);
    ASSERT_TRUE(pollUntil([&] { return out.count(" p2p x ") >= 1; }, seconds(5))) << out.text();
    EXPECT_LT(Clock::now() - sent, seconds(3));
    EXPECT_LT(thread.stop(), seconds(2));
}

TEST_F(LinkTest, AFailedComponentEndsThePassAndTheNextFollowsThePause) {
    FixedExchange exchange("9,2015364095,127.0.0.1," + std::to_string(closedUdpPort()) + ",host");
    settings("ice_local_address:127.0.0.1\npeer_exchange_endpoint:" + exchange.fake.url() + "\n");
    StdoutFile out;
    LinkThread thread;
    ASSERT_TRUE(exchange.fake.waitForRequests(1, 30000));
    const auto first = Clock::now();
    ASSERT_TRUE(pollUntil([&] { return out.count(" p2p x ") >= 1; }, seconds(60))) << out.text();
    const auto ended = Clock::now();
    EXPECT_FALSE(CP2P::connected.load());
    ASSERT_TRUE(exchange.fake.waitForRequests(2, 60000));
    // The end is noted when the poll sees the line, slightly after it was written, so the measured
    // pause comes out a little short; the limit leaves room for that.
    EXPECT_GE(Clock::now() - ended, milliseconds(9500));
    EXPECT_GE(ended - first, seconds(1));
    EXPECT_LT(thread.stop(), seconds(2));
}

// --- Two link processes on the loopback ------------------------------------------

const char* const kChildVariable = "VARNEL_P2P_CHILD_DIR";
// Its presence alone matters, not its value.
const char* const kPingVariable = "VARNEL_P2P_PING";
const char* const kNamespaceVariable = "VARNEL_P2P_NAMESPACE_DIR";
constexpr int kSkipStatus = 77;

std::string selfPath() {
    char self[4096] = {};
    // readlink adds no closing zero, so the string is built from the length returned. On failure
    // the result is empty.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// The child: runs the link in its directory until a "stop" file appears,
// sending "ping 1" once connected when asked to.
TEST(P2PLinkChild, Run) {
    const char* dir = std::getenv(kChildVariable);
    // The test is part of the same program as its parent, so an ordinary run comes through here
    // without the variable and must skip it.
    if (dir == nullptr) GTEST_SKIP() << "run by TwoLinkProcesses";
    // The link finds its wallet and settings through the working directory, so the change must
    // come before the thread starts.
    ASSERT_EQ(chdir(dir), 0);
    CPeerFetch::initialize();
    const bool ping = std::getenv(kPingVariable) != nullptr;
    LinkThread thread;
    // The limit ends the child even when the parent is gone and no stop file comes. The file must
    // have some content, because an empty one reads the same as none.
    const auto deadline = Clock::now() + seconds(60);
    while (Clock::now() < deadline && testsupport::slurp("stop").empty()) {
        // Repeated on each turn, about five times a second, so the loss of one datagram does not
        // matter.
        if (ping && CP2P::connected.load()) thread.link.sendData("ping 1");
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_LT(thread.stop(), seconds(2));
}

TEST(TwoLinkProcesses, ConnectOnTheLoopbackThroughAFakeExchange) {
    CPeerFetch::initialize();
    // Holds the first post until the second arrives, then answers each
    // with the other's line.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> lines;
    std::vector<std::string> bodies;
    peertest::ScriptedPeer fake([&](const PeerRequest& r) {
        std::unique_lock<std::mutex> lock(mutex);
        // The index is taken before the line is added: 0 for the first post, 1 for the second. It
        // later picks the other side's line as 1 - me.
        const std::size_t me = lines.size();
        lines.push_back(formValue(r.body, "connection_string"));
        bodies.push_back(r.body);
        arrived.notify_all();
        // The wait lets go of the mutex, so the second handler can get in, add its line and wake
        // the first. This needs a fake that serves both requests at the same time.
        arrived.wait_for(lock, seconds(13), [&] { return lines.size() >= 2; });
        // An empty answer goes to a post whose partner did not come in time, and to a third or
        // later post, for which 1 - me would not be a valid index.
        if (lines.size() < 2 || me > 1) return answer("");
        return answer("{\"connection_string\":\"" + lines[1 - me] + "\"}");
    });
    testsupport::TempDir a("varnel-p2p-a");
    testsupport::TempDir b("varnel-p2p-b");
    const std::string settingsText = "ice_local_address:127.0.0.1\npeer_exchange_endpoint:" + fake.url() + "\n";
    int key = 6;
    for (const testsupport::TempDir* dir : {&a, &b}) {
        // Restores the working directory at the end of each turn. In between, chdir moves into the
        // child's directory, so the wallet and the settings are written there. The two children
        // get keys 6 and 7.
        testsupport::ScopedWorkDir unused;
        ASSERT_EQ(chdir(dir->path().c_str()), 0);
        ASSERT_TRUE(CWallet::write(chaintest::testKey(key).priv, chaintest::testKey(key).pub));
        ++key;
        testsupport::spit(CSettingsFile::API_SETTINGS_FILE, settingsText);
    }
    const std::string self = selfPath();
    const pid_t pa =
        testsupport::spawnLogged({self, "--gtest_filter=P2PLinkChild.Run"}, a.path() + "/out.txt",
                                 {std::string(kChildVariable) + "=" + a.path(), std::string(kPingVariable) + "=1"});
    const pid_t pb = testsupport::spawnLogged({self, "--gtest_filter=P2PLinkChild.Run"}, b.path() + "/out.txt",
                                              {std::string(kChildVariable) + "=" + b.path()});
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    auto outOf = [](const testsupport::TempDir& d) { return testsupport::slurp(d.path() + "/out.txt"); };
    auto linked = [&](const std::string& out) {
        // Both ends of the chosen pair must be loopback addresses, and the probe text must have
        // come in, which shows that data flows and not merely that a pair was picked.
        const std::size_t complete = out.find("Negotiation complete: ([127.0.0.1]:");
        return complete != std::string::npos && out.find(", [127.0.0.1]:", complete) != std::string::npos &&
               out.find("receive\n123445 ") != std::string::npos;
    };
    const bool both = pollUntil([&] { return linked(outOf(a)) && linked(outOf(b)); }, seconds(45));
    // When the link did not come up there is nothing to wait for, so the second poll is skipped.
    const bool pinged =
        both && pollUntil([&] { return outOf(b).find("receive\nping 1") != std::string::npos; }, seconds(20));
    // Written before any result is checked, so both children are told to stop even when the test
    // is about to fail. The checks follow after both have ended and their output is complete.
    testsupport::spit(a.path() + "/stop", "stop");
    testsupport::spit(b.path() + "/stop", "stop");
    const int sa = testsupport::waitExit(pa, 20000);
    const int sb = testsupport::waitExit(pb, 20000);
    EXPECT_TRUE(both) << outOf(a) << "\n----\n" << outOf(b);
    EXPECT_TRUE(pinged) << outOf(b);
    // Just the first child was asked to ping, so the text must not come back to it.
    EXPECT_EQ(outOf(a).find("receive\nping 1"), std::string::npos);
    // The first probe is sent before any pair is selected, so it never arrives.
    EXPECT_EQ(outOf(a).find("test data"), std::string::npos);
    EXPECT_EQ(outOf(b).find("test data"), std::string::npos);
    EXPECT_EQ(sa, 0) << outOf(a);
    EXPECT_EQ(sb, 0) << outOf(b);
    std::lock_guard<std::mutex> lock(mutex);
    // One post from each child: both links came up in their first pass, and a second pass would
    // have added a post.
    ASSERT_EQ(bodies.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& body = bodies[i];
        const std::string key6 = CPeerFetch::urlEncode(chaintest::testKey(6).pub);
        const std::string key7 = CPeerFetch::urlEncode(chaintest::testKey(7).pub);
        // Either child may post first, so the body itself tells which key to expect. The
        // comparison after the loop then makes sure that the two did not use the same one.
        EXPECT_EQ(body, "connection_string=" + CPeerFetch::urlEncode(lines[i]) +
                            "&public_key=" + (body.find(key6) != std::string::npos ? key6 : key7));
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("^[^ ,]{1,32},[0-9]+,127\\.0\\.0\\.1,[1-9][0-9]*,host$")))
            << lines[i];
    }
    EXPECT_NE(bodies[0].substr(bodies[0].find("&public_key=")), bodies[1].substr(bodies[1].find("&public_key=")));
}

// --- A GLib failure in a namespace with only a loopback device -------------------

TEST(P2PNamespace, AGatheringFailureEndsTheThreadNotTheProcess) {
    // The test plays two parts. With the variable set it is the child inside the namespace, which
    // returns before the code that would start another child.
    if (const char* dir = std::getenv(kNamespaceVariable)) {
        ASSERT_EQ(chdir(dir), 0);
        // Outside the inner block, so the link thread has been joined before the log is read, and
        // the handler outlives it.
        GLibLog log;
        {
            LinkThread thread;
            EXPECT_TRUE(pollUntil([&] { return thread.ended(); }, seconds(20)));
        }
        EXPECT_TRUE(log.has(G_LOG_LEVEL_CRITICAL, "Failed to start candidate gathering"));
        // Reached only when the process outlived the failure. The parent looks for this text, and
        // the flush gets it into the log file at once.
        std::printf("STILL RUNNING\n");
        std::fflush(stdout);
        return;
    }
    testsupport::TempDir dir("varnel-p2p-ns");
    {
        testsupport::ScopedWorkDir unused;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        ASSERT_TRUE(CWallet::write(chaintest::testKey(3).priv, chaintest::testKey(3).pub));
    }
    const std::string log = dir.path() + "/child.log";
    // -n gives the child a new network namespace, where the loopback device exists but is down,
    // and -r makes the user root in a new user namespace, so that no privileges are needed.
    const pid_t child = testsupport::spawnLogged({"unshare", "-rn", selfPath(), "--gtest_filter=P2PNamespace.*"}, log,
                                                 {std::string(kNamespaceVariable) + "=" + dir.path()});
    if (child <= 0) GTEST_SKIP() << "cannot start unshare (package util-linux)";
    const int status = testsupport::waitExit(child, 60000);
    const std::string output = testsupport::slurp(log);
    // unshare starts its own error messages with its name, so this pattern means the namespace
    // could not be made. A child that did run starts with the test framework's output, and its
    // failure is reported, not skipped.
    if (status == kSkipStatus || (status != 0 && output.rfind("unshare: ", 0) == 0))
        GTEST_SKIP() << "this machine does not let the test make its own network namespaces: " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("STILL RUNNING"), std::string::npos) << output;
    // An exit status of 0 is not enough, since a run that skipped the test or matched none also
    // ends with 0. This line shows that the child ran it and passed.
    EXPECT_NE(output.find("[       OK ] P2PNamespace.AGatheringFailureEndsTheThreadNotTheProcess"), std::string::npos)
        << output;
}

}  // namespace
