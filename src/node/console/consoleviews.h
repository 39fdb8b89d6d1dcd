// The console's listings of the stored chain and the mempool: the newest
// records with a few chain figures ("blockchain", "messages"), the pending
// records ("mempool", "pending", "printqueue"), the membership records
// ("memberships", "members"), the carry-forward records with their status
// and the vote records with their tallies ("carryforwards", "votes"). Which
// records to show comes from the chain order view; only the blocks shown
// are opened, so a listing costs what it prints, not the chain's length.
#pragma once

#include <cstddef>
#include <ostream>

namespace consoleviews {

// The newest n records of the walk (shortened keys), then the chain figures.
void printRecentBlockchainRecords(std::ostream& out, std::size_t n);
// Every pending record with keys in full, or " Mempool is empty.".
void printMempoolRecords(std::ostream& out);
// Every JOIN_NETWORK record of the walk with keys in full, then the count.
void printMembershipRecords(std::ostream& out);
// Every CARRY_FORWARD record of the walk with its status ("accepted",
// "ignored", " duplicate-period"), the counts, then the carry-forward
// settings of "varnel.conf".
void printCarryForwardRecords(std::ostream& out);
// Every VOTE record of the walk, the count, then the tallies by name and
// value (byte-wise order).
void printVoteRecords(std::ostream& out);

}  // namespace consoleviews
