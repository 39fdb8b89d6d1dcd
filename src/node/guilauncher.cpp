#include "node/guilauncher.h"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const char* const kGuiLaunchLog = "/tmp/varnel-gui.log";

namespace {

const char* const kNoSession = "No graphical window session detected. Start the GUI from a desktop session.";
const char* const kNotFound = "GUI launcher not found. Build the GUI with scripts/gui.sh first.";
const char* const kFailed = "GUI launch command failed. See /tmp/varnel-gui.log for details.";
const char* const kRequested = "GUI launch requested.";

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

// Opens the log for the launch: never through a symbolic link, only a
// regular file owned by this user, emptied and made 0600. -1 when refused.
int openLaunchLog(const std::string& path) {
    // O_NONBLOCK: opening a FIFO planted under the name fails at once
    // instead of waiting for a reader.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || ftruncate(fd, 0) != 0 ||
        fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts path with the log on its standard output and error; the child's
// exit is collected by a detached thread so it never lingers as a zombie.
bool spawnLauncher(const std::string& path, int logFd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    bool ok = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO) == 0 &&
              // The launcher keeps no descriptor of the node's (its listening
              // socket, the store's files): a launcher that outlives the node
              // must not hold its port or its lock.
              posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
              posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID) == 0;
    pid_t pid = -1;
    if (ok) {
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ok = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ) == 0;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (ok)
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }).detach();
    return ok;
}

}  // namespace

bool varnelGraphicalSessionAvailable() {
    if (envSet("SSH_CONNECTION") || envSet("SSH_TTY")) return false;
#ifdef __APPLE__
    return true;
#else
    return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY");
#endif
}

bool varnelExecutableFileExists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string varnelGuiLauncherPath() {
    for (const char* path : {"gui_client/run.sh", "./gui_client/run.sh", "../gui_client/run.sh"})
        if (varnelExecutableFileExists(path)) return path;
    return std::string();
}

bool varnelLaunchGuiInterface(std::string& message, const std::string& logPath) {
    if (!varnelGraphicalSessionAvailable()) {
        message = kNoSession;
        return false;
    }
    const std::string path = varnelGuiLauncherPath();
    if (path.empty()) {
        message = kNotFound;
        return false;
    }
    const int logFd = openLaunchLog(logPath);
    const bool ok = logFd >= 0 && spawnLauncher(path, logFd);
    if (logFd >= 0) close(logFd);
    message = ok ? kRequested : kFailed;
    return ok;
}

bool varnelLaunchGuiInterface(std::string& message) { return varnelLaunchGuiInterface(message, kGuiLaunchLog); }
