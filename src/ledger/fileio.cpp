/*
 * Moves whole buffers through POSIX descriptors, looping until write has taken the last byte or
 * read reports the end. Both functions give an errno value back through an optional pointer.
 * writeAll leaves the descriptor open for its caller, while readWhole opens and closes its own.
 */
#include "ledger/fileio.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileio {

bool writeAll(int fd, std::string_view bytes, int* error, ShortWrite onShortWrite) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    auto fail = [error](int code) {
        if (error) *error = code;
        return false;
    };
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // A call that takes nothing would leave the count unchanged, and the loop would not end.
        if (written == 0) return fail(EIO);
        if (static_cast<std::size_t>(written) < left && onShortWrite == ShortWrite::Fail) return fail(EIO);
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

ReadResult readWhole(const char* path, std::string& text, int* error) {
    text.clear();
    auto unreadable = [error](int code) {
        if (error) *error = code;
        return ReadResult::Unreadable;
    };
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it changes
    // nothing for a regular file.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::Missing;
        return unreadable(errno);
    }
    struct stat info {};
    int code = 0;
    // The check asks the open descriptor, not the path, so it covers the very file that is read
    // below.
    if (::fstat(fd, &info) != 0)
        code = errno;
    else if (!S_ISREG(info.st_mode))
        code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    if (code != 0) {
        ::close(fd);
        return unreadable(code);
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            code = errno;
            ::close(fd);
            // Drops the pieces already appended, so a failed read leaves no partial text.
            text.clear();
            return unreadable(code);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ReadResult::Read;
}

}  // namespace fileio
