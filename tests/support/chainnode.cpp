/*
 * Runs a node in a child process and hands it its data through files and environment variables.
 * The ChainNodeProcess constructor writes the blocks and records as text, starts the child, then
 * waits on a descriptor for a line with the port. In the child, serveChainNodeWhenAsked reads the
 * same files into a store of its own, starts the server and writes that line. handleNodeRequest
 * answers two paths from store and clock and passes the rest to the real request handler. The
 * files must be complete before the child starts, and the port line must come after the store is
 * filled.
 */
#include "support/chainnode.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "http/api/request_handler.h"
#include "http/server/server.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "net/peerfetch.h"

namespace peertest {

namespace {

const char kChainVariable[] = "VARNEL_CHAIN_NODE_BLOCKS";
const char kRecordsVariable[] = "VARNEL_CHAIN_NODE_RECORDS";
const char kFdVariable[] = "VARNEL_CHAIN_NODE_FD";
// Ends each record text in the records file.
const char kRecordSeparator[] = "\n----\n";

void jsonReply(http::server3::reply& rep, const std::string& body) {
    rep.status = http::server3::reply::ok;
    rep.content = body;
    rep.headers = {{"Content-Length", std::to_string(body.size())}, {"Content-Type", "application/json"}};
}

}  // namespace

// A block number below 0 means there is no such block: the hash then stays empty and getBlock is
// not called, while the number is still printed as it is. Numbers are sent as quoted strings.
std::string storeStatusJson() {
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    const std::string firstHash = first >= 0 ? db.getBlock(first).hash : "";
    const std::string latestHash = latest >= 0 ? db.getBlock(latest).hash : "";
    const bool genesis = CNetworkConfig::load("varnel.conf").genesisMatches(first, firstHash);
    return "{\"status\":\"ok\",\"protocol_version\":\"1\",\"consensus_rules_version\":\"2\",\"public_key\":\"\","
           "\"public_name\":\"\",\"first_block_id\":\"" +
           std::to_string(first) + "\",\"first_block_hash\":\"" + firstHash + "\",\"genesis_match\":\"" +
           (genesis ? "yes" : "no") + "\",\"latest_block_id\":\"" + std::to_string(latest) +
           "\",\"latest_block_hash\":\"" + latestHash + "\"}";
}

std::string clockTimeJson() {
    // Read once, so that epoch and slot in one answer agree: epoch 1612 gives slot 107, as the
    // division drops the remainder.
    const std::int64_t epoch = CNetworkTime::getEpoch();
    return "{\"epoch\":\"" + std::to_string(epoch) + "\",\"local_epoch\":\"" +
           std::to_string(CNetworkTime::getLocalEpoch()) + "\",\"offset\":\"" +
           std::to_string(CNetworkTime::getOffset()) + "\",\"slot\":\"" + std::to_string(epoch / 15) +
           "\",\"block_interval\":\"15\"}";
}

void handleNodeRequest(const http::server3::request& req, http::server3::reply& rep) {
    if (req.uri == "/api/status") return jsonReply(rep, storeStatusJson());
    if (req.uri == "/api/time") return jsonReply(rep, clockTimeJson());
    // Built on the first request that gets here and shared by later ones. The paths above are
    // compared whole, so "/api/status?x=1" also ends up here.
    static http::server3::request_handler handler(".");
    handler.handle_request(req, rep);
}

ChainNodeProcess::ChainNodeProcess(const std::string& filter, const std::vector<chaintest::Block>& chain,
                                   const std::vector<chaintest::Record>& records)
    : files_("varnel-chain-node") {
    CFunctions functions;
    std::string text, recordTexts;
    for (const chaintest::Block& b : chain) text += functions.blockJSON(b);
    // The last record gets a separator too, because the child takes a record only when it finds
    // one behind it.
    for (const chaintest::Record& r : records) recordTexts += functions.recordJSON(r) + kRecordSeparator;
    testsupport::spit(files_.path() + "/blocks", text);
    testsupport::spit(files_.path() + "/records", recordTexts);
    child_ = testsupport::startChildTest(
        filter, {{kChainVariable, files_.path() + "/blocks"}, {kRecordsVariable, files_.path() + "/records"}},
        kFdVariable);
    // Without a child there is nothing to read; url_ stays empty and the destructor has nothing to
    // kill.
    if (child_.pid < 0) return;
    // The child writes its port, then a line end, once it serves.
    std::string port;
    // Starts as 0, so that a failed first read is not taken for a line end. For "54321\n" the loop
    // keeps five digits and stops at the line end; eight characters without one, or a read that
    // fails, leave url_ empty.
    char byte = 0;
    while (port.size() < 8 && testsupport::readChildByte(child_, byte, 60000) && byte != '\n') port.push_back(byte);
    if (byte == '\n' && !port.empty()) url_ = "http://127.0.0.1:" + port;
}

ChainNodeProcess::~ChainNodeProcess() {
    if (child_.pid < 0) return;
    // This body runs before files_ is destroyed, so the kill is sent before the directory holding
    // the child's store is removed.
    testsupport::killChildTest(child_);
    close(child_.readyFd);
}

bool serveChainNodeWhenAsked() {
    const char* chainFile = std::getenv(kChainVariable);
    const char* recordsFile = std::getenv(kRecordsVariable);
    const char* fdText = std::getenv(kFdVariable);
    // Checked before the store is touched, so an ordinary run of the program goes on unchanged.
    if (chainFile == nullptr || recordsFile == nullptr || fdText == nullptr) return false;
    const int fd = std::atoi(fdText);
    CPeerFetch::initialize();
    // Inside the parent's directory: this process is killed, and the parent
    // removes its directory.
    chaintest::ScopedStoreDir dir(std::filesystem::path(chainFile).parent_path().string() + "/node");
    const std::vector<chaintest::Block> chain = CFunctions::readBlocks(testsupport::slurp(chainFile));
    if (!chain.empty()) chaintest::putBlocks(chain);
    const std::string records = testsupport::slurp(recordsFile);
    const std::string separator = kRecordSeparator;
    // For "A\n----\nB\n----\n" the records start at 0 and 7; the search from 14 finds nothing and
    // ends the loop. Text behind the last separator would be ignored.
    for (std::size_t start = 0, end; (end = records.find(separator, start)) != std::string::npos;
         start = end + separator.size())
        CMempool().addToQueue(CFunctions().parseRecordJson(records.substr(start, end - start)));
    // Port "0" lets the system choose a free port, which server.port() then tells.
    http::server3::server server("127.0.0.1", "0", handleNodeRequest);
    std::thread thread([&server] { server.run(); });
    const std::string line = std::to_string(server.port()) + "\n";
    // pause() returns after a handled signal, hence the loop. If the line cannot be written whole,
    // the parent cannot learn the port, so the server is stopped and its thread joined; destroying
    // a joinable std::thread would end the program.
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        for (;;) pause();  // until the parent kills this process
    server.stop();
    thread.join();
    return true;
}

}  // namespace peertest
