/*
 * Runs the GUI launcher against real files and real child processes, and checks when it refuses,
 * which script it picks and how that script is started. The fixture gives each test a work
 * directory and the environment of a desktop session, which a test then overrides where it needs a
 * refusal. The script written for a test reports what it saw through a marker file, and the test
 * waits for that file before reading it. The log is passed in by path, so a test can prepare it
 * beforehand or put something unsuitable in its place.
 */
#include "node/guilauncher.h"

#include "support/polluntil.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::modeOf;
using testsupport::slurp;
using testsupport::spit;

// Tests compare these texts whole, so a change of wording in the launcher has to be made here too.
const std::string kNoSession = "No graphical window session detected. Start the GUI from a desktop session.";
const std::string kNotFound = "GUI launcher not found. Build the GUI with scripts/gui.sh first.";
const std::string kFailed = "GUI launch command failed. See /tmp/varnel-gui.log for details.";
const std::string kRequested = "GUI launch requested.";

// Sets or clears one environment variable and puts it back afterwards.
class ScopedEnv {
public:
    // A null value clears the variable. The old value is copied because the pointer from getenv
    // may not survive the setenv below, and had_ keeps a variable that was unset apart from one
    // that was set but empty.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// A desktop session: a display and no SSH.
struct DesktopSession {
    // Clearing the SSH variables lets the tests pass when they are themselves run over SSH.
    ScopedEnv ssh{"SSH_CONNECTION", nullptr};
    ScopedEnv tty{"SSH_TTY", nullptr};
    ScopedEnv display{"DISPLAY", ":0"};
    ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
};

// Writes a launcher script that records its session line, its arguments and
// its standard input in `marker`, and writes to both output streams.
void writeLauncher(const std::string& path, const std::string& marker, mode_t mode = 0755) {
    fs::create_directories(fs::path(path).parent_path());
    // The cat returns only at end of input, so a standard input left open would keep the marker
    // from appearing. The marker is written under a temporary name and then moved, so a waiting
    // test never reads half a line. Its path stands in single quotes and must not contain one.
    spit(path,
         "#!/bin/sh\n"
         "echo out-line\n"
         "echo err-line >&2\n"
         "input=$(cat)\n"
         "read -r stat < /proc/$$/stat\n"
         "held=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c held-descriptor)\n"
         "printf '%s|%s|%s|%s\\n' \"$stat\" \"$#\" \"$input\" \"$held\" > '" +
             marker +
             ".tmp'\n"
             "mv '" +
             marker + ".tmp' '" + marker + "'\n");
    // Sets the mode explicitly, since chmod, unlike file creation, is not subject to the umask.
    chmod(path.c_str(), mode);
}

bool waitForFile(const std::string& path) {
    return testsupport::pollUntil([&] { return fs::exists(path); }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(5));
}

class GuiLauncherTest : public ::testing::Test {
protected:
    // Must stay ahead of log_ and marker_, whose initialisers call work_.path().
    testsupport::ScopedWorkDir work_{"varnel-gui"};
    DesktopSession desktop_;
    const std::string log_ = work_.path() + "/gui.log";
    const std::string marker_ = work_.path() + "/ran";
};

TEST_F(GuiLauncherTest, NoDesktopSessionStartsNothing) {
    writeLauncher("gui_client/run.sh", marker_);
    struct Case {
        const char* what;
        const char* ssh;
        const char* sshTty;
        const char* display;
        const char* wayland;
    };
    // The first two cases keep a display set, so the refusal can only come from the SSH variable.
    const Case cases[] = {
        {"over SSH", "10.0.0.1 22 10.0.0.2 5000", nullptr, ":0", nullptr},
        {"SSH terminal", nullptr, "/dev/pts/3", ":0", nullptr},
        {"no display at all", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv a("SSH_CONNECTION", c.ssh), b("SSH_TTY", c.sshTty), d("DISPLAY", c.display),
            w("WAYLAND_DISPLAY", c.wayland);
        EXPECT_FALSE(varnelGraphicalSessionAvailable());
        std::string message;
        EXPECT_FALSE(varnelLaunchGuiInterface(message, log_));
        EXPECT_EQ(message, kNoSession);
    }
    // With DISPLAY cleared and the SSH variables still cleared by the fixture, only the Wayland
    // variable can make this a session.
    ScopedEnv d("DISPLAY", nullptr), w("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(varnelGraphicalSessionAvailable()) << "a Wayland session is a desktop session";
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(GuiLauncherTest, LauncherLocationsInOrder) {
    std::string message;
    EXPECT_EQ(varnelGuiLauncherPath(), "");
    EXPECT_FALSE(varnelLaunchGuiInterface(message, log_));
    EXPECT_EQ(message, kNotFound);

    fs::create_directories("node");
    ASSERT_EQ(chdir("node"), 0);
    writeLauncher("../gui_client/run.sh", marker_);
    EXPECT_EQ(varnelGuiLauncherPath(), "../gui_client/run.sh");
    // Both candidates now exist, and only the missing execute bit keeps the nearer one from
    // winning.
    writeLauncher("gui_client/run.sh", marker_, 0644);
    EXPECT_EQ(varnelGuiLauncherPath(), "../gui_client/run.sh") << "a script that cannot be executed is skipped";
    chmod("gui_client/run.sh", 0700);
    EXPECT_EQ(varnelGuiLauncherPath(), "gui_client/run.sh");
}

TEST_F(GuiLauncherTest, LaunchRunsTheScriptAloneInItsOwnSession) {
    // A working directory whose name holds a single quote and a blank: the
    // script's path goes to the system unchanged, with no shell to misread it.
    fs::create_directories("it's here");
    ASSERT_EQ(chdir("it's here"), 0);
    writeLauncher("gui_client/run.sh", marker_);
    spit(log_, "old contents of an earlier launch\n");
    // A mode given to open applies only to a file it creates, so starting from 0644 shows that an
    // existing log is tightened to 0600 as well.
    chmod(log_.c_str(), 0644);
    // A descriptor the node holds without close-on-exec (as its listening
    // socket is): the launcher must not inherit it.
    const int held = open((work_.path() + "/held-descriptor").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(held, 0);

    std::string message;
    EXPECT_TRUE(varnelLaunchGuiInterface(message, log_));
    EXPECT_EQ(message, kRequested);
    ASSERT_TRUE(waitForFile(marker_));

    // The marker holds the script's stat line, its argument count, its input and its count of held
    // descriptors, as in "4321 (run.sh) S 1 4321 4321 ...|0||0". The name has no blank, so it
    // reads as one word.
    std::istringstream stat(slurp(marker_));
    long pid = 0, session = 0;
    std::string comm, state, rest;
    long ppid = 0, pgrp = 0;
    stat >> pid >> comm >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pid) << "the script leads a session of its own";
    std::getline(stat, rest);
    EXPECT_EQ(rest.substr(rest.find('|')), "|0||0") << "no arguments, empty standard input, no descriptor of the node";

    // The script writes both lines before it moves the marker into place, so no further wait is
    // needed.
    const std::string log = slurp(log_);
    EXPECT_NE(log.find("out-line\n"), std::string::npos);
    EXPECT_NE(log.find("err-line\n"), std::string::npos);
    EXPECT_EQ(log.find("old contents"), std::string::npos) << "emptied at each launch";
    EXPECT_EQ(modeOf(log_) & 0777, 0600u);
    close(held);
}

TEST_F(GuiLauncherTest, UnsafeLogIsRefused) {
    writeLauncher("gui_client/run.sh", marker_);
    const std::string target = work_.path() + "/elsewhere";
    spit(target, "keep me\n");
    ASSERT_EQ(symlink(target.c_str(), log_.c_str()), 0);
    std::string message;
    EXPECT_FALSE(varnelLaunchGuiInterface(message, log_)) << "a symbolic link is never followed";
    EXPECT_EQ(message, kFailed);
    EXPECT_EQ(slurp(target), "keep me\n");

    const std::string fifo = work_.path() + "/fifo.log";
    // Opening a FIFO for writing normally blocks until a reader comes, so a launcher that did so
    // would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(varnelLaunchGuiInterface(message, fifo)) << "not a regular file, and no wait for a reader";
    fs::create_directories(work_.path() + "/dir.log");
    EXPECT_FALSE(varnelLaunchGuiInterface(message, work_.path() + "/dir.log"));
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(GuiLauncherTest, ScriptThatCannotStartIsAFailure) {
    fs::create_directories("gui_client");
    // The file is executable, so the search accepts it and the failure comes only when it is
    // started. The system cannot execute a text file without an interpreter line, though a shell
    // would run it.
    spit("gui_client/run.sh", "echo no interpreter line\n");
    chmod("gui_client/run.sh", 0755);
    std::string message;
    EXPECT_FALSE(varnelLaunchGuiInterface(message, log_));
    EXPECT_EQ(message, kFailed);
}

}  // namespace
