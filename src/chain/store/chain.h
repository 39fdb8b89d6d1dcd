// The chain index file "chain.index": the first and the latest block number
// as two text lines, "firstBlock:<n>" and "latestBlock:<n>". The file predates
// the block database's own chain metadata, which is what every chain
// operation uses; start-up loads the file, the ordered shutdown writes it back
// and the legacy block-file reader sets the latest number. No decision reads
// the two numbers.
//
// The file is written in place (truncate, write): a crash mid-write can leave
// it short or empty, which is harmless because nothing is decided from it and
// a missing or damaged file simply loads as -1 (or 0) and is written whole at
// the next shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ledger/functions.h"

class CChain {
public:
    // Both numbers become -1, then the file is loaded.
    CChain();
    ~CChain() = default;

    // Reads "chain.index": without a "firstBlock:" marker both numbers stay as
    // they are; otherwise each number is the leading decimal after its marker
    // on the same line (0 when there is no digit). A file with "firstBlock:"
    // but no "latestBlock:" leaves the latest number as it was.
    static void loadFile();
    // Overwrites "chain.index" with the two lines; false when the file cannot
    // be written.
    static bool writeFile();

    // First number = the block's number, then the file is written.
    static bool setFirstBlock(const CFunctions::block_structure& block);
    // Latest number = the block's number; the file is not written.
    static void setLatestBlock(const CFunctions::block_structure& block);
    static std::int64_t getFirstBlock();
    static std::int64_t getLatestBlock();

    // True when the named file opens for reading.
    static bool fileExists(const std::string& name);

    // The file's text for the two numbers.
    static std::string formatIndex(std::int64_t first, std::int64_t latest);

private:
    // Atomic: the relay client's thread may set the latest number while the
    // main thread loads or writes the file.
    static std::atomic<std::int64_t> firstBlock;
    static std::atomic<std::int64_t> latestBlock;
};
