// Writing a whole buffer to an open file descriptor. Used by the atomic file
// writer, the log file and the legacy block file.
#pragma once

#include <string_view>

namespace fileio {

// What a write that comes back short (fewer bytes than asked) means.
enum class ShortWrite {
    WriteRest,  // go on: write the rest with further calls until every byte is written
    Fail,       // fail: the bytes must land with one call (an O_APPEND text that
                // another writer must not split)
};

// Writes every byte of bytes to fd. A call interrupted by a signal (EINTR)
// is made again. True when every byte was written. False otherwise, with
// *error (when given) set to the errno value of the failed call, or to EIO
// when a call wrote nothing without an error or, with ShortWrite::Fail, came
// back short. The descriptor is neither closed nor flushed to disk.
bool writeAll(int fd, std::string_view bytes, int* error = nullptr, ShortWrite onShortWrite = ShortWrite::WriteRest);

}  // namespace fileio
