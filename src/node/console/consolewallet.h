// The console's wallet views of the session's key: "balance" (the confirmed
// balance with what is still settling), "history", "sent" and "received"
// (the newest 25 history entries, three lines each), and the receiving
// address of "receive" and "received". The figures come from CWalletFigures;
// this file fixes the line layout and the console's own filters.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "chain/walletfigures.h"

namespace consolewallet {

// The number of history entries a view shows.
constexpr std::size_t kHistoryLimit = 25;

// " Your balance: ", " Estimated balance: ", " Pending settlement: " (with
// the count of settling records when there is one) and " Confirmed through
// block: ", one line each.
void printBalance(std::ostream& out, const std::string& key);

// The newest 25 history entries of key that pass filter ("" all, "sent",
// "received"), oldest first, under " Last n <filter or wallet> history
// records:"; " No wallet history found." without one, " No blockchain
// records found." for an empty store.
void printWalletHistory(std::ostream& out, const std::string& key, const std::string& filter);

// "Your receiving address is: " key, then an empty line.
void printReceivingAddress(std::ostream& out, const std::string& key);

namespace detail {

// The directions a filter lets through, in the order the entries are made.
const std::vector<std::string>& historyKinds(const std::string& filter);
// One entry: its summary, then its "from:" and "to:" lines (no final line
// end).
std::string walletHistoryLine(const CWalletFigures::history_entry& entry,
                              const std::map<std::string, std::string>& names);

}  // namespace detail

}  // namespace consolewallet
