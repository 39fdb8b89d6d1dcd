/*
 * Checks that CAtomicFile replaces a file as a whole or leaves the old one as it was. The fixture
 * gives each test a fresh directory; most tests put a file there, call write or copy, then compare
 * the bytes, the mode and the directory listing, where a leftover temporary file would show up as
 * an extra name. Failures are provoked with a size limit, a source range that is too long and
 * unusable target names. The umask, the working directory and the size limit belong to the whole
 * process, so the tests confine their changes to a few lines.
 */
#include "support/filesizelimit.h"
#include "support/workdir.h"
#include "ledger/atomicfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::entries;  // a leftover temporary file shows
using testsupport::modeOf;
using testsupport::slurp;
using testsupport::spit;

using testsupport::FileSizeLimit;

class AtomicFileTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    testsupport::TempDir temp_{"varnel-atomicfile"};
    // Must stay below temp_: members are initialised in declaration order, and this one reads
    // temp_.path().
    const std::string dir_ = temp_.path();
};

TEST_F(AtomicFileTest, ModeIsExactlyTheOneAskedWhateverTheUmask) {
    struct Case {
        mode_t umaskValue;
        mode_t mode;
    };
    // A plain open() would lose bits in the last two cases: 0640 under umask 077 becomes 0600, and
    // 0666 under 022 becomes 0644.
    const Case cases[] = {{0, 0600}, {0, 0644}, {077, 0640}, {022, 0666}};
    for (const Case& c : cases) {
        // The old umask is put back before the first ASSERT, which returns from the test on
        // failure and would otherwise leave the changed value to later tests.
        const mode_t old = ::umask(c.umaskValue);
        const std::string path = at("file");
        std::string error;
        const bool ok = CAtomicFile::write(path, "x", c.mode, &error);
        ::umask(old);
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(modeOf(path), c.mode) << "umask " << std::oct << c.umaskValue;
        std::filesystem::remove(path);
    }
}

TEST_F(AtomicFileTest, ReplacesContentsExactlyAndLeavesNoTemporaryFile) {
    const std::string path = at("data.txt");
    spit(path, "old contents that are longer than the new ones\n");
    // The explicit length of 10 keeps the zero byte and what follows it; a plain literal would end
    // after "new".
    const std::string bytes = std::string("new\0bytes\n", 10) + std::string(100000, 'z');
    std::string error;
    ASSERT_TRUE(CAtomicFile::write(path, bytes, 0600, &error)) << error;
    EXPECT_EQ(slurp(path), bytes);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"data.txt"});

    ASSERT_TRUE(CAtomicFile::write(path, "", 0600, &error)) << error;
    EXPECT_EQ(slurp(path), "");
}

TEST_F(AtomicFileTest, CopyTakesExactlyTheRangeAndARangePastTheSourceLeavesTheOldFile) {
    std::string source;
    // The i / 256 term shifts the pattern by one every 256 bytes (byte 0 is 0, byte 256 is 1), so
    // a copy from an offset wrong by 256 would not match.
    for (int i = 0; i < 200000; ++i) source += static_cast<char>((i * 131 + i / 256) % 256);
    spit(at("source"), source);
    const int from = ::open(at("source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    const struct {
        off_t offset;
        std::size_t length;
        // The source has 200000 bytes: 199999+1 ends exactly there, while 150000+50001 reaches one
        // byte too far and must fail as a whole, with no shortened copy.
        bool copied;
    } cases[] = {{0, 0, true},      {0, 200000, true},      {12345, 100000, true},
                 {199999, 1, true}, {150000, 50001, false}, {200000, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        const std::string path = at("copy");
        spit(path, "old");
        std::string error;
        EXPECT_EQ(CAtomicFile::copy(path, from, c.offset, c.length, 0600, &error), c.copied) << error;
        EXPECT_EQ(slurp(path), c.copied ? source.substr(static_cast<std::size_t>(c.offset), c.length) : "old");
        EXPECT_EQ(entries(dir_), (std::vector<std::string>{"copy", "source"}));
    }
    ::close(from);
}

TEST_F(AtomicFileTest, RelativeNameWritesIntoTheWorkingDirectory) {
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    std::string error;
    const bool ok = CAtomicFile::write("plain.dat", "abc", 0600, &error);
    // Goes back before ok is checked, so a failed write does not leave later tests in this
    // directory.
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(slurp(at("plain.dat")), "abc");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"plain.dat"});
}

TEST_F(AtomicFileTest, SymlinkAtTheTargetIsReplacedNotFollowed) {
    const std::string victim = at("victim");
    spit(victim, "must stay");
    ASSERT_EQ(::symlink(victim.c_str(), at("link").c_str()), 0);
    std::string error;
    ASSERT_TRUE(CAtomicFile::write(at("link"), "new", 0600, &error)) << error;
    EXPECT_EQ(slurp(victim), "must stay");
    struct stat info {};
    // lstat looks at the name itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(::lstat(at("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(slurp(at("link")), "new");
}

TEST_F(AtomicFileTest, FullDiskLeavesTheOldFileByteForByte) {
    const std::string path = at("keys.dat");
    const std::string old = "private:1234\npublic:ABCD\n";
    spit(path, old);
    ::chmod(path.c_str(), 0600);
    std::string error;
    {
        // Set only after the 25-byte old file is written, and scoped so that the limit object is
        // gone before the checks below.
        FileSizeLimit limit(16);
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(CAtomicFile::write(path, std::string(4096, 'n'), 0600, &error));
    }
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_EQ(slurp(path), old);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"keys.dat"});
}

TEST_F(AtomicFileTest, RefusalsLeaveNothingBehind) {
    // A directory where the file should go, a missing directory, no name.
    ASSERT_TRUE(std::filesystem::create_directory(at("occupied")));
    std::string error;
    EXPECT_FALSE(CAtomicFile::write(at("occupied"), "x", 0600, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(CAtomicFile::write(at("missing/file"), "x", 0600, &error));
    EXPECT_FALSE(CAtomicFile::write("", "x", 0600, &error));
    EXPECT_FALSE(CAtomicFile::write(at("dir/"), "x", 0600, &error));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"occupied"});
    // The listing above names only "occupied", so a temporary file left inside that directory
    // needs this separate check.
    EXPECT_TRUE(std::filesystem::is_empty(at("occupied")));
}

TEST(AtomicFileDirectory, DirectoryOf) {
    EXPECT_EQ(CAtomicFile::directoryOf("wallet.dat"), ".");
    EXPECT_EQ(CAtomicFile::directoryOf("/wallet.dat"), "/");
    EXPECT_EQ(CAtomicFile::directoryOf("a/b/wallet.dat"), "a/b");
}

}  // namespace
