#include "ledger/filelogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/workdir.h"

namespace {

// Runs each test in a fresh temporary directory, since the log file is named
// relative to the working directory.
class FileLoggerTest : public ::testing::Test {
protected:
    testsupport::ScopedWorkDir work_{"varnel-logger"};

    static std::string localYear(std::time_t when) {
        std::tm tm{};
        localtime_r(&when, &tm);
        return std::to_string(tm.tm_year + 1900);
    }

    // The log file written during the test; the year is read on both sides of
    // the writes so a test running across New Year still finds it.
    std::string writtenLog(std::time_t before) const {
        for (const std::time_t when : {before, std::time(nullptr)}) {
            const std::string name = "varnel_" + localYear(when) + ".log";
            if (std::filesystem::exists(name)) return name;
        }
        return std::string();
    }

    static std::string line(int writer, int index) {
        // Long-ish distinct lines: a torn write shows as a broken or merged line.
        return "writer " + std::to_string(writer) + " message " + std::to_string(index) + " " +
               std::string(150 + (writer * 37 + index) % 100, static_cast<char>('a' + writer % 26)) + " end\n";
    }

    // Every expected line present exactly once, whole, and in call order per writer.
    static void expectWholeLines(const std::string& content, int writers, int perWriter) {
        std::map<std::string, int> count;
        std::vector<int> lastIndex(writers, -1);
        std::istringstream in(content);
        std::string got;
        int total = 0;
        bool ordered = true;
        while (std::getline(in, got)) {
            ++count[got + "\n"];
            ++total;
            int writer = -1, index = -1;
            if (std::sscanf(got.c_str(), "writer %d message %d", &writer, &index) == 2 && writer >= 0 &&
                writer < writers) {
                ordered = ordered && index > lastIndex[writer];
                lastIndex[writer] = index;
            }
        }
        EXPECT_EQ(total, writers * perWriter);
        EXPECT_TRUE(ordered) << "a writer's messages arrived out of call order";
        int missing = 0;
        for (int w = 0; w < writers; ++w)
            for (int i = 0; i < perWriter; ++i) missing += count[line(w, i)] != 1;
        EXPECT_EQ(missing, 0) << "lines missing, repeated or torn";
        EXPECT_EQ(content.size() > 0 ? content.back() : '\0', '\n');
    }
};

TEST_F(FileLoggerTest, FileNameCarriesTheLocalYear) {
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(CFileLogger::currentLogFileName(), "varnel_" + localYear(now) + ".log");

    // The last second of a year and the first of the next, both in local time.
    std::tm lastSecond{};
    lastSecond.tm_year = 2025 - 1900;
    lastSecond.tm_mon = 11;
    lastSecond.tm_mday = 31;
    lastSecond.tm_hour = 23;
    lastSecond.tm_min = 59;
    lastSecond.tm_sec = 59;
    lastSecond.tm_isdst = -1;
    const std::time_t newYearsEve = mktime(&lastSecond);
    ASSERT_NE(newYearsEve, static_cast<std::time_t>(-1));
    EXPECT_EQ(CFileLogger::logFileName(newYearsEve), "varnel_2025.log");
    EXPECT_EQ(CFileLogger::logFileName(newYearsEve + 1), "varnel_2026.log");
}

TEST_F(FileLoggerTest, AppendsInCallOrderAndKeepsExistingContent) {
    const std::time_t before = std::time(nullptr);
    const std::string name = CFileLogger::currentLogFileName();
    {
        std::ofstream existing(name, std::ios::binary);
        existing << "from an earlier run\n";
    }
    CFileLogger logger;
    logger.clearLog();
    logger.log("Varnel starting.\n");
    logger.log("first part");  // no line feed: the next message continues this line
    logger.log(" second part\n");
    logger.log(std::string("bytes \0 kept\n", 13));
    logger.log("");
    EXPECT_EQ(testsupport::slurp(writtenLog(before)),
              "from an earlier run\nVarnel starting.\nfirst part second part\n" + std::string("bytes \0 kept\n", 13));
}

TEST_F(FileLoggerTest, CreatesMissingFile) {
    const std::time_t before = std::time(nullptr);
    CFileLogger::log("one line\n");
    const std::string name = writtenLog(before);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(testsupport::slurp(name), "one line\n");
}

TEST_F(FileLoggerTest, UnopenableFileLosesMessageQuietly) {
    // A directory in the log file's place cannot be opened for appending.
    std::filesystem::create_directory(CFileLogger::currentLogFileName());
    EXPECT_NO_THROW(CFileLogger::log("lost\n"));
    EXPECT_TRUE(std::filesystem::is_directory(CFileLogger::currentLogFileName()));
}

TEST_F(FileLoggerTest, ThreadsAppendWholeMessages) {
    constexpr int kThreads = 8;
    constexpr int kMessages = 200;
    const std::time_t before = std::time(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            CFileLogger logger;
            for (int i = 0; i < kMessages; ++i) logger.log(line(t, i));
        });
    }
    for (auto& thread : threads) thread.join();
    expectWholeLines(testsupport::slurp(writtenLog(before)), kThreads, kMessages);
}

TEST_F(FileLoggerTest, ProcessesAppendWholeMessages) {
    constexpr int kProcesses = 4;
    constexpr int kMessages = 200;
    const std::time_t before = std::time(nullptr);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kMessages; ++i) CFileLogger::log(line(p, i));
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expectWholeLines(testsupport::slurp(writtenLog(before)), kProcesses, kMessages);
}

// A log past its bound: its older half, cut at a line end, replaces the one
// ".old" file, and the file keeps the newer lines under its name. The file
// never passes the bound, and every line is whole, in order, in one of the
// two files (the lines the second cut moved out of ".old" aside).
TEST_F(FileLoggerTest, ALogPastItsBoundMovesItsOlderHalfToOneOldFile) {
    const std::uint64_t saved = CFileLogger::sizeBound();
    CFileLogger::setSizeBound(8192);
    const std::time_t before = std::time(nullptr);
    std::uintmax_t largest = 0;
    constexpr int kMessages = 400;
    for (int i = 0; i < kMessages; ++i) {
        CFileLogger::log(line(0, i));
        largest = std::max(largest, std::filesystem::file_size(writtenLog(before)));
    }
    CFileLogger::setSizeBound(saved);
    const std::string name = writtenLog(before);
    EXPECT_LE(largest, 8192u);
    EXPECT_GE(largest, 8192u - 300) << "filled up to its bound before it was cut";
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(".")) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{name, name + ".old"}));
    // ".old" and then the file: whole lines, consecutive, ending with the last.
    const std::string both = testsupport::slurp(name + ".old") + testsupport::slurp(name);
    std::istringstream in(both);
    int expected = -1;
    int lines = 0;
    for (std::string got; std::getline(in, got); ++lines) {
        int writer = -1, index = -1;
        ASSERT_EQ(std::sscanf(got.c_str(), "writer %d message %d", &writer, &index), 2) << got;
        if (expected < 0) expected = index;
        ASSERT_EQ(got + "\n", line(0, expected)) << "a line torn, lost or out of order";
        ++expected;
    }
    EXPECT_EQ(expected, kMessages);
    EXPECT_LE(std::filesystem::file_size(name + ".old"), 8192u);
}

}  // namespace
