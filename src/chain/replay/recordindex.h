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

#include "chain/rules/hashset.h"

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

    // A point on the index's walk: which walk (each walk made afresh from
    // the first block is another) and how many blocks it held then.
    struct mark {
        std::uint64_t walk = 0;
        std::int64_t blocks = -1;
    };
    // Brings the index up to the store as it is now and sets `now` to its
    // mark. When `since` lies on the same walk, not too far back, puts in
    // `found` the record hashes first found in the blocks walked after it
    // (packed, in walk order) and returns true: a hash that was not on the
    // walk at `since` is on it now exactly when it is among them. False when
    // the walk was made afresh since, or went on too far, and every hash
    // must be looked up again.
    static bool firstFoundSince(CBlockDB& db, const mark& since, mark& now, std::vector<CPackedHash>& found);

    // Forgets the index; the next call walks afresh (tests, benchmarks).
    static void clear();
};
