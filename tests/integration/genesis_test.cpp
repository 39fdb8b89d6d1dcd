// A new local network from nothing: "genesis NAME" in creator mode writes
// the network's "varnel.conf", stores a genesis block that an independent
// python check recomputes, and builds the following slots' blocks, each
// paying the creator first.
#include "http/api/job_routes.h"
#include "ledger/functions.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/shellcommand.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

using testsupport::NodeProcess;

// The network clock offset that puts network time 13 seconds into a slot:
// the next slot then begins 2 seconds after start-up instead of up to 15.
std::string offsetBeforeSlotEnd() {
    const long now = static_cast<long>(std::time(nullptr));
    return std::to_string(13 - now % 15);
}

// The body of a GET on the node's API; empty when it did not answer 200.
std::string apiGet(unsigned short port, const std::string& path) {
    const std::string answer = testsupport::exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n", 3000);
    const auto body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) return std::string();
    return answer.substr(body + 4);
}

CFunctions::block_structure firstBlockOf(const std::string& text) {
    const auto blocks = CFunctions().parseBlockJson(text);
    return blocks.empty() ? CFunctions::block_structure() : blocks.front();
}

// Polls the API until its latest block lies after `after`; the block text.
std::string waitForBlockAfter(unsigned short port, std::int64_t after, int timeoutMs) {
    std::string text;
    const bool came = testsupport::pollUntil(
        [&] {
            text = apiGet(port, "/api/blocks/latest");
            return firstBlockOf(text).number > after;
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(100));
    return came ? text : std::string();
}

TEST(GenesisEndToEnd, NewNetworkConfigGenesisAndBlocksPayingTheCreator) {
    testsupport::TempDir dir("varnel-genesis");
    const unsigned short port = testsupport::freeLoopbackPort();
    NodeProcess node(dir.path(), {"genesis", "devnet", "--node-port", std::to_string(port), "--headless"},
                     NodeProcess::input::none,
                     {{"HOME", dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", offsetBeforeSlotEnd()}});
    ASSERT_GT(node.pid(), 0);
    ASSERT_TRUE(node.waitForOutput("Creating genesis block for a new network named devnet\n")) << node.output();

    const std::string wallet = testsupport::slurp(dir.path() + "/wallet.dat");
    const std::string key = wallet.substr(wallet.find("public:") + 7, 66);

    // "varnel.conf" names the new network, its genesis and the creator's key.
    const std::string confPath = dir.path() + "/varnel.conf";
    const std::regex conf(
        "network=devnet\ngenesis_block=([0-9]+)\ngenesis_hash=([0-9a-f]{64})\n"
        "default_peer=\npublic_peer_url=\nstorage_profile=desktop\n"
        "recovery_public_key=" +
        key + "\nstrict_genesis=1\nenable_nat=0\ncreator_mode=1\n");
    std::smatch fields;
    std::string confText;
    testsupport::pollUntil(
        [&] {
            confText = testsupport::slurp(confPath);
            return std::regex_match(confText, fields, conf);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    ASSERT_TRUE(std::regex_match(confText, fields, conf)) << confText;
    const std::int64_t genesisNumber = std::stoll(fields[1].str());

    std::string genesisText;
    testsupport::pollUntil(
        [&] {
            genesisText = apiGet(port, "/api/blocks/first");
            return firstBlockOf(genesisText).number == genesisNumber;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    ASSERT_EQ(firstBlockOf(genesisText).number, genesisNumber) << genesisText;
    // The erase before the genesis left the store at its schema.
    EXPECT_NE(apiGet(port, "/api/status").find(R"("schema_version":"2")"), std::string::npos);

    // The first slot after the genesis slot begins about 2 s after start-up;
    // its block may take up to one more slot.
    const std::string nextText = waitForBlockAfter(port, genesisNumber, 20000);
    ASSERT_FALSE(nextText.empty()) << node.output();

    const std::string genesisFile = dir.path() + "/genesis.txt";
    const std::string nextFile = dir.path() + "/next.txt";
    testsupport::spit(genesisFile, genesisText);
    testsupport::spit(nextFile, nextText);
    const std::string script = std::string(VARNEL_SOURCE_DIR) + "/tests/integration/vectors/check_blocks.py";
    EXPECT_EQ(testsupport::runShell("python3 '" + script + "' '" + confPath + "' " + key + " '" + genesisFile + "' '" +
                                    nextFile + "' 2>&1"),
              "ok\n");

    node.signal(SIGTERM);
    const int status = node.waitExit(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // A configuration that names another genesis is warned about; the node
    // starts all the same.
    const std::string otherHash(64, 'a');
    testsupport::spit(
        confPath, std::regex_replace(confText, std::regex("genesis_hash=[0-9a-f]{64}"), "genesis_hash=" + otherHash));
    testsupport::spit(dir.path() + "/settings.dat", "admin_api_key:k\n");
    const unsigned short againPort = testsupport::freeLoopbackPort();
    NodeProcess again(dir.path(), {"--node-port", std::to_string(againPort), "--headless"}, NodeProcess::input::none,
                      {{"HOME", dir.path()}});
    ASSERT_TRUE(again.waitForOutput(" Headless mode.          [on] \n")) << again.output();
    const std::string genesisHash = fields[2].str();
    EXPECT_NE(again.output().find(" Joined network: yes\n"
                                  "\x1b[31m Configured chain changed. \x1b[0m\n"
                                  "  Local genesis: " +
                                  std::to_string(genesisNumber) + " " + genesisHash +
                                  "\n"
                                  "  Config genesis: " +
                                  std::to_string(genesisNumber) + " " + otherHash +
                                  "\n"
                                  "  Run resetall and restart to sync the configured test network.\n"
                                  "\n Starting networking."),
              std::string::npos)
        << again.output();

    // The chain reset over the API leaves an empty store at its schema.
    const std::string body = std::string("api_key=k&confirm=") + http::server3::RESET_CONFIRMATION;
    const std::string reset = testsupport::exchange(
        againPort,
        "POST /api/blockchain/reset HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        5000);
    EXPECT_EQ(reset.rfind("HTTP/1.0 200", 0), 0u) << reset;
    const std::string afterReset = apiGet(againPort, "/api/status");
    EXPECT_NE(afterReset.find(R"("schema_version":"2")"), std::string::npos) << afterReset;
    EXPECT_NE(afterReset.find(R"("first_block_id":"-1")"), std::string::npos) << afterReset;
    again.signal(SIGTERM);
    const int againStatus = again.waitExit(20000);
    EXPECT_TRUE(WIFEXITED(againStatus) && WEXITSTATUS(againStatus) == 0) << againStatus;
}

}  // namespace
