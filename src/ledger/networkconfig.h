// "varnel.conf": which network this node belongs to (name, expected genesis
// block, default peer, advertised URL, storage profile, recovery key) and
// three switches. Callers load the file afresh wherever they need a value (or
// take `current`, which reads it once per change), so an edit takes effect at
// the next use; a missing file means all defaults.
//
// Read side: one "key=value" per line (a line without "=" splits at its first
// ":"), key and value trimmed of blanks, tabs, CR and LF; keys are
// case-sensitive, unknown keys are ignored, the last value of a key wins.
// Write side: the ten canonical keys, one "key=value" line each.
#pragma once

#include <cstdint>
#include <string>

class CNetworkConfig {
public:
    // The file every caller loads, in the working directory.
    static constexpr char CONFIG_FILE[] = "varnel.conf";

    std::string network = "main";
    std::int64_t genesis_block = -1;
    std::string genesis_hash;
    std::string default_peer;
    std::string public_peer_url;
    std::string storage_profile = "desktop";  // held normalized: "server", "mobile" or "desktop"
    std::string recovery_public_key;
    bool strict_genesis = true;
    bool enable_nat = false;
    bool creator_mode = true;

    // The defaults overwritten by the file's lines; all defaults when the file
    // cannot be read.
    static CNetworkConfig load(const std::string& path);
    // What load gives, read again only when the file changed: its device,
    // inode, size, modification and change times (or its absence) differ
    // from the last read, or it had been changed within two seconds before
    // that read (timestamps are coarse, so a write in the same tick would
    // keep them). For callers that want it on every request.
    static CNetworkConfig current(const std::string& path);
    // Replaces the file whole with the ten lines (atomically: a failed save
    // leaves the old file as it was). False, with nothing written, when the
    // file cannot be written or a text value holds a line feed (it would turn
    // into a line of its own when the file is read back).
    bool save(const std::string& path) const;

    // Strict genesis is on and both genesis_block (above 0) and genesis_hash
    // are set.
    bool hasExpectedGenesis() const;
    // True when no genesis is expected; otherwise number and hash must both match.
    bool genesisMatches(std::int64_t number, const std::string& hash) const;

    // Cuts blanks, tabs, carriage returns and line feeds at both ends.
    static std::string trim(const std::string& text);
    // "server"/"full" -> "server", "mobile"/"phone" -> "mobile", anything else
    // -> "desktop"; trimmed and compared in ASCII lower case.
    static std::string normalizeStorageProfile(const std::string& profile);
    std::string normalizedStorageProfile() const;

    // Blocks a profile keeps: 0 (all) for "server", 90 days of 15-second
    // slots for "mobile", 365 days otherwise. Shown only; nothing prunes.
    std::int64_t pruneHorizonBlocks() const;
    bool prunesOldBlocks() const;

    // 30 days of slots, whatever the file says.
    std::int64_t carryForwardPeriodBlocks() const;
    std::int64_t carryForwardCheckpointAgeBlocks() const;
};
