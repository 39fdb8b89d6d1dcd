// The peer cache file "peers.dat" in the working directory: the peers found
// after start-up, kept across restarts with their last success, first
// failure and score. Plain text, one line per peer:
//
//   URL TAB last_success_epoch TAB first_failure_epoch TAB score TAB origin LF
//
// URLs in normal form, numbers in plain decimal (the score may be negative),
// the origin as CLocalPeerClient::originText writes it ("announced",
// "peer_list"). Configured peers are never written: they come from the
// configuration. Files written before the origin field still load (their
// peers read as "cached"), and readers of the four-field form ignore it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/localpeerclient.h"

class CPeerCache {
public:
    // "peers.dat".
    static const char* path();

    // The entries of the file in file order, duplicates included; a missing
    // or unreadable file gives none. A line is split at TABs; it is skipped
    // when it has no pieces; when its first piece has no normal form (an
    // older node's file may hold an escape or a query) it is dropped with
    // one log line naming it, and counted in *dropped when given. Pieces 2
    // to 4 give last success, first failure and score when present (a piece
    // that is no number reads as 0), piece 5 the origin (cached when it is
    // missing, unknown or "configured"); further pieces are ignored.
    static std::vector<CLocalPeerClient::peer_status> load(const std::string& file, std::size_t* dropped = nullptr);

    // The file text for the URLs of list in order that are not configured;
    // a URL without an entry in statuses is written with zeros and the
    // origin "cached".
    static std::string format(const std::vector<std::string>& list,
                              const std::map<std::string, CLocalPeerClient::peer_status>& statuses,
                              const std::set<std::string>& configured);

    // Replaces the file with text atomically (a temporary file renamed over
    // it), so a crash leaves the old list or the new one. False when it
    // cannot be written; the old file then stays.
    static bool write(const std::string& file, const std::string& text);

    // The pieces between delimiters, as successive getline calls read them:
    // empty text gives none, a trailing delimiter adds no empty piece, an
    // empty piece between two delimiters stays.
    static std::vector<std::string> split(const std::string& text, char delimiter);
    // 0 for empty text, else the leading decimal number as atol reads it (0
    // when there is none), saturating at the 64-bit bounds.
    static std::int64_t parseLongOrZero(const std::string& text);
};
