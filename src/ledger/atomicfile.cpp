#include "ledger/atomicfile.h"

#include "ledger/fileio.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setError(std::string* error, const std::string& what, int code) {
    if (error) *error = what + ": " + std::strerror(code);
}

int fsyncRetry(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Distinguishes temporary files of concurrent writers in this process; the
// process id separates processes, O_EXCL catches anything left over.
std::atomic<unsigned long> tempCounter{0};

// Writes bytes to fd; false with errno set when it cannot.
bool writeBytes(int fd, std::string_view bytes) {
    int code = 0;
    if (fileio::writeAll(fd, bytes, &code)) return true;
    errno = code;
    return false;
}

// Copies length bytes at offset of from to fd in the kernel; where the file
// systems cannot (copy_file_range refused), through a buffer. False with
// errno set when it cannot, or when from ends early.
bool copyRange(int from, off_t offset, std::size_t length, int fd) {
    std::size_t left = length;
    while (left > 0) {
        const ssize_t copied = ::copy_file_range(from, &offset, fd, nullptr, left, 0);
        if (copied > 0) {
            left -= static_cast<std::size_t>(copied);
            continue;
        }
        if (copied == 0) {
            errno = EIO;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        char buffer[65536];
        while (left > 0) {
            const ssize_t got = ::pread(from, buffer, left < sizeof buffer ? left : sizeof buffer, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0) errno = EIO;
                return false;
            }
            if (!writeBytes(fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return false;
            offset += got;
            left -= static_cast<std::size_t>(got);
        }
    }
    return true;
}

}  // namespace

std::string CAtomicFile::directoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool CAtomicFile::write(const std::string& path, std::string_view bytes, mode_t mode, std::string* error) {
    return replace(path, mode, error, [bytes](int fd) { return writeBytes(fd, bytes); });
}

bool CAtomicFile::copy(const std::string& path, int from, off_t offset, std::size_t length, mode_t mode,
                       std::string* error) {
    return replace(path, mode, error, [=](int fd) { return copyRange(from, offset, length, fd); });
}

bool CAtomicFile::replace(const std::string& path, mode_t mode, std::string* error,
                          const std::function<bool(int)>& fill) {
    if (path.empty() || path.back() == '/') {
        if (error) *error = "not a file path: '" + path + "'";
        return false;
    }
    // A target that we may not write stays as it is, as it would for a plain
    // rewrite in place (the rename alone would bypass its permissions).
    struct stat target {};
    if (::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && ::access(path.c_str(), W_OK) != 0) {
        setError(error, "cannot write '" + path + "'", errno);
        return false;
    }
    const std::string directory = directoryOf(path);
    const std::size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
                               ".tmp-" + std::to_string(::getpid()) + "-";

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = prefix + std::to_string(tempCounter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd < 0 && errno != EEXIST && errno != EINTR) {
            setError(error, "cannot create temporary file '" + temp + "'", errno);
            return false;
        }
    }
    if (fd < 0) {
        setError(error, "cannot create a temporary file next to '" + path + "'", EEXIST);
        return false;
    }

    auto fail = [&](const std::string& what, int code) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        setError(error, what, code);
        return false;
    };

    if (::fchmod(fd, mode & 07777) != 0) return fail("cannot set the mode of '" + temp + "'", errno);
    if (!fill(fd)) return fail("cannot write '" + temp + "'", errno);
    if (fsyncRetry(fd) != 0) return fail("cannot flush '" + temp + "'", errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("cannot close '" + temp + "'", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace '" + path + "'", errno);

    // Make the rename durable. File systems that cannot sync a directory say
    // so with EINVAL or ENOTSUP; that is not a failure of this write.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        if (errno == EACCES) return true;  // a directory we may write but not read: nothing more we can do
        setError(error, "'" + path + "' was replaced, but its directory cannot be opened to flush it", errno);
        return false;
    }
    const int synced = fsyncRetry(dirFd);
    const int syncError = errno;
    ::close(dirFd);
    if (synced != 0 && syncError != EINVAL && syncError != ENOTSUP) {
        setError(error, "'" + path + "' was replaced, but its directory could not be flushed", syncError);
        return false;
    }
    return true;
}
