// The record index of the walked chain: the chain from the first block along
// the next-block links to the tip, the walk the ledger replays, indexed by
// record hash and by public key.
//
// - record hash -> the block number, block hash and record index of its
//   first occurrence on the walk;
// - public key -> its entries in chain order: each record it sent or
//   received, and each TRANSFER_CURRENCY or VOTE with a fee above 0 in a
//   block it created; records whose hash occurred earlier are left out, as
//   the ledger skips them;
// - each carry-forward record's credit as the ledger gave it (1 or 0).
//
// The index is kept for as long as the walk it was made from holds and goes
// on block by block as the chain grows (CKeptWalk); it is made again when the
// links it walked change. It covers the whole walk, however long. It holds
// numbers and packed hashes only, never block texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CBlockDB;

class CRecordIndex {
public:
    // What a key's entry stands for.
    enum class role : std::uint8_t {
        sender,     // the record's sender key
        recipient,  // the record's recipient key
        creator,    // creator of the block that earned the record's fee
    };

    // Where a record is on the walk; found false when it is on none.
    struct place {
        bool found = false;
        std::int64_t block = -1;  // number of the block holding it
        std::string block_hash;   // that block's hash
        std::int32_t index = -1;  // its position in the block's records
    };

    // One entry of a key.
    struct entry {
        std::int64_t block = -1;
        std::string block_hash;
        std::int32_t index = -1;
        role kind = role::sender;
    };

    // The first place of a record hash on the walk of the store as it is
    // now. Not found for an empty hash, without a store, or when the first
    // or tip number is below 0.
    static place find(CBlockDB& db, const std::string& hash);
    // find(db, hash).found, without copying the place out.
    static bool contains(CBlockDB& db, const std::string& hash);
    // The entries of a key in chain order (a record giving two entries gives
    // them in the order sender, recipient, creator); with `limit` above 0
    // only the last `limit` of them, which is what a view listing the newest
    // entries reads. Empty for an empty key.
    static std::vector<entry> entriesOf(CBlockDB& db, const std::string& key, std::size_t limit = 0);
    // The ledger's credit for the carry-forward record with this hash: 1
    // when it earned its sender a unit, 0 when not, -1 when the hash is no
    // carry-forward record of the walk.
    static int carryForwardCredit(CBlockDB& db, const std::string& hash);
    // The number of blocks the index covers (the walk's length).
    static std::int64_t blockCount(CBlockDB& db);

    // Forgets the index; the next call walks afresh (tests, benchmarks).
    static void clear();
};
