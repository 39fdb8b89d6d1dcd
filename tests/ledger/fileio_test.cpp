// Writing a whole buffer: through a pipe that takes it in pieces, to a
// regular file, and the failures (a pipe without reader, a bad descriptor,
// a single-call write that comes back short). Reading a whole file: what is
// there, what is not, and what cannot be read as a file.
#include "ledger/fileio.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fileio::ReadResult;
using fileio::readWhole;
using fileio::ShortWrite;
using fileio::writeAll;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void closeEnd(int i) {
        ::close(fds[i]);
        fds[i] = -1;
    }
};

TEST(FileIoTest, PipeTakesTheBytesInPiecesAndGetsThemAll) {
    // A pipe holds far less than 4 MiB, so the writes come back short until
    // the reader has drained it.
    const std::string bytes = pattern(4u << 20);
    Pipe p;
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(p.fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    int error = 0;
    const bool ok = writeAll(p.fds[1], bytes, &error);
    p.closeEnd(1);
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(received == bytes) << received.size() << " bytes received";
}

TEST(FileIoTest, RegularFileHoldsExactlyTheBytes) {
    testsupport::ScopedWorkDir dir("varnel-fileio");
    const std::string bytes = pattern(100000);
    for (ShortWrite mode : {ShortWrite::WriteRest, ShortWrite::Fail}) {
        const int fd = ::open("out.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(writeAll(fd, bytes, nullptr, mode));
        EXPECT_TRUE(writeAll(fd, ""));
        ::close(fd);
        EXPECT_TRUE(testsupport::slurp("out.bin") == bytes);
    }
}

TEST(FileIoTest, FailuresGiveTheReason) {
    // A pipe without reader: EPIPE (with SIGPIPE ignored, as a server does).
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    {
        Pipe p;
        p.closeEnd(0);
        int error = 0;
        EXPECT_FALSE(writeAll(p.fds[1], "lost", &error));
        EXPECT_EQ(error, EPIPE);
    }
    ::sigaction(SIGPIPE, &old, nullptr);

    int error = 0;
    EXPECT_FALSE(writeAll(-1, "x", &error));
    EXPECT_EQ(error, EBADF);
    EXPECT_FALSE(writeAll(-1, "x"));  // without a place for the reason

    // A non-blocking pipe takes only what fits: one call writes part of the
    // bytes. A single-call write fails with EIO; a write of the rest then
    // meets the full pipe (EAGAIN).
    const std::string big = pattern(4u << 20);
    for (ShortWrite mode : {ShortWrite::Fail, ShortWrite::WriteRest}) {
        Pipe p;
        ASSERT_EQ(::fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
        error = 0;
        EXPECT_FALSE(writeAll(p.fds[1], big, &error, mode));
        EXPECT_EQ(error, mode == ShortWrite::Fail ? EIO : EAGAIN);
    }
}

TEST(FileIoTest, ReadWholeTellsMissingFromUnreadable) {
    testsupport::ScopedWorkDir dir("varnel-fileio");
    const std::string bytes = pattern(20000);  // more than one read's buffer, zero bytes included
    testsupport::spit("file.bin", bytes);
    testsupport::spit("empty", "");
    ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);  // no writer: a blocking open would wait for ever

    const struct {
        const char* path;
        ReadResult result;
        std::string text;
        int error;  // when unreadable
    } cases[] = {
        {"file.bin", ReadResult::Read, bytes, 0},
        {"empty", ReadResult::Read, "", 0},
        {"absent", ReadResult::Missing, "", 0},
        {"dangling", ReadResult::Missing, "", 0},
        {"dir", ReadResult::Unreadable, "", EISDIR},
        {"fifo", ReadResult::Unreadable, "", EINVAL},
        {"file.bin/x", ReadResult::Unreadable, "", ENOTDIR},
    };
    for (const auto& c : cases) {
        std::string text = "old";
        int error = 0;
        EXPECT_EQ(readWhole(c.path, text, &error), c.result) << c.path;
        EXPECT_TRUE(text == c.text) << c.path;
        EXPECT_EQ(error, c.error) << c.path;  // set only when unreadable
    }

    // Permission bits stop every reader but root.
    ::chmod("file.bin", 0);
    std::string text;
    int error = 0;
    if (::geteuid() == 0) {
        EXPECT_EQ(readWhole("file.bin", text), ReadResult::Read) << "root reads it all the same";
    } else {
        EXPECT_EQ(readWhole("file.bin", text, &error), ReadResult::Unreadable);
        EXPECT_EQ(error, EACCES);
    }
}

}  // namespace
