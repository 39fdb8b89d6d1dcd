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

leveldb::Env* preadEnv() {
    static PreadEnv* env = new PreadEnv();  // never destroyed: leveldb's threads may use it at exit
    return env;
}

}  // namespace

namespace leveldbhandle {

long setHeldTableDescriptors(long most) { return heldDescriptorsLeft().exchange(most); }

leveldb::DB* openReporting(const leveldb::Options& given, const std::string& path, std::string_view lockAdvice) {
    CPlatform::getVarnelPath();
    leveldb::Options options = given;
    if (options.env == leveldb::Env::Default()) options.env = preadEnv();
    leveldb::DB* opened = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, path, &opened);
    if (status.ok()) return opened;
    delete opened;
    const std::string text = status.ToString();
    std::string message = "Unable to open/create database '" + path + "'\n" + text + "\n";
    if (!lockAdvice.empty() && text.find("LOCK") != std::string::npos) {
        message += lockAdvice;
        message += "\n";
    }
    CTerminalWriter::writeLines(CTerminalWriter::target::err, message);
    return nullptr;
}

}  // namespace leveldbhandle
