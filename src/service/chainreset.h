// Erasing the node's chain data, for the API's "/api/blockchain/reset" and
// the console's "resetall": the legacy yearly block files, "queue.dat" and
// "chain.index" (CNodeFiles::DeleteAll), then every key of the block store
// but its schema, the mempool's included, all under the store lock so that
// no block store or rebuild sees half of it. The wallet files,
// "varnel.conf", "settings.dat" and the user index stay.
//
// The callers differ in the peer list: the API's reset also removes
// "peers.dat" (a failure to remove it is ignored), the console's keeps it.
#pragma once

#include <string>

class CBlockDB;

class CChainReset {
public:
    enum class peer_list {
        keep,    // "peers.dat" stays
        remove,  // "peers.dat" is removed too
    };

    struct result {
        bool erased = false;        // the files are gone and the store has neither a first nor a latest block
        bool filesRemoved = false;  // CNodeFiles::DeleteAll succeeded
        std::string error;          // when not: why
    };

    // Erases the chain data as above. The caller keeps other resets and
    // jobs out (the API holds its sync flag; the console stops the peer
    // client and the builder first).
    static result eraseChainData(CBlockDB& db, peer_list peers);
};
