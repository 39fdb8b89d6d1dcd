#include "net/inbound/inboundannounce.h"

#include <vector>

#include "chain/mempool.h"
#include "chain/replay/recordindex.h"
#include "chain/store/blockdb.h"
#include "ledger/logthrottle.h"
#include "net/inbound/announcelimits.h"
#include "net/inbound/receivedrecord.h"
#include "net/localpeerclient.h"
#include "net/peerfetch.h"
#include "net/peerpaths.h"
#include "net/peerurl.h"

namespace {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;
using job_result = CAnnounceQueue::result;

// GET source + route + the percent-encoded hash, where source is a peer URL
// in normal form and route a path such as "/api/blocks/hash/": short (1 s to
// connect, 2 s in all), since the announce waits for it, and its body
// capped. The body received, judged by the caller from its text; empty when
// nothing usable arrived or the body grew past maxBody.
std::string fetchFromAnnouncer(const std::string& source, const char* route, const std::string& hash,
                               std::size_t maxBody) {
    CPeerFetch::limits limits;
    limits.connect_timeout_ms = announcelimits::fetch_connect_timeout_ms;
    limits.total_timeout_ms = announcelimits::fetch_total_timeout_ms;
    limits.max_body = maxBody;
    return CPeerFetch::get(source + route + CPeerFetch::urlEncode(hash), limits);
}

// Whether this node holds the record, and whether only in the mempool, from
// the record index instead of a walk of the chain: announces of records that
// are already in a block are the most frequent gossip there is, and each
// would otherwise walk the whole chain.
bool recordKnown(CBlockDB& db, const std::string& hash, bool& pending) {
    pending = false;
    if (hash.empty()) return false;
    if (CRecordIndex::contains(db, hash)) return true;
    Record found;
    std::int32_t position = -1;
    return pending = CMempool().findPending(hash, found, position);
}

bool peerRegistered(const std::string& url) {
    for (const CLocalPeerClient::peer_status& s : CLocalPeerClient::getPeerStatuses(false))
        if (s.url == url) return true;
    return false;
}

// Step 1: fills out and answers true when the announced item is held
// already. A peer is compared by its URL as sent: the registry holds normal
// forms, so a known URL sent with a trailing "/" goes on to the
// verification, which refuses a URL it holds already.
bool known(CBlockDB& db, const CInboundAnnounce::announce& item, CInboundAnnounce::result& out) {
    switch (item.what) {
        case CInboundAnnounce::kind::block: {
            const Block stored = db.getBlockByHash(item.item);
            out.known_number = stored.number;
            out.known_hash = stored.hash;
            return stored.number > 0;
        }
        case CInboundAnnounce::kind::record: return recordKnown(db, item.item, out.known_pending);
        case CInboundAnnounce::kind::peer: {
            const std::string self = CLocalPeerClient::getAdvertisedPeer();
            out.known_self = !self.empty() && self == item.item;
            return out.known_self || peerRegistered(item.item);
        }
    }
    return false;
}

// Step 2: the URL to fetch from, empty when there is none. Of a peer, what
// the verification would refuse without contacting it counts as none.
std::string sourceOf(const CInboundAnnounce::announce& item) {
    const std::string normal = CPeerUrl::normalizePeerUrl(item.from);
    if (item.what == CInboundAnnounce::kind::peer &&
        (normal.empty() || CLocalPeerClient::isOwnUrl(normal) || peerRegistered(normal)))
        return std::string();
    return normal;
}

// Fetches the announced block from source and stores it. On a fetch thread.
job_result fetchBlock(const std::string& source, std::int64_t number, const std::string& hash) {
    const CLogThrottle::source_scope logSource(source);
    CBlockDB db;
    const std::vector<Block> fetched = CFunctions().parseBlockJson(
        fetchFromAnnouncer(source, peerpaths::block_by_hash, hash, announcelimits::fetch_block_cap));
    job_result out;
    for (const Block& block : fetched) {
        if (block.number != number || block.hash != hash) continue;
        out.block = CReceivedBlock::store(db, block, true);
        break;
    }
    out.what = out.block.stored() ? job_result::state::taken : job_result::state::missing;
    return out;
}

// Fetches the announced record from source, queues it and hands it on. On a
// fetch thread.
job_result fetchRecord(const std::string& source, const std::string& hash) {
    CFunctions functions;
    const Record record = functions.parseRecordJson(
        fetchFromAnnouncer(source, peerpaths::record_by_hash, hash, announcelimits::fetch_record_cap));
    const bool usable = record.hash == hash && (!record.sndkey.empty() || !record.rcvkey.empty()) &&
                        functions.isRecordSizeValid(record);
    job_result out;
    if (!usable) return out;
    out.what = CReceivedRecord::take(record, true, out.reason) ? job_result::state::taken : job_result::state::refused;
    return out;
}

// Probes the announced peer and registers it when it passes. On a fetch
// thread.
job_result verifyPeer(const std::string& source) {
    job_result out;
    if (CLocalPeerClient::addVerifiedPeer(source, true, CLocalPeerClient::peer_origin::announced))
        out.what = job_result::state::taken;
    return out;
}

}  // namespace

CInboundAnnounce::result CInboundAnnounce::take(CBlockDB& db, const announce& item) {
    result out;
    if (known(db, item, out)) {
        out.what = result::state::known;
        return out;
    }
    const std::string source = sourceOf(item);
    if (source.empty()) {
        out.what = result::state::no_source;
        return out;
    }

    CAnnounceQueue::job_function job;
    switch (item.what) {
        case kind::block:
            job = [source, number = item.number, hash = item.item] { return fetchBlock(source, number, hash); };
            break;
        case kind::record: job = [source, hash = item.item] { return fetchRecord(source, hash); }; break;
        case kind::peer: job = [source] { return verifyPeer(source); }; break;
    }
    CAnnounceQueue& queue = CAnnounceQueue::shared();
    const auto ticket = queue.submit(CPeerUrl::serverOf(source), std::move(job));
    if (!ticket)
        out.what = result::state::busy;
    else
        out.what = queue.await(ticket, out.fetched) ? result::state::fetched : result::state::pending;
    return out;
}
