/*
 * Checks how a data directory is derived from HOME, created on disk and announced on stderr. Each
 * test sets HOME, fetches the path through a helper that captures stderr, then compares path,
 * message and file system. HOME belongs to the whole process, so the fixture puts it back
 * afterwards and keeps created directories under a temporary one.
 */
#include "ledger/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Saves HOME and restores it afterwards; each test gets a fresh temp dir.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the assertion below, since TearDown restores HOME even when SetUp fails.
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/varnel-platform-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (savedHome_)
            setenv("HOME", savedHome_->c_str(), 1);
        else
            unsetenv("HOME");
        // With an error code, a failed cleanup does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static std::string pathWithStderr(std::string& err) {
        ::testing::internal::CaptureStderr();
        const std::string path = CPlatform().getVarnelPath();
        err = ::testing::internal::GetCapturedStderr();
        return path;
    }

    // Empty means HOME was not set at all, which TearDown keeps distinct from an empty value.
    std::optional<std::string> savedHome_;
    std::filesystem::path dir_;
};

TEST_F(PlatformTest, NoHomeMeansWorkingDirectory) {
    for (const bool unset : {true, false}) {
        if (unset)
            unsetenv("HOME");
        else
            setenv("HOME", "", 1);
        std::string err;
        EXPECT_EQ(pathWithStderr(err), ".");
        EXPECT_EQ(err, "Varnel path: .\n");
    }
}

TEST_F(PlatformTest, CreatesVarnelUnderHomeWithParents) {
    // The second home lacks both a and b, so parents must be created too. The trailing slash of
    // the third adds no second separator, so it names the first case's directory, which already
    // exists.
    for (const std::string& home : {dir_.string(), (dir_ / "a" / "b").string(), dir_.string() + "/"}) {
        setenv("HOME", home.c_str(), 1);
        std::string err;
        const std::string path = pathWithStderr(err);
        const std::string expected = (std::filesystem::path(home) / "varnel").string();
        EXPECT_EQ(path, expected);
        EXPECT_TRUE(std::filesystem::is_directory(expected)) << expected;
        EXPECT_EQ(err, "Varnel path: " + expected + "\n");
        // A second call finds the directory and announces it again.
        EXPECT_EQ(pathWithStderr(err), expected);
        EXPECT_EQ(err, "Varnel path: " + expected + "\n");
    }
}

TEST_F(PlatformTest, UncreatableDirectoryIsReturnedSilently) {
    // A regular file where a parent directory should be.
    const std::filesystem::path blocker = dir_ / "file";
    std::ofstream(blocker) << "x";
    // Nothing can be created beneath a regular file, so this fails whatever the user's
    // permissions.
    const std::string home = (blocker / "home").string();
    setenv("HOME", home.c_str(), 1);
    std::string err;
    EXPECT_EQ(pathWithStderr(err), home + "/varnel");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(PlatformTest, HomeIsTakenLiterallyAsAPath) {
    const std::string marker = (dir_ / "ran").string();
    // Were the path handed to a shell, either touch would create the marker. The slashes inside
    // the marker's path also make this home several directories deep.
    const std::string home = (dir_ / ("odd name;$(touch " + marker + ")`touch " + marker + "`")).string();
    setenv("HOME", home.c_str(), 1);
    std::string err;
    EXPECT_EQ(pathWithStderr(err), home + "/varnel");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/varnel"));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
