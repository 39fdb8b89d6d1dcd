/*
 * Turns console commands into signed ledger records and hands them to the mempool and the peers. A
 * typical command checks the wallet's state and the typed answers, fills in a record from
 * newOwnRecord, and passes it through seal, admit and the broadcast, in that order. The fields
 * must be complete before seal, because the signature is made there. A success message means only
 * that the record was queued; its effect comes when a block includes it. The creator mode and fee
 * commands make no record and work on the configuration and settings instead.
 */
#include "node/consolerecords.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "chain/chainscan.h"
#include "chain/mempool.h"
#include "chain/replay/connectedtip.h"
#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"
#include "ledger/settingsfile.h"
#include "ledger/textutil.h"
#include "net/localpeerclient.h"
#include "node/carryforward.h"
#include "node/consoleformat.h"
#include "node/consoleinput.h"

namespace consolerecords {

namespace {

using record = CFunctions::record_structure;
using consoleformat::number;

// Shown when normalizedPublicName returns an empty text. That function makes the decision, so this
// wording has to follow its rule.
const char kBadName[] = "Use 3-32 characters: letters, numbers, dash, or underscore.";
const char kNameTaken[] = "That public name is already taken.";

// Signs the record; a key that cannot sign refuses it.
bool seal(std::ostream& out, record& r, const std::string& privateKey) {
    if (CFunctions::sealRecord(r, privateKey)) return true;
    out << " Record not sent: unable to sign record.\n";
    return false;
}

// Queues the record; on a refusal prints why. `gossip` tells whether it
// entered the mempool and is to be sent on.
bool admit(std::ostream& out, const record& r, bool& gossip) {
    std::string error;
    const CWalletFigures::queue_result result = CWalletFigures::queueRecord(r, error);
    // A result that is neither queued nor refused still counts as success, but leaves gossip
    // false, so the caller reports the record as sent without broadcasting it again.
    gossip = result == CWalletFigures::queue_result::queued;
    if (result != CWalletFigures::queue_result::refused) return true;
    out << " Record not sent: " << error << ".\n";
    return false;
}

// The && keeps the order: a record that could not be signed never reaches the queue.
bool sealAndQueue(std::ostream& out, record& r, const std::string& privateKey) {
    return seal(out, r, privateKey) && detail::queueAndBroadcastRecord(out, r);
}

// The scan fills s.functions as a side effect, and queriedJoined is its answer for this key.
// Reading the field without scanning first would give the result of an earlier scan.
bool scanJoined(CCLI::session& s) {
    CChainScan(s.functions).scanChain(s.publicKey);
    return s.functions.queriedJoined;
}

}  // namespace

namespace detail {

// True means the mempool did not refuse the record; the outcome of the broadcast is not looked at.
// Must not be called with the spend lock held, as the broadcast would then run under it.
bool queueAndBroadcastRecord(std::ostream& out, const CFunctions::record_structure& r) {
    bool gossip = false;
    if (!admit(out, r, gossip)) return false;
    if (gossip) CLocalPeerClient::broadcastRecord(r);
    return true;
}

// On an unknown word flag keeps its old value, so the caller must look at the result before using
// it.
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

// Loads the whole configuration and changes one field, so that save writes the other settings back
// as they were loaded.
bool setBlockCreatorMode(bool on) {
    CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    config.creator_mode = on;
    return config.save(CNetworkConfig::CONFIG_FILE);
}

}  // namespace detail

// The scan comes before the prompt, so the joined state is that of the moment the command began.
// The name is checked first: a wallet that has already joined still hears about a bad or taken
// name before it is told that it has joined.
void join(std::ostream& out, CCLI::session& s) {
    const bool joined = scanJoined(s);
    out << "Enter public user name: \n\n" << std::flush;
    const std::string name = s.input.readAnswer();
    CBlockDB db;
    if (CLedgerState::normalizedPublicName(name).empty()) {
        out << "Name not accepted. " << kBadName << "\n";
    } else if (!CWalletFigures::publicNameAvailable(db, name, s.publicKey)) {
        out << "Name not accepted. " << kNameTaken << "\n";
    } else if (joined) {
        out << "Allready joined network. \n";
    } else {
        out << "Joining request sending... \n";
        record r = CFunctions::newOwnRecord(CFunctions::JOIN_NETWORK, s.publicKey);
        // The record carries the name as typed; the normalized form serves only for the check
        // above.
        r.name = name;
        if (sealAndQueue(out, r, s.privateKey))
            out << "Join request queued and broadcast. Joined network will be yes after a block includes this "
                   "record.\n";
    }
}

// Unlike join, this refuses before asking for a name, since a wallet that has not joined has none
// to change.
void setName(std::ostream& out, CCLI::session& s) {
    if (!scanJoined(s)) {
        out << " Join the network before updating your public name.\n";
        return;
    }
    out << "Enter new public user name: \n\n" << std::flush;
    const std::string name = s.input.readAnswer();
    CBlockDB db;
    if (CLedgerState::normalizedPublicName(name).empty()) {
        out << "Name update not sent. " << kBadName << "\n";
        return;
    }
    if (!CWalletFigures::publicNameAvailable(db, name, s.publicKey)) {
        out << "Name update not sent. " << kNameTaken << "\n";
        return;
    }
    record r = CFunctions::newOwnRecord(CFunctions::UPDATE_NAME, s.publicKey);
    r.name = name;
    if (sealAndQueue(out, r, s.privateKey))
        out << "Name update queued and broadcast. The new name will show after a block includes this record.\n";
}

void heartbeat(std::ostream& out, CCLI::session& s) {
    const bool joined = scanJoined(s);
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    if (!joined) {
        out << " Join the network before sending a heartbeat.\n";
        return;
    }
    // The configuration is loaded at each call, so a change saved by the creatormode command
    // counts for the next heartbeat without a restart.
    if (!config.creator_mode) {
        out << " Block creator mode is off. Use creatormode on before sending heartbeats.\n";
        return;
    }
    record r = CFunctions::newOwnRecord(CFunctions::HEART_BEAT, s.publicKey);
    if (sealAndQueue(out, r, s.privateKey))
        out << "Heartbeat queued and broadcast. Eligibility renews after a block includes this record.\n";
}

// All answers are read and checked before the spend lock is taken, so a user who is slow to type
// holds up no other send and no block.
void send(std::ostream& out, CCLI::session& s) {
    CChainScan(s.functions).scanChain(s.publicKey);
    out << "Enter destination address: \n\n" << std::flush;
    const std::string address = s.input.readAnswer();
    out << "Enter amount to send: \n\n" << std::flush;
    const std::string amountText = s.input.readAnswer();
    out << "Sending " << textutil::printable(amountText) << " to user: " << textutil::printable(address) << " \n\n";
    // Balances are keyed by the address text: any other form of address is
    // a key nobody holds, and the amount would be lost.
    if (!CECDSACrypto::isRecipientAddress(address)) {
        out << "Invalid destination address. Unable to send transfer request. \n";
        return;
    }
    double amount = 0;
    // isfinite turns away infinity, which is greater than 0. Writing !(amount > 0) instead of
    // amount <= 0 also refuses NaN, for which every comparison is false.
    if (!CSettingsFile::parseAmount(amountText, amount) || !std::isfinite(amount) || !(amount > 0)) {
        out << "Invalid amount. Unable to send transfer request. \n";
        return;
    }
    // The fee is read once and used for both the balance check and the record, so the two cannot
    // differ if the setting changes meanwhile.
    const double fee = CSettingsFile::defaultFee();
    const double total = amount + fee;
    record r = CFunctions::newOwnRecord(CFunctions::TRANSFER_CURRENCY, s.publicKey);
    r.amt = amount;
    r.fee = fee;
    // Upper case gives one spelling for one account: "ab12" and "AB12" would otherwise be two
    // different balance keys.
    r.rcvkey = textutil::uppercase(address);
    // Declared outside the locked block because the broadcast that needs it comes after the lock
    // is released.
    bool gossip = false;
    {
        // From the mempool read for the balance and the nonce until the
        // record is queued, no other send and no block drain come between.
        CLockGuard spend(CWalletFigures::spendLock());
        CBlockDB db;
        // One snapshot serves both the balance and the nonce, so both take account of the same
        // waiting records.
        const std::vector<record> pending = CMempool().peekQueueRecords();
        // An exact match is enough: with 10 spendable and a fee of 0.5, sending 9.5 passes, while
        // 9.6 needs 10.1 and is refused.
        if (CWalletFigures::spendableBalance(db, s.publicKey, pending) < total) {
            out << "Insuficient balance. Unable to send transfer request. Amount plus fee is " << number(total)
                << " vnl.\n";
            return;
        }
        // The pending records matter here: two sends made before the next block need different
        // nonces, and the chain alone would not show the first. The nonce must be set before seal
        // so that the signed record contains it.
        r.nonce = CWalletFigures::nextTransferNonce(db, s.publicKey, pending);
        // Calls seal and admit directly, because sealAndQueue would also broadcast while the lock
        // is held. On failure either one has already printed the reason.
        if (!seal(out, r, s.privateKey) || !admit(out, r, gossip)) return;
    }
    // The lock is gone by now, so a slow peer delays only this command.
    if (gossip) CLocalPeerClient::broadcastRecord(r);
    out << "Sent transfer request. \n";
}

// Only empty answers are refused here, and the joined state is not checked; a refusal by the
// mempool is reported through admit.
void vote(std::ostream& out, CCLI::session& s) {
    out << " Vote name: \n" << std::flush;
    const std::string name = s.input.readAnswer();
    out << " Vote value: \n" << std::flush;
    const std::string value = s.input.readAnswer();
    if (name.empty() || value.empty()) {
        out << " Vote not sent. Name and value are required.\n";
        return;
    }
    record r = CFunctions::newOwnRecord(CFunctions::VOTE, s.publicKey);
    r.name = name;
    r.value = value;
    if (!sealAndQueue(out, r, s.privateKey)) return;
    out << "Vote queued and broadcast. It will appear in votes after a block includes it.\n";
    out << " Name: " << textutil::printable(name) << "\n";
    out << " Value: " << textutil::printable(value) << "\n";
}

// Makes a record of the wallet's balance at a checkpoint block that lies a configured number of
// blocks behind the connected tip. The checks run from cheap to costly, and the balance is worked
// out only after the period is known to be open.
void carryForward(std::ostream& out, CCLI::session& s) {
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    const std::int64_t age = config.carryForwardCheckpointAgeBlocks();
    const std::int64_t period = config.carryForwardPeriodBlocks();
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t connected = CConnectedTip::current(db).number;
    if (s.publicKey.empty()) {
        out << " Wallet public key is not available.\n";
        return;
    }
    if (first < 0 || connected < 0) {
        out << " No accepted chain available for carry-forward.\n";
        return;
    }
    // The tests for values below 1 also keep the division by period from dividing by zero. With
    // first block 100 and age 1000, a connected tip of 1100 is just old enough, while 1099 gives a
    // span of 999 and is refused.
    if (age < 1 || period < 1 || connected - first < age) {
        out << " Chain is not old enough for carry-forward yet.\n";
        out << " Storage profile: " << config.normalizedStorageProfile() << "\n";
        out << " Required span: " << age << " blocks\n";
        out << " Current span: " << connected - first << " blocks\n";
        return;
    }
    const std::int64_t checkpoint = connected - age;
    // Integer division groups checkpoints into periods. With tip 12500, age 1000 and period 5000
    // the checkpoint is 11500 and the index 2; every checkpoint from 10000 to 14999 shares that
    // index, so one accepted record covers them all.
    const std::int64_t index = checkpoint / period;
    if (CWalletFigures::acceptedCarryForwardExists(db, s.publicKey, index)) {
        out << " Carry-forward already accepted for this wallet and period.\n";
        out << " Period: " << index << "\n";
        return;
    }
    const double balance = CLedgerState::balanceAtBlock(db, s.publicKey, checkpoint);
    // Written this way, the test refuses NaN as well as zero and negative balances.
    if (!(balance > 0)) {
        out << " Carry-forward not queued; checkpoint balance is not positive.\n";
        out << " Checkpoint block: " << checkpoint << "\n";
        out << " Balance at checkpoint: " << number(balance) << " vnl\n";
        return;
    }
    record r = CFunctions::newOwnRecord(CFunctions::CARRY_FORWARD, s.publicKey);
    // The amount is the balance as of the checkpoint, not the present one: transfers in later
    // blocks are not part of it. Sender and receiver are the same key.
    r.amt = balance;
    r.rcvkey = s.publicKey;
    r.name = "carry-forward";
    r.value = CCarryforward::carryForwardValue(checkpoint, index);
    if (!sealAndQueue(out, r, s.privateKey)) return;
    out << " Carry-forward queued and broadcast.\n";
    out << " Account: " << s.publicKey << "\n";
    out << " Checkpoint block: " << checkpoint << "\n";
    out << " Period: " << index << "\n";
    out << " Snapshot balance: " << number(balance) << " vnl\n";
    out << " Reward after accepted: 1 vnl\n";
}

// Without an argument this only shows the saved mode. An argument that parseOnOffValue does not
// know changes nothing, and the new mode is reported only after the configuration has been saved.
void creatorMode(std::ostream& out, const std::string& line) {
    const std::string argument = CCLI::commandArgument(line);
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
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
    if (detail::setBlockCreatorMode(on))
        out << " Block creator mode: " << (on ? "on" : "off") << "\n";
    else
        out << " Unable to update varnel.conf.\n";
}

void fee(std::ostream& out) { out << " Default transaction fee: " << number(CSettingsFile::defaultFee()) << " vnl\n"; }

// The fee may follow the command on the same line; the prompt appears only when it does not. Both
// ways go through the same parseFee check, and nothing is written unless it passes.
void setFee(std::ostream& out, CCLI::session& s, const std::string& line) {
    std::string argument = CCLI::commandArgument(line);
    if (argument.empty()) {
        out << "Enter default transaction fee: \n\n" << std::flush;
        argument = s.input.readAnswer();
    }
    double value = 0;
    if (!CSettingsFile::parseFee(argument, value)) {
        out << " Fee not changed. Use a number from 0 to " << number(CSettingsFile::MAX_FEE) << " vnl.\n";
        return;
    }
    if (CSettingsFile::writeDefaultFee(value))
        out << " Default transaction fee set to " << number(value) << " vnl.\n";
    else
        out << " Fee not changed. Unable to write settings.\n";
}

}  // namespace consolerecords
