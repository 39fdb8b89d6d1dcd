// Console commands run by tests with their typed answers piped in: the
// session's input is a pipe that holds the answers and then ends, as a
// console whose input is redirected from a file.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "node/console/cli.h"
#include "support/chainfixture.h"

namespace consoletest {

// The read end of a pipe that holds exactly bytes, its write end closed, so
// that a reader meets the end of input after them; the caller closes it.
// The bytes must fit the pipe's buffer. A test failure when the pipe cannot
// be made or filled.
int pipedInput(const std::string& bytes);

// Runs one console command as key (the session's account pair) with answers
// as its whole input: what the command wrote to its output stream. What the
// input's editor echoes is dropped.
std::string runConsoleCommand(const std::function<void(std::ostream&, CCLI::session&)>& command,
                              const chaintest::TestKey& key, const std::string& answers);

}  // namespace consoletest
