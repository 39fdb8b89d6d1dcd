#include "support/routefixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chain/store/blockdb.h"
#include "chain/replay/ledgerstate.h"
#include "chain/mempool.h"
#include "http/announce_queue.h"
#include "http/rate_limiter.h"
#include "http/request_handler.h"
#include "net/peerfetch.h"
#include "support/workdir.h"

namespace routetest {

using namespace http::server3;

const char kRemote[] = "192.0.2.10";

namespace {

const char kBlocksVariable[] = "VARNEL_PEER_BLOCKS";
const char kRecordsVariable[] = "VARNEL_PEER_RECORDS";
const char kFdVariable[] = "VARNEL_PEER_FD";
// Ends each record text in the records file.
const char kRecordSeparator[] = "\n----\n";

std::string readFile(const std::string& path) { return testsupport::slurp(path); }

}  // namespace

request makeRequest(const std::string& method, const std::string& target, const std::string& body,
                    const Headers& headers, const std::string& remote) {
    request req;
    req.method = method;
    req.uri = target;
    req.body = body;
    req.version_major = 1;
    req.version_minor = 0;
    for (const auto& [name, value] : headers) req.headers.push_back({name, value});
    req.remote_address = remote;
    return req;
}

reply call(const request& req) {
    request_handler handler(".");
    reply rep;
    handler.handle_request(req, rep);
    return rep;
}

reply call(const std::string& method, const std::string& target, const std::string& body, const Headers& headers,
           const std::string& remote) {
    return call(makeRequest(method, target, body, headers, remote));
}

std::string headerText(const reply& rep) {
    std::string text;
    for (const header& h : rep.headers) text += (text.empty() ? "" : "|") + h.name + ": " + h.value;
    return text;
}

::testing::AssertionResult hasExactHeaders(const reply& rep, const std::string& type) {
    const std::string expected = "Content-Length: " + std::to_string(rep.content.size()) + "|Content-Type: " + type;
    if (headerText(rep) == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "headers \"" << headerText(rep) << "\", expected \"" << expected << "\"";
}

GossipRecorder::GossipRecorder() {
    gossip_queue::shared().set_sender([this](const gossip_job& job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job);
    });
}

GossipRecorder::~GossipRecorder() {
    gossip_queue::shared().wait_idle(10000);
    gossip_queue::shared().set_sender(nullptr);
}

std::vector<gossip_job> GossipRecorder::jobs() {
    gossip_queue::shared().wait_idle(10000);
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

ServedNode::ServedNode() {
    auto handler = std::make_shared<request_handler>(".");
    server_ = std::make_unique<server>(
        "127.0.0.1", "0", [handler](const request& req, reply& rep) { handler->handle_request(req, rep); });
    thread_ = std::thread([this] { server_->run(); });
}

ServedNode::~ServedNode() {
    server_->stop();
    thread_.join();
}

PeerProcess::PeerProcess(const std::vector<chaintest::Block>& chain, const std::vector<chaintest::Record>& records)
    : files_("varnel-peer-files") {
    CFunctions functions;
    std::string blocks, texts;
    for (const chaintest::Block& b : chain) blocks += functions.blockJSON(b);
    for (const chaintest::Record& r : records) texts += functions.recordJSON(r) + kRecordSeparator;
    testsupport::spit(files_.path() + "/blocks", blocks);
    testsupport::spit(files_.path() + "/records", texts);
    child_ = testsupport::startChildTest(
        "PeerNode.Serve",
        {{kBlocksVariable, files_.path() + "/blocks"}, {kRecordsVariable, files_.path() + "/records"}}, kFdVariable);
    if (child_.pid < 0) return;
    // The child writes its port, then a line end.
    std::string port;
    char byte = 0;
    while (port.size() < 8 && testsupport::readChildByte(child_, byte, 20000) && byte != '\n') port.push_back(byte);
    if (byte == '\n' && !port.empty()) url_ = "http://127.0.0.1:" + port;
}

PeerProcess::~PeerProcess() {
    if (child_.pid < 0) return;
    testsupport::killChildTest(child_);
    close(child_.readyFd);
}

void servePeerWhenAsked() {
    const char* blocksFile = std::getenv(kBlocksVariable);
    const char* recordsFile = std::getenv(kRecordsVariable);
    const char* fdText = std::getenv(kFdVariable);
    if (blocksFile == nullptr || recordsFile == nullptr || fdText == nullptr) GTEST_SKIP() << "run by PeerProcess";
    const int fd = std::atoi(fdText);
    CPeerFetch::initialize();
    // Inside the parent's directory: this process is killed, and the parent
    // removes its directory.
    chaintest::ScopedStoreDir dir(std::filesystem::path(blocksFile).parent_path().string() + "/node");
    CFunctions functions;
    const std::vector<chaintest::Block> chain = functions.parseBlockJson(readFile(blocksFile));
    if (!chain.empty()) chaintest::putBlocks(chain);
    const std::string records = readFile(recordsFile);
    const std::string separator = kRecordSeparator;
    for (std::size_t start = 0, end; (end = records.find(separator, start)) != std::string::npos;
         start = end + separator.size())
        CMempool().addToQueue(functions.parseRecordJson(records.substr(start, end - start)));
    ServedNode node;
    const std::string line = std::to_string(node.port()) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    // Serves until the parent kills this process.
    for (;;) pause();
}

void RouteTest::SetUp() {
    PinnedClockTest::SetUp();
    CPeerFetch::initialize();
    gossip_rate_limiter::shared().clear();
    gossip_rate_limiter::shared().set_clock(nullptr);
}

void RouteTest::TearDown() {
    announce_queue::shared().wait_idle(15000);
    gossip_queue::shared().wait_idle(10000);
    PinnedClockTest::TearDown();
}

}  // namespace routetest
