/*
 * Starts child processes with posix_spawnp and collects their exit status within a time limit. The
 * pid from spawnLogged goes to waitExit, which reaps the child whether it ends by itself or is
 * killed at the limit.
 */
#include "support/spawnlogged.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/polluntil.h"

extern char** environ;

namespace testsupport {

pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logPath,
                  const std::vector<std::string>& extraEnv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so standard output is already the log here and both
    // streams share one open file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Only the standard streams: a test's sockets stay the test's.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.push_back(*e);
    for (const std::string& e : extraEnv) envText.push_back(e);
    std::vector<char*> env;
    // Pointers are taken only once envText is complete, as a growing vector moves its strings and
    // would leave them dangling.
    for (std::string& e : envText) env.push_back(&e[0]);
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int waitExit(pid_t pid, int timeoutMs) {
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child runs, which keeps the polling going.
    if (testsupport::pollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                               std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20)))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGKILL);
    // Blocks until the killed child is reaped, so no zombie stays behind.
    waitpid(pid, &status, 0);
    return -1;
}

}  // namespace testsupport
