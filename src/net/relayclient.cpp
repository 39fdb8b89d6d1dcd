/*
 * Exchanges records, blocks and block requests with other nodes through form posts to one relay
 * endpoint. The poll loop fetches what is addressed to the wallet's key, feeds it to the mempool
 * or the block store, and answers block requests; the send methods post one form for each node in
 * the shared list, which getNewNetworkPeer fills. Until that has learned a node, sends go nowhere.
 * The running flag is set by construction and ends the loop and its requests when exit() clears
 * it, so an object must be built before the loop is started.
 */
#include "net/relayclient.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "chain/chainscan.h"
#include "chain/legacyblockfile.h"
#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "ledger/filelogger.h"
#include "ledger/textutil.h"
#include "ledger/wallet.h"
#include "net/peerfetch.h"
#include "net/peerhttp.h"
#include "net/peerlimits.h"
#include "net/peerreplies.h"
#include "net/servicesettings.h"
#include "net/stoppause.h"

std::atomic<bool> CRelayClient::running{false};
CMutex CRelayClient::nodesMutex;
std::vector<CRelayClient::node_status> CRelayClient::node_statuses;

namespace {

// Poll loops running now, so that a construction during a loop's wind-down
// does not set the running flag again.
CMutex g_loopMutex;
int g_loopsRunning GUARDED_BY(g_loopMutex) = 0;

// The limits of one kind of request, and whether a stop gives it up.
enum class Kind {
    Fetch,     // nodes, records, blocks, block requests
    Post,      // a send made by a caller; not given up on exit
    PollPost,  // a send made by the poll loop
};

// Both kinds of post share their limits; they differ in whether postForm watches the running flag.
CPeerHttp::limits limitsOf(Kind kind) {
    if (kind == Kind::Fetch)
        return {peerlimits::relay_fetch_connect_ms, peerlimits::relay_fetch_total_ms,
                peerlimits::relay_fetch_max_bytes};
    return {peerlimits::relay_post_connect_ms, peerlimits::relay_post_total_ms, peerlimits::relay_post_max_bytes};
}

// The endpoint's URL for the forms, empty when the client is off.
std::string relayUrl() {
    const std::string endpoint = CServiceSettings::relayEndpoint();
    return endpoint.empty() ? endpoint : endpoint + "/relay.php";
}

// Posts the form to url; false (nothing sent) when url is empty.
bool postForm(const std::string& url, const std::string& form, Kind kind, std::string& reply) {
    // Cleared first, so a caller that reuses its string cannot read an earlier reply when nothing
    // is sent.
    reply.clear();
    if (url.empty()) return false;
    // A null flag lets a caller's send run to its own time limit after exit(). Fetches watch the
    // flag even when they are called outside the poll loop.
    const std::atomic<bool>* keepGoing = kind == Kind::Post ? nullptr : &CRelayClient::running;
    reply = CPeerHttp::postForm(url, form, limitsOf(kind), keepGoing);
    // True means that a request was tried; a failed one shows as an empty reply.
    return true;
}

// The wallet's public key, percent-encoded for a form.
std::string ownKeyValue() { return CPeerFetch::urlEncode(CWallet::activePublicKey()); }

std::string enc(const std::string& value) { return CPeerFetch::urlEncode(value); }

// A remote text as it may be logged: its first bytes, control bytes shown
// as "?".
std::string shown(std::string_view text) {
    return textutil::printable(text.substr(0, peerlimits::relay_max_logged_bytes));
}

std::string sendForm(const char* type, const std::string& ownKey, const std::string& nodeKey,
                     const std::string& message) {
    // ownKey arrives already encoded by ownKeyValue, while nodeKey and message are encoded here.
    // Encoding ownKey again would turn its "%" into "%25" and change the key.
    return std::string("action=sendmessage&type=") + type + "&sender_key=" + ownKey + "&receiver_key=" + enc(nodeKey) +
           "&message=" + enc(message);
}

// The leading decimal number of a text, read as strtol reads it (C white
// space and a sign may come first; reading stops at the first other
// character); false when there is no digit or the number does not fit.
bool readLeadingNumber(std::string_view text, std::int64_t& out) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Marks where digits must begin, so that a lone "-" or blank text is told from a number. For "
    // -1abc" it is 2, the scan stops at 3, and " -1" is parsed.
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return false;
    return textutil::parseStrictDecimal(text.substr(0, i), out, textutil::DecimalLead::BlanksAndSign);
}

}  // namespace

CRelayClient::CRelayClient() {
    CLockGuard lock(g_loopMutex);
    // Read under the mutex that guards the loop count, so the flag cannot be set again between a
    // loop's start and its end. After exit(), a new loop therefore needs an object built once the
    // old loop has finished.
    if (g_loopsRunning == 0) running = true;
}

void CRelayClient::relayNetworkThread(int, char**) {
    {
        CLockGuard lock(g_loopMutex);
        // Counted before the flag is first read, so that constructions from here on leave the flag
        // alone.
        ++g_loopsRunning;
    }
    CFunctions status;
    while (running.load()) {
        receiveRecords();
        if (receiveBlocks()) CLegacyBlockFile(status).parseBlockFile("");
        receiveRequestBlocks();
        // The pause is given the flag too, so exit() does not have to wait for its full length.
        if (running.load()) stoppause::pauseWhile(running, peerlimits::relay_poll_pause_ms);
    }
    std::cout << "Relay Network Shutdown." << std::endl;
    CLockGuard lock(g_loopMutex);
    // Lowered last, once this loop makes no more requests; until then a new object cannot set the
    // flag.
    --g_loopsRunning;
}

void CRelayClient::receiveRecords() {
    const std::string form = "action=getmessages&type=trans&sender_key=&receiver_key=" + ownKeyValue();
    std::string reply;
    if (!postForm(relayUrl(), form, Kind::Fetch, reply)) return;
    CMempool mempool;
    std::size_t lines = 0;
    // Blank and unusable lines count towards the limit as well, which bounds the work one reply
    // can cause.
    for (std::size_t start = 0; start < reply.size() && lines < peerlimits::relay_max_record_lines; ++lines) {
        std::size_t end = reply.find('\n', start);
        // The last line may lack its line feed; start then becomes size + 1 and the loop ends.
        if (end == std::string::npos) end = reply.size();
        const CFunctions::record_structure record =
            CFunctions::readRecord(std::string_view(reply).substr(start, end - start));
        start = end + 1;
        // One of the two keys is enough to go on; a line that yields neither is not offered to the
        // mempool.
        if (record.sndkey.empty() && record.rcvkey.empty()) continue;
        std::string reason;
        // The verdict and reason are not used, so a refused record does not stop the ones after
        // it.
        mempool.addToQueue(record, reason, CMempool::origin::outside);
    }
}

bool CRelayClient::receiveBlocks() {
    const std::string ownKey = ownKeyValue();
    const std::string form = "action=getmessages&type=block&sender_key=&receiver_key=" + ownKey;
    std::string reply;
    if (!postForm(relayUrl(), form, Kind::Fetch, reply)) return false;
    CFileLogger::log("receiveBlocks(): " + shown(reply) + " \n");
    const std::vector<CFunctions::block_structure> blocks = CPeerReplies::readBlocks(reply);
    if (blocks.empty()) return false;
    // The chain scan takes the key as it stands, not the percent-encoded form in ownKey.
    const std::string publicKey = CWallet::activePublicKey();
    CFunctions status;
    CBlockDB db;
    for (const CFunctions::block_structure& block : blocks) {
        // A first block stored into a store without one becomes its first
        // block in the same locked step.
        db.storeAdoptingFirst(block);
        // Runs after each block instead of once at the end, so every scan comes before the next
        // block is stored.
        CChainScan(status).scanChain(publicKey);
    }
    // Says that blocks were read, which makes the poll loop run the legacy file reader; it does
    // not say that they were stored.
    return true;
}

void CRelayClient::receiveRequestBlocks() {
    const std::string ownKey = ownKeyValue();
    const std::string form =
        "action=getmessages&type=request&sender_key=&receiver_key=" + ownKey + "&return_request_data=true";
    // Kept for the answer, so that it goes to the endpoint the request came from even if the
    // setting changes in between.
    const std::string url = relayUrl();
    std::string reply;
    if (!postForm(url, form, Kind::Fetch, reply)) return;
    CFileLogger::log("receiveRequestBlocks: " + form + " : " + shown(reply) + "\n");
    const std::string numberText = CPeerReplies::memberText(reply, "message");
    const std::string requester = CPeerReplies::memberText(reply, "sender_key");
    if (numberText.empty()) return;
    CFileLogger::log(" -  Receive request for block: " + shown(numberText) + " sender_key: " + shown(requester) + "\n");
    std::int64_t number = 0;
    if (!readLeadingNumber(numberText, number)) return;
    CBlockDB db;
    // Stays -1 when there is nothing to send, as when the block named in the request is not found.
    std::int64_t toSend = -1;
    // -1 asks for the start of the chain, for a requester that can name no block.
    if (number == -1) {
        toSend = db.getFirstBlockId();
    } else {
        const CFunctions::block_structure asked = db.getBlock(number);
        if (asked.number > 0) {
            // The number names the block before the wanted ones. With blocks 100, 200 and 300
            // stored in that order, a request for 100 is answered with 200 and 300, and 100 itself
            // is not sent.
            toSend = db.getNextBlock(asked).number;
            CFileLogger::log(" XXX new requested block: " + CFunctions::formatInt(toSend) + "\n");
        }
    }
    CFileLogger::log(" block number to send " + CFunctions::formatInt(toSend) + "\n");
    // A toSend of 0 passes here and is left to the check of first.number below.
    if (toSend < 0 || requester.empty()) return;
    const CFunctions::block_structure first = db.getBlock(toSend);
    if (first.number <= 0) return;
    const CFunctions::block_structure second = db.getNextBlock(first);
    CFunctions functions;
    std::string text = functions.blockJSON(first);
    // The second block's text follows the first with no separator; at the end of the chain the
    // answer holds one block.
    if (second.number > 0) text += functions.blockJSON(second);
    const std::string answer = sendForm("block", ownKey, requester, text);
    std::string ignored;
    // Sent as PollPost because this runs in the poll loop, where a stop must be able to cut it
    // short.
    postForm(url, answer, Kind::PollPost, ignored);
    CFileLogger::log(" SENT BLOCK ON REQUEST " + shown(answer) + "\n");
}

void CRelayClient::sendRecord(const CFunctions::record_structure& record) {
    CFunctions functions;
    // Checked before the endpoint, so an oversized record is logged even while the client is off.
    if (!functions.isRecordSizeValid(record)) {
        CFileLogger::log("Relay skipped oversized record: " + functions.recordSizeError(record) + "\n");
        return;
    }
    const std::string url = relayUrl();
    if (url.empty()) return;
    const std::string ownKey = ownKeyValue();
    const std::string text = functions.recordJSON(record);
    std::string ignored;
    // getPeers gives a copy, so nodesMutex is not held during the posts. They run one after
    // another, and the time limits of all nodes add up.
    for (const node_status& node : getPeers())
        postForm(url, sendForm("trans", ownKey, node.public_key, text), Kind::Post, ignored);
}

void CRelayClient::sendBlock(const CFunctions::block_structure& block) {
    CFunctions functions;
    // Built before the checks because the byte limit applies to this text, not to the block in
    // memory.
    const std::string text = functions.blockJSON(block);
    if (block.records.size() > peerlimits::max_block_records || text.size() > peerlimits::max_block_text_bytes) {
        CFileLogger::log("Relay skipped oversized block.\n");
        return;
    }
    for (const CFunctions::record_structure& record : block.records) {
        // One oversized record holds back the whole block, since a block without it would be a
        // different block.
        if (!functions.isRecordSizeValid(record)) {
            CFileLogger::log("Relay skipped block with oversized record.\n");
            return;
        }
    }
    const std::string url = relayUrl();
    if (url.empty()) return;
    const std::string ownKey = ownKeyValue();
    std::string ignored;
    for (const node_status& node : getPeers()) {
        const std::string form = sendForm("block", ownKey, node.public_key, text);
        postForm(url, form, Kind::Post, ignored);
        CFileLogger::log("Relay send Block: " + form + "\n");
    }
}

void CRelayClient::sendRequestBlocks(std::int64_t number) {
    const std::string url = relayUrl();
    if (url.empty()) return;
    const std::string ownKey = ownKeyValue();
    // Follows the convention receiveRequestBlocks reads: -1 for the first block, otherwise the
    // number of the block before the wanted ones.
    const std::string numberText = CFunctions::formatInt(number);
    for (const node_status& node : getPeers()) {
        const std::string form = sendForm("request", ownKey, node.public_key, numberText);
        std::string reply;
        postForm(url, form, Kind::Post, reply);
        std::string entry = "SEND request to receive block data. blockNumber: " + numberText +
                            " to: " + node.public_key + "\n" + "   " + url + " " + form + "\n";
        for (std::size_t start = 0; start < reply.size();) {
            std::size_t end = reply.find('\n', start);
            if (end == std::string::npos) end = reply.size();
            // Each line is cut and cleaned on its own, because shown on the whole reply would turn
            // its line feeds into "?".
            entry += "Response: " + shown(std::string_view(reply).substr(start, end - start)) + "\n";
            start = end + 1;
        }
        CFileLogger::log(entry);
    }
}

std::string CRelayClient::getNewNetworkPeer(const std::string&) {
    const std::string form = "action=getnodes&sender_key=" + ownKeyValue();
    std::string reply;
    // The request is finished before nodesMutex is taken, so a slow endpoint does not hold up
    // getPeers.
    if (!postForm(relayUrl(), form, Kind::Fetch, reply)) return std::string();
    // Matched byte for byte: a reply with a blank after the colon yields no keys.
    static const std::string opening = "\"public_key\":\"";
    CLockGuard lock(nodesMutex);
    for (std::size_t at = reply.find(opening); at != std::string::npos; at = reply.find(opening, at)) {
        const std::size_t valueStart = at + opening.size();
        const std::size_t close = reply.find('"', valueStart);
        // An unclosed value, as in a reply that was cut off, ends the reading; keys added before
        // it stay.
        if (close == std::string::npos) break;
        const std::string key = reply.substr(valueStart, close - valueStart);
        // Moved past the closing quote before the continue below, or the same match would be found
        // forever.
        at = close + 1;
        if (key.size() < peerlimits::relay_min_key_chars || node_statuses.size() >= peerlimits::relay_max_nodes)
            continue;
        bool known = false;
        // Also compares with keys added earlier in this loop, so a key repeated within one reply
        // is stored once.
        for (const node_status& node : node_statuses) known = known || node.public_key == key;
        if (!known) node_statuses.push_back(node_status{key, true});
    }
    return std::string();
}

std::vector<CRelayClient::node_status> CRelayClient::getPeers() {
    CLockGuard lock(nodesMutex);
    return node_statuses;
}

// Returns at once without waiting for the loop, which still finishes the step it is in.
void CRelayClient::exit() { running = false; }

void CRelayClient::forgetNodesForTest() {
    CLockGuard lock(nodesMutex);
    node_statuses.clear();
}
