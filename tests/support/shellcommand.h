// Shell commands that tests run for their output: python checks, openssl,
// tmux and the like.
#pragma once

#include <string>

namespace testsupport {

// Runs command with /bin/sh (popen) and waits for it to end: everything it
// wrote to standard output (standard error only where the command
// redirects it). When status is given it receives pclose's status, to be
// read with WIFEXITED and WEXITSTATUS, or -1 when the command could not be
// started (the output is then empty).
std::string runShell(const std::string& command, int* status = nullptr);

}  // namespace testsupport
