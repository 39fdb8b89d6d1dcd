/*
 * Gives tests a throwaway directory, which ScopedWorkDir also makes the working directory and, on
 * request, HOME until it is destroyed. Small helpers read, write and list files there.
 */
#include "support/workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace testsupport {

TempDir::TempDir(const std::string& tag) {
    // "x" gives "/tmp/x-XXXXXX", while a tag that begins with "/" keeps its own place. mkdtemp
    // writes the final name over the X's, hence the writable copy.
    std::string pattern = (!tag.empty() && tag.front() == '/' ? tag : "/tmp/" + tag) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedWorkDir::ScopedWorkDir(const std::string& tag, bool asHome) : dir_(tag), asHome_(asHome) {
    oldCwd_ = std::filesystem::current_path().string();
    if (asHome_) {
        const char* home = std::getenv("HOME");
        // Tells an unset HOME from an empty one, so the destructor can unset it again.
        hadHome_ = home != nullptr;
        if (hadHome_) oldHome_ = home;
        setenv("HOME", dir_.path().c_str(), 1);
    }
    std::filesystem::current_path(dir_.path());
}

ScopedWorkDir::~ScopedWorkDir() {
    std::error_code ec;
    // Runs before dir_ is destroyed, so the process has left the directory by then.
    std::filesystem::current_path(oldCwd_, ec);
    if (!asHome_) return;
    if (hadHome_)
        setenv("HOME", oldHome_.c_str(), 1);
    else
        unsetenv("HOME");
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so a later read sees the bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    // lstat looks at a symbolic link itself, not at its target.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order; sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
