#include "chain/replay/connectedtip.h"

#include <string>

#include "chain/replay/walkedview.h"
#include "chain/store/blockdb.h"
#include "chain/store/storeaccess.h"

namespace {

// What the walk keeps: the number of its last block.
struct LastBlock {
    std::int64_t number = -1;
};

CWalkedView<LastBlock>& walked() {
    static CWalkedView<LastBlock> view(CWalkedView<LastBlock>::end_at::links);
    return view;
}

}  // namespace

CConnectedTip::tip CConnectedTip::current(CBlockDB& db) {
    tip out;
    if (db.getFirstBlockId() < 0) return out;
    walked().with(
        db, [](LastBlock& last, const CFunctions::block_structure& b) { last.number = b.number; },
        [&](const LastBlock& last, std::int64_t blocks) {
            out.number = last.number;
            out.blockCount = blocks;
        });
    const CStoreAccess access;
    const std::string key = CBlockDB::chainMetaKey("connected_latest");
    const std::string text = std::to_string(out.number);
    std::string stored;
    access.readKey(key, stored);
    if (access.open() && stored != text) {
        CStoreAccess::Batch batch;
        batch.put(key, text);
        access.commit(batch);
    }
    return out;
}

void CConnectedTip::clear() { walked().clear(); }
