/*
 * Prepares a wallet file and a small chain with known payments, votes and claims, and has python
 * scripts recompute figures and signatures from them. The C++ side writes its data to files in the
 * working directory, then passes their names to the scripts through runPythonVector. The text that
 * comes back is what tests compare with the node's own results.
 */
#include "support/walletchain.h"

#include <cstdio>
#include <sstream>

#include "chain/mempool.h"
#include "chain/replay/chainorder.h"
#include "chain/store/blockdb.h"
#include "ledger/wallet.h"
#include "support/routefixture.h"
#include "support/shellcommand.h"
#include "support/workdir.h"

namespace wallettest {

using chaintest::testKey;

// A wallet line holds, split by tabs, the public key, the label, the private key and the public
// key again.
void writeWallet() {
    const std::string k0 = testKey(0).pub, k1 = testKey(1).pub;
    testsupport::spit(CWallet::WALLET_STORE_FILE, "active:" + k0 + "\ncreator:" + k0 + "\nwallet\t" + k0 + "\tMain\t" +
                                                      testKey(0).priv + "\t" + k0 + "\nwallet\t" + k1 + "\tSavings\t" +
                                                      testKey(1).priv + "\t" + k1 + "\n");
}

// The payments and fees are sums of powers of two, such as 0.0625, so doubles hold them without
// rounding.
void buildWalletChain(chaintest::ValidChain& chain, std::int64_t start) {
    const chaintest::TestKey& k0 = testKey(0);
    const std::string k1 = testKey(1).pub;
    chain.start(start);
    const CFunctions::block_structure& b1 =
        chain.extend({chain.reward(), chain.record(CFunctions::JOIN_NETWORK, testKey(2), "", 0, 0, 0, "Alice_01"),
                      chain.transfer(k0, k1, 0.25, 0.0625)});
    // Copied out at once, so that b1 is not read after the chain has grown.
    const std::int64_t checkpoint = b1.number;
    chain.extend({chain.reward(), chain.transfer(k0, k0.pub, 0.5, 0.0625),
                  chain.record(CFunctions::VOTE, k0, "", 0, 0.03125, 0, "", "proposal=1;vote=yes"),
                  chain.transfer(testKey(1), k0.pub, 0.125, 0.0625),
                  chain.record(CFunctions::VOTE, testKey(2), "", 0, 0, 0, "", "proposal=1;vote=no")});
    // K0's basic balance after block 1: 1 - 0.3125 + 0.0625.
    const std::string claim = "checkpoint=" + std::to_string(checkpoint) + ";period=1";
    // The first two claims are alike, with the expected 0.75; the third differs in both amount and
    // period. The 0.3125 in the sum above is the payment of 0.25 plus its fee of 0.0625.
    chain.extend({chain.reward(), chain.record(CFunctions::CARRY_FORWARD, k0, k0.pub, 0.75, 0, 0, "", claim),
                  chain.record(CFunctions::CARRY_FORWARD, k0, k0.pub, 0.75, 0, 0, "", claim),
                  chain.record(CFunctions::CARRY_FORWARD, k0, k0.pub, 5, 0, 0, "",
                               "checkpoint=" + std::to_string(checkpoint) + ";period=2")});
    chain.extend({chain.reward()});
}

std::string runPythonVector(const std::string& script, const std::string& args, int& status) {
    // Only the script path is quoted: the shell splits args into words, so one string can carry
    // several arguments.
    const std::string command =
        "python3 '" + std::string(VARNEL_SOURCE_DIR) + "/tests/" + script + "' " + args + " 2>&1";
    return testsupport::runShell(command, &status);
}

std::string checkSignedRecords(const std::vector<std::pair<std::string, CFunctions::record_structure>>& records,
                               int& status) {
    std::string lines;
    // Each entry is the private key, a tab and the text of recordJSON, with no separator added
    // here.
    for (const auto& [priv, r] : records) lines += priv + "\t" + CFunctions().recordJSON(r);
    testsupport::spit("signed-records.txt", lines);
    return runPythonVector("http/vectors/wallet_records.py", "signed-records.txt", status);
}

std::string exact(double value) {
    char text[64];
    // 17 significant digits tell any two doubles apart, so equal texts mean equal values: 0.1
    // gives 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void writeServedBlocks(const std::string& path) {
    CBlockDB db;
    std::string blocks;
    for (const CChainOrder::block_ref& ref : CChainOrder::blocks(db)) {
        const http::server3::reply rep = routetest::call("GET", "/api/blocks/" + std::to_string(ref.number));
        blocks += rep.content + "\n=====\n";
    }
    testsupport::spit(path, blocks);
}

Figures pythonFigures(const std::string& key, std::size_t limit, bool withPending, std::int64_t confirmed) {
    writeServedBlocks("served-blocks.txt");
    std::string args = "served-blocks.txt " + key + " " + std::to_string(limit);
    // confirmed is used only together with the mempool file, as the last argument.
    if (withPending) {
        std::string lines;
        for (const CFunctions::record_structure& r : CMempool().peekQueueRecords()) lines += CFunctions().recordJSON(r);
        testsupport::spit("served-mempool.txt", lines);
        args += " served-mempool.txt " + std::to_string(confirmed);
    }
    int status = 0;
    std::istringstream text(runPythonVector("http/vectors/wallet_figures.py", args, status));
    std::vector<std::string> out;
    for (std::string line; std::getline(text, line);) out.push_back(line);
    // Fills up missing lines with empty texts, so the seven reads below stay in range when the
    // script prints fewer. The order of the lines must match the members of Figures.
    out.resize(7);
    return Figures{out[0], out[1], out[2], out[3], out[4], out[5], out[6]};
}

}  // namespace wallettest
