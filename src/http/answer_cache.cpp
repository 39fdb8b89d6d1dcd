#include "http/answer_cache.h"

#include <mutex>

#include "chain/store/blockdb.h"

namespace http {
namespace server3 {

std::string answer_cache::get(const std::string& key, const std::function<std::string()>& make) {
    // Read before the answer is made: a store change during it moves the
    // generation past the one the answer is kept under.
    const std::uint64_t generation = CBlockDB::generation();
    {
        std::unique_lock<std::mutex> lock = kept_.lock();
        if (const auto* kept = kept_.find(generation)) {
            const auto it = kept->find(key);
            if (it != kept->end()) return it->second;
        }
    }
    std::string answer = make();
    std::unique_lock<std::mutex> lock = kept_.lock();
    auto* kept = kept_.find(generation);
    if (kept == nullptr && kept_.generation() < generation) kept = &kept_.keep(generation, {});
    if (kept != nullptr && kept->size() < limit_) kept->emplace(key, answer);
    return answer;
}

void answer_cache::clear() {
    std::unique_lock<std::mutex> lock = kept_.lock();
    kept_.clear();
}

}  // namespace server3
}  // namespace http
