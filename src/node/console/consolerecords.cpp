/*
 * Carries out the console commands that submit records and those that show or change the node's
 * settings. Answers to prompts come from the session's input, the service classes or sealAndQueue
 * sign and submit the record, and the outcome is turned into text on out. Success here means that
 * the record was queued; it takes effect once a block includes it. Commands that depend on
 * membership scan the chain for the session's key first, because the scan leaves its result in the
 * session's shared CFunctions object. Settings are read from their files on each command, so no
 * copy here can grow stale.
 */
#include "node/console/consolerecords.h"

#include <vector>

#include "chain/chainscan.h"
#include "chain/store/blockdb.h"
#include "ledger/networkconfig.h"
#include "ledger/settingsfile.h"
#include "ledger/textutil.h"
#include "net/recordsubmission.h"
#include "service/carryforwardclaim.h"
#include "service/namerecord.h"
#include "service/transfer.h"
#include "node/console/consoleformat.h"
#include "node/console/consoleinput.h"

namespace consolerecords {

namespace {

using record = CFunctions::record_structure;
using consoleformat::number;

// A record that was not sent: " Record not sent: " and the error; when the
// mempool refused the record, its reason on a detail line below.
void printNotSent(std::ostream& out, const std::string& error, const std::string& mempoolReason) {
    // The full stop is added here, so error is passed without one. An empty mempoolReason leaves
    // out the detail line.
    out << " Record not sent: " << error << ".\n";
    if (!mempoolReason.empty()) out << "  Reason: " << textutil::printable(mempoolReason) << "\n";
}

// Signs the record and submits it for the peers; a refusal prints
// printNotSent.
bool sealAndQueue(std::ostream& out, record& r, const std::string& privateKey) {
    // reason stays empty unless the submission fills it, which is how printNotSent knows whether
    // there is a detail to show. Success prints nothing, so each caller words its own message.
    std::string error, reason;
    if (CRecordSubmission::sealAndSubmit(r, privateKey, CGossipQueue::reach::peers, error, &reason)) return true;
    printNotSent(out, error, reason);
    return false;
}

// scanChain records what it finds in s.functions, so queriedJoined must be read after it. Read
// earlier, it would give the answer of a previous scan.
bool scanJoined(CCLI::session& s) {
    CChainScan(s.functions).scanChain(s.publicKey);
    return s.functions.queriedJoined;
}

}  // namespace

namespace detail {

// The record is const and goes out as it stands. Unlike sealAndQueue this takes no private key and
// adds no signature, so the caller must pass a finished record.
bool queueAndBroadcastRecord(std::ostream& out, const CFunctions::record_structure& r) {
    std::string error, reason;
    if (CRecordSubmission::submit(r, CGossipQueue::reach::peers, error, &reason)) return true;
    printNotSent(out, error, reason);
    return false;
}

// The return value tells whether the word was understood, not which way it points: "OFF" is
// lowered to "off", sets flag to false and returns true, while "maybe" returns false.
bool parseOnOffValue(const std::string& text, bool& flag) {
    const std::string word = textutil::lowercase(text);
    if (word == "on" || word == "yes" || word == "true" || word == "1") {
        flag = true;
        return true;
    }
    if (word == "off" || word == "no" || word == "false" || word == "0") {
        flag = false;
        return true;
    }
    return false;
}

bool setBlockCreatorMode(bool on) {
    // The file is loaded afresh and saved with one field changed, so the other settings held in
    // CNetworkConfig are written back with their current values.
    CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    config.creator_mode = on;
    return config.save(CNetworkConfig::CONFIG_FILE);
}

}  // namespace detail

void join(std::ostream& out, CCLI::session& s) {
    // Membership is looked up before the prompt but weighed only by submit, so a wallet that has
    // already joined is still asked for a name.
    const bool joined = scanJoined(s);
    out << "Enter public user name: \n\n" << std::flush;
    const std::string name = s.input.readAnswer();
    CBlockDB db;
    const CNameRecord::result r =
        CNameRecord::submit(db, CNameRecord::kind::join, name, s.privateKey, s.publicKey, joined,
                            CGossipQueue::reach::peers, CNameRecord::precedence::name_first);
    // The named refusals have their own texts. The default branch takes success and the remaining
    // refusals together, and r.sent tells them apart. The submission is already over when
    // "sending" is printed.
    switch (r.reason) {
        case CNameRecord::refusal::bad_name: out << "Name not accepted. " << CNameRecord::BAD_NAME_TEXT << "\n"; break;
        case CNameRecord::refusal::name_taken:
            out << "Name not accepted. " << CNameRecord::NAME_TAKEN_TEXT << "\n";
            break;
        case CNameRecord::refusal::already_joined: out << "Allready joined network. \n"; break;
        default:
            out << "Joining request sending... \n";
            if (r.sent)
                out << "Join request queued and broadcast. Joined network will be yes after a block includes this "
                       "record.\n";
            else
                printNotSent(out, r.error, r.mempoolReason);
    }
}

void setName(std::ostream& out, CCLI::session& s) {
    // Unlike join, this stops before the prompt, as a wallet that has not joined has no public
    // name to update.
    if (!scanJoined(s)) {
        out << " Join the network before updating your public name.\n";
        return;
    }
    out << "Enter new public user name: \n\n" << std::flush;
    const std::string name = s.input.readAnswer();
    CBlockDB db;
    // The joined argument is a plain true because the scan above has just established it.
    const CNameRecord::result r = CNameRecord::submit(db, CNameRecord::kind::set_name, name, s.privateKey, s.publicKey,
                                                      true, CGossipQueue::reach::peers);
    // The name refusals are tested before r.sent because they have fixed texts; a failure left
    // over is described by r.error and the mempool's reason.
    if (r.reason == CNameRecord::refusal::bad_name)
        out << "Name update not sent. " << CNameRecord::BAD_NAME_TEXT << "\n";
    else if (r.reason == CNameRecord::refusal::name_taken)
        out << "Name update not sent. " << CNameRecord::NAME_TAKEN_TEXT << "\n";
    else if (r.sent)
        out << "Name update queued and broadcast. The new name will show after a block includes this record.\n";
    else
        printNotSent(out, r.error, r.mempoolReason);
}

void heartbeat(std::ostream& out, CCLI::session& s) {
    const bool joined = scanJoined(s);
    // Loaded on each call, so a change made with creatormode counts for the very next heartbeat.
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    // Membership is tested before the mode, so a wallet that fails both tests sees only the advice
    // to join.
    if (!joined) {
        out << " Join the network before sending a heartbeat.\n";
        return;
    }
    if (!config.creator_mode) {
        out << " Block creator mode is off. Use creatormode on before sending heartbeats.\n";
        return;
    }
    record r = CFunctions::newOwnRecord(CFunctions::HEART_BEAT, s.publicKey);
    // A refusal needs no branch here, since sealAndQueue has already printed it.
    if (sealAndQueue(out, r, s.privateKey))
        out << "Heartbeat queued and broadcast. Eligibility renews after a block includes this record.\n";
}

void send(std::ostream& out, CCLI::session& s) {
    CChainScan(s.functions).scanChain(s.publicKey);
    out << "Enter destination address: \n\n" << std::flush;
    const std::string address = s.input.readAnswer();
    out << "Enter amount to send: \n\n" << std::flush;
    const std::string amountText = s.input.readAnswer();
    // Echoed before the checks, so a refusal appears beneath the request it is about. Both texts
    // are still raw input at this point, hence printable.
    out << "Sending " << textutil::printable(amountText) << " to user: " << textutil::printable(address) << " \n\n";
    // Balances are keyed by the address text: any other form of address is
    // a key nobody holds, and the amount would be lost.
    double amount = 0;
    // Checks the address and the text of the amount, and delivers the parsed number in amount.
    // That number is used only once the result is none.
    const CTransfer::refusal check = CTransfer::checkRequest(address, amountText, amount);
    if (check == CTransfer::refusal::no_recipient || check == CTransfer::refusal::bad_recipient) {
        out << "Invalid destination address. Unable to send transfer request. \n";
        return;
    }
    // Whatever is left after the two address refusals is reported as a bad amount. A new refusal
    // in checkRequest that concerns something else needs its own branch above this one.
    if (check != CTransfer::refusal::none) {
        out << "Invalid amount. Unable to send transfer request. \n";
        return;
    }
    CBlockDB db;
    // The default fee is read at the moment of sending, so a preceding setfee applies to this
    // transfer.
    const CTransfer::result t =
        CTransfer::send(db, s.privateKey, s.publicKey, address, amount, CSettingsFile::defaultFee(),
                        CTransfer::balance_rule::spendable, CGossipQueue::reach::peers);
    // Handled apart from other failures because t.total is worth showing: 10 with a fee of 0.5
    // gives 10.5.
    if (t.reason == CTransfer::refusal::insufficient)
        out << "Insuficient balance. Unable to send transfer request. Amount plus fee is " << number(t.total)
            << " vnl.\n";
    else if (!t.sent)
        printNotSent(out, t.error, t.mempoolReason);
    else
        out << "Sent transfer request. \n";
}

void vote(std::ostream& out, CCLI::session& s) {
    out << " Vote name: \n" << std::flush;
    // readAnswer returns one word and drops the rest of the line: typing "new roads" makes the
    // name "new", and the value is read from a later line.
    const std::string name = s.input.readAnswer();
    out << " Vote value: \n" << std::flush;
    const std::string value = s.input.readAnswer();
    // readAnswer skips blank lines, so an empty text here means that the input ended before both
    // answers were given.
    if (name.empty() || value.empty()) {
        out << " Vote not sent. Name and value are required.\n";
        return;
    }
    // The name and value must be set before sealAndQueue, which signs the record as it is then.
    record r = CFunctions::newOwnRecord(CFunctions::VOTE, s.publicKey);
    r.name = name;
    r.value = value;
    if (!sealAndQueue(out, r, s.privateKey)) return;
    out << "Vote queued and broadcast. It will appear in votes after a block includes it.\n";
    out << " Name: " << textutil::printable(name) << "\n";
    out << " Value: " << textutil::printable(value) << "\n";
}

void carryForward(std::ostream& out, CCLI::session& s) {
    const CCarryForwardClaim::result c = CCarryForwardClaim::claim(
        s.privateKey, s.publicKey, CCarryForwardClaim::rule_set::ledger, CGossipQueue::reach::peers);
    // Only none breaks out to the success lines below; the other cases return. There is no
    // default, so a new refusal value needs its own case here or it would reach those lines too.
    switch (c.reason) {
        case CCarryForwardClaim::refusal::no_key: out << " Wallet public key is not available.\n"; return;
        case CCarryForwardClaim::refusal::no_chain: out << " No accepted chain available for carry-forward.\n"; return;
        case CCarryForwardClaim::refusal::too_young:
            out << " Chain is not old enough for carry-forward yet.\n";
            out << " Storage profile: " << c.storageProfile << "\n";
            // age is the span the rule demands and span the one the chain has: 1000 and 400 would
            // mean 600 more blocks.
            out << " Required span: " << c.age << " blocks\n";
            out << " Current span: " << c.span << " blocks\n";
            return;
        // An accepted and a pending claim share one text, as either one rules out a second claim
        // for the period.
        case CCarryForwardClaim::refusal::accepted_already:
        case CCarryForwardClaim::refusal::pending_already:
            out << " Carry-forward already accepted for this wallet and period.\n";
            out << " Period: " << c.period << "\n";
            return;
        case CCarryForwardClaim::refusal::not_positive:
            out << " Carry-forward not queued; checkpoint balance is not positive.\n";
            // The checkpoint is shown because the balance at that block decides, not the wallet's
            // present balance.
            out << " Checkpoint block: " << c.checkpoint << "\n";
            out << " Balance at checkpoint: " << number(c.balance) << " vnl\n";
            return;
        case CCarryForwardClaim::refusal::not_sent: printNotSent(out, c.error, c.mempoolReason); return;
        case CCarryForwardClaim::refusal::none: break;
    }
    out << " Carry-forward queued and broadcast.\n";
    out << " Account: " << s.publicKey << "\n";
    out << " Checkpoint block: " << c.checkpoint << "\n";
    out << " Period: " << c.period << "\n";
    out << " Snapshot balance: " << number(c.balance) << " vnl\n";
    out << " Reward after accepted: 1 vnl\n";
}

void creatorMode(std::ostream& out, const std::string& line) {
    const std::string argument = CCLI::commandArgument(line);
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    // Without an argument the command only reports the mode and writes nothing.
    if (argument.empty()) {
        out << " Block creator mode: " << (config.creator_mode ? "on" : "off") << "\n";
        out << " Use creatormode on to send heartbeats and create blocks, or creatormode off for a passive wallet.\n";
        return;
    }
    bool on = false;
    if (!detail::parseOnOffValue(argument, on)) {
        out << " Use creatormode on or creatormode off.\n";
        return;
    }
    // The new mode is announced only after the file has been saved; otherwise the old setting
    // still applies.
    if (detail::setBlockCreatorMode(on))
        out << " Block creator mode: " << (on ? "on" : "off") << "\n";
    else
        out << " Unable to update varnel.conf.\n";
}

void fee(std::ostream& out) { out << " Default transaction fee: " << number(CSettingsFile::defaultFee()) << " vnl\n"; }

void setFee(std::ostream& out, CCLI::session& s, const std::string& line) {
    std::string argument = CCLI::commandArgument(line);
    // The fee can follow the command word or be given at the prompt. If the input ends there,
    // argument stays empty and parseFee judges it like any other text.
    if (argument.empty()) {
        out << "Enter default transaction fee: \n\n" << std::flush;
        argument = s.input.readAnswer();
    }
    double value = 0;
    if (!CSettingsFile::parseFee(argument, value)) {
        out << " Fee not changed. Use a number from 0 to " << number(CSettingsFile::MAX_FEE) << " vnl.\n";
        return;
    }
    // The confirmation has six significant digits, while writeDefaultFee receives the unrounded
    // value: 0.12345678 is confirmed as 0.123457.
    if (CSettingsFile::writeDefaultFee(value))
        out << " Default transaction fee set to " << number(value) << " vnl.\n";
    else
        out << " Fee not changed. Unable to write settings.\n";
}

}  // namespace consolerecords
