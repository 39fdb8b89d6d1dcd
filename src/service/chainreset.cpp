#include "service/chainreset.h"

#include <cstdio>
#include <mutex>

#include "chain/nodefiles.h"
#include "chain/store/blockdb.h"
#include "net/peercache.h"

CChainReset::result CChainReset::eraseChainData(CBlockDB& db, peer_list peers) {
    result out;
    CLockGuard lock(CBlockDB::storeLock());
    out.filesRemoved = CNodeFiles::DeleteAll(out.error);
    db.DeleteAllKeepingSchema();
    if (peers == peer_list::remove) std::remove(CPeerCache::path());
    out.erased = out.filesRemoved && db.getFirstBlockId() < 0 && db.getLatestBlockId() < 0;
    return out;
}
