/*
 * Parses key and value lines into a CNetworkConfig, writes them back in canonical form, and
 * derives the genesis check and block periods from the fields. load starts from the defaults and
 * passes each split line to apply; current wraps load with a cache per path, guarded by a mutex
 * and checked against the file's stamp. save goes through CAtomicFile and leaves that cache alone,
 * so current notices a saved file by its stamp.
 */
#include "ledger/networkconfig.h"

#include "ledger/atomicfile.h"
#include "ledger/filestamp.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"
#include "ledger/threadsafety.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <sys/stat.h>

namespace {

bool isOneOf(const std::string& value, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (value == word) return true;
    return false;
}

// Several keys are aliases for one field, so the later line wins even when the spellings differ. A
// genesis_block without leading digits becomes 0, which hasExpectedGenesis treats as not set.
// Switch words match exactly, case included: strict_genesis stays on for any word but the three
// listed, while the other two switches go off for any word not listed.
void apply(CNetworkConfig& config, const std::string& key, const std::string& value) {
    if (key == "network")
        config.network = value;
    else if (key == "genesis_block")
        config.genesis_block = textutil::parseLeadingDecimal(value);
    else if (key == "genesis_hash")
        config.genesis_hash = value;
    else if (key == "default_peer")
        config.default_peer = value;
    else if (key == "public_peer_url" || key == "advertised_peer")
        config.public_peer_url = value;
    else if (key == "storage_profile" || key == "storage")
        config.storage_profile = CNetworkConfig::normalizeStorageProfile(value);
    else if (key == "recovery_public_key" || key == "genesis_public_key" || key == "recovery_key")
        config.recovery_public_key = value;
    else if (key == "strict_genesis")
        config.strict_genesis = !isOneOf(value, {"0", "false", "no"});
    else if (key == "enable_nat" || key == "enable_nat_traversal")
        config.enable_nat = isOneOf(value, {"1", "true", "yes"});
    else if (key == "creator_mode" || key == "enable_block_creation" || key == "block_creator_mode")
        config.creator_mode = isOneOf(value, {"1", "true", "yes", "on"});
}

// The configuration last read from one file, with where that read stands.
struct KeptConfig {
    CFileReadMark read;
    CNetworkConfig config;
};

CMutex g_keptMutex;
std::map<std::string, KeptConfig> g_kept GUARDED_BY(g_keptMutex);  // by path, one entry per file asked for

}  // namespace

CNetworkConfig CNetworkConfig::current(const std::string& path) {
    const CFileStamp stamp = CFileStamp::of(path);
    {
        // The lock covers the lookup only, so a slow read does not hold up other callers. Two
        // threads may then load the same file; the last to store wins, and an outdated stamp just
        // causes another read.
        CLockGuard lock(g_keptMutex);
        const auto it = g_kept.find(path);
        if (it != g_kept.end() && it->second.read.holds(stamp)) return it->second.config;
    }
    KeptConfig kept;
    kept.read.set(stamp);
    kept.config = load(path);
    // A write between the stat and the read leaves the old stamp with the
    // new text: the next call sees another stamp and reads again.
    CLockGuard lock(g_keptMutex);
    g_kept[path] = kept;
    return kept.config;
}

std::string CNetworkConfig::trim(const std::string& text) { return std::string(textutil::trim(text)); }

std::string CNetworkConfig::normalizeStorageProfile(const std::string& profile) {
    const std::string lower = textutil::lowercase(textutil::trim(profile));
    if (lower == "server" || lower == "full") return "server";
    if (lower == "mobile" || lower == "phone") return "mobile";
    return "desktop";
}

std::string CNetworkConfig::normalizedStorageProfile() const { return normalizeStorageProfile(storage_profile); }

CNetworkConfig CNetworkConfig::load(const std::string& path) {
    CNetworkConfig config;
    std::ifstream in(path, std::ios::binary);
    if (!in) return config;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line feed ends at the text's end; start then passes the size and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The first "=" is preferred, so a value may itself hold colons: "network=a:b" gives
        // "a:b". Lines with neither separator, such as blank ones, are skipped.
        std::size_t separator = line.find('=');
        if (separator == std::string::npos) separator = line.find(':');
        if (separator == std::string::npos) continue;
        apply(config, trim(line.substr(0, separator)), trim(line.substr(separator + 1)));
    }
    return config;
}

bool CNetworkConfig::save(const std::string& path) const {
    // The raw storage_profile is checked too, so "mobile" with a trailing line feed is refused
    // although normalizing would have trimmed it.
    for (const std::string* value :
         {&network, &genesis_hash, &default_peer, &public_peer_url, &storage_profile, &recovery_public_key})
        if (value->find('\n') != std::string::npos) return false;

    const std::string text =
        "network=" + network + "\n" + "genesis_block=" + std::to_string(genesis_block) + "\n" +
        "genesis_hash=" + genesis_hash + "\n" + "default_peer=" + default_peer + "\n" +
        "public_peer_url=" + public_peer_url + "\n" + "storage_profile=" + normalizedStorageProfile() + "\n" +
        "recovery_public_key=" + recovery_public_key + "\n" + "strict_genesis=" + (strict_genesis ? "1" : "0") + "\n" +
        "enable_nat=" + (enable_nat ? "1" : "0") + "\n" + "creator_mode=" + (creator_mode ? "1" : "0") + "\n";

    // Keep the permissions someone gave the file; a new file is 0644.
    mode_t mode = 0644;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link counts as no regular file and the mode
    // stays 0644. The mask drops the file type and special bits: 0100600 becomes 0600.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = info.st_mode & 0777;
    return CAtomicFile::write(path, text, mode);
}

bool CNetworkConfig::hasExpectedGenesis() const { return strict_genesis && genesis_block > 0 && !genesis_hash.empty(); }

bool CNetworkConfig::genesisMatches(std::int64_t number, const std::string& hash) const {
    // With the defaults, genesis_block is -1, so any genesis is accepted even though
    // strict_genesis is on.
    if (!hasExpectedGenesis()) return true;
    return number == genesis_block && hash == genesis_hash;
}

std::int64_t CNetworkConfig::pruneHorizonBlocks() const {
    // Normalized again because the field is public and may have been assigned directly. At 5760
    // slots a day, mobile gives 518400 blocks and desktop 2102400.
    const std::string profile = normalizedStorageProfile();
    if (profile == "server") return 0;
    if (profile == "mobile") return 90 * CNetworkTime::SLOTS_PER_DAY;
    return 365 * CNetworkTime::SLOTS_PER_DAY;
}

bool CNetworkConfig::prunesOldBlocks() const { return pruneHorizonBlocks() > 0; }

// 30 times 5760 slots is 172800 blocks.
std::int64_t CNetworkConfig::carryForwardPeriodBlocks() const { return 30 * CNetworkTime::SLOTS_PER_DAY; }

std::int64_t CNetworkConfig::carryForwardCheckpointAgeBlocks() const { return carryForwardPeriodBlocks(); }
