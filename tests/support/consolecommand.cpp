/*
 * Feeds a console command its typed answers through a pipe and collects what it prints. The pipe
 * is filled and closed before the session starts, so the command never waits for more input.
 */
#include "support/consolecommand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "node/console/consoleinput.h"

namespace consoletest {

int pipedInput(const std::string& bytes) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe(fds), 0);
    // Nothing reads yet, so more bytes than the pipe's buffer holds would block here.
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fds[1]);
    return fds[0];
}

std::string runConsoleCommand(const std::function<void(std::ostream&, CCLI::session&)>& command,
                              const chaintest::TestKey& key, const std::string& answers) {
    const int input = pipedInput(answers);
    std::ostringstream out;
    {
        std::ostringstream echo;
        CConsoleInput in(input, echo);
        CCLI::session s(in);
        s.privateKey = key.priv;
        s.publicKey = key.pub;
        command(out, s);
    }
    // Closed only after the inner scope has destroyed the session and the input that use it.
    close(input);
    return out.str();
}

}  // namespace consoletest
