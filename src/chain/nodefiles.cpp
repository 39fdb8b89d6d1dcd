/*
 * Clears the node's files out of the working directory, carrying on past failures and gathering
 * them in one error text. Block files are collected in a first pass and removed afterwards,
 * followed by two files with fixed names. The result is true only when the listing and each
 * removal succeeded.
 */
#include "chain/nodefiles.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "ledger/textutil.h"

namespace {

// The length is tested first, so the positions read afterwards exist: 6 + 4 + 4 = 14, as in
// block_0042.dat, while block_42.dat has 12 and fails.
bool isLegacyBlockFileName(const std::string& name) {
    // "block_" + four digits + ".dat"
    if (name.size() != 14 || !textutil::startsWith(name, "block_") || name.compare(10, 4, ".dat") != 0) return false;
    for (std::size_t i = 6; i < 10; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

void noteFailure(std::string& error, const std::string& what) {
    if (!error.empty()) error += "; ";
    error += what;
}

// Removes one named file of the node; a missing file is fine, a directory or
// a failed removal is reported.
bool removeNodeFile(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    // Links are not followed, so a link is judged and removed itself, not its target.
    std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
    // A missing file may show as an error code, as the not_found type or as both, depending on the
    // library; each counts as done.
    if (ec || st.type() == std::filesystem::file_type::not_found) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            noteFailure(error, "cannot read " + path.filename().string() + ": " + ec.message());
            return false;
        }
        return true;
    }
    if (st.type() == std::filesystem::file_type::directory) {
        noteFailure(error, "not removed, a directory: " + path.filename().string());
        return false;
    }
    std::filesystem::remove(path, ec);
    if (ec) {
        noteFailure(error, "cannot remove " + path.filename().string() + ": " + ec.message());
        return false;
    }
    return true;
}

}  // namespace

bool CNodeFiles::DeleteAll(std::string& error) {
    error.clear();
    bool ok = true;
    std::error_code ec;
    std::vector<std::filesystem::path> blockFiles;
    // Paths are only gathered here, since it is unspecified whether a directory iterator notices
    // files removed while it runs.
    for (std::filesystem::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!isLegacyBlockFileName(path.filename().string())) continue;
        std::error_code sec;
        if (it->symlink_status(sec).type() != std::filesystem::file_type::regular) continue;
        blockFiles.push_back(path);
    }
    if (ec) {
        noteFailure(error, "cannot list the working directory: " + ec.message());
        ok = false;
    }
    // The call stands left of &&, so it runs even when ok is already false.
    for (const auto& path : blockFiles) ok = removeNodeFile(path, error) && ok;
    ok = removeNodeFile("queue.dat", error) && ok;
    ok = removeNodeFile("chain.index", error) && ok;
    return ok;
}

bool CNodeFiles::DeleteAll() {
    std::string error;
    return DeleteAll(error);
}
