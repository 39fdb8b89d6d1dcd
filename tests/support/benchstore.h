// Shared parts of the benchmark programs that run on large generated chains:
// spreading the signing over every core, sealing a generated chain, the
// chains that several of them generate, writing them into the store, keeping
// each generated store once in a cache directory under /tmp, and working on
// a private copy of a cached store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "ledger/parallelwork.h"
#include "support/chainfixture.h"

namespace benchstore {

// Links the blocks in order, the first one to `parent` (previous number -1
// and no previous hash when null), gives each its records Merkle root and
// hash, then signs every block hash with the creator's key in parallel. The
// hashes come first and in chain order: each block names its parent's hash.
void sealChain(std::vector<chaintest::Block>& blocks, const chaintest::TestKey& creator,
               const chaintest::Block* parent = nullptr);

// A valid chain of `size` blocks at consecutive slots ending `below` slots
// under the clock's, made by key 0: the first block holds its JOIN, which
// makes it the only member and so the selected creator of every slot; every
// block its reward and every later one `transfers` transfers of the creator
// to itself (no fee; the nonces run on from block to block). Signed on every
// core and sealed; not stored.
std::vector<chaintest::Block> soloCreatorChain(std::size_t size, std::int64_t below, std::size_t transfers = 0);

// The records a benchmark adds to block `i` (numbered `number`) of
// putPaymentChain beyond its reward and transfer, made by the block's
// `payer`. Called on every core at once.
using ExtraRecords = std::function<void(std::size_t i, std::int64_t number, const chaintest::TestKey& payer,
                                        std::vector<chaintest::Record>& records)>;

// Writes a chain of `size` blocks into "./blockdb" of the working directory
// with chaintest::putBlocks (which checks nothing): block i is numbered
// 10 + 3i + i % 3 and made by key 0, and holds key 0's reward, a transfer of
// 0.25 (fee 0.01) from key 1 + i % 4 to the next of the four payers, then
// what `extra` adds (nothing when empty). Signed on every core.
void putPaymentChain(std::size_t size, const ExtraRecords& extra = {});

// A block two slots after `parent`, made by `creator`, holding `records`,
// with its records Merkle root and hash but no signature: what the
// benchmarks store on a tip with chaintest::putBlock, which checks nothing.
chaintest::Block unsignedChild(const chaintest::Block& parent, const chaintest::TestKey& creator,
                               std::vector<chaintest::Record> records);

// The slots of the three epochs around the tip's (the one before, its own
// and the next), which the explorer's epoch view shows.
struct EpochWindow {
    std::int64_t from = 0, to = -1;
};
EpochWindow tipEpochWindow(CBlockDB& db);

// Resident set size of this process in bytes.
double residentBytes();

// Removes the blocks `added` stored one after another above `oldTip`, with
// their indexes, and makes `oldTip` the tip again.
void removeAbove(const chaintest::Block& oldTip, const std::vector<chaintest::Block>& added);

// The cached store <root>/<format>-<size>. Makes `root` and sets HOME to it
// (the store announces a data directory under HOME). When the store is
// missing, runs `generate` with a fresh temporary directory as the working
// directory, closes the store and renames the directory into place, so an
// interrupted run leaves no half-made store behind. `what` names the chain
// in the progress line. The block store handle must be closed on entry; the
// working directory is left anywhere but in the returned directory.
std::filesystem::path cachedStore(const std::string& root, const std::string& format, std::size_t size,
                                  const std::string& what, const std::function<void()>& generate);

// Makes the cached store of cachedStore the working directory with the block
// store open; nothing when the store of that root, format and size is the
// one open already (false then, true after a switch). Before a switch, the
// block store and the user index are closed and every chain cache is
// dropped. Aborts when the store cannot be opened.
bool useCachedStore(const std::string& root, const std::string& format, std::size_t size, const std::string& what,
                    const std::function<void()>& generate);

// A private copy of a cached store as the working directory, for runs that
// change the store: <root>/work-<pid>, made afresh. On destruction the
// store is closed, the working directory goes back to `root` and the copy
// is removed.
class WorkingCopy {
public:
    WorkingCopy(const std::filesystem::path& root, const std::filesystem::path& cached);
    ~WorkingCopy();
    WorkingCopy(const WorkingCopy&) = delete;
    WorkingCopy& operator=(const WorkingCopy&) = delete;

private:
    std::filesystem::path root_;
    std::filesystem::path work_;
};

}  // namespace benchstore
