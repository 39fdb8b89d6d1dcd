// A leveldb handle that stays the same object while the database behind it
// is closed and opened again. leveldb keeps going after a write that failed
// half way (a full disk): the next writes are appended after the broken
// record of its log and are dropped when the log is read back, and a failed
// compaction fails every later write until the database is opened again.
// So after a failed write the store is reopened before it takes another
// one, and the process-wide handle that every reader holds must survive
// that: this handle forwards each call to the database of the moment, and a
// reopen waits until no call or iterator of another thread is using it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <leveldb/db.h>

namespace reopenablehandle {

class Handle final : public leveldb::DB {
public:
    // Takes ownership of db (not null).
    explicit Handle(leveldb::DB* db);
    ~Handle() override;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    enum class reopen_result {
        reopened,  // the database was closed and open() gave the new one
        busy,      // another thread kept using it for all of `wait`, or this thread is using it: nothing changed
        failed,    // open() gave null: the handle holds no database until a later reopen succeeds
    };
    // Closes the database and puts what open() returns in its place. Calls
    // and iterators that other threads started are waited for, at most for
    // `wait`, and new ones wait meanwhile; while the handle holds no
    // database every call fails with an IO error and iterators are empty.
    // An iterator must end on the thread that made it.
    reopen_result reopen(const std::function<leveldb::DB*()>& open, std::chrono::milliseconds wait);
    // Whether a database is behind the handle.
    bool holdsDatabase();

    leveldb::Status Put(const leveldb::WriteOptions& o, const leveldb::Slice& k, const leveldb::Slice& v) override;
    leveldb::Status Delete(const leveldb::WriteOptions& o, const leveldb::Slice& k) override;
    leveldb::Status Write(const leveldb::WriteOptions& o, leveldb::WriteBatch* b) override;
    leveldb::Status Get(const leveldb::ReadOptions& o, const leveldb::Slice& k, std::string* v) override;
    leveldb::Iterator* NewIterator(const leveldb::ReadOptions& o) override;
    // Snapshots of the database of the moment; a reopen waits for their release.
    const leveldb::Snapshot* GetSnapshot() override;
    void ReleaseSnapshot(const leveldb::Snapshot* s) override;
    bool GetProperty(const leveldb::Slice& p, std::string* v) override;
    void GetApproximateSizes(const leveldb::Range* r, int n, uint64_t* sizes) override;
    void CompactRange(const leveldb::Slice* begin, const leveldb::Slice* end) override;

    // One use of the database: held for a call, an iterator's life or a
    // snapshot's. A thread already using the handle enters again without
    // waiting, so that a reopen never waits on a thread it blocks.
    class Use {
    public:
        explicit Use(Handle& handle);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        leveldb::DB* db() const { return db_; }

    private:
        Handle& handle_;
        leveldb::DB* db_;
    };

private:
    int& depthHere();  // this thread's uses of this handle

    std::atomic<int> users_{0};         // uses under way, on every thread
    std::atomic<bool> closing_{false};  // a reopen waits for users_ to reach 0
    std::mutex mutex_;                  // with changed_: waits for users_ and closing_
    std::condition_variable changed_;
    leveldb::DB* db_;  // written only by a reopen, while users_ is 0 and closing_ set
};

// Whether the filesystem that holds the database at path has room for its
// reopen: leveldb turns the writes of its logs into a table and writes a
// new manifest as it opens, so the free space must hold the logs and the
// manifest twice over, and a mebibyte more for the writes that follow.
bool roomToReopen(const std::string& path);

}  // namespace reopenablehandle
