// Named reads, prefix scans and batched writes of the block store, for the
// modules that keep keys of their own in it (the mempool), so that they never
// hold the leveldb handle. Every write still goes through the store's one
// write path, CBlockDB::commitBatch.
//
// An object takes the store's handle once, when it is made (opening the
// store on first use), so that every call made through it works on the same
// store; make one per operation, never keep one across a close of the store.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace leveldb {
class DB;
class WriteBatch;
}  // namespace leveldb

class CStoreAccess {
public:
    // Puts and deletes that commit applies together, in the order given.
    class write_batch {
    public:
        write_batch();
        ~write_batch();
        write_batch(const write_batch&) = delete;
        write_batch& operator=(const write_batch&) = delete;

        void put(const std::string& key, const std::string& value);
        void remove(std::string_view key);
        // True while nothing was put or deleted.
        bool empty() const { return operations_ == 0; }

    private:
        friend class CStoreAccess;
        std::unique_ptr<leveldb::WriteBatch> batch_;
        std::size_t operations_ = 0;
    };

    // Takes the handle of CBlockDB::getDatabase (null after a failed open,
    // which that call reports).
    CStoreAccess();

    // True when there is an open store.
    bool open() const { return handle_ != nullptr; }

    // The value under key, empty or not; false when the key is absent, the
    // read fails or there is no store (value is then unspecified).
    bool get(const std::string& key, std::string& value) const;
    // True when key is present, whatever its value.
    bool exists(const std::string& key) const;
    // CBlockDB::readKey on this store: true only when the key holds a
    // non-empty value; value is empty otherwise.
    bool readKey(const std::string& key, std::string& value, bool fillCache = true) const;

    // Calls visit with every key that begins with prefix and its value, in
    // key order. Nothing without a store.
    void forEachWithPrefix(const std::string& prefix,
                           const std::function<void(std::string_view key, std::string_view value)>& visit) const;
    // The greatest key that begins with prefix; false when there is none or
    // no store.
    bool lastKeyWithPrefix(const std::string& prefix, std::string& key) const;

    // Applies the batch atomically through CBlockDB::commitBatch (synced to
    // disk when sync is set). False without a store or when the write fails.
    bool commit(write_batch& batch, bool sync = false) const;

private:
    leveldb::DB* handle_;
};
