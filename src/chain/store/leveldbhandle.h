// The process-wide leveldb handles of the block store and the user index:
// opened on first use and kept open, one open at a time, and after a failed
// open (reported on standard error) tried again at the next use. Both
// databases live in the working directory.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace leveldb {
class DB;
struct Options;
}  // namespace leveldb

namespace leveldbhandle {

// The handle in slot; when there is none yet, open() is called under
// openMutex (the slot read again first, so a caller that waited finds the
// handle another one opened) and what it returns is published in slot. open
// returns the prepared handle, or null after reporting its failure: the slot
// then stays empty and the next call tries again. The slot is published with
// release order only after open has returned, so no reader of the slot sees
// a handle that is still being prepared. The fast path is one acquire load.
template <typename Open>
leveldb::DB* openOnce(std::atomic<leveldb::DB*>& slot, std::mutex& openMutex, Open&& open) {
    leveldb::DB* handle = slot.load(std::memory_order_acquire);
    if (handle != nullptr) return handle;
    std::lock_guard<std::mutex> lock(openMutex);
    handle = slot.load(std::memory_order_acquire);
    if (handle != nullptr) return handle;
    handle = open();
    if (handle != nullptr) slot.store(handle, std::memory_order_release);
    return handle;
}

// What an open came to beyond its handle.
struct open_report {
    enum class failure {
        none,      // opened
        locked,    // another process holds the database's lock
        damaged,   // its files do not describe a database (MANIFEST or CURRENT missing or unreadable)
        unusable,  // any other reason (permissions, a full disk, ...)
    };
    failure failed = failure::none;
    // Opened only without leveldb's paranoid checks (asked for in the
    // options): a log, the writes not yet in a table, held damage, and the
    // records behind it were dropped.
    bool logDamaged = false;
    std::string status;  // leveldb's text for the failure or the damage
};

// Creates and announces the node's data directory (CPlatform::getVarnelPath),
// then opens the database at path with options. On failure writes
// "Unable to open/create database '<path>'", leveldb's status and, when the
// status text holds "LOCK" (as when another process holds the database's
// lock), lockAdvice, or for a damaged database damageAdvice, each on a line
// of its own, to standard error in one write, and returns null. A caller
// that gives damageAdvice keeps a database that nothing can rebuild: a
// directory that holds its files but no "CURRENT" is then damaged and is
// not opened, since leveldb would make a new, empty database there and
// delete the old files. With paranoid checks in the options an open that finds damage
// is tried again without them, so that a damaged log costs what it must
// and no more; report (when given) tells which. The caller owns the handle
// returned. Unless the options name an environment of their own, table
// files are read with pread rather than mapped, so that what a read
// touched of them is not counted in the node's resident memory.
leveldb::DB* openReporting(const leveldb::Options& options, const std::string& path, std::string_view lockAdvice,
                           std::string_view damageAdvice = std::string_view(), open_report* report = nullptr);

// Sets how many more table files may hold a descriptor of their own and
// returns the former figure (tests); it starts at a fifth of the process's
// descriptor limit, and a file dropped gives its descriptor back.
long setHeldTableDescriptors(long most);

}  // namespace leveldbhandle
