// Record and block hashes held packed. A hash in its normal form (64
// lower-case hex digits, what every record and block that passed its checks
// carries) is kept as its 32 bytes; any other text as its SHA-256, marked
// apart, so that it can never equal a normal hash. A chain holds one hash per
// record and per block, so the packed form is most of the memory of every
// set of them. Both types are plain values: copying one copies the hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

class CPackedHash {
public:
    CPackedHash() = default;
    // The packed form of any hash text.
    static CPackedHash of(const std::string& text);

    // True for a hash that was in its normal form.
    bool isNormal() const { return bytes_[0] == 0; }
    // The normal form back for a normal hash; "sha256:" + the hex of the
    // text's SHA-256 for any other text.
    std::string text() const;

    bool operator==(const CPackedHash& o) const { return bytes_ == o.bytes_; }
    bool operator!=(const CPackedHash& o) const { return !(*this == o); }

    // The hashes are uniformly spread, so some of their bytes are the key.
    struct hasher {
        std::size_t operator()(const CPackedHash& p) const noexcept {
            std::size_t h;
            std::memcpy(&h, p.bytes_.data() + 1, sizeof h);
            return h;
        }
    };

private:
    std::array<unsigned char, 33> bytes_{};  // marker (0 normal, 1 other), then 32 bytes
};

// A map from hashes to values of V.
template <class V>
using CHashMap = std::unordered_map<CPackedHash, V, CPackedHash::hasher>;

// A set of hashes.
class CHashSet {
public:
    // True when the hash was not yet in the set.
    bool insert(const std::string& hash) { return set_.insert(CPackedHash::of(hash)).second; }
    bool contains(const std::string& hash) const { return set_.count(CPackedHash::of(hash)) != 0; }
    std::size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    void clear() { set_.clear(); }

private:
    std::unordered_set<CPackedHash, CPackedHash::hasher> set_;
};
