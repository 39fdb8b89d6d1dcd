// Temporary directories and whole-file reads and writes for tests whose code
// under test works on files relative to the working directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A temporary directory under /tmp, removed with everything in it. A tag
// that is an absolute path makes it there instead (inside a directory that
// another process removes, for a child that is killed before it can).
class TempDir {
public:
    explicit TempDir(const std::string& tag = "varnel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Makes a fresh temporary directory the working directory (and HOME when
// asked, for code that announces a data directory under HOME) and restores
// both on destruction.
class ScopedWorkDir {
public:
    explicit ScopedWorkDir(const std::string& tag = "varnel-test", bool asHome = false);
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string oldCwd_;
    bool asHome_;
    std::string oldHome_;
    bool hadHome_ = false;
};

// The whole file, empty when it cannot be read.
std::string slurp(const std::string& path);
// Replaces the file with bytes.
void spit(const std::string& path, const std::string& bytes);
// The permission bits of path itself (not of what a link names); a test
// failure when it does not exist.
mode_t modeOf(const std::string& path);
// Every name in the directory, sorted.
std::vector<std::string> entries(const std::string& dir = ".");

}  // namespace testsupport
