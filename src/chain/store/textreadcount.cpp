/*
 * Wraps an opened leveldb handle so that reads of block texts are tallied per key while the calls
 * themselves go on to the real database. forOpenedStore picks up the pointer left by countNextOpen
 * and, if there is one, returns a CountingDB around the handle. Lookups and the iterators that
 * wrapper creates then both report to note, which filters the keys and adds to the shared Counts
 * under its mutex.
 */
#include "chain/store/textreadcount.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "chain/store/storekeys.h"

namespace textreadcount {

namespace {

// Opening a store does not reset this, so later opens are wrapped too until
// countNextOpen(nullptr); a handle already wrapped keeps its own reference and goes on counting.
std::atomic<Counts*> g_next{nullptr};

void note(Counts& counts, const leveldb::Slice& key) {
    const std::string_view k(key.data(), key.size());
    // Other keys leave before the lock is taken and get no entry in the map.
    if (!storekeys::copyKindOf(k)) return;
    std::lock_guard<std::mutex> lock(counts.mutex);
    ++counts.byKey[std::string(k)];
}

// An iterator counting the value of each position it is asked for once.
class CountingIterator : public leveldb::Iterator {
public:
    CountingIterator(leveldb::Iterator* inner, Counts& counts) : inner_(inner), counts_(counts) {}
    bool Valid() const override { return inner_->Valid(); }
    void SeekToFirst() override { moved(), inner_->SeekToFirst(); }
    void SeekToLast() override { moved(), inner_->SeekToLast(); }
    void Seek(const leveldb::Slice& target) override { moved(), inner_->Seek(target); }
    void Next() override { moved(), inner_->Next(); }
    void Prev() override { moved(), inner_->Prev(); }
    leveldb::Slice key() const override { return inner_->key(); }
    leveldb::Slice value() const override {
        // Callers may ask for the value repeatedly at one position: value() twice after a Seek
        // adds 1, but Next, Prev and value() again adds another.
        if (!counted_) {
            counted_ = true;
            note(counts_, inner_->key());
        }
        return inner_->value();
    }
    leveldb::Status status() const override { return inner_->status(); }

private:
    void moved() { counted_ = false; }
    std::unique_ptr<leveldb::Iterator> inner_;
    Counts& counts_;
    // Mutable because value() is const in leveldb's interface yet has to record that it counted.
    mutable bool counted_ = false;
};

class CountingDB : public leveldb::DB {
public:
    CountingDB(leveldb::DB* inner, Counts& counts) : inner_(inner), counts_(counts) {}
    leveldb::Status Put(const leveldb::WriteOptions& o, const leveldb::Slice& k, const leveldb::Slice& v) override {
        return inner_->Put(o, k, v);
    }
    leveldb::Status Delete(const leveldb::WriteOptions& o, const leveldb::Slice& k) override {
        return inner_->Delete(o, k);
    }
    leveldb::Status Write(const leveldb::WriteOptions& o, leveldb::WriteBatch* b) override {
        return inner_->Write(o, b);
    }
    leveldb::Status Get(const leveldb::ReadOptions& o, const leveldb::Slice& k, std::string* v) override {
        leveldb::Status st = inner_->Get(o, k, v);
        // A lookup that finds nothing or fails hands out no text, so it is not counted.
        if (st.ok()) note(counts_, k);
        return st;
    }
    leveldb::Iterator* NewIterator(const leveldb::ReadOptions& o) override {
        return new CountingIterator(inner_->NewIterator(o), counts_);
    }
    const leveldb::Snapshot* GetSnapshot() override { return inner_->GetSnapshot(); }
    void ReleaseSnapshot(const leveldb::Snapshot* s) override { inner_->ReleaseSnapshot(s); }
    bool GetProperty(const leveldb::Slice& p, std::string* v) override { return inner_->GetProperty(p, v); }
    void GetApproximateSizes(const leveldb::Range* r, int n, uint64_t* sizes) override {
        inner_->GetApproximateSizes(r, n, sizes);
    }
    void CompactRange(const leveldb::Slice* begin, const leveldb::Slice* end) override {
        inner_->CompactRange(begin, end);
    }

private:
    std::unique_ptr<leveldb::DB> inner_;
    Counts& counts_;
};

}  // namespace

void countNextOpen(Counts* counts) { g_next.store(counts, std::memory_order_release); }

// The acquire load pairs with the release store in countNextOpen, so the opening thread sees the
// Counts fully constructed.
leveldb::DB* forOpenedStore(leveldb::DB* db) {
    Counts* counts = g_next.load(std::memory_order_acquire);
    if (db == nullptr || counts == nullptr) return db;
    return new CountingDB(db, *counts);
}

}  // namespace textreadcount
