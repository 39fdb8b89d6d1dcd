// The removal of the node's own files from the working directory (the
// legacy block files, the legacy queue and the chain index file), as the
// reindex and the erase of a node ask for it. The block database is erased
// separately (CBlockDB::DeleteAll).
#pragma once

#include <string>

class CNodeFiles {
public:
    // Removes the node's files from the working directory: every regular
    // file named "block_" + four digits + ".dat", then "queue.dat" and
    // "chain.index". A missing file is fine. False when any removal failed
    // (error then names each failure, "; "-separated); the other files are
    // removed all the same. The block database is erased separately.
    static bool DeleteAll(std::string& error);
    static bool DeleteAll();
};
