// The file stamp and the read mark kept with it: which changes of a file a
// stamp tells apart, and when a read noted under a stamp still holds.
#include "ledger/filestamp.h"

#include "support/workdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

class FileStampTest : public ::testing::Test {
protected:
    testsupport::ScopedWorkDir dir{"varnel-filestamp"};
};

// Every change a reader must notice moves the stamp: a rewrite in place at
// the same size (the times), another size, a replacing file (the inode), a
// removal. Two stamps of an unchanged file, and of no file, are the same.
TEST_F(FileStampTest, EveryChangeMovesTheStamp) {
    EXPECT_EQ(CFileStamp::of("f"), CFileStamp::of("f"));
    EXPECT_FALSE(CFileStamp::of("f").exists());
    testsupport::spit("f", "fee:0.01\n");
    // File times move by the kernel's coarse clock, so a rewrite within the
    // same tick keeps them (which the read mark's settling covers): the
    // modification time is set back first, so that the rewrite moves it.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "f", old, 0), 0);
    CFileStamp last = CFileStamp::of("f");
    EXPECT_TRUE(last.exists());
    EXPECT_EQ(CFileStamp::of("f"), last);
    const struct {
        const char* change;
        void (*apply)();
    } cases[] = {
        {"same size in place", [] { testsupport::spit("f", "fee:0.02\n"); }},
        {"another size", [] { testsupport::spit("f", "fee:0.002\n"); }},
        {"replaced by another file",
         [] {
             testsupport::spit("g", "fee:0.002\n");
             std::rename("g", "f");
         }},
        {"removed", [] { std::remove("f"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.apply();
        const CFileStamp now = CFileStamp::of("f");
        EXPECT_NE(now, last);
        last = now;
    }
}

// A mark holds only under its own stamp, and for a file that exists only
// once the read lay two seconds after the file's last change: a file just
// written is read again on every call. An absent file is settled at once.
TEST_F(FileStampTest, AMarkHoldsUnderItsStampOnceSettled) {
    CFileReadMark mark;
    EXPECT_FALSE(mark.holds(CFileStamp::of("f")));  // unset
    mark.set(CFileStamp::of("f"));
    EXPECT_TRUE(mark.holds(CFileStamp::of("f")));  // absent, settled
    testsupport::spit("f", "x\n");
    EXPECT_FALSE(mark.holds(CFileStamp::of("f")));  // created since
    mark.set(CFileStamp::of("f"));
    EXPECT_FALSE(mark.holds(CFileStamp::of("f")));  // changed this very second
    mark.clear();
    EXPECT_FALSE(mark.holds(CFileStamp::of("f")));
}

}  // namespace
