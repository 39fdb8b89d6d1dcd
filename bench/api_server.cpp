// A node API over a generated chain, for load tests with wrk (see
// bench/wrk_api.sh): opens a cached store of N blocks (generated once under
// /tmp/varnel-api-bench, 10000 blocks unless told otherwise), serves the
// routes with the HTTP server on 127.0.0.1 and a free port, and prints one
// line "port=P batch_hash=H" (H: the hash of a block with at least 100
// blocks after it) before serving until SIGINT or SIGTERM. The node's
// wallet holds the chain creator's key, so that "/api/status" looks up a
// key's public name as it does on a real node, and the transfers' recipient
// key as a second account, so that the wallet views have a key with a long
// history to show.
//
// With "--appendable" it serves a private copy of the store and appends one
// block on SIGUSR1, made as the generated blocks are (the reward and one
// transfer, signed), printing "appended=N" (N: blocks appended so far): for
// timing the first answers after a new block.
//
// With "--pending N" it first queues N signed transfers in the mempool (the
// mempool view's load), one key paying another with nonces 1 to N.
//
// Usage: api_server [blocks] [--appendable] [--pending N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "http/api/request_handler.h"
#include "http/server/server.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "net/peerfetch.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"

namespace {

using chaintest::Block;
using chaintest::testKey;

const char* const kCacheRoot = "/tmp/varnel-api-bench";
const char* const kCacheFormat = "v1";  // bump when the generated chain changes

// The generated chain's block at slot `number`: the creator's reward and a
// transfer with nonce `nonce`; not sealed.
Block generatedBlock(std::int64_t number, std::int64_t nonce) {
    const chaintest::TestKey& creator = testKey(0);
    Block b;
    b.network = "testnet";
    b.number = number;
    const std::int64_t time = b.number * 15;
    b.time = std::to_string(time);
    b.creator_key = creator.pub;
    b.records.push_back(chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, time));
    b.records.push_back(
        chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(1), testKey(2).pub, 0.25, 0.01, nonce, time));
    return b;
}

// Blocks of the creator's reward and one transfer each, every third slot.
void generateChain(std::size_t size) {
    const chaintest::TestKey& creator = testKey(0);
    testKey(1);
    testKey(2);
    std::vector<Block> blocks(size);
    parallelwork::forEachIndex(size, [&](std::size_t i) {
        blocks[i] = generatedBlock(10 + static_cast<std::int64_t>(i) * 3, static_cast<std::int64_t>(i) + 1);
    });
    benchstore::sealChain(blocks, creator);
    chaintest::putBlocks(blocks);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 10000;
    bool appendable = false;
    std::size_t pending = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--appendable") appendable = true;
        if (arg == "--pending" && i + 1 < argc) pending = static_cast<std::size_t>(std::atol(argv[++i]));
    }
    if (size < 200) {
        std::cerr << "at least 200 blocks\n";
        return 2;
    }
    // Signals are taken by sigwait below, in every thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    CPeerFetch::initialize();

    const std::filesystem::path dir =
        benchstore::cachedStore(kCacheRoot, kCacheFormat, size, "an API chain", [size] { generateChain(size); });
    std::filesystem::current_path(dir);
    std::unique_ptr<benchstore::WorkingCopy> copy;
    if (appendable) copy = std::make_unique<benchstore::WorkingCopy>(kCacheRoot, dir);
    CBlockDB db;
    if (CBlockDB::getDatabase() == nullptr) return 1;
    std::string privateKey, publicKey;
    if (!CWallet::read(privateKey, publicKey) && !CWallet::write(testKey(0).priv, testKey(0).pub)) return 1;
    if (!CWallet::ensureWalletStore()) return 1;
    if (CWallet::listAccounts().size() < 2) {
        const std::string store = CWallet::WALLET_STORE_FILE;
        std::FILE* f = std::fopen(store.c_str(), "a");
        if (f == nullptr) return 1;
        std::fprintf(f, "wallet\t%s\tRecipient\t%s\t%s\n", testKey(2).pub.c_str(), testKey(2).priv.c_str(),
                     testKey(2).pub.c_str());
        std::fclose(f);
    }
    if (pending > 0) {
        CMempool mempool;
        mempool.parseQueueRecords();
        const std::int64_t time = CNetworkTime::getEpoch();
        testKey(3);  // made once here, before the threads read them
        testKey(4);
        std::vector<chaintest::Record> records(pending);
        parallelwork::forEachIndex(pending, [&](std::size_t i) {
            records[i] = chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(3), testKey(4).pub, 0.001, 0,
                                               static_cast<std::int64_t>(i) + 1, time);
        });
        for (const chaintest::Record& r : records)
            if (!mempool.addToQueue(r)) return 1;
    }
    // The block 150 below the tip: a full batch of 100 follows it.
    Block batchStart = db.getBlock(db.getFirstBlockId());
    for (std::size_t i = 0; i + 150 < size; ++i) batchStart = db.getNextBlock(batchStart);

    http::server3::request_handler handler(".");
    http::server3::server server(
        "127.0.0.1", "0",
        [&handler](const http::server3::request& req, http::server3::reply& rep) { handler.handle_request(req, rep); });
    std::thread serving([&server] { server.run(); });
    std::cout << "port=" << server.port() << " batch_hash=" << batchStart.hash << std::endl;

    int signal = 0;
    std::size_t appended = 0;
    for (;;) {
        sigwait(&stopSignals, &signal);
        if (signal != SIGUSR1) break;
        if (!appendable) continue;
        // One more block on the tip, two slots after it, as the generator
        // writes them.
        const Block tip = db.getBlock(db.getLatestBlockId());
        std::vector<Block> next = {generatedBlock(tip.number + 3, static_cast<std::int64_t>(size + appended) + 1)};
        benchstore::sealChain(next, testKey(0), &tip);
        chaintest::putBlock(next.front());
        std::cout << "appended=" << ++appended << std::endl;
    }
    server.stop();
    serving.join();
    CBlockDB::closeDatabase();
    return 0;
}
