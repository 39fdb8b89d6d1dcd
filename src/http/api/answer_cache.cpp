#include "http/api/answer_cache.h"

#include <mutex>

#include "chain/store/blockdb.h"

namespace http {
namespace server3 {

std::string answer_cache::get(const std::string& key, const std::function<std::string()>& make) {
    return get(key, 0, make);
}

std::string answer_cache::get(const std::string& key, std::uint64_t version, const std::function<std::string()>& make) {
    // Read before the answer is made: a store change during it moves the
    // generation past the one the answer is kept under.
    const std::uint64_t generation = CBlockDB::generation();
    {
        std::unique_lock<std::mutex> lock = kept_.lock();
        if (const kept_answers* kept = kept_.find(generation); kept != nullptr && kept->version == version) {
            const auto it = kept->answers.find(key);
            if (it != kept->answers.end()) return it->second;
        }
    }
    std::string answer = make();
    std::unique_lock<std::mutex> lock = kept_.lock();
    kept_answers* kept = kept_.find(generation);
    if (kept == nullptr && kept_.generation() < generation) kept = &kept_.keep(generation, {version, {}});
    // An answer of an older version than the one kept is not kept; one of a
    // newer version replaces the older answers.
    if (kept != nullptr && kept->version < version) *kept = kept_answers{version, {}};
    if (kept != nullptr && kept->version == version && kept->answers.size() < limit_)
        kept->answers.emplace(key, answer);
    return answer;
}

void answer_cache::clear() {
    std::unique_lock<std::mutex> lock = kept_.lock();
    kept_.clear();
}

}  // namespace server3
}  // namespace http
