// Writing a whole buffer to an open file descriptor, and reading a whole
// small file. Used by the atomic file writer, the log file, the legacy block
// file, the settings file and the wallet files.
#pragma once

#include <string>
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

// What reading a whole file found.
enum class ReadResult {
    Read,        // text holds every byte of the file
    Missing,     // nothing at the path (or a link to nothing): the file does not exist
    Unreadable,  // something is there that cannot be read as a regular file
};

// Reads the regular file at path whole into text (emptied first). Unreadable
// covers a file this process may not read, a directory or other non-regular
// file in its place, and a read that fails midway; *error (when given) then
// holds the errno value (EISDIR for a directory, EINVAL for another
// non-regular file). A FIFO at path is refused without blocking.
ReadResult readWhole(const char* path, std::string& text, int* error = nullptr);

}  // namespace fileio
