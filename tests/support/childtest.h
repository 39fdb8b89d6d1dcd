// Tests that run a part of themselves in a child process: the child is this
// same test program started again with a filter that picks one test, which
// reads its task from the environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ChildTest {
    pid_t pid = -1;
    int readyFd = -1;  // read end of a pipe the child writes its progress to
};

// Starts the child running only the test `filter`, its standard output and
// error silenced, with env set and fdVariable naming the write end of the
// progress pipe. pid stays -1 when it could not be started.
ChildTest startChildTest(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& fdVariable);
// Waits up to timeoutMs for one byte from the child; false on timeout or end.
bool readChildByte(const ChildTest& child, char& byte, int timeoutMs = 20000);
// Kills the child with SIGKILL, waits for it and returns its wait status
// (-1 when waiting failed). The progress pipe stays open: the caller closes
// readyFd, after the kill, so the child never ends on a write to it.
int killChildTest(const ChildTest& child);

}  // namespace testsupport
