/*
 * Keeps two tables in step under one mutex: entries by id, and for each address a count plus the
 * ordered ids still waiting for their request. An id enters both through add, may lose its waiting
 * mark through request_done, and leaves both through remove or take_victim, whichever comes first.
 */
#include "http/server/connection_registry.h"

namespace http {
namespace server3 {

void connection_registry::set_large_release(release_function released) {
    CLockGuard lock(mutex_);
    large_release_ = std::move(released);
}

std::uint64_t connection_registry::add(const std::string& address, std::weak_ptr<connection> conn) {
    CLockGuard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, entry{address, std::move(conn), true});
    per_address& a = by_address_[address];
    ++a.count;
    a.waiting.insert(id);
    return id;
}

void connection_registry::request_done(std::uint64_t id) {
    CLockGuard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.waiting) return;
    it->second.waiting = false;
    by_address_[it->second.address].waiting.erase(id);
}

bool connection_registry::erase_locked(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // The address is read through the entry, so the entry itself must be erased last.
    auto a = by_address_.find(it->second.address);
    if (a != by_address_.end()) {
        a->second.waiting.erase(id);
        if (--a->second.count == 0) by_address_.erase(a);
    }
    entries_.erase(it);
    return true;
}

void connection_registry::remove(std::uint64_t id, std::size_t held_bytes) {
    release_function released;
    {
        CLockGuard lock(mutex_);
        erase_locked(id);
        // The function is copied under the lock but called after it, so it may call back into the
        // registry without deadlock. A connection already taken as a victim still reports its
        // large release here.
        if (held_bytes >= large_request_bytes) released = large_release_;
    }
    if (released) released();
}

std::size_t connection_registry::size() const {
    CLockGuard lock(mutex_);
    return entries_.size();
}

bool connection_registry::take_victim(std::shared_ptr<connection>& victim) {
    CLockGuard lock(mutex_);
    // At most one step per address, and there are never more addresses than
    // counted connections.
    const per_address* busiest = nullptr;
    for (const auto& [address, a] : by_address_) {
        if (a.waiting.empty()) continue;
        if (!busiest || a.count > busiest->count) busiest = &a;
    }
    if (!busiest) return false;
    const std::uint64_t id = *busiest->waiting.begin();
    victim = entries_[id].c.lock();
    // Erasing now makes the later remove for this id find nothing, so its address is not counted
    // down twice.
    erase_locked(id);
    return true;
}

}  // namespace server3
}  // namespace http
