/*
 * Forwards leveldb calls to a database that can be closed and opened again underneath them. Calls
 * run inside a Use, which raises users_ before it reads db_; an iterator carries its Use with it,
 * and a snapshot holds a count of its own. A reopen sets closing_, waits for users_ to reach zero
 * and only then replaces db_, while a thread's first Use waits for closing_ to clear. After a
 * failed reopen db_ is null, and calls answer with closedStatus or an empty result. Apart from
 * this, roomToReopen compares the free disk space with what a reopen may write.
 */
#include "chain/store/reopenablehandle.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <leveldb/env.h>
#include <leveldb/iterator.h>

namespace reopenablehandle {

namespace {

leveldb::Status closedStatus() {
    return leveldb::Status::IOError("the database is closed", "its reopen failed; the next write tries again");
}

// An iterator of the database of the moment, holding its use until it ends.
class UsingIterator final : public leveldb::Iterator {
public:
    UsingIterator(std::unique_ptr<Handle::Use> use, leveldb::Iterator* inner) : use_(std::move(use)), inner_(inner) {}
    ~UsingIterator() override {
        inner_.reset();  // before the use ends: a reopen may close the database then
        use_.reset();
    }
    bool Valid() const override { return inner_->Valid(); }
    void SeekToFirst() override { inner_->SeekToFirst(); }
    void SeekToLast() override { inner_->SeekToLast(); }
    void Seek(const leveldb::Slice& target) override { inner_->Seek(target); }
    void Next() override { inner_->Next(); }
    void Prev() override { inner_->Prev(); }
    leveldb::Slice key() const override { return inner_->key(); }
    leveldb::Slice value() const override { return inner_->value(); }
    leveldb::Status status() const override { return inner_->status(); }

private:
    std::unique_ptr<Handle::Use> use_;
    std::unique_ptr<leveldb::Iterator> inner_;
};

// A snapshot of the database of the moment with the use that keeps it open.
struct HeldSnapshot final : public leveldb::Snapshot {
    HeldSnapshot(Handle& handle, const leveldb::Snapshot* inner) : handle(handle), inner(inner) {}
    Handle& handle;
    const leveldb::Snapshot* inner;
};

}  // namespace

Handle::Handle(leveldb::DB* db) : db_(db) {}

Handle::~Handle() { delete db_; }

// Finds this thread's count by the handle's address, adding a zero entry at the first use. The
// reference points into a vector, so it holds only until this thread first uses another handle.
int& Handle::depthHere() {
    thread_local std::vector<std::pair<const Handle*, int>> depths;
    for (auto& d : depths)
        if (d.first == this) return d.second;
    depths.emplace_back(this, 0);
    return depths.back().second;
}

Handle::Use::Use(Handle& handle) : handle_(handle) {
    int& depth = handle.depthHere();
    if (depth == 0) {
        // Counted first, then the reopen's flag read: a reopen that set its
        // flag before sees the count and waits; one that set it after is
        // waited for here.
        for (;;) {
            handle.users_.fetch_add(1);
            if (!handle.closing_.load()) break;
            // The count is taken back before sleeping, or the reopen would wait for a thread that
            // waits for it. When it was the last one, the reopen may be asleep on it and must be
            // woken.
            if (handle.users_.fetch_sub(1) == 1) {
                // Taking the mutex keeps the wake-up from falling between the reopen's test of
                // users_ and its sleep, where it would be lost.
                std::lock_guard<std::mutex> lock(handle.mutex_);
                handle.changed_.notify_all();
            }
            std::unique_lock<std::mutex> lock(handle.mutex_);
            handle.changed_.wait(lock, [&handle] { return !handle.closing_.load(); });
        }
    } else {
        // This thread's outer use already holds the reopen back, so waiting here would block both
        // until the reopen's time ran out.
        handle.users_.fetch_add(1);
    }
    ++depth;
    db_ = handle.db_;
}

Handle::Use::~Use() {
    --handle_.depthHere();
    if (handle_.users_.fetch_sub(1) == 1 && handle_.closing_.load()) {
        std::lock_guard<std::mutex> lock(handle_.mutex_);
        handle_.changed_.notify_all();
    }
}

Handle::reopen_result Handle::reopen(const std::function<leveldb::DB*()>& open, std::chrono::milliseconds wait) {
    // This thread's own use would keep users_ above zero for the whole wait.
    if (depthHere() > 0) return reopen_result::busy;
    std::unique_lock<std::mutex> lock(mutex_);
    closing_.store(true);
    if (!changed_.wait_for(lock, wait, [this] { return users_.load() == 0; })) {
        closing_.store(false);
        lock.unlock();
        changed_.notify_all();
        return reopen_result::busy;
    }
    // The old database is closed first, since leveldb's lock lets a directory be open only once.
    // open runs with mutex_ held and closing_ set, so it must not call through this handle.
    delete db_;
    db_ = nullptr;
    db_ = open();
    const bool opened = db_ != nullptr;
    // Cleared after a failed open too, so that waiting calls go on and get an error rather than
    // hang.
    closing_.store(false);
    lock.unlock();
    changed_.notify_all();
    return opened ? reopen_result::reopened : reopen_result::failed;
}

bool Handle::holdsDatabase() {
    Use use(*this);
    return use.db() != nullptr;
}

leveldb::Status Handle::Put(const leveldb::WriteOptions& o, const leveldb::Slice& k, const leveldb::Slice& v) {
    Use use(*this);
    return use.db() ? use.db()->Put(o, k, v) : closedStatus();
}

leveldb::Status Handle::Delete(const leveldb::WriteOptions& o, const leveldb::Slice& k) {
    Use use(*this);
    return use.db() ? use.db()->Delete(o, k) : closedStatus();
}

leveldb::Status Handle::Write(const leveldb::WriteOptions& o, leveldb::WriteBatch* b) {
    Use use(*this);
    return use.db() ? use.db()->Write(o, b) : closedStatus();
}

leveldb::Status Handle::Get(const leveldb::ReadOptions& o, const leveldb::Slice& k, std::string* v) {
    Use use(*this);
    return use.db() ? use.db()->Get(o, k, v) : closedStatus();
}

// The use moves into the iterator, so a thread that still holds one gets busy from reopen at once.
leveldb::Iterator* Handle::NewIterator(const leveldb::ReadOptions& o) {
    auto use = std::make_unique<Use>(*this);
    if (use->db() == nullptr) return leveldb::NewErrorIterator(closedStatus());
    leveldb::Iterator* inner = use->db()->NewIterator(o);
    return new UsingIterator(std::move(use), inner);
}

const leveldb::Snapshot* Handle::GetSnapshot() {
    // Counted without this thread's depth: a snapshot may be released on
    // another thread, and a reopen waits for it as for any use.
    Use use(*this);
    if (use.db() == nullptr) return nullptr;
    // This count outlives use: with no other callers users_ goes from 1 to 2, back to 1 on return,
    // and stays there until ReleaseSnapshot.
    users_.fetch_add(1);
    return new HeldSnapshot(*this, use.db()->GetSnapshot());
}

// s must come from this handle's GetSnapshot; null, its answer when there is no database, is
// accepted.
void Handle::ReleaseSnapshot(const leveldb::Snapshot* s) {
    if (s == nullptr) return;
    const HeldSnapshot* held = static_cast<const HeldSnapshot*>(s);
    db_->ReleaseSnapshot(held->inner);  // the snapshot's count keeps db_ in place
    delete held;
    if (users_.fetch_sub(1) == 1 && closing_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
}

bool Handle::GetProperty(const leveldb::Slice& p, std::string* v) {
    Use use(*this);
    return use.db() ? use.db()->GetProperty(p, v) : false;
}

void Handle::GetApproximateSizes(const leveldb::Range* r, int n, uint64_t* sizes) {
    Use use(*this);
    if (use.db()) {
        use.db()->GetApproximateSizes(r, n, sizes);
    } else {
        for (int i = 0; i < n; ++i) sizes[i] = 0;
    }
}

void Handle::CompactRange(const leveldb::Slice* begin, const leveldb::Slice* end) {
    Use use(*this);
    if (use.db()) use.db()->CompactRange(begin, end);
}

// Answers false when the free space or the directory can't be read. With 4 MiB of logs and a 1 MiB
// manifest it asks for 2 * 5 + 1 = 11 MiB free.
bool roomToReopen(const std::string& path) {
    struct statvfs fs;
    if (::statvfs(path.c_str(), &fs) != 0) return false;
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    leveldb::Env* env = leveldb::Env::Default();
    std::vector<std::string> names;
    if (!env->GetChildren(path, &names).ok()) return false;
    std::uint64_t rewritten = 0;
    for (const std::string& name : names) {
        const bool log = name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
        if (!log && name.rfind("MANIFEST-", 0) != 0) continue;
        std::uint64_t size = 0;
        if (env->GetFileSize(path + "/" + name, &size).ok()) rewritten += size;
    }
    constexpr std::uint64_t kWritesAfter = 1u << 20;
    return free >= 2 * rewritten + kWritesAfter;
}

}  // namespace reopenablehandle
