/*
 * Wraps one leveldb handle, fetched when the object is built, in null-checked reads and prefix
 * walks. Writes gather in a write_batch and reach the store only when commit passes them to
 * CBlockDB::commitBatch, so a read made before that does not see them.
 */
#include "chain/store/storeaccess.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include "chain/store/blockdb.h"

CStoreAccess::write_batch::write_batch() : batch_(std::make_unique<leveldb::WriteBatch>()) {}

// Defined here, where leveldb::WriteBatch is a complete type, because the header only declares it
// and unique_ptr needs the full type to delete it.
CStoreAccess::write_batch::~write_batch() = default;

void CStoreAccess::write_batch::put(const std::string& key, const std::string& value) {
    batch_->Put(key, value);
    ++operations_;
}

void CStoreAccess::write_batch::remove(std::string_view key) {
    batch_->Delete(leveldb::Slice(key.data(), key.size()));
    ++operations_;
}

CStoreAccess::CStoreAccess() : handle_(CBlockDB::getDatabase()) {}

bool CStoreAccess::get(const std::string& key, std::string& value) const {
    return handle_ != nullptr && handle_->Get(leveldb::ReadOptions(), key, &value).ok();
}

bool CStoreAccess::exists(const std::string& key) const {
    std::string value;
    return get(key, value);
}

bool CStoreAccess::readKey(const std::string& key, std::string& value, bool fillCache) const {
    return CBlockDB::readKey(handle_, key, value, fillCache);
}

void CStoreAccess::forEachWithPrefix(
    const std::string& prefix, const std::function<void(std::string_view key, std::string_view value)>& visit) const {
    if (handle_ == nullptr) return;
    std::unique_ptr<leveldb::Iterator> it(handle_->NewIterator(leveldb::ReadOptions()));
    // Both views point into the iterator and die at the next step, so visit must copy what it
    // keeps.
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
        visit(std::string_view(it->key().data(), it->key().size()),
              std::string_view(it->value().data(), it->value().size()));
}

bool CStoreAccess::lastKeyWithPrefix(const std::string& prefix, std::string& key) const {
    if (handle_ == nullptr) return false;
    // The first key past every key with the prefix: the prefix with its last
    // byte below 0xff raised by one (none when every byte is 0xff).
    std::string end = prefix;
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    std::unique_ptr<leveldb::Iterator> it(handle_->NewIterator(leveldb::ReadOptions()));
    if (end.empty()) {
        it->SeekToLast();
    } else {
        // For example "ab" becomes "ac", and "a" followed by 0xff becomes "b". Seek stops at the
        // first key not below that bound, so the key before it is the candidate.
        end.back() = static_cast<char>(end.back() + 1);
        it->Seek(end);
        if (it->Valid())
            it->Prev();
        else
            it->SeekToLast();
    }
    // With no key under the prefix, the candidate is a smaller key from outside it, or nothing at
    // all.
    if (!it->Valid() || !it->key().starts_with(prefix)) return false;
    key = it->key().ToString();
    return true;
}

bool CStoreAccess::commit(write_batch& batch, bool sync) const {
    return CBlockDB::commitBatch(handle_, *batch.batch_, sync);
}
