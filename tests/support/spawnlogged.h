// Child processes of tests whose output is kept in a file: for programs the
// test runs (ip, unshare) and for the test program started again in another
// namespace or working directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Starts argv (looked up in PATH) with standard input from /dev/null and
// standard output and error appended to logPath, with the environment of
// this process plus extraEnv ("NAME=value"); -1 when it cannot start.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logPath,
                  const std::vector<std::string>& extraEnv = {});
// Waits for pid up to timeoutMs, killing it then; its exit status, or -1
// when it was killed or did not exit normally.
int waitExit(pid_t pid, int timeoutMs);

}  // namespace testsupport
