// The console's maintenance and network commands: "sync" and "syncfull"
// (pull from and push to every configured peer, with a report per peer),
// "recover" (two sync passes around a best-chain rebuild), "repairchain",
// "requestblock", "printchain" and "reindex" (verbose scans), "resetall"
// (erase the node's chain data) and "tests" (the cryptographic self-test).
//
// They run on the console's thread while the peer sync thread, the block
// builder and the API go on; the peer operations serialise themselves (a
// second pull returns at once). Everything a peer sent (its reply to a
// refused block, its URL) is shown with its control bytes as "?", and a
// reply is cut to its first kResponseShown bytes.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "ledger/functions.h"

namespace consolemaintenance {

// The most bytes of a peer's reply "sync" shows: the bound the peer registry
// keeps for a peer's failure reasons.
constexpr std::size_t kResponseShown = 512;

// Which push "sync" runs after each pull.
enum class push_kind {
    recent,      // "sync": the blocks the peer likely lacks
    full_chain,  // "syncfull": the whole connected chain
};

// "sync" / "syncfull".
void syncPeers(std::ostream& out, push_kind push);
// "recover": the figures before, two sync passes with a rebuild after the
// first, the figures after.
void recoverChain(std::ostream& out);
// "repairchain": the connected tip before and after a best-chain rebuild.
void repairChain(std::ostream& out);
// "requestblock": the local tip, then a pull from every peer.
void requestBlocks(std::ostream& out);
// "printchain": the scan for key with every block listed, then the ends.
void printChain(std::ostream& out, CFunctions& status, const std::string& key);
// "reindex": erases the user index and fills it again with a listed scan for
// key, holding the chain scan's lock across both.
void reindex(std::ostream& out, CFunctions& status, const std::string& key);
// "resetall": stops the peer client and the block builder's loop, removes
// the node's legacy files (failures go to err) and erases the block store.
// The wallet files, "varnel.conf", "settings.dat", "peers.dat" and the user
// index stay. The caller then ends the console.
void resetAll(std::ostream& out, std::ostream& err);
// "tests": the cryptographic self-test.
void runSelfTest();

// A peer's reply as the report shows it: its first kResponseShown bytes
// with control bytes as "?", or "(empty response)".
std::string shownResponse(const std::string& response);

}  // namespace consolemaintenance
