// The legacy yearly block file ("block_YYYY.dat" in the working
// directory): its writer, which appends a block's text form, and its
// reader, which fills a chain-functions status from the blocks in it. The
// block store replaced it; the reader is kept for nodes that still hold one.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "ledger/functions.h"

class CLegacyBlockFile {
public:
    // The status members of `status` are what the operations below fill.
    explicit CLegacyBlockFile(CFunctions& status) : status_(status) {}

    // Appends the block's text form to the current year's block file with a
    // single write (the file is created when missing) and makes it the
    // status's last block. 0 on success; -1, with the status unchanged, when
    // the file cannot be opened or the write fails.
    long addToBlockFile(const CFunctions::block_structure& block);

    // Called with each block the reader reads, once its records are read.
    using block_read = std::function<void(const CFunctions::block_structure&)>;

    // The legacy reader of the current year's block file: every complete
    // block text in it becomes the status's last block in turn (and is
    // handed to `shown`, when given); members and issues are tallied,
    // joining senders are added to the selector's list, `queriedJoined`
    // tells whether the wallet key (which replaces `key` when a wallet can
    // be read) joined, and the chain index file's latest number follows the
    // last block. Returns 0; a file that cannot be opened yields no blocks.
    long parseBlockFile(const std::string& key, const block_read& shown = block_read());

    // "block_" + the four-digit local year of `when` + ".dat".
    static std::string blockFileName(std::time_t when);
    static std::string currentBlockFileName();

private:
    CFunctions& status_;
};
