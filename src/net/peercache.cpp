/*
 * Converts between peer status entries and the tab-separated text that keeps them on disk. Loading
 * cuts each line into pieces, gates it on the URL having a normal form, then lays the remaining
 * pieces over an empty status, so fields that a short line lacks keep their defaults. Formatting
 * emits the same five fields in the same order, which ties the two directions together: a change
 * to one needs the matching change in the other. Nothing is kept between calls.
 */
#include "net/peercache.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "ledger/atomicfile.h"
#include "ledger/filelogger.h"
#include "ledger/textutil.h"
#include "net/peerlimits.h"
#include "net/peerurl.h"

const char* CPeerCache::path() { return "peers.dat"; }

// "u\t5\t" gives the two pieces "u" and "5", so load sees no third field and leaves the first
// failure at its default.
std::vector<std::string> CPeerCache::split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) pieces.push_back(piece);
    return pieces;
}

std::int64_t CPeerCache::parseLongOrZero(const std::string& text) {
    if (text.empty()) return 0;
    // Parsing stops at the first character that cannot belong to the number, so a score of "12\r"
    // from a file with CRLF line ends still reads as 12.
    return static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

std::vector<CLocalPeerClient::peer_status> CPeerCache::load(const std::string& file, std::size_t* dropped) {
    std::vector<CLocalPeerClient::peer_status> entries;
    // Reset before the file is opened, so a missing file reports 0 rather than the caller's old
    // value.
    if (dropped != nullptr) *dropped = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) return entries;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> pieces = split(line, '\t');
        // A blank line has no pieces; without this check pieces[0] below would not exist.
        if (pieces.empty()) continue;
        const std::string url = CPeerUrl::normalizePeerUrl(pieces[0]);
        if (url.empty()) {
            // Cut before it is logged, so a damaged file with one huge line cannot produce an
            // equally huge log entry.
            const std::string_view given = std::string_view(pieces[0]).substr(0, peerlimits::max_peer_url_bytes);
            CFileLogger::log("Peer cache: dropped \"" + textutil::printable(given) +
                             "\", which is not a plain peer URL.\n");
            if (dropped != nullptr) ++*dropped;
            continue;
        }
        CLocalPeerClient::peer_status entry = CLocalPeerClient::emptyPeerStatus(url);
        if (pieces.size() > 1) entry.last_success_epoch = parseLongOrZero(pieces[1]);
        if (pieces.size() > 2) entry.first_failure_epoch = parseLongOrZero(pieces[2]);
        if (pieces.size() > 3) {
            // Taken as written, but held to the range of the member.
            const std::int64_t score = parseLongOrZero(pieces[3]);
            // The comparison is made in 64 bits, before narrowing: 3000000000 becomes 2147483647,
            // where a bare cast would turn it into a negative score.
            const std::int64_t low = std::numeric_limits<std::int32_t>::min();
            const std::int64_t high = std::numeric_limits<std::int32_t>::max();
            entry.score = static_cast<std::int32_t>(score < low ? low : score > high ? high : score);
        }
        // The operator's peers come from the configuration, never from here.
        entry.origin = CLocalPeerClient::originFromText(pieces.size() > 4 ? pieces[4] : std::string());
        if (entry.origin == CLocalPeerClient::peer_origin::configured)
            entry.origin = CLocalPeerClient::peer_origin::cached;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string CPeerCache::format(const std::vector<std::string>& list,
                               const std::map<std::string, CLocalPeerClient::peer_status>& statuses,
                               const std::set<std::string>& configured) {
    std::string text;
    for (const std::string& url : list) {
        // The match is on the exact string, so both collections must spell a URL the same way for
        // it to be left out.
        if (configured.count(url) != 0) continue;
        const auto it = statuses.find(url);
        const std::int64_t lastSuccess = it == statuses.end() ? 0 : it->second.last_success_epoch;
        const std::int64_t firstFailure = it == statuses.end() ? 0 : it->second.first_failure_epoch;
        const std::int64_t score = it == statuses.end() ? 0 : it->second.score;
        const CLocalPeerClient::peer_origin origin =
            it == statuses.end() ? CLocalPeerClient::peer_origin::cached : it->second.origin;
        // The field order must match the piece indexes in load: 0 URL, 1 last success, 2 first
        // failure, 3 score, 4 origin.
        text += url + "\t" + std::to_string(lastSuccess) + "\t" + std::to_string(firstFailure) + "\t" +
                std::to_string(score) + "\t" + CLocalPeerClient::originText(origin) + "\n";
    }
    return text;
}

bool CPeerCache::write(const std::string& file, const std::string& text) {
    return CAtomicFile::write(file, text, 0644);
}
