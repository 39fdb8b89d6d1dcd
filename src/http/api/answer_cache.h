// Answers of a route kept for the store generation they were made at, by
// request key (an address, a key, the parameters): a view that changes only
// with the store is made once per store change and key, however often a
// front end asks for it. Each cache keeps at most its limit of keys per
// generation; beyond that answers are made afresh on every call.
//
// An answer that also depends on a source with a version of its own (the
// mempool's) is kept for the generation and that version: answers of an
// older version are dropped when one of a newer version is kept, so a
// source that changes often between store changes does not fill the limit
// with answers nobody asks for again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "chain/store/generationcache.h"

namespace http {
namespace server3 {

class answer_cache {
public:
    explicit answer_cache(std::size_t limit) : limit_(limit) {}
    answer_cache(const answer_cache&) = delete;
    answer_cache& operator=(const answer_cache&) = delete;

    // The answer kept for key at the store's current generation, else
    // make(), kept when no store change came during it. make runs without
    // the cache's lock, so that answers for other keys are not held up.
    std::string get(const std::string& key, const std::function<std::string()>& make);
    // The same for an answer made from the source at version (read before
    // make, never moving back): kept for the generation and version.
    std::string get(const std::string& key, std::uint64_t version, const std::function<std::string()>& make);

    // Forgets every answer (tests, benchmarks).
    void clear();

private:
    // The answers of one generation and source version.
    struct kept_answers {
        std::uint64_t version = 0;
        std::map<std::string, std::string> answers;
    };

    std::size_t limit_;                    // keys kept per generation
    CGenerationCache<kept_answers> kept_;  // guarded by its own mutex
};

}  // namespace server3
}  // namespace http
