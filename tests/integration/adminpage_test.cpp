// The admin page in a real headless browser against a running node. The
// browser side is adminpage_browser.py, run by Debian's /usr/bin/python3
// (python3-selenium driving chromium through chromium-driver); it puts a
// small front server with fixed refresh answers between the browser and the
// node. Screenshots go to build/test-artifacts/adminpage. Skipped, with the
// reason, where no browser is installed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/nodeprocess.h"
#include "support/shellcommand.h"
#include "support/workdir.h"

namespace {

const char kAdminKey[] = "browser-admin-key-31";

TEST(AdminPageBrowser, PanelsRefreshCommandsLayoutAndFraming) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    testsupport::TestNode node("varnel-adminpage-", "a");
    testsupport::spit(node.dir.path() + "/settings.dat", std::string("admin_api_key:") + kAdminKey + "\n");
    node.args = {"--node-port", std::to_string(node.port), "--headless"};
    node.env = {{"HOME", node.dir.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    node.start();
    ASSERT_TRUE(node.process->waitForOutput(" Headless mode.          [on] \n")) << node.log();

    const std::string artifacts = std::string(VARNEL_BINARY_DIR) + "/test-artifacts/adminpage";
    const std::string command = std::string("/usr/bin/python3 ") + VARNEL_SOURCE_DIR +
                                "/tests/integration/adminpage_browser.py " + node.url + " " + kAdminKey + " " +
                                artifacts + " 2>&1";
    int status = -1;
    const std::string out = testsupport::runShell(command, &status);
    node.stop();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no headless browser: " << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out << node.log();
}

}  // namespace
