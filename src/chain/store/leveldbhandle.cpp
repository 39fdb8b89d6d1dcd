#include "chain/store/leveldbhandle.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <leveldb/db.h>
#include <leveldb/env.h>

#include "ledger/platform.h"
#include "ledger/terminalwriter.h"

namespace {

// How many table files may keep a descriptor open: a fifth of the process's
// limit, as leveldb's own environment allows, so that a long chain's many
// tables leave room for connections. A table past it opens its file for
// each read.
long descriptorBudget() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 50;
    if (limit.rlim_cur == RLIM_INFINITY) return LONG_MAX;
    return static_cast<long>(limit.rlim_cur / 5);
}

std::atomic<long>& heldDescriptorsLeft() {
    static std::atomic<long> left{descriptorBudget()};
    return left;
}

// Takes one held descriptor from the budget; false when none is left.
bool takeHeldDescriptor() {
    std::atomic<long>& budget = heldDescriptorsLeft();
    long left = budget.load();
    while (left > 0)
        if (budget.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

leveldb::Status fileError(const std::string& name, int error) {
    if (error == ENOENT) return leveldb::Status::NotFound(name, std::strerror(error));
    return leveldb::Status::IOError(name, std::strerror(error));
}

// A table file read with pread. leveldb's own environment maps table files
// into the process, so every page a read touches counts as the node's
// resident memory for as long as the file is open: reading the whole chain
// once at start-up left the store's size (about 1.5 KB a block) resident on
// top of the heap. Read this way the pages stay in the system's file cache,
// shared and reclaimable, and a read costs one system call (three when the
// file holds no descriptor of its own).
class PreadFile final : public leveldb::RandomAccessFile {
public:
    // fd is the file's own descriptor, held until the file is dropped, or
    // -1 to open the file for each read.
    PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    ~PreadFile() override {
        if (fd_ >= 0) {
            ::close(fd_);
            heldDescriptorsLeft().fetch_add(1);
        }
    }

    leveldb::Status Read(std::uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
        *result = leveldb::Slice(scratch, 0);
        int fd = fd_;
        if (fd < 0) {
            fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return fileError(name_, errno);
        }
        size_t got = 0;
        int error = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, scratch + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                error = errno;
                break;
            }
            if (r == 0) break;  // end of file: a short read, as leveldb expects
            got += static_cast<size_t>(r);
        }
        if (fd != fd_) ::close(fd);
        if (error != 0) return leveldb::Status::IOError(name_, std::strerror(error));
        *result = leveldb::Slice(scratch, got);
        return leveldb::Status::OK();
    }

private:
    const std::string name_;
    const int fd_;
};

// The default environment with table files read by PreadFile.
class PreadEnv final : public leveldb::EnvWrapper {
public:
    PreadEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** result) override {
        *result = nullptr;
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fileError(name, errno);
        if (takeHeldDescriptor()) {
            *result = new PreadFile(name, fd);
        } else {
            ::close(fd);
            *result = new PreadFile(name, -1);
        }
        return leveldb::Status::OK();
    }
};

// True when the directory at path holds files of a database (its manifest,
// tables or logs) but no "CURRENT" that names the manifest.
bool filesWithoutCurrent(const std::string& path) {
    leveldb::Env* env = leveldb::Env::Default();
    if (env->FileExists(path + "/CURRENT")) return false;
    std::vector<std::string> names;
    if (!env->GetChildren(path, &names).ok()) return false;
    for (const std::string& name : names) {
        const auto endsWith = [&name](const char* suffix) {
            const std::string s(suffix);
            return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
        };
        if (name.rfind("MANIFEST-", 0) == 0 || endsWith(".ldb") || endsWith(".sst") || endsWith(".log")) return true;
    }
    return false;
}

leveldb::Env* preadEnv() {
    static PreadEnv* env = new PreadEnv();  // never destroyed: leveldb's threads may use it at exit
    return env;
}

}  // namespace

namespace leveldbhandle {

long setHeldTableDescriptors(long most) { return heldDescriptorsLeft().exchange(most); }

leveldb::DB* openReporting(const leveldb::Options& given, const std::string& path, std::string_view lockAdvice,
                           std::string_view damageAdvice, open_report* report) {
    open_report local;
    open_report& out = report != nullptr ? *report : local;
    out = open_report();
    CPlatform::getVarnelPath();
    leveldb::Options options = given;
    if (options.env == leveldb::Env::Default()) options.env = preadEnv();
    leveldb::DB* opened = nullptr;
    leveldb::Status status;
    if (!damageAdvice.empty() && filesWithoutCurrent(path)) {
        status = leveldb::Status::Corruption(path + "/CURRENT", "missing beside the database's files");
    } else {
        status = leveldb::DB::Open(options, path, &opened);
        if (!status.ok() && status.IsCorruption() && options.paranoid_checks) {
            // Damage the paranoid checks alone refuse (a log record that
            // fails its checksum): open without them, dropping what leveldb
            // cannot read, and tell the caller.
            delete opened;
            opened = nullptr;
            options.paranoid_checks = false;
            const leveldb::Status plain = leveldb::DB::Open(options, path, &opened);
            if (plain.ok()) {
                out.logDamaged = true;
                out.status = status.ToString();
                return opened;
            }
            status = plain;
        }
    }
    if (status.ok()) return opened;
    delete opened;
    const std::string text = status.ToString();
    out.status = text;
    std::string message = "Unable to open/create database '" + path + "'\n" + text + "\n";
    if (text.find("LOCK") != std::string::npos) {
        out.failed = open_report::failure::locked;
        if (!lockAdvice.empty()) {
            message += lockAdvice;
            message += "\n";
        }
    } else if (status.IsCorruption()) {
        out.failed = open_report::failure::damaged;
        if (!damageAdvice.empty()) {
            message += damageAdvice;
            message += "\n";
        }
    } else {
        out.failed = open_report::failure::unusable;
    }
    CTerminalWriter::writeLines(CTerminalWriter::target::err, message);
    return nullptr;
}

}  // namespace leveldbhandle
