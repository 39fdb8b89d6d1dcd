// Whole-file rewrites that never leave a truncated or half-written file: the
// new bytes go to a temporary file in the target's directory, are flushed to
// disk and then renamed over the target. Used for the wallet files, the
// network configuration and the settings file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

class CAtomicFile {
public:
    // Replaces the file at path with exactly bytes, with permission bits mode
    // (applied with fchmod, so the umask neither widens nor narrows them).
    //
    // The temporary file is created next to path with O_CREAT | O_EXCL |
    // O_NOFOLLOW, filled, fsynced and renamed over path; then the directory is
    // fsynced so the rename itself survives a crash. When path is a symbolic
    // link the link is replaced, never followed.
    //
    // A regular file at path that this process may not write is refused, as
    // an in-place rewrite would be.
    //
    // On any failure before the rename the temporary file is removed, the old
    // file is left exactly as it was and false is returned with the reason in
    // *error. A failure to flush the directory after the rename also returns
    // false; the file then already holds the new bytes.
    static bool write(const std::string& path, std::string_view bytes, mode_t mode, std::string* error = nullptr);

    // The same with the length bytes that the open file `from` holds at
    // offset as the new bytes, copied by the kernel without passing through
    // this process (a part of a large file). Fewer bytes than that in `from`
    // is a failure, which leaves the old file as it was.
    static bool copy(const std::string& path, int from, off_t offset, std::size_t length, mode_t mode,
                     std::string* error = nullptr);

    // The directory part of path ("." for a bare file name, "/" for a file at
    // the root).
    static std::string directoryOf(const std::string& path);

private:
    // The rewrite both share: fill writes the new bytes into the temporary
    // file's descriptor, false with errno set when it cannot.
    static bool replace(const std::string& path, mode_t mode, std::string* error, const std::function<bool(int)>& fill);
};
