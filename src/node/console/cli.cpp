/*
 * Reads command lines, matches each against an ordered table and calls the handler of the first
 * row that takes it, or prints the help when none does. processUserInput sets up the terminal
 * streams and hands over to runSession, which owns the session and loops until a handler clears
 * running or the input ends. The handlers are thin and mostly pass parts of the session, such as
 * its stream, keys and scanned functions, to the namespace that does the work. Because they share
 * that session, the wallet is read and scanned before the first command is dispatched.
 */
#include "node/console/cli.h"

#include "chain/chainscan.h"
#include "ledger/terminalwriter.h"
#include "ledger/wallet.h"
#include "net/localpeerclient.h"
#include "net/relayclient.h"
#include "node/console/consolediagnostics.h"
#include "node/console/consoleinput.h"
#include "node/console/consolemaintenance.h"
#include "node/console/consolerecords.h"
#include "node/console/consoleselection.h"
#include "node/console/consolestatus.h"
#include "node/console/consoleviews.h"
#include "node/console/consolewallet.h"
#include "node/guilauncher.h"

#include <iostream>

#include <unistd.h>

namespace {

using session = CCLI::session;
using match_kind = CCLI::match_kind;

// The handler only sets flags. The loop in runSession sees running cleared once the handler has
// returned and the output is flushed, and then hands result to its caller. Both flags are needed,
// since a false result tells the caller that the input ended.
void quitCommand(session& s, const std::string&) {
    // Shutdown prints its own lines.
    s.result = true;
    s.running = false;
}

void advancedCommand(session& s, const std::string&) { CCLI::printAdvancedCommands(s.out); }

void guiCommand(session& s, const std::string&) {
    std::string message;
    // The launcher takes message by reference, and whatever it holds afterwards is the answer the
    // user sees, whether or not an interface came up.
    varnelLaunchGuiInterface(message);
    s.out << " " << message << "\n";
}

void nextBlockCommand(session& s, const std::string&) {
    // The sync comes first so that the selection is worked out and printed after the network time
    // has been refreshed.
    CLocalPeerClient::syncNetworkTime();
    consoleselection::printNextBlockSelection(s.out, s.publicKey);
}

void chainIdCommand(session& s, const std::string&) { consolediagnostics::printChainIdentity(s.out); }
void chainCommand(session& s, const std::string&) { consolediagnostics::printChainDiagnostics(s.out); }
void forksCommand(session& s, const std::string&) { consolediagnostics::printForkDiagnostics(s.out); }
void reorgsCommand(session& s, const std::string&) { consolediagnostics::printReorgDiagnostics(s.out); }

// The self test is given neither the session nor its stream, so nothing in the session can change
// its outcome.
void testsCommand(session&, const std::string&) { consolemaintenance::runSelfTest(); }
void repairChainCommand(session& s, const std::string&) { consolemaintenance::repairChain(s.out); }
void printChainCommand(session& s, const std::string&) {
    consolemaintenance::printChain(s.out, s.functions, s.publicKey);
}
void resetAllCommand(session& s, const std::string&) {
    // The reset takes a second stream of the error kind beside the session's own. It is made for
    // this call and ends with the handler.
    CTerminalWriter::stream err(CTerminalWriter::kind::err);
    consolemaintenance::resetAll(s.out, err);
    // The shutdown that start-up runs next writes "chain.index" again.
    s.result = true;
    // Ends the loop as "quit" does, so no further command of this session runs on keys and scan
    // results read before the reset.
    s.running = false;
}
void reindexCommand(session& s, const std::string&) { consolemaintenance::reindex(s.out, s.functions, s.publicKey); }
void requestBlockCommand(session& s, const std::string&) { consolemaintenance::requestBlocks(s.out); }
void syncCommand(session& s, const std::string&) {
    // This and "syncfull" make the same call and differ only in the push kind, so a change to
    // syncPeers affects both commands.
    consolemaintenance::syncPeers(s.out, consolemaintenance::push_kind::recent);
}
void recoverCommand(session& s, const std::string&) { consolemaintenance::recoverChain(s.out); }
void syncFullCommand(session& s, const std::string&) {
    consolemaintenance::syncPeers(s.out, consolemaintenance::push_kind::full_chain);
}

void joinCommand(session& s, const std::string&) { consolerecords::join(s.out, s); }
void setNameCommand(session& s, const std::string&) { consolerecords::setName(s.out, s); }
void heartbeatCommand(session& s, const std::string&) { consolerecords::heartbeat(s.out, s); }
// The whole line is passed on here and for "setfee", because their rows match on the first word
// only and the rest of the line still holds the argument.
void creatorModeCommand(session& s, const std::string& line) { consolerecords::creatorMode(s.out, line); }
void feeCommand(session& s, const std::string&) { consolerecords::fee(s.out); }
void setFeeCommand(session& s, const std::string& line) { consolerecords::setFee(s.out, s, line); }
void sendCommand(session& s, const std::string&) { consolerecords::send(s.out, s); }
void voteCommand(session& s, const std::string&) { consolerecords::vote(s.out, s); }
void carryForwardCommand(session& s, const std::string&) { consolerecords::carryForward(s.out, s); }

void balanceCommand(session& s, const std::string&) { consolewallet::printBalance(s.out, s.publicKey); }
void historyCommand(session& s, const std::string&) { consolewallet::printWalletHistory(s.out, s.publicKey, ""); }
void sentCommand(session& s, const std::string&) { consolewallet::printWalletHistory(s.out, s.publicKey, "sent"); }
// The address is printed before the history, using the same call as "receive", so the two commands
// show the address alike.
void receivedCommand(session& s, const std::string&) {
    consolewallet::printReceivingAddress(s.out, s.publicKey);
    consolewallet::printWalletHistory(s.out, s.publicKey, "received");
}
void receiveCommand(session& s, const std::string&) { consolewallet::printReceivingAddress(s.out, s.publicKey); }

// The relay nodes this process has learned (none unless a relay endpoint is
// set and nodes were learned from it).
void networkCommand(session& s, const std::string&) {
    consolestatus::printNetwork(s.out, s.functions, s.publicKey, CRelayClient().getPeers().size());
}
void peersCommand(session& s, const std::string&) { consolestatus::printPeers(s.out); }
void usersCommand(session& s, const std::string&) { consolestatus::printUsers(s.out); }

// The 10 is also written out in the help text of printCommands, so the two must change together.
void blockchainCommand(session& s, const std::string&) { consoleviews::printRecentBlockchainRecords(s.out, 10); }
// Two rows of the table lead here, "mempool" with its second word "pending", and "printqueue".
void mempoolCommand(session& s, const std::string&) { consoleviews::printMempoolRecords(s.out); }
void membershipsCommand(session& s, const std::string&) { consoleviews::printMembershipRecords(s.out); }
void carryForwardsCommand(session& s, const std::string&) { consoleviews::printCarryForwardRecords(s.out); }
void votesCommand(session& s, const std::string&) { consoleviews::printVoteRecords(s.out); }

// Two sets on purpose: blanks and tabs separate a command from its argument, while the wider set
// also takes line ends and the like when the first word is cut out or the end of an argument is
// trimmed.
const char* const kBlanks = " \t";
const char* const kWhiteSpace = " \t\n\r\v\f";

// Tries the words of one row in turn and succeeds on the first that fits. The comparisons are
// exact in case, so "Join" is not taken by the row for "join".
bool matches(const CCLI::command_entry& entry, const std::string& line) {
    for (const std::string& word : entry.words) {
        switch (entry.match) {
            case match_kind::whole_line:
                // Nothing is trimmed here: a line that arrives as "fee " with a blank at its end
                // is not equal to "fee".
                if (line == word) return true;
                break;
            case match_kind::contains:
                // The word may sit inside a longer one, so "rejoin" runs "join" and "please quit
                // now" runs "quit". A new word of this kind therefore needs a check against the
                // rows below it.
                if (line.find(word) != std::string::npos) return true;
                break;
            case match_kind::first_word:
                // Only the complete first word counts: "setfee 0.05" matches "setfee", but
                // "setfee2 0.05" does not.
                if (CCLI::firstCommandToken(line) == word) return true;
                break;
        }
    }
    return false;
}

}  // namespace

// The rows with whole_line share no word and may be reordered among themselves. Order matters for
// lines that a contains or first_word row can also take: "setfee quit" runs "setfee" because its
// row stands above "quit", while "creatormode join" runs "join", the first row.
const std::vector<CCLI::command_entry>& CCLI::commands() {
    using m = match_kind;
    // Built once, on the first call, and kept until the process ends. findCommand returns pointers
    // into it, so it must stay static and must not be changed afterwards.
    static const std::vector<command_entry> table = {
        {{"join"}, m::contains, joinCommand},
        {{"setname"}, m::whole_line, setNameCommand},
        {{"heartbeat"}, m::whole_line, heartbeatCommand},
        {{"creatormode"}, m::first_word, creatorModeCommand},
        {{"fee"}, m::whole_line, feeCommand},
        {{"setfee"}, m::first_word, setFeeCommand},
        {{"balance"}, m::contains, balanceCommand},
        {{"history"}, m::whole_line, historyCommand},
        {{"sent"}, m::whole_line, sentCommand},
        {{"received"}, m::whole_line, receivedCommand},
        {{"receive"}, m::whole_line, receiveCommand},
        {{"send"}, m::whole_line, sendCommand},
        {{"network"}, m::contains, networkCommand},
        {{"blockchain", "messages"}, m::whole_line, blockchainCommand},
        {{"mempool", "pending"}, m::whole_line, mempoolCommand},
        {{"peers"}, m::whole_line, peersCommand},
        {{"nextblock"}, m::whole_line, nextBlockCommand},
        {{"memberships", "members"}, m::whole_line, membershipsCommand},
        {{"carryforwards"}, m::whole_line, carryForwardsCommand},
        {{"carryforward"}, m::whole_line, carryForwardCommand},
        {{"gui", "launchgui"}, m::whole_line, guiCommand},
        {{"quit"}, m::contains, quitCommand},
        {{"advanced"}, m::contains, advancedCommand},
        {{"tests"}, m::contains, testsCommand},
        {{"chainid"}, m::whole_line, chainIdCommand},
        {{"chain"}, m::whole_line, chainCommand},
        {{"forks"}, m::whole_line, forksCommand},
        {{"reorgs", "reorg"}, m::whole_line, reorgsCommand},
        {{"repairchain"}, m::whole_line, repairChainCommand},
        {{"printchain"}, m::whole_line, printChainCommand},
        {{"printqueue"}, m::whole_line, mempoolCommand},
        {{"resetall"}, m::whole_line, resetAllCommand},
        {{"reindex"}, m::whole_line, reindexCommand},
        {{"requestblock"}, m::whole_line, requestBlockCommand},
        {{"sync"}, m::whole_line, syncCommand},
        {{"recover"}, m::whole_line, recoverCommand},
        {{"syncfull"}, m::whole_line, syncFullCommand},
        {{"users"}, m::whole_line, usersCommand},
        {{"votes"}, m::whole_line, votesCommand},
        {{"vote"}, m::whole_line, voteCommand},
    };
    return table;
}

// Walks the table from the top, so the cost is one comparison per word until a row fits. The
// pointer returned refers to the static table; the caller must not free it and may keep it.
const CCLI::command_entry* CCLI::findCommand(const std::string& line) {
    for (const command_entry& entry : commands())
        if (matches(entry, line)) return &entry;
    return nullptr;
}

// Works with positions: for "  setfee 0.05" the word starts at 2 and the next white space is at 8,
// so six characters from 2 are returned, "setfee". When no white space follows, the word runs to
// the end of the line.
std::string CCLI::firstCommandToken(const std::string& line) {
    const std::string::size_type first = line.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) return std::string();
    const std::string::size_type last = line.find_first_of(kWhiteSpace, first);
    return line.substr(first, last == std::string::npos ? std::string::npos : last - first);
}

// For "setfee  0.05 " the first blank is at 6, the value starts at 8 and its last character is at
// 11, so 11 + 1 - 8 = 4 characters are returned, "0.05". Blanks inside the argument are kept,
// since only its two ends are searched for.
std::string CCLI::commandArgument(const std::string& line) {
    const std::string::size_type blank = line.find_first_of(kBlanks);
    if (blank == std::string::npos) return std::string();
    const std::string::size_type start = line.find_first_not_of(kBlanks, blank);
    if (start == std::string::npos) return std::string();
    // A blank typed after the value is no part of it ("setfee 0.05 ").
    const std::string::size_type end = line.find_last_not_of(kWhiteSpace);
    return line.substr(start, end + 1 - start);
}

bool CCLI::processUserInput() {
    bool result = false;
    {
        // Every line of the session goes to the terminal through the one
        // writer, so other threads' lines fall between the console's lines.
        CTerminalWriter::stream out(CTerminalWriter::kind::console);
        // The input writes to out as well, so it is declared after it. The closing brace then
        // destroys the input first and the stream second, and both are gone before endConsole
        // runs.
        CConsoleInput input(STDIN_FILENO, out);
        result = runSession(input);
    }
    CTerminalWriter::endConsole();
    return result;
}

// The scan fills s.functions for the active key, and handlers such as "network" and "reindex" are
// later given that object. Without a wallet file, or when reading it fails, the scan is skipped
// and the session still starts, so handlers must cope with an unscanned session.
bool CCLI::runSession(CConsoleInput& input) {
    session s(input);
    if (CWallet::fileExists(CWallet::LEGACY_WALLET_FILE) && CWallet::read(s.privateKey, s.publicKey))
        CChainScan(s.functions).scanChain(s.publicKey);
    printCommands(s.out);

    while (s.running) {
        // The prompt has no line end, so it is flushed explicitly to be visible before the read
        // waits.
        s.out << ">" << std::flush;
        std::string line = input.readCommandLine(s.lastCommand);
        // An empty line is read past; the end of input ends the console.
        while (line.empty() && !input.ended()) line = input.readCommandLine(s.lastCommand);
        // Reached with an empty line only when the input has ended. A last line that still holds
        // text is dispatched first, even if the input ended with it. Result keeps its initial
        // false here.
        if (line.empty()) {
            s.running = false;
            break;
        }
        const command_entry* entry = findCommand(line);
        // Both tests are needed: no row may fit, or a row may fit without having a handler. In
        // either case the help is the answer.
        if (entry != nullptr && entry->handle != nullptr)
            entry->handle(s, line);
        else
            printCommands(s.out);
        // Handlers need not flush, because what they wrote is pushed out here, before the next
        // prompt and also before the loop ends.
        s.out << std::flush;
    }
    return s.result;
}

// The list is written by hand and not derived from commands(), so a new or renamed row there needs
// its line here or in the advanced list.
void CCLI::printCommands(std::ostream& out) {
    out << "Commands:\n"
           " join                    - request membership in the main network.\n"
           " setname                 - update your public member name.\n"
           " heartbeat               - renew block creator eligibility.\n"
           " creatormode [on|off]    - volunteer this node for block creation and rewards.\n"
           " switch [network name]   - switch current network. Default is 'main'.\n"
           " balance                 - print balance and transaction summary.\n"
           " fee                     - print default transaction fee.\n"
           " setfee [amount]         - set default transaction fee for sends.\n"
           " history                 - print sent and received wallet history.\n"
           " sent                    - print sent transaction list details.\n"
           " received                - print received transaction list details.\n"
           " network                 - print network stats including currency and volumes.\n"
           " mempool                 - print pending records not yet in the blockchain.\n"
           " nextblock               - print current and upcoming selected block creators.\n"
           " blockchain              - print the last 10 blockchain records.\n"
           " memberships             - print blockchain membership records.\n"
           " carryforward            - submit a carry-forward candidate for this wallet.\n"
           " carryforwards           - print accepted carry-forward records.\n"
           " send                    - send a payment to another user address.\n"
           " receive                 - prints your public key address to have others send you payments.\n"
           " users                   - prints user address and balance information.\n"
           " peers                   - print peer discovery and health information.\n"
           " vote                    - submit a signed vote with a name and value.\n"
           " votes                   - print accepted vote submissions and tallies.\n"
           " gui                     - launch the graphical interface when available.\n"
           " debug                   - log debug information.\n"
           " advanced                - more commands for admin and testing functions.\n"
           " quit                    - shutdown the application.\n"
           "\n";
}

// Shown only on request by the "advanced" row; the start of a session and the fallback for unknown
// lines print the main list alone.
void CCLI::printAdvancedCommands(std::ostream& out) {
    out << " Advanced: \n"
           " reindex                - Clear and parse the entire blockchain dataset.\n"
           " tests                  - Run tests to verify this build is functioning correctly.\n"
           " chainid                - Print configured and local genesis identity.\n"
           " chain                  - Scan the complete blockchain for verification. Reports findings.\n"
           " forks                  - Print stored fork variants and canonical choices.\n"
           " reorgs                 - Print the last local chain reorganization.\n"
           " repairchain            - Rebuild next-block indexes using the best stored branch.\n"
           " printchain             - Print the blockchain summary and validation.\n"
           " printqueue             - Print the local mempool queue.\n"
           " resetall               - Delete node data.\n"
           " requestblock           - Send network request for block data. \n"
           " sync                   - Pull blocks from configured local peers. \n"
           " recover                - Sync peers, rebuild best chain, then sync peers again. \n"
           " syncfull               - Push the full connected chain to local peers. \n"
           "\n";
}
