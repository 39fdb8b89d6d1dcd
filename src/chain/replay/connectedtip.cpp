#include "chain/replay/connectedtip.h"

#include <string>

#include "chain/replay/blockrefs.h"
#include "chain/replay/walkedview.h"
#include "chain/store/blockdb.h"
#include "chain/store/storeaccess.h"

namespace {

// What the walk keeps: every block's number and hash.
using Walked = CBlockRefs;

CWalkedView<Walked>& walked() {
    static CWalkedView<Walked> view(CWalkedView<Walked>::end_at::links);
    return view;
}

void addBlock(Walked& refs, const CFunctions::block_structure& b) { refs.add(b); }

}  // namespace

CConnectedTip::tip CConnectedTip::current(CBlockDB& db) {
    tip out;
    if (db.getFirstBlockId() < 0) return out;
    walked().with(db, addBlock, [&](const Walked& refs, std::int64_t blocks) {
        out.number = refs.size() > 0 ? refs.number(refs.size() - 1) : -1;
        out.blockCount = blocks;
    });
    const CStoreAccess access;
    const std::string key = CBlockDB::chainMetaKey("connected_latest");
    const std::string text = std::to_string(out.number);
    std::string stored;
    access.readKey(key, stored);
    if (access.open() && stored != text) {
        CStoreAccess::write_batch batch;
        batch.put(key, text);
        access.commit(batch);
    }
    return out;
}

std::int64_t CConnectedTip::blocksThrough(CBlockDB& db, std::int64_t number) {
    if (db.getFirstBlockId() < 0) return 0;
    return walked().with(db, addBlock, [&](const Walked& refs, std::int64_t blocks) {
        // Numbers rise along the walk: search for the first not below `number`.
        std::size_t lo = 0, hi = refs.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (refs.number(mid) < number)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < refs.size() && refs.number(lo) == number ? static_cast<std::int64_t>(lo + 1) : blocks;
    });
}

std::vector<CFunctions::block_structure> CConnectedTip::blocksAfter(CBlockDB& db, std::int64_t after, std::size_t keep,
                                                                    std::int64_t maxBlocks, std::int64_t& count) {
    count = 0;
    std::vector<CFunctions::block_structure> blocks;
    if (db.getFirstBlockId() < 0) return blocks;
    std::vector<std::string> hashes;
    std::vector<std::int64_t> numbers;
    walked().with(db, addBlock, [&](const Walked& refs, std::int64_t) {
        std::size_t end = refs.size();
        if (maxBlocks > 0 && static_cast<std::uint64_t>(maxBlocks) < end) end = static_cast<std::size_t>(maxBlocks);
        // Numbers rise along the walk: the blocks above `after` are its tail.
        std::size_t from = end;
        while (from > 0 && refs.number(from - 1) > after) --from;
        count = static_cast<std::int64_t>(end - from);
        for (std::size_t i = from; i < end && hashes.size() < keep; ++i) {
            hashes.push_back(refs.hash(i));
            numbers.push_back(refs.number(i));
        }
    });
    // Read outside the view's lock, by hash, else from the number's
    // canonical copy, where a walk's step may have found it; a block gone
    // since (the store changed) ends the list there.
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        CFunctions::block_structure block = db.getBlockByHash(hashes[i]);
        if (block.number <= 0 || block.hash != hashes[i]) block = db.getBlock(numbers[i]);
        if (block.number <= 0 || block.hash != hashes[i]) break;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

void CConnectedTip::clear() { walked().clear(); }
