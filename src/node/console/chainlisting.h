// The coloured console listing of the chain: what the console prints of a
// chain scan's walk (CChainScan::block_listing) and of the legacy block file's
// reader. Each block shows its place in the walk, its previous block,
// number and creator, one line per record the scan took (type, shortened
// keys, amount, time, network, type number, fee, then the record's hash
// check and signature check in green or red) and its own checks (number,
// hash, Merkle root, creator signature). Texts that come from a block have
// their control bytes replaced with "?".
//
// The library only walks; this file formats and writes to the stream the
// console gives it (standard output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "chain/chainscan.h"
#include "ledger/functions.h"

class CChainListing : public CChainScan::block_listing {
public:
    // Writes to out, which must outlive the listing.
    explicit CChainListing(std::ostream& out) : out_(out) {}

    // Takes one block of the walk. The checks of a stretch of blocks are
    // independent of each other, so a stretch is formatted on every core
    // and then written in walk order.
    void block(std::int64_t counter, const CFunctions::block_structure& block,
               const std::vector<std::uint32_t>& listed) override;
    // Writes what is pending and flushes the stream.
    void end() override;

    // The scan for key (CChainScan::scanChain on status) with every block it
    // walks listed to out.
    static void scanChain(CFunctions& status, const std::string& key, std::ostream& out);

    // The legacy block file's reader (CLegacyBlockFile::parseBlockFile on
    // status) with every block it reads listed to out: "    Block " +
    // number + " creator: " + creator, its record lines, then
    // "    Validation [n/a] " and its hash and previous hash. Returns what
    // the reader returns.
    static long parseBlockFile(CFunctions& status, const std::string& key, std::ostream& out);

    // One record line of the listing, line end included: type tag,
    // shortened keys, amount, time, network, type, fee, then the hash check
    // and the signature check in colour. Texts that come from the record
    // have their control bytes replaced with "?".
    static std::string recordLine(const CFunctions::record_structure& record);

private:
    struct pending_block {
        std::int64_t counter;
        CFunctions::block_structure block;
        std::vector<std::uint32_t> listed;
    };
    static constexpr std::size_t kStretch = 256;  // blocks formatted together

    void flush();

    std::ostream& out_;                   // where the listing goes
    std::vector<pending_block> pending_;  // blocks taken and not yet written
};
