// The README's first command, scripts/run.sh, when it picks the port itself.
//
// The script runs from a copy of it in a checkout of its own, where
// scripts/deps.sh is a stand-in that only says it ran and stops the script:
// so nothing is installed or built, and a script that goes past its port
// check stops right there.
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/shellcommand.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <sys/wait.h>

namespace {

const char* const kDepsRan = "deps.sh ran\n";

// Every file under dir with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        files[entry.path().string().substr(dir.size())] =
            entry.is_regular_file() ? testsupport::slurp(entry.path().string()) : "<directory>";
    return files;
}

struct ScriptRun {
    int status = -1;
    std::string out, err;
};

// Runs the copied run.sh without arguments, on port, with its input closed.
ScriptRun runScript(const std::string& checkout, unsigned short port) {
    const std::string q = "'" + checkout + "'";
    int status = -1;
    testsupport::runShell("cd " + q + " && VARNEL_PORT=" + std::to_string(port) + " VARNEL_NODE_DIR=" + q +
                              "/node timeout 60 bash scripts/run.sh </dev/null >" + q + "/../out.txt 2>" + q +
                              "/../err.txt",
                          &status);
    ScriptRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = testsupport::slurp(checkout + "/../out.txt");
    run.err = testsupport::slurp(checkout + "/../err.txt");
    return run;
}

// A port another node serves is found before anything is installed, built,
// made or printed; a free port goes on to the installation step.
TEST(RunScript, APortAnotherNodeServesIsFoundBeforeAnythingIsMadeOrPrinted) {
    testsupport::TempDir work("varnel-run-script");
    const std::string checkout = work.path() + "/checkout";
    std::filesystem::create_directories(checkout + "/scripts");
    std::filesystem::copy_file(std::string(VARNEL_SOURCE_DIR) + "/scripts/run.sh", checkout + "/scripts/run.sh");
    testsupport::spit(checkout + "/scripts/deps.sh", std::string("#!/bin/sh\nprintf '") + kDepsRan + "'\nexit 3\n");
    std::filesystem::permissions(checkout + "/scripts/deps.sh", std::filesystem::perms::owner_all);

    testsupport::TestNode other("varnel-run-script-", "other");
    other.args = {"genesis", "elsewhere", "--node-port", std::to_string(other.port), "--headless"};
    other.env = {{"HOME", other.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    other.start();
    ASSERT_TRUE(other.process->waitForOutput(" Headless mode.          [on] \n")) << other.log();

    const std::map<std::string, std::string> before = filesUnder(checkout);
    const ScriptRun taken = runScript(checkout, other.port);
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.out, "") << "no admin page address, no installation";
    const std::string port = std::to_string(other.port);
    EXPECT_EQ(taken.err, "Port " + port +
                             " is already in use on this machine (another node may be running there).\n"
                             "Stop that program, or pick a free port: VARNEL_PORT=8081 ./scripts/run.sh\n");
    EXPECT_TRUE(filesUnder(checkout) == before) << "a file was made or changed";
    // The other node goes on serving; under load its genesis may be stored
    // only after the script has looked, so its chain is waited for.
    EXPECT_TRUE(testsupport::pollUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60), [&] {
        return testsupport::latestBlockOf(other.port) >= 0;
    })) << "the other node still serves";
    other.stop();

    // Now that the port is free the script goes on.
    const ScriptRun free = runScript(checkout, other.port);
    EXPECT_EQ(free.status, 3);
    EXPECT_EQ(free.out, kDepsRan);
    EXPECT_EQ(free.err, "");
}

}  // namespace
