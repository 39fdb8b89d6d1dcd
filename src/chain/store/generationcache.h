// A value made from the block store and kept for the store generation it
// was made at (CBlockDB::generation()). Every store change that a cache must
// notice moves the generation, so a kept value stands for the store exactly
// while find() still returns it: a caller that finds the generation unmoved
// takes the kept value instead of reading the store again, and anything it
// answers from it is what a fresh read would answer.
//
// The one rule for the maker: read the generation before the reads that
// make the value, and keep the value under that generation. A write during
// the reads then moves the generation past the kept one, and the next call
// makes the value again; a value is never kept under a generation newer
// than the store it was read from.
//
// Guarding: with() takes the cache's own mutex around the look-up and the
// make. A cache whose look-up needs more than that (a store to open first, a
// kept walk to continue) takes lock() itself and calls find/keep/stamp under
// it. A cache that an outer lock guards already (the store lock, the scan
// lock) calls find/keep/stamp/clear under that lock and never takes the
// mutex; its declaration names that lock. Nothing here allocates or locks
// beyond what the caller asks for.
//
// The chain views built on the store (record index, kept walks, store
// summary) keep their values in one of these; a walk kept across
// generations uses CKeptWalk (replay/keptwalk.h), which adds the link epoch.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "chain/store/blockdb.h"

template <class T>
class CGenerationCache {
public:
    CGenerationCache() = default;
    CGenerationCache(const CGenerationCache&) = delete;
    CGenerationCache& operator=(const CGenerationCache&) = delete;

    // The value kept for `generation`; null when none is kept or it was made
    // at another generation.
    T* find(std::uint64_t generation) { return kept_ && generation_ == generation ? &value_ : nullptr; }
    const T* find(std::uint64_t generation) const { return kept_ && generation_ == generation ? &value_ : nullptr; }

    // Keeps `value` as made at `generation` (read before the reads that made
    // it) and returns the kept value.
    T& keep(std::uint64_t generation, T value) {
        value_ = std::move(value);
        stamp(generation);
        return value_;
    }

    // Marks the value held, brought up to date in place by its owner, as
    // kept for `generation`.
    void stamp(std::uint64_t generation) {
        generation_ = generation;
        kept_ = true;
    }

    // True while a value is kept (of whatever generation).
    bool kept() const { return kept_; }
    // The generation the kept value was made at; 0 when none is kept (the
    // store's generation starts above 0).
    std::uint64_t generation() const { return kept_ ? generation_ : 0; }
    // The value held: the kept one, or T() after clear(). An owner that
    // brings it up to date in place works on this and stamps it.
    T& value() { return value_; }
    const T& value() const { return value_; }

    // Forgets the kept value; value() is T() afterwards.
    void clear() {
        value_ = T();
        kept_ = false;
        generation_ = 0;
    }

    // The cache's own mutex, for owners that guard find/keep/stamp with it.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    // Get-or-rebuild under the cache's own mutex: calls use(value) with the
    // value kept for the store's generation now, or else with make(), kept
    // for the generation read before make ran. Returns what use returns;
    // the value must not be kept past use.
    template <class Make, class Use>
    decltype(auto) with(Make&& make, Use&& use) {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::uint64_t now = CBlockDB::generation();
        T* value = find(now);
        if (value == nullptr) value = &keep(now, make());
        return use(static_cast<const T&>(*value));
    }

private:
    std::mutex mutex_;              // taken by with() and lock() only
    bool kept_ = false;             // a value is kept
    std::uint64_t generation_ = 0;  // the generation value_ was made at
    T value_{};                     // the kept value; T() when none
};
