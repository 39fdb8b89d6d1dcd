// The ICE peer link: a direct link between two nodes over ICE (RFC 5245),
// built on libnice with GLib. A pass gathers the node's own candidates (host
// candidates, and server-reflexive ones when a STUN server is set),
// publishes them as one candidate line with the node's public key to the
// peer-exchange endpoint (the "peer_exchange_endpoint:" setting followed by
// "/getnode.php"), gives the line it receives in return to the ICE agent,
// and, once the checks select a pair, can send texts to the other node.
//
// Every service is a setting and off by default (CServiceSettings): without
// an exchange endpoint no request is made, the remote line is empty and the
// pass ends; without a STUN server only host candidates are gathered. Every
// node uses one shared pair of ICE credentials, so data on the link is not
// authenticated: it is only printed, as text.
//
// Candidate line: candidates separated by one blank, each five fields joined
// by ",": foundation, priority (decimal), address, port (decimal), type name
// ("host", "srflx", "prflx", "relay"). Readers accept blanks, tabs and line
// feeds between candidates and read at most
// peerlimits::ice_max_remote_candidates of them.
//
// Each pass runs its own GMainContext (the thread's default for the pass)
// and ends when exit() is called, a single NUL byte arrives, the remote
// line does not parse, or the component fails; the next pass follows a
// pause of 10 s while the link runs. The module stands ready; the node does
// not start its thread.
#pragma once

#include <nice/agent.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CP2P {
public:
    // One candidate of a line, as plain values.
    struct candidate_fields {
        std::string foundation;  // 1 to 32 characters
        std::uint32_t priority = 0;
        std::string address;     // an IPv4 or IPv6 address text
        std::uint16_t port = 0;  // 1 to 65535
        int type = 0;            // index into candidate_type_name
    };
    // What reading one token gave.
    struct candidate_read {
        bool ok = false;
        bool badAddress = false;  // refused for its address (logged as such)
        std::string addressText;  // the address part, when it was reached
        candidate_fields fields;  // when ok
    };
    // What reading a remote line gave.
    struct line_read {
        bool failed = false;                       // a token did not parse
        std::string failedToken;                   // that token
        candidate_read failure;                    // and why
        std::vector<candidate_fields> candidates;  // in the order given to the agent: the line's reversed
    };

    // By libnice candidate type and component state.
    static const char* const candidate_type_name[4];
    static const char* const state_name[6];

    // --- Pure line reading and writing ---------------------------------------

    // One token: five parts split at the first four commas; the type name
    // exactly as in candidate_type_name; the foundation cut to 32 characters
    // and not empty; priority 0 to 4294967295 and port 1 to 65535 in decimal
    // digits only; the address an IPv4 dotted quad or IPv6 text
    // (inet_pton), neither unspecified, multicast nor 255.255.255.255.
    static candidate_read readCandidate(std::string_view token);
    // The tokens of a line (split at blanks, tabs and line feeds, empty ones
    // skipped), at most peerlimits::ice_max_remote_candidates.
    static std::vector<std::string> lineTokens(std::string_view line);
    // Every token read; stops at the first that does not parse.
    static line_read readLine(std::string_view line);
    // The line of these candidates.
    static std::string writeLine(const std::vector<candidate_fields>& candidates);
    // The line of an exchange answer: in the text between the first "{" and
    // the next "}", from just after "connection_string":" up to the last
    // double quote of that text; empty without those parts.
    static std::string exchangeLine(std::string_view reply);
    // The exchange form, both values percent-encoded.
    static std::string exchangeForm(const std::string& line, const std::string& publicKey);

    // --- The link ------------------------------------------------------------

    // Sets `running` (unless a thread body is running, so that a stop is
    // not undone), clears `connected`, and reads the STUN setting.
    CP2P();
    ~CP2P() = default;

    // The thread body: passes while `running`, then "P2P Network
    // Shutdown.". Returns within about 2 s of exit(). The arguments play no
    // part. Ends early (after a critical GLib log line) when the credentials
    // are malformed or the agent, stream or gathering cannot be set up.
    void p2pNetworkThread(int argc, char** argv);

    // The peer exchange: posts the form to the endpoint and returns the
    // answer's line; empty when the endpoint is off or the answer has none.
    // Given up when `running` is cleared.
    std::string getNewNetworkPeer(const std::string& line);
    // Stores the local line in myPeerAddress.
    void setMyPeerAddress(const std::string& line);
    // Sends the text up to its first NUL on the current pass's component,
    // only while a pass is connected; nothing otherwise.
    void sendData(const std::string& text);
    // Does nothing.
    void connect();
    // Clears `running` and quits the current pass's loop. Any thread.
    void exit();

    NiceAgent* agent = nullptr;  // the agent of the current pass
    std::string stunServer;      // the STUN server's address, empty for none
    std::int32_t stunPort = 3478;
    std::int32_t controllingMode = 1;  // controlling

    static std::atomic<bool> running;    // set by construction, cleared by exit()
    static std::atomic<bool> connected;  // a pass's component is connected or ready

private:
    static std::string myPeerAddress;  // guarded by the pass mutex (p2p.cpp)
};

// Wrappers the libnice handlers use.
CP2P* create_cp2p();
void free_cp2p(CP2P* p);
void setPeerAddress_cp2p(CP2P* p, const std::string& line);
std::string getNewNetworkPeer_cp2p(CP2P* p, const std::string& line);

// libnice signal handlers and receive callback of a pass.
void cb_candidate_gathering_done(NiceAgent* agent, guint stream_id, gpointer data);
void cb_new_selected_pair(NiceAgent* agent, guint stream_id, guint component_id, gchar* lfoundation, gchar* rfoundation,
                          gpointer data);
void cb_component_state_changed(NiceAgent* agent, guint stream_id, guint component_id, guint state, gpointer data);
void cb_nice_recv(NiceAgent* agent, guint stream_id, guint component_id, guint len, gchar* buf, gpointer data);

// A new agent of the link on the context, in RFC 5245 mode: no router
// mapping ("upnp" off), UDP candidates only ("ice-tcp" off), the link's STUN
// server and controlling mode, and, when "ice_local_address:" lines are
// set, host candidates on exactly those addresses. Null when libnice cannot
// make one.
NiceAgent* new_link_agent(GMainContext* context, const CP2P& link);

// The local line of the component's UDP candidates, in the agent's order;
// empty when the agent has no local credentials for the stream.
std::string get_local_data(NiceAgent* agent, guint stream_id, guint component_id);
// Gives the line's candidates (CP2P::readLine) and the shared credentials
// to the agent; 0 on success, 1 with a message-level log line on failure.
int parse_remote_data(NiceAgent* agent, guint stream_id, guint component_id, const std::string& line);
// A new candidate of component 1 of the stream (UDP), or null. Free it
// with nice_candidate_free.
NiceCandidate* parse_candidate(const std::string& token, guint stream_id);
