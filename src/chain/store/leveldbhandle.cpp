#include "chain/store/leveldbhandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <utility>

#include <leveldb/db.h>
#include <leveldb/env.h>

#include "ledger/platform.h"

namespace {

// A table file read with pread. leveldb's own environment maps table files
// into the process, so every page a read touches counts as the node's
// resident memory for as long as the file is open: reading the whole chain
// once at start-up left the store's size (about 1.5 KB a block) resident on
// top of the heap. Read this way the pages stay in the system's file cache,
// shared and reclaimable, and a read costs one system call.
class PreadFile final : public leveldb::RandomAccessFile {
public:
    PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    ~PreadFile() override { ::close(fd_); }

    leveldb::Status Read(std::uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, scratch + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                *result = leveldb::Slice(scratch, 0);
                return leveldb::Status::IOError(name_, std::strerror(errno));
            }
            if (r == 0) break;  // end of file: a short read, as leveldb expects
            got += static_cast<size_t>(r);
        }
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
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT) return leveldb::Status::NotFound(name, std::strerror(error));
            return leveldb::Status::IOError(name, std::strerror(error));
        }
        *result = new PreadFile(name, fd);
        return leveldb::Status::OK();
    }
};

leveldb::Env* preadEnv() {
    static PreadEnv* env = new PreadEnv();  // never destroyed: leveldb's threads may use it at exit
    return env;
}

}  // namespace

namespace leveldbhandle {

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
    std::cerr << message << std::flush;
    return nullptr;
}

}  // namespace leveldbhandle
