#include "ledger/fileio.h"

#include <cerrno>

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
        if (written == 0) return fail(EIO);
        if (static_cast<std::size_t>(written) < left && onShortWrite == ShortWrite::Fail) return fail(EIO);
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace fileio
