/*
 * Keeps a peer-to-peer ICE link running with libnice, in repeated passes on one thread. Each pass
 * builds its own GLib context, loop and agent and gathers local candidates; the gathering handler
 * writes them as a text line, posts it to the exchange service and feeds the candidates of the
 * reply to the agent. State changes then raise or lower the connected flag that sendData depends
 * on. A pass ends on failure, on a one-byte zero message or on exit, and unless the link was
 * stopped the thread pauses and starts another. The flags and the current pass's pointers are
 * shared by the whole process, so short-lived CP2P objects in the handlers act on the same link.
 */
#include "net/p2p.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gio/gnetworking.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "ledger/textutil.h"
#include "ledger/wallet.h"
#include "net/peerfetch.h"
#include "net/peerhttp.h"
#include "net/peerlimits.h"
#include "net/servicesettings.h"
#include "net/stoppause.h"

std::atomic<bool> CP2P::running{false};
std::atomic<bool> CP2P::connected{false};
std::string CP2P::myPeerAddress;

// The position is the NiceCandidateType value, which newCandidate casts back, so the order must
// follow libnice's enum.
const char* const CP2P::candidate_type_name[4] = {"host", "srflx", "prflx", "relay"};
// Indexed by libnice's component state, from disconnected at 0 to failed at 5; the order must
// follow that enum.
const char* const CP2P::state_name[6] = {"disconnected", "gathering", "connecting", "connected", "ready", "failed"};

namespace {

// Guards gloop, the pass's agent and stream, and CP2P::myPeerAddress. It is
// never held while a libnice call runs except in sendData (the agent takes
// its own lock and does not call back into the link while holding it).
std::mutex g_passMutex;
GMainLoop* gloop = nullptr;    // the loop of the current pass
NiceAgent* g_agent = nullptr;  // the agent of the current pass
guint stream_id = 0;           // its stream
// Set when the current pass has been told to end; its check source then
// quits the loop (a quit made before the loop runs would be lost).
std::atomic<bool> g_passEnding{false};

// Thread bodies running now, guarded by g_bodyMutex.
std::mutex g_bodyMutex;
int g_bodiesRunning = 0;

bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Digits only, at most max; false otherwise.
bool readUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    // Twenty digits are enough for the largest 64-bit value; leading zeros count towards the
    // limit.
    if (!isDigits(text) || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        // Tests for overflow before multiplying. With max 65535 and the text 65536, value is 6553
        // at the last digit and (65535 - 6) / 10 is 6552, so it is refused; for 65535 the bound is
        // 6553 and the digit is taken. max must be at least 9, or the subtraction would wrap.
        if (value > (max - static_cast<std::uint64_t>(c - '0')) / 10) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = value;
    return true;
}

// An address a remote line may name: a unicast address of either family.
bool isUsableAddress(const std::string& text) {
    unsigned char v4[4];
    // inet_pton takes numeric text only, so a host name in a remote line fails here without a name
    // lookup.
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        const bool unspecified = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
        const bool multicast = v4[0] >= 224 && v4[0] <= 239;
        const bool broadcast = v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
        return !unspecified && !multicast && !broadcast;
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
        bool unspecified = true;
        for (unsigned char b : v6) unspecified = unspecified && b == 0;
        // A first byte of ff marks IPv6 multicast.
        return !unspecified && v6[0] != 0xff;
    }
    return false;
}

// Quits the current pass's loop, or the next one to run, from any thread.
void endPass() {
    // Set before the loop is touched, so that checkPass can still end the pass when the quit below
    // comes before the loop runs.
    g_passEnding = true;
    std::lock_guard<std::mutex> lock(g_passMutex);
    if (gloop != nullptr) g_main_loop_quit(gloop);
}

// The pass's check: quits its loop once the link stops or the pass ends.
gboolean checkPass(gpointer loop) {
    if (!CP2P::running.load() || g_passEnding.load()) g_main_loop_quit(static_cast<GMainLoop*>(loop));
    // The timer stays armed, which lets it repeat a quit that came too early; runPass destroys it
    // at the end of the pass.
    return G_SOURCE_CONTINUE;
}

NiceCandidate* newCandidate(const CP2P::candidate_fields& fields, guint stream) {
    // The type must be 0 to 3, as readCandidate ensures. The caller owns the returned candidate
    // and releases it with nice_candidate_free.
    NiceCandidate* candidate = nice_candidate_new(static_cast<NiceCandidateType>(fields.type));
    candidate->component_id = 1;
    candidate->stream_id = stream;
    candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    // The foundation is a fixed array inside the candidate; g_strlcpy cuts longer text and still
    // terminates it.
    g_strlcpy(candidate->foundation, fields.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    candidate->priority = fields.priority;
    if (!nice_address_set_from_string(&candidate->addr, fields.address.c_str())) {
        nice_candidate_free(candidate);
        return nullptr;
    }
    nice_address_set_port(&candidate->addr, fields.port);
    return candidate;
}

void logAddressRefusal(const CP2P::candidate_read& read) {
    // Other refusals are not logged here; parse_remote_data reports the whole token for them.
    if (read.badAddress) g_message("failed to parse addr: %s", read.addressText.c_str());
}

}  // namespace

// --- Pure line reading and writing -------------------------------------------

CP2P::candidate_read CP2P::readCandidate(std::string_view token) {
    // The fields are foundation, priority, address, port and type, separated by commas. ok stays
    // false on every early return, and fields is filled only after all five have passed.
    candidate_read result;
    std::string_view parts[5];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = token.find(',', start);
        if (comma == std::string_view::npos) return result;
        parts[i] = token.substr(start, comma - start);
        start = comma + 1;
    }
    // Takes everything after the fourth comma, so a sixth field makes the type text something like
    // "host,x", which matches no name and is refused.
    parts[4] = token.substr(start);
    int type = -1;
    for (int i = 0; i < 4; ++i)
        if (parts[4] == candidate_type_name[i]) type = i;
    if (type < 0) return result;
    // Cut to what the candidate's array can hold beside its terminator; an empty foundation is
    // refused.
    const std::string_view foundation = parts[0].substr(0, NICE_CANDIDATE_MAX_FOUNDATION - 1);
    if (foundation.empty()) return result;
    std::uint64_t priority = 0;
    if (!readUnsigned(parts[1], 4294967295u, priority)) return result;
    // Stored before the check so that the refused text is there for the log message.
    result.addressText = std::string(parts[2]);
    if (!isUsableAddress(result.addressText)) {
        result.badAddress = true;
        return result;
    }
    std::uint64_t port = 0;
    if (!readUnsigned(parts[3], 65535, port) || port == 0) return result;
    result.fields.foundation = std::string(foundation);
    result.fields.priority = static_cast<std::uint32_t>(priority);
    result.fields.address = result.addressText;
    result.fields.port = static_cast<std::uint16_t>(port);
    result.fields.type = type;
    result.ok = true;
    return result;
}

std::vector<std::string> CP2P::lineTokens(std::string_view line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    // Tokens beyond the cap are dropped without an error, which bounds the work a remote reply can
    // cause.
    while (i < line.size() && tokens.size() < peerlimits::ice_max_remote_candidates) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
        // Trailing blanks bring the loop here with nothing read, and no empty token may result
        // from that.
        if (i > start) tokens.emplace_back(line.substr(start, i - start));
    }
    return tokens;
}

CP2P::line_read CP2P::readLine(std::string_view line) {
    line_read result;
    for (const std::string& token : lineTokens(line)) {
        candidate_read read = readCandidate(token);
        if (!read.ok) {
            // One bad token rejects the whole line: the candidates read so far are discarded and
            // the token is kept for the log.
            result.failed = true;
            result.failedToken = token;
            result.failure = std::move(read);
            result.candidates.clear();
            return result;
        }
        // Inserting at the front reverses the order, so the tokens a b c come out as c, b, a.
        result.candidates.insert(result.candidates.begin(), std::move(read.fields));
    }
    return result;
}

std::string CP2P::writeLine(const std::vector<candidate_fields>& candidates) {
    std::string line;
    for (const candidate_fields& c : candidates) {
        if (!line.empty()) line += ' ';
        // The same field order that readCandidate expects. A type outside 0 to 3 is written as
        // "host" so that the name table is not read out of bounds.
        line += c.foundation + "," + std::to_string(c.priority) + "," + c.address + "," + std::to_string(c.port) + "," +
                candidate_type_name[c.type >= 0 && c.type < 4 ? c.type : 0];
    }
    return line;
}

std::string CP2P::exchangeLine(std::string_view reply) {
    const std::size_t open = reply.find('{');
    if (open == std::string_view::npos) return std::string();
    // The first closing brace after the opening one ends the object, so the value itself must not
    // contain a brace.
    const std::size_t close = reply.find('}', open + 1);
    if (close == std::string_view::npos) return std::string();
    const std::string_view inside = reply.substr(open + 1, close - open - 1);
    // Matched literally, without a JSON parser: a blank around the colon means no match and an
    // empty result.
    static constexpr std::string_view key = "\"connection_string\":\"";
    const std::size_t at = inside.find(key);
    if (at == std::string_view::npos) return std::string();
    const std::size_t start = at + key.size();
    // The value runs to the last quote in the object, so the connection string has to be its last
    // quoted text. Escapes are not decoded.
    const std::size_t last = inside.rfind('"');
    // Without a closing quote, rfind finds the quote that ends the key, at start - 1, and the
    // result is empty.
    if (last == std::string_view::npos || last < start) return std::string();
    return std::string(inside.substr(start, last - start));
}

std::string CP2P::exchangeForm(const std::string& line, const std::string& publicKey) {
    // Both values go through urlEncode because & and = are the separators of a form body.
    return "connection_string=" + CPeerFetch::urlEncode(line) + "&public_key=" + CPeerFetch::urlEncode(publicKey);
}

// --- The link ------------------------------------------------------------------

CP2P::CP2P() {
    {
        std::lock_guard<std::mutex> lock(g_bodyMutex);
        // The gathering handler creates a CP2P while the thread is running. Raising the flag there
        // could undo an exit that had just cleared it, so it is raised only when no thread body is
        // counted.
        if (g_bodiesRunning == 0) running = true;
    }
    // The gathering handler's object clears this too, but it is created before the agent is given
    // remote candidates, so no established link is affected.
    connected = false;
    stunServer = CServiceSettings::stunServer();
    stunPort = CServiceSettings::stunPort();
    controllingMode = 1;
}

namespace {

// One pass of the link on a context of its own, made the thread's default
// for the pass. False when the thread must end: the agent, the stream or
// the gathering could not be set up.
bool runPass(CP2P& link, const std::string& ufrag, const std::string& password) {
    g_networking_init();
    GMainContext* context = g_main_context_new();
    // Objects that pick up the thread's default context now attach to this pass's context, so
    // their sources end with the pass and do not reach the next one. The push must be undone on
    // this same thread.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool fatal = false;
    NiceAgent* agent = new_link_agent(context, link);
    // A borrowed pointer; this function holds the reference and clears the field after releasing
    // it.
    link.agent = agent;
    guint stream = 0;
    GSource* check = nullptr;
    if (agent == nullptr) {
        std::cout << " error "
                  << "\n " << std::endl;
        g_critical("Failed to create agent");
        fatal = true;
    } else {
        // Connected before gathering starts, because the gathering signal can fire inside the
        // gather call.
        g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(cb_candidate_gathering_done), nullptr);
        g_signal_connect(agent, "new-selected-pair", G_CALLBACK(cb_new_selected_pair), nullptr);
        g_signal_connect(agent, "component-state-changed", G_CALLBACK(cb_component_state_changed), nullptr);
        stream = nice_agent_add_stream(agent, 1);
        if (stream == 0) {
            g_critical("Failed to add stream");
            fatal = true;
        }
    }
    if (!fatal) {
        // The candidate line carries no credentials, so both ends use the pair from the settings;
        // parse_remote_data sets the same pair for the remote side.
        nice_agent_set_local_credentials(agent, stream, ufrag.c_str(), password.c_str());
        // libnice needs a receiver attached to read from its sockets, and that includes the
        // connectivity checks.
        nice_agent_attach_recv(agent, stream, 1, context, cb_nice_recv, nullptr);
        // Reset before the loop is published and gathering begins, so a request to end made from
        // then on counts for this pass.
        g_passEnding = false;
        CP2P::connected = false;
        {
            std::lock_guard<std::mutex> lock(g_passMutex);
            // From here endPass and sendData can reach this pass from other threads. The lock is
            // released before gathering, since the gathering handler takes it in setMyPeerAddress
            // and would otherwise deadlock.
            gloop = loop;
            g_agent = agent;
            stream_id = stream;
        }
        // Without a STUN server gathering ends (and the exchange runs)
        // inside nice_agent_gather_candidates, before the loop runs, where a
        // quit would be lost: this check ends the loop once it runs.
        check = g_timeout_source_new(peerlimits::stop_check_step_ms);
        g_source_set_callback(check, checkPass, loop, nullptr);
        g_source_attach(check, context);
        if (!nice_agent_gather_candidates(agent, stream)) {
            g_critical("Failed to start candidate gathering");
            fatal = true;
        } else {
            g_debug("waiting for candidate-gathering-done signal...");
            // The exchange may already have failed inside the gather call; the loop is then not
            // entered.
            if (CP2P::running.load() && !g_passEnding.load()) g_main_loop_run(loop);
        }
    }
    {
        // The pointers are withdrawn under the lock before the agent is released, so a sendData in
        // progress finishes first and a later one finds no agent.
        std::lock_guard<std::mutex> lock(g_passMutex);
        gloop = nullptr;
        g_agent = nullptr;
        stream_id = 0;
    }
    CP2P::connected = false;
    if (check != nullptr) {
        // Destroying detaches the timer from the context; the unref then gives up the reference
        // held since its creation.
        g_source_destroy(check);
        g_source_unref(check);
    }
    if (agent != nullptr) {
        // Detaches the receiver so that cb_nice_recv is not called during the teardown. A stream
        // of 0 was never added and has nothing to detach.
        if (stream != 0) nice_agent_attach_recv(agent, stream, 1, context, nullptr, nullptr);
        g_object_unref(agent);
        link.agent = nullptr;
    }
    g_main_loop_unref(loop);
    // Let the sources the agent left behind run their release.
    while (g_main_context_iteration(context, FALSE)) {}
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    // A pass that ran and then lost or failed its connection also returns true, so the thread
    // tries again.
    return !fatal;
}

}  // namespace

void CP2P::p2pNetworkThread(int, char**) {
    {
        std::lock_guard<std::mutex> lock(g_bodyMutex);
        ++g_bodiesRunning;
    }
    while (running.load()) {
        // Read anew for each pass, so changed settings take effect at the next one.
        stunServer = CServiceSettings::stunServer();
        stunPort = CServiceSettings::stunPort();
        controllingMode = 1;
        std::string ufrag;
        std::string password;
        // Without credentials the thread ends instead of retrying; the count below is still
        // lowered.
        if (!CServiceSettings::iceCredentials(ufrag, password)) {
            g_critical("invalid ICE credentials");
            break;
        }
        if (!runPass(*this, ufrag, password)) break;
        std::cout << " p2p x " << std::endl;
        // The pause watches running, so a stop does not have to wait for a full pause.
        if (running.load()) stoppause::pauseWhile(running, peerlimits::ice_pass_pause_ms);
    }
    std::cout << "P2P Network Shutdown." << std::endl;
    std::lock_guard<std::mutex> lock(g_bodyMutex);
    // Once the count is back to 0, the next CP2P constructed may raise running again.
    --g_bodiesRunning;
}

std::string CP2P::getNewNetworkPeer(const std::string& line) {
    const std::string endpoint = CServiceSettings::peerExchangeEndpoint();
    // With no exchange endpoint the answer is empty; parse_remote_data treats that as a failure
    // and the gathering handler ends the pass.
    if (endpoint.empty()) return std::string();
    std::string privateKey;
    std::string publicKey;
    CWallet::read(privateKey, publicKey);
    const CPeerHttp::limits limits{peerlimits::exchange_connect_ms, peerlimits::exchange_total_ms,
                                   peerlimits::exchange_max_bytes};
    // Only the public key goes into the form; the private key read beside it is not passed on.
    return exchangeLine(
        CPeerHttp::postForm(endpoint + "/getnode.php", exchangeForm(line, publicKey), limits, &running));
}

void CP2P::setMyPeerAddress(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_passMutex);
    // The address is static, so it outlives the short-lived object through which the handler sets
    // it.
    myPeerAddress = line;
}

void CP2P::sendData(const std::string& text) {
    // Held through the send so that runPass cannot release the agent in the middle of it.
    std::lock_guard<std::mutex> lock(g_passMutex);
    if (!connected.load() || g_agent == nullptr || stream_id == 0) return;
    // Sends up to the first zero byte: for the five bytes a, b, 0, c, d only two go out. The
    // agent's result is not looked at, and text offered while unconnected is dropped, not queued.
    nice_agent_send(g_agent, stream_id, 1, static_cast<guint>(strnlen(text.c_str(), text.size())), text.c_str());
}

void CP2P::connect() {}

void CP2P::exit() {
    // Cleared before the pass is ended, so the thread finds it false when runPass returns and
    // starts no further pass.
    running = false;
    endPass();
}

CP2P* create_cp2p() { return new CP2P(); }

void free_cp2p(CP2P* p) { delete p; }

void setPeerAddress_cp2p(CP2P* p, const std::string& line) {
    if (p != nullptr) p->setMyPeerAddress(line);
}

std::string getNewNetworkPeer_cp2p(CP2P* p, const std::string& line) {
    // A null object gives the same empty text as an exchange without a result.
    return p != nullptr ? p->getNewNetworkPeer(line) : std::string();
}

// --- Handlers --------------------------------------------------------------------

void cb_candidate_gathering_done(NiceAgent* agent, guint stream, gpointer) {
    // Runs on the pass's thread, possibly still inside the gather call. The exchange below blocks
    // that thread, so the loop handles nothing else until the reply is in.
    const std::string line = get_local_data(agent, stream, 1);
    CP2P* p = create_cp2p();
    setPeerAddress_cp2p(p, line);
    std::cout << " CP2P::myPeerAddress _" << line << "_ " << std::endl;
    const std::string answer = getNewNetworkPeer_cp2p(p, line);
    std::cout << " remote peer: " << textutil::printable(answer) << std::endl;
    const int failed = parse_remote_data(agent, stream, 1, answer);
    std::cout << (failed != 0 ? " remote parse failure " : " remote parse success ") << std::endl;
    std::cout << " sending data " << std::endl;
    // No pair is selected yet, so the agent refuses this; the link still
    // sends it as a first probe.
    static const char test[] = "test data xxx 123 data data xxx 123";
    nice_agent_send(agent, stream, 1, sizeof(test) - 1, test);
    free_cp2p(p);
    // An empty or unreadable reply leaves nothing to connect to; ending the pass makes the thread
    // gather and ask again after its pause.
    if (failed != 0) endPass();
}

void cb_new_selected_pair(NiceAgent*, guint, guint, gchar* lfoundation, gchar* rfoundation, gpointer) {
    // The foundations can be null and the remote one is the peer's text, hence the fallback and
    // the filter for printable characters.
    g_debug("SIGNAL: selected pair %s %s", textutil::printable(lfoundation != nullptr ? lfoundation : "").c_str(),
            textutil::printable(rfoundation != nullptr ? rfoundation : "").c_str());
}

void cb_component_state_changed(NiceAgent* agent, guint stream, guint component, guint state, gpointer) {
    g_debug("SIGNAL: state changed %d %d %s[%d]\n", static_cast<int>(stream), static_cast<int>(component),
            state < 6 ? CP2P::state_name[state] : "unknown", static_cast<int>(state));
    if (state == NICE_COMPONENT_STATE_CONNECTED) {
        NiceCandidate* local = nullptr;
        NiceCandidate* remote = nullptr;
        // The two candidates still belong to the agent and must not be freed here.
        if (nice_agent_get_selected_pair(agent, stream, component, &local, &remote)) {
            gchar localText[NICE_ADDRESS_STRING_LEN];
            gchar remoteText[NICE_ADDRESS_STRING_LEN];
            nice_address_to_string(&local->addr, localText);
            nice_address_to_string(&remote->addr, remoteText);
            std::cout << "\nNegotiation complete: ([" << localText << "]:" << nice_address_get_port(&local->addr)
                      << ", [" << remoteText << "]:" << nice_address_get_port(&remote->addr) << ")\n"
                      << std::flush;
        }
        static const char probe[] = "123445 ";
        // The size less one leaves out the string's terminator, so the peer receives just the
        // visible characters.
        nice_agent_send(agent, stream, 1, sizeof(probe) - 1, probe);
    }
    // Either state opens the way for sendData, which checks this flag before each send.
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) CP2P::connected = true;
    if (state == NICE_COMPONENT_STATE_FAILED) {
        CP2P::connected = false;
        // Ends only this pass; running is untouched, so the thread builds a new agent after its
        // pause.
        endPass();
    }
}

void cb_nice_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer) {
    std::cout << "receive" << std::endl;
    // A single zero byte is the peer's sign to end the pass. sendData cannot produce it, because
    // it stops before the first zero byte.
    if (len == 1 && buf[0] == '\0') endPass();
    // The buffer has no terminator, so its length bounds the output; the cap limits what one
    // message can print.
    const std::size_t shown = std::min<std::size_t>(len, peerlimits::ice_max_shown_bytes);
    std::cout << textutil::printable(std::string_view(buf, shown)) << std::flush;
}

NiceAgent* new_link_agent(GMainContext* context, const CP2P& link) {
    // The caller owns the returned reference; runPass releases it at the end of the pass.
    NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
    if (agent == nullptr) return nullptr;
    // No router is asked for a mapping, and only UDP candidates are
    // gathered: the candidate line has no transport field.
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    // Without a STUN server the agent learns no server-reflexive address and offers the addresses
    // of its own interfaces.
    if (!link.stunServer.empty())
        g_object_set(agent, "stun-server", link.stunServer.c_str(), "stun-server-port",
                     static_cast<guint>(link.stunPort), nullptr);
    g_object_set(agent, "controlling-mode", link.controllingMode != 0, nullptr);
    // Naming addresses limits gathering to them; with none added, libnice uses the local
    // interfaces it finds. Text that does not parse is skipped.
    for (const std::string& text : CServiceSettings::iceLocalAddresses()) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent, &address);
    }
    return agent;
}

std::string get_local_data(NiceAgent* agent, guint stream, guint component) {
    gchar* ufrag = nullptr;
    gchar* password = nullptr;
    // The credentials serve only as a check that the stream exists; they are freed at once and do
    // not enter the line.
    if (!nice_agent_get_local_credentials(agent, stream, &ufrag, &password)) return std::string();
    g_free(ufrag);
    g_free(password);
    std::vector<CP2P::candidate_fields> fields;
    GSList* candidates = nice_agent_get_local_candidates(agent, stream, component);
    for (GSList* item = candidates; item != nullptr; item = item->next) {
        const NiceCandidate* c = static_cast<const NiceCandidate*>(item->data);
        // The range check protects the name table, which has four entries, and the line has no
        // field for a transport other than UDP.
        if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || c->type < 0 || c->type > 3) continue;
        gchar address[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&c->addr, address);
        fields.push_back(CP2P::candidate_fields{c->foundation, c->priority, address,
                                                static_cast<std::uint16_t>(nice_address_get_port(&c->addr)),
                                                static_cast<int>(c->type)});
    }
    // The list and its candidates are copies owned by the caller, so both are freed once their
    // fields have been taken over.
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return CP2P::writeLine(fields);
}

// Returns 0 when the agent accepted at least one candidate and 1 on any failure.
int parse_remote_data(NiceAgent* agent, guint stream, guint component, const std::string& line) {
    const CP2P::line_read read = CP2P::readLine(line);
    if (read.failed) {
        logAddressRefusal(read.failure);
        g_message("failed to parse candidate: %s", read.failedToken.c_str());
        return 1;
    }
    // An empty reply ends here: it yields no tokens, so readLine reports neither a failure nor a
    // candidate.
    if (read.candidates.empty()) {
        g_message("line must have at least ufrag, password, and one candidate");
        return 1;
    }
    std::string ufrag;
    std::string password;
    // Set before the candidates, since the agent needs the remote password for its connectivity
    // checks.
    if (!CServiceSettings::iceCredentials(ufrag, password) ||
        !nice_agent_set_remote_credentials(agent, stream, ufrag.c_str(), password.c_str())) {
        g_message("failed to set remote credentials");
        return 1;
    }
    GSList* list = nullptr;
    for (const CP2P::candidate_fields& fields : read.candidates) {
        NiceCandidate* candidate = newCandidate(fields, stream);
        // An address that libnice cannot take gives null and is left out; the remaining candidates
        // still count.
        if (candidate != nullptr) list = g_slist_append(list, candidate);
    }
    const int added = nice_agent_set_remote_candidates(agent, stream, component, list);
    // The agent has made its own copies, so the list is freed whether or not it accepted any.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    // libnice returns the number added, or a negative value on error; both 0 and an error count as
    // failure.
    if (added < 1) {
        g_message("failed to set remote candidates");
        return 1;
    }
    std::cout << "remote parsed " << std::endl;
    return 0;
}

NiceCandidate* parse_candidate(const std::string& token, guint stream) {
    const CP2P::candidate_read read = CP2P::readCandidate(token);
    logAddressRefusal(read);
    // Null for a refused token; otherwise the caller owns the candidate and frees it.
    return read.ok ? newCandidate(read.fields, stream) : nullptr;
}
