/*
 * Generates large signed chains for benchmarks, writes them to a LevelDB store and reuses finished
 * stores from a cache directory. Records are filled in on several threads, then sealChain links
 * and hashes the blocks one by one and signs them in parallel; putPaymentChain stores its result,
 * while soloCreatorChain returns it. useCachedStore gets its directory from cachedStore, which
 * calls the generator only when that directory is missing. The store is found through the working
 * directory and its handle is shared by the process, so the handle has to be closed before the
 * directory changes.
 */
#include "support/benchstore.h"

#include <unistd.h>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "chain/store/blockdb.h"
#include "chain/chaincaches.h"
#include "chain/rules/selector.h"
#include "chain/store/storekeys.h"
#include "chain/store/userdb.h"
#include "ledger/ecdsacrypto.h"

namespace benchstore {

// Epochs count from 0 at the first block. With first 1000, a size of 100 and the tip in epoch 2,
// the window runs from 1100 to 1399. With the tip in epoch 0 it starts at 900, below the first
// block.
EpochWindow tipEpochWindow(CBlockDB& db) {
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t size = CSelector::getEpochSizeBlocks();
    const std::int64_t epoch = CSelector::getEpochForBlock(db.getLatestBlockId(), first);
    return {first + (epoch - 1) * size, first + (epoch + 2) * size - 1};
}

// The kernel gives both figures in pages, hence the factor. If the file can't be read, the result
// is 0.
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

namespace fs = std::filesystem;
using chaintest::Block;

void sealChain(std::vector<Block>& blocks, const chaintest::TestKey& creator, const Block* parent) {
    CFunctions functions;
    // Has to stay serial, since each block takes the finished hash of the one before. The records
    // must be final on entry, because the Merkle root is taken from them here.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        Block& b = blocks[i];
        const Block* p = i == 0 ? parent : &blocks[i - 1];
        b.previous_block_id = p ? p->number : -1;
        b.previous_block_hash = p ? p->hash : std::string();
        b.records_merkle_root = functions.getRecordsMerkleRoot(b.records);
        b.hash = functions.getBlockHash(b);
    }
    // A signature covers only its block's own hash, and each index touches only its own block, so
    // the threads need no lock.
    parallelwork::forEachIndex(blocks.size(), [&](std::size_t i) {
        blocks[i].signature.clear();
        CECDSACrypto().SignMessage(creator.priv, blocks[i].hash, blocks[i].signature);
    });
}

std::vector<Block> soloCreatorChain(std::size_t size, std::int64_t below, std::size_t transfers) {
    const chaintest::TestKey& creator = chaintest::testKey(0);
    // With the clock at slot 1000, a size of 10 and `below` 5, the blocks are 985 to 994; even
    // with `below` 0 the last one lies a slot before the clock's.
    const std::int64_t first = CSelector::getCurrentTimeBlock() - static_cast<std::int64_t>(size) - below;
    std::vector<Block> blocks(size);
    parallelwork::forEachIndex(size, [&](std::size_t i) {
        Block& b = blocks[i];
        b.network = "testnet";
        b.number = first + static_cast<std::int64_t>(i);
        b.time = std::to_string(b.number * 15);
        b.creator_key = creator.pub;
        const std::int64_t time = b.number * 15;
        if (i == 0)
            b.records.push_back(chaintest::makeRecord(CFunctions::JOIN_NETWORK, creator, "", 0, 0, 0, time, "kay"));
        b.records.push_back(chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, time));
        // The nonce is worked out from the indexes, so threads share no counter: with 3 transfers,
        // block 1 gets 1 to 3 and block 2 gets 4 to 6. The test for i > 0 also keeps the unsigned
        // i - 1 from wrapping in the first block.
        for (std::size_t k = 0; i > 0 && k < transfers; ++k)
            b.records.push_back(chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, creator, creator.pub, 0.5, 0,
                                                      static_cast<std::int64_t>((i - 1) * transfers + k + 1), time));
    });
    sealChain(blocks, creator);
    return blocks;
}

void putPaymentChain(std::size_t size, const ExtraRecords& extra) {
    constexpr int kPayers = 4;
    const chaintest::TestKey& creator = chaintest::testKey(0);
    for (int i = 0; i <= kPayers; ++i) chaintest::testKey(i);  // derived once, before the threads
    std::vector<Block> blocks(size);
    parallelwork::forEachIndex(size, [&](std::size_t i) {
        // Gives 10, 14, 18, 19, 23 and so on: rising, but with gaps of 4, 4 and 1, so the chain
        // has empty slots as well as neighbours.
        const std::int64_t number = 10 + static_cast<std::int64_t>(i) * 3 + static_cast<std::int64_t>(i % 3);
        const std::int64_t time = number * 15;
        // Payers take turns and the last pays the first: block 3 is paid by key 4 to key 1. Each
        // returns after four blocks, so i / kPayers + 1 gives its nonces 1, 2, 3 without a gap.
        const chaintest::TestKey& payer = chaintest::testKey(1 + static_cast<int>(i % kPayers));
        const chaintest::TestKey& payee = chaintest::testKey(1 + static_cast<int>((i + 1) % kPayers));
        Block& b = blocks[i];
        b.network = "testnet";
        b.number = number;
        b.time = std::to_string(time);
        b.creator_key = creator.pub;
        b.records.push_back(chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, time));
        b.records.push_back(chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, payer, payee.pub, 0.25, 0.01,
                                                  static_cast<std::int64_t>(i / kPayers) + 1, time));
        // Runs before sealing, so the added records are part of the Merkle root. The test is
        // needed because calling an empty std::function throws.
        if (extra) extra(i, number, payer, b.records);
    });
    sealChain(blocks, creator);
    chaintest::putBlocks(blocks);
}

Block unsignedChild(const Block& parent, const chaintest::TestKey& creator, std::vector<chaintest::Record> records) {
    Block next;
    next.network = "testnet";
    next.number = parent.number + 2;
    next.time = std::to_string(next.number * 15);
    next.previous_block_id = parent.number;
    next.previous_block_hash = parent.hash;
    next.creator_key = creator.pub;
    next.records = std::move(records);
    // Reads next.records, as the parameter has been moved from by now. The hash comes last, once
    // the fields above are set.
    next.records_merkle_root = CFunctions().getRecordsMerkleRoot(next.records);
    next.hash = CFunctions().getBlockHash(next);
    return next;
}

void removeAbove(const Block& oldTip, const std::vector<Block>& added) {
    // A single batch, so the blocks and their indexes go together or not at all.
    leveldb::WriteBatch undo;
    Block parent = oldTip;
    // The links to a next block are stored under the parent, so `parent` trails one step behind.
    // With old tip 100 and added 102 and 104, the links of 100 and 102 are deleted. `added` must
    // therefore be in chain order.
    for (const Block& b : added) {
        undo.Delete(CBlockDB::blockHashKey(b.hash));
        undo.Delete(CBlockDB::forkBlockKey(b));
        undo.Delete(CBlockDB::canonicalHashKey(b.number));
        undo.Delete(storekeys::canonicalBlockKey(b.number));
        undo.Delete(storekeys::nextBlockIdKey(parent.number));
        undo.Delete(CBlockDB::nextHashKey(parent.hash));
        parent = b;
    }
    CBlockDB::commitBatch(CBlockDB::getDatabase(), undo, true);
    CBlockDB().setLatestBlockId(oldTip.number);
}

fs::path cachedStore(const std::string& root, const std::string& format, std::size_t size, const std::string& what,
                     const std::function<void()>& generate) {
    fs::create_directories(root);
    setenv("HOME", root.c_str(), 1);
    const fs::path dir = fs::path(root) / (format + "-" + std::to_string(size));
    if (!fs::exists(dir)) {
        // The process id keeps two runs from generating in the same place, and a leftover under
        // the same id is cleared first. It lies beside the final directory, so the rename stays
        // within `root`. `root` has to be an absolute path: once the working directory is here, a
        // relative one would be looked up inside it.
        const fs::path tmp = dir.string() + ".tmp-" + std::to_string(getpid());
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        fs::current_path(tmp);
        std::cerr << "generating " << what << " of " << size << " blocks in " << dir << " ...\n";
        generate();
        // The store must be closed and the directory left before the rename, or the process would
        // carry on with an open store and a working directory inside the finished copy.
        CBlockDB::closeDatabase();
        fs::current_path(root);
        fs::rename(tmp, dir);
    }
    return dir;
}

bool useCachedStore(const std::string& root, const std::string& format, std::size_t size, const std::string& what,
                    const std::function<void()>& generate) {
    // Remembers across calls which store this process has open. `what` is left out of the key, as
    // it only words the progress line.
    static std::string open;
    const std::string which = root + "|" + format + "|" + std::to_string(size);
    if (open == which) return false;
    CBlockDB::closeDatabase();
    CUserDB::closeDatabase();
    clearChainCaches();
    // Forgotten before the switch and set again only once the new store is open. If generating
    // throws, the next call starts over instead of taking the closed store for the open one.
    open.clear();
    std::filesystem::current_path(cachedStore(root, format, size, what, generate));
    if (CBlockDB::getDatabase() == nullptr) std::abort();
    open = which;
    return true;
}

WorkingCopy::WorkingCopy(const fs::path& root, const fs::path& cached)
    : root_(root), work_(root / ("work-" + std::to_string(getpid()))) {
    // A leftover directory of the same process id would make the copy fail on files that already
    // exist.
    fs::remove_all(work_);
    fs::copy(cached, work_, fs::copy_options::recursive);
    fs::current_path(work_);
}

// The store is closed and the directory left before its files go. Removal uses the error_code form
// because an exception leaving a destructor would end the program; on failure the copy just stays
// on disk.
WorkingCopy::~WorkingCopy() {
    CBlockDB::closeDatabase();
    fs::current_path(root_);
    std::error_code ec;
    fs::remove_all(work_, ec);
}

}  // namespace benchstore
