/*
 * Runs a command through popen, collects its output and hands back how it ended.
 */
#include "support/shellcommand.h"

#include <cstdio>

namespace testsupport {

std::string runShell(const std::string& command, int* status) {
    std::string out;
    if (status != nullptr) *status = -1;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Reached once the output is read to its end; pclose then waits for the command.
    const int ended = pclose(pipe);
    if (status != nullptr) *status = ended;
    return out;
}

}  // namespace testsupport
