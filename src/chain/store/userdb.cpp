#include "chain/store/userdb.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "chain/store/leveldbhandle.h"
#include "chain/store/reopenablehandle.h"
#include "ledger/textutil.h"
#include "ledger/terminalwriter.h"

std::atomic<leveldb::DB*> CUserDB::db{nullptr};
std::mutex CUserDB::openMutex;
std::mutex CUserDB::writeMutex;

namespace {

const char* const kUserPrefix = "u_";
const char* const kUserCountKey = "user_count";
const char* const kScannedBlockKey = "scanned_block_id";

const char* const kUserDbPath = "./userdb";

std::string userKey(const std::string& publicKey) { return kUserPrefix + publicKey; }

leveldb::DB* openUserDb() {
    leveldb::Options options;
    options.create_if_missing = true;
    return leveldbhandle::openReporting(options, kUserDbPath, std::string_view());
}

std::mutex g_writeMutex;                 // one write (and the reopen before it) at a time
std::atomic<bool> g_writeFailed{false};  // a write failed; the index is reopened before the next

// The one write of the index. After a failed write the index is reopened
// first (when its disk has room), so that leveldb reads its log back and
// starts a new one, and the write that follows is synced.
bool writeBatch(leveldb::DB* handle, leveldb::WriteBatch& batch) {
    std::lock_guard<std::mutex> lock(g_writeMutex);
    leveldb::WriteOptions options;
    if (g_writeFailed.load()) {
        if (!reopenablehandle::roomToReopen(kUserDbPath)) return false;
        auto* reopenable = static_cast<reopenablehandle::Handle*>(handle);
        if (reopenable->reopen(openUserDb, std::chrono::seconds(2)) !=
            reopenablehandle::Handle::reopen_result::reopened)
            return false;
        options.sync = true;
    }
    const bool ok = handle->Write(options, &batch).ok();
    g_writeFailed.store(!ok);
    return ok;
}

std::int64_t readNumber(const char* key, std::int64_t absent) {
    leveldb::DB* handle = CUserDB::getDatabase();
    if (handle == nullptr) return absent;
    std::string value;
    if (!handle->Get(leveldb::ReadOptions(), key, &value).ok()) return absent;
    std::int64_t number = 0;
    return textutil::parseStrictDecimal(value, number) ? number : absent;
}

bool writeNumber(const char* key, std::int64_t number) {
    leveldb::DB* handle = CUserDB::getDatabase();
    if (handle == nullptr) return false;
    leveldb::WriteBatch batch;
    batch.Put(key, CFunctions::formatInt(number));
    return writeBatch(handle, batch);
}

// Adds the entry under "u_" + its public key to batch, counting a key not
// present yet in `count`. False, with nothing added, for an entry whose
// public key or name holds a character reserved by the text forms (it would
// be read back as something else) or whose former entry cannot be read
// (counting it could count the key twice).
bool addEntry(leveldb::DB* handle, leveldb::WriteBatch& batch, const CFunctions::user_structure& user,
              std::int64_t& count) {
    if (CFunctions::hasReservedCharacter(user.public_key) || CFunctions::hasReservedCharacter(user.name)) return false;
    const std::string key = userKey(user.public_key);
    std::string former;
    leveldb::Status status = handle->Get(leveldb::ReadOptions(), key, &former);
    if (!status.ok() && !status.IsNotFound()) return false;
    if (status.IsNotFound() || former.empty()) ++count;
    batch.Put(key, CFunctions().userJSON(user));
    return true;
}

void reportScanError(const leveldb::Status& status) {
    CTerminalWriter::writeLines(CTerminalWriter::target::err,
                                "An error was found during the scan\n" + status.ToString() + "\n");
}

}  // namespace

leveldb::DB* CUserDB::getDatabase() {
    return leveldbhandle::openOnce(db, openMutex, []() -> leveldb::DB* {
        leveldb::DB* opened = openUserDb();
        return opened != nullptr ? new reopenablehandle::Handle(opened) : nullptr;
    });
}

void CUserDB::closeDatabase() {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    std::lock_guard<std::mutex> openLock(openMutex);
    delete db.exchange(nullptr, std::memory_order_acq_rel);
    g_writeFailed.store(false);
}

bool CUserDB::setUser(const CFunctions::user_structure& user) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return false;

    std::lock_guard<std::mutex> lock(writeMutex);
    const std::int64_t counted = getUserCount();
    std::int64_t count = counted;
    leveldb::WriteBatch batch;
    if (!addEntry(handle, batch, user, count)) return false;
    if (count != counted) batch.Put(kUserCountKey, CFunctions::formatInt(count));
    return writeBatch(handle, batch);
}

bool CUserDB::setUsersScannedTo(const std::vector<CFunctions::user_structure>& users, std::int64_t block) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return false;

    std::lock_guard<std::mutex> lock(writeMutex);
    const std::int64_t counted = getUserCount();
    std::int64_t count = counted;
    leveldb::WriteBatch batch;
    for (const CFunctions::user_structure& user : users) addEntry(handle, batch, user, count);
    if (count != counted) batch.Put(kUserCountKey, CFunctions::formatInt(count));
    batch.Put(kScannedBlockKey, CFunctions::formatInt(block));
    return writeBatch(handle, batch);
}

CFunctions::user_structure CUserDB::getUser(const std::string& publicKey) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return CFunctions::user_structure();
    std::string value;
    if (!handle->Get(leveldb::ReadOptions(), userKey(publicKey), &value).ok() || value.empty())
        return CFunctions::user_structure();
    return CFunctions().parseUserJson(value);
}

std::vector<CFunctions::user_structure> CUserDB::getUsers() {
    std::vector<CFunctions::user_structure> users;
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return users;

    CFunctions functions;
    const leveldb::Slice prefix(kUserPrefix);
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
    // Every entry key starts with "u_", so the scan starts there and ends at
    // the first key past the prefix.
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        CFunctions::user_structure user = functions.parseUserJson(it->value().ToString());
        if (!user.public_key.empty()) users.push_back(std::move(user));
    }
    if (!it->status().ok()) reportScanError(it->status());
    return users;
}

bool CUserDB::setUserCount(std::int64_t count) {
    std::lock_guard<std::mutex> lock(writeMutex);
    return writeNumber(kUserCountKey, count);
}

std::int64_t CUserDB::getUserCount() { return readNumber(kUserCountKey, 0); }

bool CUserDB::setScannedBlockId(std::int64_t block) { return writeNumber(kScannedBlockKey, block); }

std::int64_t CUserDB::getScannedBlockId() { return readNumber(kScannedBlockKey, -1); }

bool CUserDB::DeleteIndex() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return false;

    std::lock_guard<std::mutex> lock(writeMutex);
    leveldb::WriteBatch batch;
    std::vector<std::string> erased;
    {
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            erased.push_back(it->key().ToString());
            batch.Delete(it->key());
        }
        if (!it->status().ok()) {
            reportScanError(it->status());
            return false;
        }
    }
    // Later entries of a batch win, so the two counters survive the deletes.
    batch.Put(kScannedBlockKey, "0");
    batch.Put(kUserCountKey, "0");
    if (!writeBatch(handle, batch)) return false;

    std::string listing;
    for (const std::string& key : erased) {
        listing += "Delete: ";
        listing += key;
        listing += "\n";
    }
    CTerminalWriter::writeLines(CTerminalWriter::target::out, listing);
    return true;
}
