/*
 * Formats the wallet figures of one key for the console: its balance, its history and its
 * receiving address. The balance view combines the stored chain with the current mempool queue.
 * The history view turns the filter word into a list of directions, fetches the matching entries,
 * and joins each with the member names to make a three-line block of text. Each view that needs
 * the store opens it for the call, and no wallet state is kept here.
 */
#include "node/console/consolewallet.h"

#include <vector>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "ledger/textutil.h"
#include "node/console/consoleformat.h"

namespace consolewallet {

namespace detail {

// The lists are static, so the returned reference stays valid after the call. "SELF" is in both
// filtered lists because such an entry is sent and received at once. Any other word, including the
// empty one, selects all five directions.
const std::vector<std::string>& historyKinds(const std::string& filter) {
    static const std::vector<std::string> all = {"REWARD", "SELF", "SENT", "RECEIVED", "FEE"};
    static const std::vector<std::string> sent = {"SELF", "SENT"};
    static const std::vector<std::string> received = {"REWARD", "SELF", "RECEIVED", "FEE"};
    if (filter == "sent") return sent;
    if (filter == "received") return received;
    return all;
}

std::string walletHistoryLine(const CWalletFigures::history_entry& e, const std::map<std::string, std::string>& names) {
    using consoleformat::number;
    const CFunctions::record_structure& r = e.rec;
    std::string line = " " + e.direction + " block " + std::to_string(e.block) + " #" + std::to_string(e.index);
    line += " time " + consoleformat::formatEpochTimeString(r.time);
    line += " net " + number(e.net) + " vnl";
    line += " amt " + number(r.amt);
    if (r.fee > 0) line += " fee " + number(r.fee);
    if (!r.name.empty()) line += " note \"" + textutil::printable(r.name) + "\"";
    if (!r.hash.empty()) line += " hash " + textutil::printable(consoleformat::shortKey(r.hash));
    // The differing indents put the colons of "from:" and "to:" in the same column. The caller's
    // two-space prefix reaches only the first line of the entry, so these carry their whole indent
    // themselves.
    line += "\n     from: " + consoleformat::namedAddress(e.from, names);
    line += "\n       to: " + consoleformat::namedAddress(e.to, names);
    return line;
}

}  // namespace detail

void printBalance(std::ostream& out, const std::string& key) {
    using consoleformat::number;
    CBlockDB db;
    const CWalletFigures::estimated_balance b =
        CWalletFigures::estimatedBalance(db, key, CMempool().peekQueueRecords());
    // The blocks after the confirmed one count as one record.
    const std::int64_t count = b.pendingRecords + (b.accepted != 0 ? 1 : 0);
    out << " Your balance: " << number(b.confirmed) << " vnl\n";
    out << " Estimated balance: " << number(b.estimated()) << " vnl\n";
    out << " Pending settlement: " << number(b.settlement()) << " vnl";
    // Two pending records plus a nonzero accepted amount show "(3 records)"; the accepted amount
    // alone shows "(1 record)". With a count of 0 the brackets are left out, but the settlement
    // amount is still printed.
    if (count > 0) out << " (" << count << " record" << (count == 1 ? "" : "s") << ")";
    out << "\n";
    out << " Confirmed through block: " << b.confirmedBlock << "\n";
}

void printWalletHistory(std::ostream& out, const std::string& key, const std::string& filter) {
    CBlockDB db;
    if (db.getFirstBlockId() < 0 || db.getLatestBlockId() < 0) {
        out << " No blockchain records found.\n";
        return;
    }
    const std::vector<CWalletFigures::history_entry> entries =
        CWalletFigures::historyOf(db, key, kHistoryLimit, false, detail::historyKinds(filter));
    // An empty result returns before the member names are loaded, as they are needed only for the
    // address lines.
    if (entries.empty()) {
        out << " No wallet history found.\n";
        return;
    }
    const std::map<std::string, std::string> names = CWalletFigures::memberNames(db);
    // States the number actually found, which may be below the limit.
    out << " Last " << entries.size() << " " << (filter.empty() ? "wallet" : filter) << " history records:\n";
    for (const CWalletFigures::history_entry& e : entries) out << "  " << detail::walletHistoryLine(e, names) << "\n";
}

// Prints the key in full and unshortened, so that it can be copied as an address.
void printReceivingAddress(std::ostream& out, const std::string& key) {
    out << "Your receiving address is: " << key << "\n\n";
}

}  // namespace consolewallet
