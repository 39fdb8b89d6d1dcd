/*
 * Forks and re-executes a test program with a gtest filter, links it to the parent by a pipe, and
 * later reaps it. The parent keeps the pid and the read end in a ChildTest, while the child learns
 * the write end's number from its environment. Progress bytes are read first, then comes the kill.
 */
#include "support/childtest.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

ChildTest startChildTest(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& fdVariable) {
    ChildTest child;
    int fds[2];
    if (pipe(fds) != 0) return child;
    const std::string filterArgument = "--gtest_filter=" + filter;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return child;
    }
    if (pid == 0) {
        close(fds[0]);
        FILE* quiet = std::freopen("/dev/null", "w", stdout);
        FILE* quieter = std::freopen("/dev/null", "w", stderr);
        (void)quiet;
        (void)quieter;
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        // Plain pipe() sets no close-on-exec flag, so this number still names the open pipe in the
        // program that execl starts.
        setenv(fdVariable.c_str(), std::to_string(fds[1]).c_str(), 1);
        // The program itself, unless VARNEL_CHILD_PROGRAM names it: under a
        // tool such as valgrind, /proc/self/exe is the tool's own binary.
        const char* self = std::getenv("VARNEL_CHILD_PROGRAM");
        execl(self != nullptr && *self != '\0' ? self : "/proc/self/exe", "child_test", filterArgument.c_str(),
              nullptr);
        // _exit skips the exit handlers and buffered output that fork copied from the parent.
        _exit(127);
    }
    // With the parent's copy closed, the child's death gives end of file, so readChildByte returns
    // false at once instead of waiting out its timeout.
    close(fds[1]);
    child.pid = pid;
    child.readyFd = fds[0];
    return child;
}

bool readChildByte(const ChildTest& child, char& byte, int timeoutMs) {
    pollfd wait{child.readyFd, POLLIN, 0};
    return poll(&wait, 1, timeoutMs) == 1 && read(child.readyFd, &byte, 1) == 1;
}

int killChildTest(const ChildTest& child) {
    kill(child.pid, SIGKILL);
    int status = 0;
    return waitpid(child.pid, &status, 0) == child.pid ? status : -1;
}

}  // namespace testsupport
