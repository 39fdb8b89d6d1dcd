// A generated chain for the wallet view tests, and the python recomputation
// of a key's figures from the blocks' text forms as the node serves them
// (tests/http/vectors/wallet_figures.py).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/chainfixture.h"

namespace wallettest {

// The accounts of the generated chain's wallet: K0 "Main" (active and
// creator) and K1 "Savings".
void writeWallet();

// On a ValidChain created by K0 (genesis at `start`: K0 joins as "kay"),
// stores
//   block 1: reward; K2 joins as "Alice_01"; K0 pays K1 0.25, fee 0.0625
//   block 2: reward; K0 pays itself 0.5, fee 0.0625; K0 votes, fee 0.03125;
//            K1 pays K0 0.125, fee 0.0625; K2 votes without a fee
//   block 3: reward; K0's carry-forward of its basic balance at block 1
//            (credited), the same claim again (not), a claim whose amount
//            does not match (not)
//   block 4: reward (the tip)
void buildWalletChain(chaintest::ValidChain& chain, std::int64_t start);

// The blocks of the walked chain, first block first, as "/api/blocks/"
// serves them, each followed by a line "=====", written to path.
void writeServedBlocks(const std::string& path);

// What wallet_figures.py prints for key over the served blocks (and, when
// pending is given, the mempool and the confirmed block): its lines.
struct Figures {
    std::string balance, netSum, historyJson;
    std::string confirmedBalance, spendable, pendingDelta, pendingCount;
};
Figures pythonFigures(const std::string& key, std::size_t limit = 500, bool withPending = false,
                      std::int64_t confirmed = -1);

// Runs tests/<script> with python3 and `args` in the working directory: what
// it wrote to standard output and error, its exit status in `status`.
std::string runPythonVector(const std::string& script, const std::string& args, int& status);

// tests/http/vectors/wallet_records.py over records, each with its signer's
// private key: "ok\n" when every hash and signature recomputes, else the
// problems (status not 0).
std::string checkSignedRecords(const std::vector<std::pair<std::string, CFunctions::record_structure>>& records,
                               int& status);

// A double as the script prints it ('%.17g').
std::string exact(double value);

}  // namespace wallettest
