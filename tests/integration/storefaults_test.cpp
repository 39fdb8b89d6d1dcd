// A real creator node whose store lies on a small filesystem of its own:
// the disk fills to the last byte, or leaves too little room for a table
// that a compaction writes, and then space returns. The node refuses what
// it cannot store, makes blocks again within seconds with no restart, and
// after a clean restart still holds every block it served as its tip and
// every send it acknowledged.
//
// The filesystem is a tmpfs mounted over the node's "blockdb" in a mount
// namespace that a sleeping process holds, so that the node stops and
// starts again on it; nothing outside the namespace sees it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <leveldb/db.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/userdb.h"
#include "ledger/filelogger.h"
#include "ledger/wallet.h"
#include "support/chainfixture.h"
#include "support/chainnode.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/peerfixture.h"
#include "support/polluntil.h"
#include "support/spawnlogged.h"
#include "support/workdir.h"
#include "support/sanitizers.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::contains;
using testsupport::TestNode;

// A tmpfs of `size` over dir + "/blockdb", in a mount namespace held by a
// process of its own until this ends.
class PrivateStoreDisk {
public:
    PrivateStoreDisk(const std::string& dir, const std::string& size) : dir_(dir), log_(dir + "/holder.log") {
        std::filesystem::create_directories(dir + "/blockdb");
        const std::string script =
            "cd '" + dir + "' && mount -t tmpfs -o size=" + size + " tmpfs blockdb && exec sleep 100000";
        holder_ =
            testsupport::spawnLogged({"unshare", "-m", "-r", "--propagation", "private", "sh", "-c", script}, log_);
        const bool mounted = holder_ > 0 && testsupport::pollUntil(Clock::now() + std::chrono::seconds(10), [&] {
                                 return contains(testsupport::slurp("/proc/" + std::to_string(holder_) + "/mountinfo"),
                                                 " " + dir + "/blockdb ");
                             });
        if (!mounted) failure_ = "no tmpfs in a private mount namespace here: " + testsupport::slurp(log_);
    }
    ~PrivateStoreDisk() {
        if (holder_ <= 0) return;
        ::kill(holder_, SIGKILL);
        testsupport::waitExit(holder_, 5000);
    }
    // Why the filesystem could not be made; empty when it was.
    const std::string& failure() const { return failure_; }
    // The words that start a program in the namespace, in dir.
    std::vector<std::string> wrapper() const { return {"nsenter", "-t", std::to_string(holder_), "-U", "-m", "-w"}; }
    // The store's directory as this process reaches it.
    std::string store() const { return "/proc/" + std::to_string(holder_) + "/root" + dir_ + "/blockdb"; }
    // Fills the filesystem, then gives `leave` bytes back.
    void fill(off_t leave) {
        const int fd = ::open((store() + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string chunk(1 << 16, 'f');
        for (std::size_t step = chunk.size(); step > 0; step /= 2)
            while (::write(fd, chunk.data(), step) == static_cast<ssize_t>(step)) {}
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (leave > 0) {
            ASSERT_EQ(::ftruncate(fd, size > leave ? size - leave : 0), 0);
        }
        ::close(fd);
    }
    // Space returns.
    void release() { std::filesystem::remove(store() + "/filler"); }

private:
    std::string dir_;
    std::string log_;
    pid_t holder_ = -1;
    std::string failure_;
};

// Every tip the node's status named while this lived, by number and hash.
class TipRecorder {
public:
    explicit TipRecorder(unsigned short port)
        : thread_([this, port] {
              while (!stop_.load()) {
                  const std::string status = testsupport::nodeApi(port, "GET", "/api/status");
                  const std::string hash = testsupport::jsonField(status, "latest_block_hash");
                  if (!hash.empty()) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      tips_.emplace(testsupport::jsonField(status, "latest_block_id"), hash);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          }) {}
    ~TipRecorder() { stop(); }
    std::set<std::pair<std::string, std::string>> stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return tips_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> tips_;
    std::thread thread_;  // last: it uses the members above
};

// A send of 0.001 to a fixed address: the whole answer, status line first.
std::string sendAnswer(unsigned short port) {
    const std::string body = "recipient=" + chaintest::testKey(1).pub + "&amount=0.001&fee=0";
    return testsupport::exchange(
        port, "POST /api/wallet/send HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

bool acknowledged(const std::string& answer) { return answer.rfind("HTTP/1.0 202", 0) == 0; }

std::string sentHash(const std::string& answer) {
    return testsupport::jsonField(answer.substr(answer.find("\r\n\r\n") + 4), "hash");
}

std::vector<std::pair<std::string, std::string>> creatorEnv(const TestNode& node) {
    // The node's clock 13 seconds into a slot: its first slot after the
    // genesis begins 2 seconds later.
    const long now = static_cast<long>(std::time(nullptr));
    return {{"HOME", node.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", std::to_string(13 - now % 15)}};
}

// What a fault and the space returning must leave: the node was refusing
// while it could not write and made a block within 10 s of the space
// returning (checked by the caller); here the sends after that, a clean
// restart, and every served tip and acknowledged send still held.
void expectEverythingAcknowledgedHeld(TestNode& node, TipRecorder& recorder, std::vector<std::string> sends) {
    for (int i = 0; i < 2; ++i) {
        const std::string answer = sendAnswer(node.port);
        ASSERT_TRUE(acknowledged(answer)) << answer;
        sends.push_back(sentHash(answer));
    }
    const std::int64_t tip = testsupport::latestBlockOf(node.port);
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
        return testsupport::latestBlockOf(node.port) > tip;
    })) << node.log();
    const std::set<std::pair<std::string, std::string>> tips = recorder.stop();
    node.stop();
    ASSERT_EQ(node.process->waitExit(1000), 0) << node.log();
    EXPECT_FALSE(contains(node.logFile(), "were lost")) << node.logFile();

    node.args = {"--node-port", std::to_string(node.port), "--headless"};
    node.start();
    ASSERT_TRUE(node.process->waitForOutput(" Headless mode.          [on] \n")) << node.log();
    EXPECT_FALSE(contains(node.process->errors(), "were lost")) << node.log();
    for (const auto& [number, hash] : tips)
        EXPECT_TRUE(contains(testsupport::nodeApi(node.port, "GET", "/api/blocks/hash/" + hash), hash))
            << "block " << number << " " << hash << " was the tip and is gone";
    const std::string mempool = testsupport::nodeApi(node.port, "GET", "/api/mempool");
    for (const std::string& hash : sends) {
        const bool inChain = !testsupport::nodeApi(node.port, "GET", "/api/exchange/tx/" + hash).empty();
        EXPECT_TRUE(inChain || contains(mempool, hash)) << "the acknowledged send " << hash << " is gone";
    }
    node.stop();
}

// Space returns: a block follows within 10 s, and the log says so.
void expectBlocksWithinTenSecondsOfSpace(TestNode& node, PrivateStoreDisk& disk) {
    const std::int64_t tip = testsupport::latestBlockOf(node.port);
    disk.release();
    const auto released = Clock::now();
    ASSERT_TRUE(testsupport::pollUntil(released + std::chrono::seconds(10), [&] {
        return testsupport::latestBlockOf(node.port) > tip;
    })) << node.logFile();
    EXPECT_TRUE(contains(node.logFile(), "Block store writes succeed again.\n")) << node.logFile();
    EXPECT_TRUE(contains(node.logFile(), "Block builder resumes: the block store takes writes again.\n"));
}

// The builder's refusal while the store cannot write names what to do.
bool builderPausedForTheStore(const TestNode& node) {
    return contains(node.logFile(), "Block builder paused: the block store cannot be written (") &&
           contains(node.logFile(), "Free space on the disk that holds ./blockdb: block creation resumes by itself");
}

TEST(StoreFaults, ADiskFullToTheLastByteThenSpaceAgainLosesNothingAcknowledged) {
    TestNode node("varnel-fullstore-", "creator");
    PrivateStoreDisk disk(node.dir.path(), "8m");
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    node.wrapper = disk.wrapper();
    node.args = {"genesis", "fullnet", "--node-port", std::to_string(node.port), "--headless"};
    node.env = creatorEnv(node);
    node.start();
    TipRecorder recorder(node.port);
    std::vector<std::string> sends;
    const std::string first =
        testsupport::sendWhenSpendable(node, chaintest::testKey(1).pub, "0.001", std::chrono::seconds(60));
    ASSERT_EQ(testsupport::jsonField(first, "status"), "ok") << first << node.log();
    sends.push_back(testsupport::jsonField(first, "hash"));

    disk.fill(0);
    // What still fits in the log's last page is taken (and must be kept);
    // then sends are refused with the reason and what to do.
    std::string refused;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        const std::string answer = sendAnswer(node.port);
        if (acknowledged(answer)) sends.push_back(sentHash(answer));
        refused = acknowledged(answer) ? std::string() : answer;
        return !refused.empty();
    }));
    EXPECT_TRUE(contains(refused, "unable to queue record: the block store cannot be written (IO error: ")) << refused;
    EXPECT_TRUE(contains(refused, "No space left on device); free space on the disk that holds ./blockdb")) << refused;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        return builderPausedForTheStore(node);
    })) << node.logFile();

    expectBlocksWithinTenSecondsOfSpace(node, disk);
    expectEverythingAcknowledgedHeld(node, recorder, sends);
}

// Puts the padding of round `round` into the store at path: keys on both
// sides of every key the node writes, so that the table leveldb makes of
// them at its next open stays at level 0, with a value that does not
// compress. Each open makes a table of what the one before wrote.
void padStore(const std::string& path, int round, std::size_t& levelZero) {
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(CBlockDB::storeOptions(), path, &db).ok());
    std::string files;
    ASSERT_TRUE(db->GetProperty("leveldb.num-files-at-level0", &files));
    levelZero = std::stoul(files);
    std::mt19937 random(round);
    std::string noise(96 << 10, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "a:padding:" + std::to_string(round), noise).ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "zz:padding:" + std::to_string(round), noise).ok());
    delete db;
}

TEST(StoreFaults, ACompactionWithoutRoomThenSpaceAgainLosesNothingAcknowledged) {
#if defined(VARNEL_UNDER_TSAN)
    // The system's leveldb is built without ThreadSanitizer: its compaction
    // thread copies table blocks that another thread read through the C++
    // library, a stack ThreadSanitizer cannot follow back into leveldb, so
    // leveldb's own ordering of them reads as a race no suppression names.
    GTEST_SKIP() << "leveldb's compaction thread is not instrumented";
#endif
    TestNode node("varnel-compactstore-", "creator");
    // A chain of its own first, on the ordinary disk.
    node.args = {"genesis", "compactnet", "--node-port", std::to_string(node.port), "--headless"};
    node.env = creatorEnv(node);
    node.start();
    const std::string first =
        testsupport::sendWhenSpendable(node, chaintest::testKey(1).pub, "0.001", std::chrono::seconds(60));
    ASSERT_EQ(testsupport::jsonField(first, "status"), "ok") << first << node.log();
    node.stop();
    ASSERT_EQ(node.process->waitExit(1000), 0) << node.log();
    // Three tables at level 0 and a log: the next open makes the fourth,
    // which starts a compaction of all of them at once.
    const std::string prepared = node.dir.path() + "/prepared";
    std::size_t levelZero = 0;
    for (int round = 0; levelZero < 3 && round < 8; ++round)
        ASSERT_NO_FATAL_FAILURE(padStore(node.dir.path() + "/blockdb", round, levelZero));
    ASSERT_EQ(levelZero, 3u);
    std::filesystem::rename(node.dir.path() + "/blockdb", prepared);

    PrivateStoreDisk disk(node.dir.path(), "8m");
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    for (const auto& e : std::filesystem::directory_iterator(prepared))
        std::filesystem::copy_file(e.path(), disk.store() + "/" + e.path().filename().string());
    // Room for the open's new table and for blocks, not for the compaction.
    disk.fill(400 << 10);
    node.wrapper = disk.wrapper();
    node.args = {"--node-port", std::to_string(node.port), "--headless"};
    node.env = {{"HOME", node.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    node.start();
    TipRecorder recorder(node.port);
    ASSERT_TRUE(
        testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] { return builderPausedForTheStore(node); }))
        << node.log() << node.logFile();
    EXPECT_TRUE(contains(node.logFile(), "Block store write failed: IO error: ")) << node.logFile();
    EXPECT_TRUE(contains(node.logFile(), "No space left on device")) << node.logFile();

    expectBlocksWithinTenSecondsOfSpace(node, disk);
    expectEverythingAcknowledgedHeld(node, recorder, {testsupport::jsonField(first, "hash")});
}

TEST(ChainNode, Serve) {
    if (!peertest::serveChainNodeWhenAsked()) GTEST_SKIP() << "run by ChainNodeProcess";
}

// A store of `chain` in dir, written as a node leaves it (its log turned
// into a table by a second open), with the wallet of the chain's creator;
// then its first table file cut in half. The name of the cut file.
std::string storeWithACutTable(const std::string& dir, const std::vector<chaintest::Block>& chain) {
    testsupport::inStoreOf(dir, [&] {
        peertest::storeChain(chain);
        ASSERT_TRUE(CWallet::write(chaintest::testKey(0).priv, chaintest::testKey(0).pub));
        CBlockDB::closeDatabase();
        CBlockDB::getDatabase();
    });
    std::vector<std::filesystem::path> tables;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/blockdb"))
        if (e.path().extension() == ".ldb") tables.push_back(e.path());
    std::sort(tables.begin(), tables.end());
    if (tables.empty()) return std::string();
    std::filesystem::resize_file(tables[0], std::filesystem::file_size(tables[0]) / 2);
    return tables[0].filename().string();
}

// What the store holds: its table files by name with their bytes, then the
// bytes of its logs (leveldb's own open numbers a new manifest and log,
// whatever it finds).
std::vector<std::string> storeContents(const std::string& dir) {
    std::vector<std::string> files;
    std::string logs;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/blockdb")) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".ldb") files.push_back(name + " " + testsupport::slurp(e.path().string()));
        if (e.path().extension() == ".log") logs += testsupport::slurp(e.path().string());
    }
    std::sort(files.begin(), files.end());
    files.push_back("logs " + logs);
    return files;
}

// A table file cut in half is named with what it cost, and a node with no
// peer to fetch the blocks from stops with the advice of a damaged store,
// leaving every file of it as it was.
TEST(StoreFaults, ADamagedTableStopsALoneNodeWithAdviceAndTheStoreLeftAsItIs) {
    testsupport::TempDir dir("varnel-cuttable");
    const std::vector<chaintest::Block> chain = peertest::validChain(300);
    const std::string cut = storeWithACutTable(dir.path(), chain);
    ASSERT_FALSE(cut.empty());
    const std::vector<std::string> before = storeContents(dir.path());

    testsupport::NodeProcess node(dir.path(), {"--headless"}, testsupport::NodeProcess::input::none,
                                  {{"HOME", dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}});
    const int status = node.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << node.output() << node.errors();
    EXPECT_TRUE(contains(node.output(),
                         " Error: unable to open block database: the store is damaged (see above for what to do).\n"))
        << node.output();
    EXPECT_FALSE(contains(node.output(), "Validating chain")) << node.output();
    const std::string report = " The block store is damaged: its table file " + cut + " (cut short: ";
    EXPECT_TRUE(contains(node.errors(), report)) << node.errors();
    EXPECT_TRUE(contains(node.errors(),
                         " cannot be read, so 300 of the 300 blocks it held cannot be read; the chain "
                         "now ends at block -1 (it ended at block " +
                             std::to_string(chain.back().number) + ").\n  A sync with a peer fetches them again.\n"))
        << node.errors();
    EXPECT_TRUE(contains(node.errors(), " Stop the node, move './blockdb' aside")) << node.errors();
    EXPECT_TRUE(contains(testsupport::slurp(dir.path() + "/" + CFileLogger::currentLogFileName()), report));
    EXPECT_TRUE(storeContents(dir.path()) == before) << "the store is left as it is";
}

// A follower whose one table was cut in half names the damage and takes
// the chain from its peer again.
TEST(StoreFaults, AFollowerWithADamagedTableRefillsFromItsPeer) {
    const std::vector<chaintest::Block> chain = peertest::validChain(300);
    peertest::ChainNodeProcess peer("ChainNode.Serve", chain);
    ASSERT_FALSE(peer.url().empty());
    TestNode follower("varnel-cutfollower-", "follower");
    ASSERT_FALSE(storeWithACutTable(follower.dir.path(), chain).empty());
    follower.args = {"--headless", "--node-port", std::to_string(follower.port), "--peer", peer.url()};
    follower.env = {{"HOME", follower.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    follower.start();
    ASSERT_TRUE(follower.process->waitForOutput(" Headless mode.          [on] \n")) << follower.log();
    EXPECT_TRUE(contains(follower.process->errors(), "A sync with a peer fetches them again.")) << follower.log();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(90), [&] {
        return testsupport::latestBlockOf(follower.port) == chain.back().number;
    })) << follower.log();
    for (const chaintest::Block& b : chain)
        ASSERT_TRUE(contains(testsupport::nodeApi(follower.port, "GET", "/api/blocks/hash/" + b.hash), b.hash))
            << "block " << b.number;
    follower.stop();
}

}  // namespace
