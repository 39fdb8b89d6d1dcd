// The chain index file "chain.index": the first and the latest block number
// as two text lines, "firstBlock:<n>" and "latestBlock:<n>", and when known
// a third, "blockCount:<n>", the number of blocks stored. The block store
// keeps the file current with every write that changes one of them, so that
// at its next open it can tell what it held from what leveldb recovered: a
// log cut short or damaged loses the writes it held, and the file says how
// many blocks they were. Start-up loads the file, the ordered shutdown
// writes it back and the legacy block-file reader sets the latest number.
//
// The file is written in place (truncate, write): a crash mid-write can leave
// it short, and then its count line, the last and ended by a line end, is
// missing; a file without one is never taken as the store's former state.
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

    // Reads "chain.index": without a "firstBlock:" marker the numbers stay as
    // they are; otherwise each number is the leading decimal after its marker
    // on the same line (0 when there is no digit). A file with "firstBlock:"
    // but no "latestBlock:" leaves the latest number as it was. The count is
    // taken only from a whole "blockCount:" line of digits; otherwise it is
    // -1 (not known).
    static void loadFile();
    // Overwrites "chain.index" with the two lines, and the count line when
    // the count is known; false when the file cannot be written.
    static bool writeFile();
    // The store's state after a write or an open: the three numbers become
    // these, and the file is written when one of them changed, or always
    // when asked. Serialised with writeFile.
    static void noteStore(std::int64_t first, std::int64_t latest, std::int64_t count, bool always = false);
    // The store was erased: the numbers become -1, -1 and 0, and the file,
    // which describes the erased chain, is removed (the next write that
    // stores a block writes it again).
    static void noteErased();
    // The blocks stored as the file last said or the store last noted; -1
    // when not known.
    static std::int64_t getBlockCount();

    // First number = the block's number, then the file is written.
    static bool setFirstBlock(const CFunctions::block_structure& block);
    // Latest number = the block's number; the file is not written.
    static void setLatestBlock(const CFunctions::block_structure& block);
    static std::int64_t getFirstBlock();
    static std::int64_t getLatestBlock();

    // True when the named file opens for reading.
    static bool fileExists(const std::string& name);

    // The file's text for the numbers; the count line only for a count of 0
    // or more.
    static std::string formatIndex(std::int64_t first, std::int64_t latest, std::int64_t count = -1);

private:
    // Atomic: the relay client's thread may set the latest number while the
    // main thread loads or writes the file.
    static std::atomic<std::int64_t> firstBlock;
    static std::atomic<std::int64_t> latestBlock;
    static std::atomic<std::int64_t> blockCount;
};
