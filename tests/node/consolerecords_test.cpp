// The console's record commands and settings over piped answers, the clock
// pinned: every record they queue read back as the mempool stores it and
// checked by tests/node/vectors/queued_records.py (hash, signature and every
// field recomputed in python); every refusal with the mempool, "settings.dat"
// and "varnel.conf" byte for byte unchanged after it; the settings file
// before and after "setfee"; and the spend lock shared by the console's send
// and the send route.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "ledger/networktime.h"
#include "ledger/settingsfile.h"
#include "ledger/textutil.h"
#include "chain/replay/ledgerstate.h"
#include "http/api/json_text.h"
#include "http/api/wallet_record_routes.h"
#include "node/blockbuilder.h"
#include "node/console/consolerecords.h"
#include "support/chainfixture.h"
#include "support/consolecommand.h"
#include "support/polluntil.h"
#include "support/routefixture.h"
#include "support/shellcommand.h"
#include "support/walletchain.h"
#include "support/workdir.h"

using namespace chaintest;
using consoletest::runConsoleCommand;

namespace {

// Gives "<missing>" when the file cannot be opened, so an absent file compares unequal to an empty
// one, which gives "". Read in binary so that CRLF line ends survive for exact comparisons.
std::string slurpOrMissing(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a refusal must leave as it was.
struct Snapshot {
    // The store keys of the pending records, not their values: a record added or dropped shows up
    // as a different list.
    std::vector<std::string> mempool;
    std::string settings, config;
    bool operator==(const Snapshot& o) const {
        return mempool == o.mempool && settings == o.settings && config == o.config;
    }
};

// Collects the mempool keys by filtering the whole store on the record prefix, and reads both
// files by relative path, so it has to run in the same working directory as the command under
// test.
Snapshot snapshot() {
    Snapshot s;
    for (const std::string& key : storeKeys())
        if (key.rfind(CMempool::MEMPOOL_RECORD_PREFIX, 0) == 0) s.mempool.push_back(key);
    s.settings = slurpOrMissing("settings.dat");
    s.config = slurpOrMissing("varnel.conf");
    return s;
}

class ConsoleRecordsTest : public PinnedClockTest {
protected:
    // K0 joined as "kay" with 2 from rewards, 1 of it confirmed; K2 joined
    // as "other_name".
    void smallChain() {
        // The genesis and two blocks on top of it. The reward in the last block is the one not yet
        // confirmed, and the short chain is also what the carry-forward refusal reports as a span
        // of 2 blocks.
        chain.start(now - 300);
        chain.extend({chain.reward(), chain.record(CFunctions::JOIN_NETWORK, testKey(2), "", 0, 0, 0, "other_name")});
        chain.extend({chain.reward()});
    }

    ValidChain chain;
};

// Initialised before main() runs, so testKey() has to work without any fixture having been set up.
const std::string kAddress3 = testKey(3).pub;

TEST_F(ConsoleRecordsTest, EveryQueuedRecordCheckedInPython) {
    // A chain old enough for a carry-forward: the checkpoint is the block
    // after the genesis, which paid K0 its first reward.
    const std::int64_t age = 30 * CNetworkTime::SLOTS_PER_DAY;
    // Starts far enough back that a gap of `age` slots still ends before the pinned time. The
    // first reward lies before the gap and the other two after it, so the checkpoint balance is 1
    // while the later rewards make the 1.55 of the transfer and its fee affordable.
    chain.start(now - age - 100);
    chain.extend({chain.reward()});
    chain.extend({chain.reward()}, age);
    chain.extend({chain.reward()});
    // Read before the first command, with `after` read behind the last one, so the two bracket the
    // time of every record queued in between. Both are handed to the script.
    const std::int64_t before = CNetworkTime::getEpoch();
    const TestKey& k0 = testKey(0);
    const TestKey& k1 = testKey(1);

    // K1 is used because it has not joined yet; K0 already belongs to the network and could not
    // queue a join.
    EXPECT_EQ(runConsoleCommand(consolerecords::join, k1, "new_member\n"),
              "Enter public user name: \n\n"
              "Joining request sending... \n"
              "Join request queued and broadcast. Joined network will be yes after a block includes this record.\n");
    EXPECT_EQ(runConsoleCommand(consolerecords::setName, k0, "Kay-Renamed\n"),
              "Enter new public user name: \n\n"
              "Name update queued and broadcast. The new name will show after a block includes this record.\n");
    EXPECT_EQ(runConsoleCommand(consolerecords::heartbeat, k0, ""),
              "Heartbeat queued and broadcast. Eligibility renews after a block includes this record.\n");
    // Has to come before the send: that command asks only for address and amount, and the 0.05
    // expected in its record is the default fee stored here. The lambda is needed because setFee
    // also takes the typed command line.
    EXPECT_EQ(runConsoleCommand([](std::ostream& o, CCLI::session& s) { consolerecords::setFee(o, s, "setfee 0.05"); },
                                k0, ""),
              " Default transaction fee set to 0.05 vnl.\n");
    // Typed in lower case on purpose. The console echoes the address as typed, while the queued
    // record is expected to hold it in upper case.
    const std::string typed = textutil::lowercase(kAddress3);
    EXPECT_EQ(runConsoleCommand(consolerecords::send, k0, typed + "\n1.5\n"),
              "Enter destination address: \n\nEnter amount to send: \n\nSending 1.5 to user: " + typed +
                  " \n\nSent transfer request. \n");
    EXPECT_EQ(runConsoleCommand(consolerecords::vote, k0, "Colour\nblue\n"),
              " Vote name: \n Vote value: \nVote queued and broadcast. It will appear in votes after a block "
              "includes it.\n Name: Colour\n Value: blue\n");
    // The checkpoint lies `age` slots below the tip, and the period is the whole-number quotient.
    // With an age of 172800, checkpoint 345599 falls in period 1 and 345600 in period 2.
    const std::int64_t checkpoint = chain.tip().number - age;
    const std::int64_t period = checkpoint / age;
    EXPECT_EQ(runConsoleCommand(consolerecords::carryForward, k0, ""),
              " Carry-forward queued and broadcast.\n Account: " + k0.pub +
                  "\n Checkpoint block: " + std::to_string(checkpoint) + "\n Period: " + std::to_string(period) +
                  "\n Snapshot balance: 1 vnl\n Reward after accepted: 1 vnl\n");
    const std::int64_t after = CNetworkTime::getEpoch();

    // The records as stored, in queue order, and what each must hold.
    std::string texts;
    // Joins the stored record texts, one per line. Their order matters, because the expected rows
    // below follow the order in which the commands ran.
    for (const auto& kv : storeDump())
        if (kv.first.rfind(CMempool::MEMPOOL_RECORD_PREFIX, 0) == 0) texts += kv.second + "\n";
    const std::string cf =
        "checkpoint=" + std::to_string(checkpoint) + ";period=" + std::to_string(period) + ";reward=1";
    // One tab-separated row per record: type, amount, fee, nonce, sender, recipient, name and
    // value. Only the transfer has a nonce, 1, as the sender's first; the others hold 0. The
    // carry-forward names K0 as both sender and recipient and carries its checkpoint, period and
    // reward in the value.
    const std::string expect = "0\t0\t0\t0\t" + k1.pub + "\t\tnew_member\t\n" + "7\t0\t0\t0\t" + k0.pub +
                               "\t\tKay-Renamed\t\n" + "6\t0\t0\t0\t" + k0.pub + "\t\t\t\n" + "2\t1.5\t0.05\t1\t" +
                               k0.pub + "\t" + textutil::uppercase(kAddress3) + "\t\t\n" + "5\t0\t0\t0\t" + k0.pub +
                               "\t\tColour\tblue\n" + "3\t1\t0\t0\t" + k0.pub + "\t" + k0.pub + "\tcarry-forward\t" +
                               cf + "\n";
    testsupport::spit("records.txt", texts);
    testsupport::spit("expect.txt", expect);
    const std::string script = std::string(VARNEL_SOURCE_DIR) + "/tests/node/vectors/queued_records.py";
    // Standard error is merged into the output, so a Python traceback also breaks the match with
    // "ok" and appears in the failure message. The stored texts are printed along with it.
    EXPECT_EQ(testsupport::runShell("python3 '" + script + "' records.txt expect.txt " + std::to_string(before) + " " +
                                    std::to_string(after) + " 2>&1"),
              "ok\n")
        << texts;
}

// A second carry-forward in one period is queued while the first is still
// pending; once a block holds the first, the period counts as accepted.
TEST_F(ConsoleRecordsTest, CarryForwardTwiceInOnePeriod) {
    const std::int64_t age = 30 * CNetworkTime::SLOTS_PER_DAY;
    chain.start(now - age - 100);
    chain.extend({chain.reward()});
    // Puts the tip exactly `age` slots after the first reward block, so that block is the
    // checkpoint and the snapshot balance is its single reward.
    chain.extend({chain.reward()}, age);
    const std::int64_t checkpoint = chain.tip().number - age;
    const std::string period = std::to_string(checkpoint / age);
    const std::string queued = " Carry-forward queued and broadcast.\n Account: " + testKey(0).pub +
                               "\n Checkpoint block: " + std::to_string(checkpoint) + "\n Period: " + period +
                               "\n Snapshot balance: 1 vnl\n Reward after accepted: 1 vnl\n";
    EXPECT_EQ(runConsoleCommand(consolerecords::carryForward, testKey(0), ""), queued);
    // A second later, so the two records differ in their time.
    CNetworkTime::setOffset(static_cast<long>(CNetworkTime::getOffset() + 1));
    EXPECT_EQ(runConsoleCommand(consolerecords::carryForward, testKey(0), ""), queued);
    // Peeking leaves the queue as it is. The copy is needed because the first record is put into a
    // block by hand below.
    const std::vector<CFunctions::record_structure> pending = CMempool().peekQueueRecords();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_NE(pending[0].hash, pending[1].hash);
    // Accepted in the next block: the checkpoint stays where it was.
    chain.extend({pending[0]});
    // Computed again after the new block, since the refusal for K5 at the end reports the
    // checkpoint as it stands by then.
    const std::string later = std::to_string(chain.tip().number - age);
    // The checkpoint moved one block on; unless that crossed into the next
    // period, the period is now taken.
    if ((chain.tip().number - age) / age == checkpoint / age) {
        // The period is refused on the strength of the block just added. While the first record
        // was merely pending, the same command was accepted a second time.
        EXPECT_EQ(runConsoleCommand(consolerecords::carryForward, testKey(0), ""),
                  " Carry-forward already accepted for this wallet and period.\n Period: " + period + "\n");
    }
    // A key without a balance at the checkpoint gets nothing queued.
    const std::size_t before = CMempool().pendingCount();
    // K5 has received nothing on this chain, so its balance at the checkpoint is 0 and the command
    // stops before queueing.
    EXPECT_EQ(runConsoleCommand(consolerecords::carryForward, testKey(5), ""),
              " Carry-forward not queued; checkpoint balance is not positive.\n Checkpoint block: " + later +
                  "\n Balance at checkpoint: 0 vnl\n");
    EXPECT_EQ(CMempool().pendingCount(), before);
}

TEST_F(ConsoleRecordsTest, RefusalsChangeNothing) {
    smallChain();
    writeConfigFile("network=main\n");
    // The fee line decides the 0.96 case: the amount alone would fit in the confirmed 1, but with
    // 0.05 added it comes to 1.01. The other line shows that a refused setfee leaves unrelated
    // settings alone too.
    testsupport::spit("settings.dat", "admin_api_key:abc\nfee:0.05\n");
    const TestKey& k0 = testKey(0);
    const TestKey& k1 = testKey(1);
    const TestKey& k2 = testKey(2);
    struct Case {
        // Commands that need only the stream and the session are listed directly; those that parse
        // their own command line are wrapped in a lambda that supplies it.
        std::function<void(std::ostream&, CCLI::session&)> fn;
        const TestKey* key;
        // The piped input, one line per prompt. An empty string means that the input ends before
        // the first answer.
        std::string answers;
        std::string out;
    };
    using namespace consolerecords;
    const std::string badName = "Use 3-32 characters: letters, numbers, dash, or underscore.\n";
    // One character over the upper limit of 32, while "ab" in the table is one under the lower
    // limit of 3.
    const std::string longName(33, 'a');
    // Several rows pin the order of the checks. K0 joining as "kay" hears that it has already
    // joined, but as "other_name" that the name is taken, so its own name does not count as taken.
    // K2 has joined, yet without an answer it gets the name rule first. "KAY" and "Other_Name"
    // show that names are compared without regard to case. Commands that require membership refuse
    // K1 before they print a prompt.
    const Case cases[] = {
        {join, &k1, "ab\n", "Enter public user name: \n\nName not accepted. " + badName},
        {join, &k1, longName + "\n", "Enter public user name: \n\nName not accepted. " + badName},
        {join, &k1, "n\xc3\xa4me\n", "Enter public user name: \n\nName not accepted. " + badName},
        {join, &k1, "KAY\n", "Enter public user name: \n\nName not accepted. That public name is already taken.\n"},
        {join, &k0, "kay\n", "Enter public user name: \n\nAllready joined network. \n"},
        {join, &k0, "other_name\n",
         "Enter public user name: \n\nName not accepted. That public name is already taken.\n"},
        {setName, &k1, "fresh\n", " Join the network before updating your public name.\n"},
        {setName, &k0, "x\n", "Enter new public user name: \n\nName update not sent. " + badName},
        {setName, &k0, "Other_Name\n",
         "Enter new public user name: \n\nName update not sent. That public name is already taken.\n"},
        {heartbeat, &k1, "", " Join the network before sending a heartbeat.\n"},
        {consolerecords::send, &k0, "02ab\n1\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 1 to user: 02ab \n\n"
         "Invalid destination address. Unable to send transfer request. \n"},
        {consolerecords::send, &k0, "04" + kAddress3.substr(2) + "\n1\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 1 to user: 04" + kAddress3.substr(2) +
             " \n\nInvalid destination address. Unable to send transfer request. \n"},
        {consolerecords::send, &k0, kAddress3 + "\n1,5\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 1,5 to user: " + kAddress3 +
             " \n\nInvalid amount. Unable to send transfer request. \n"},
        {consolerecords::send, &k0, kAddress3 + "\n5O\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 5O to user: " + kAddress3 +
             " \n\nInvalid amount. Unable to send transfer request. \n"},
        {consolerecords::send, &k0, kAddress3 + "\n0\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 0 to user: " + kAddress3 +
             " \n\nInvalid amount. Unable to send transfer request. \n"},
        {consolerecords::send, &k0, kAddress3 + "\ninf\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending inf to user: " + kAddress3 +
             " \n\nInvalid amount. Unable to send transfer request. \n"},
        // Hexadecimal is no amount (strtod would have read 16).
        {consolerecords::send, &k0, kAddress3 + "\n0x10\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 0x10 to user: " + kAddress3 +
             " \n\nInvalid amount. Unable to send transfer request. \n"},
        // Confirmed 1, fee 0.05: 10 plus the fee is refused with the total.
        {consolerecords::send, &k0, kAddress3 + "\n10\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 10 to user: " + kAddress3 +
             " \n\nInsuficient balance. Unable to send transfer request. Amount plus fee is 10.05 vnl.\n"},
        {consolerecords::send, &k0, kAddress3 + "\n0.96\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 0.96 to user: " + kAddress3 +
             " \n\nInsuficient balance. Unable to send transfer request. Amount plus fee is 1.01 vnl.\n"},
        {vote, &k0, "name\n", " Vote name: \n Vote value: \n Vote not sent. Name and value are required.\n"},
        {vote, &k0, "na\"me\nvalue\n",
         " Vote name: \n Vote value: \n Record not sent: record field holds a reserved character.\n"},
        {join, &k2, "", "Enter public user name: \n\nName not accepted. " + badName},
        {carryForward, &k0, "",
         " Chain is not old enough for carry-forward yet.\n Storage profile: desktop\n"
         " Required span: 172800 blocks\n Current span: 2 blocks\n"},
        {[](std::ostream& o, CCLI::session&) { creatorMode(o, "creatormode maybe"); }, &k0, "",
         " Use creatormode on or creatormode off.\n"},
        {[](std::ostream& o, CCLI::session& s) { setFee(o, s, "setfee 0.1000001"); }, &k0, "",
         " Fee not changed. Use a number from 0 to 0.1 vnl.\n"},
        {[](std::ostream& o, CCLI::session& s) { setFee(o, s, "setfee -0.01"); }, &k0, "",
         " Fee not changed. Use a number from 0 to 0.1 vnl.\n"},
        {[](std::ostream& o, CCLI::session& s) { setFee(o, s, "setfee 1e-3x"); }, &k0, "",
         " Fee not changed. Use a number from 0 to 0.1 vnl.\n"},
        {[](std::ostream& o, CCLI::session& s) { setFee(o, s, "setfee 0x0.1"); }, &k0, "",
         " Fee not changed. Use a number from 0 to 0.1 vnl.\n"},
        {[](std::ostream& o, CCLI::session& s) { setFee(o, s, "setfee"); }, &k0, "abc\n",
         "Enter default transaction fee: \n\n Fee not changed. Use a number from 0 to 0.1 vnl.\n"},
    };
    for (const Case& c : cases) {
        // Taken anew for every case, so a change is reported against the command that made it and
        // does not carry over into the cases after it.
        const Snapshot before = snapshot();
        EXPECT_EQ(runConsoleCommand(c.fn, *c.key, c.answers), c.out) << c.answers;
        EXPECT_TRUE(snapshot() == before) << c.answers;
    }
    // A vote with a field that the text forms reserve never reaches the
    // mempool, nor does any refused record.
    EXPECT_EQ(CMempool().pendingCount(), 0u);

    // Heartbeats need creator mode; an unwritable configuration is reported.
    writeConfigFile("creator_mode=off\n");
    // The configuration has just been rewritten, so an earlier snapshot would no longer match. K0
    // has joined, which leaves creator mode as the reason for the refusal.
    const Snapshot before = snapshot();
    EXPECT_EQ(runConsoleCommand(heartbeat, k0, ""),
              " Block creator mode is off. Use creatormode on before sending heartbeats.\n");
    EXPECT_TRUE(snapshot() == before);
}

TEST_F(ConsoleRecordsTest, CreatorModeAndFee) {
    using namespace consolerecords;
    std::ostringstream out;
    // Without an argument the command prints the current mode and the usage hint; with one it sets
    // the mode and prints only the mode line. The first call also shows that the mode is on before
    // this test has set anything.
    creatorMode(out, "creatormode");
    creatorMode(out, "creatormode YES");
    creatorMode(out, "creatormode off");
    creatorMode(out, "creatormode");
    fee(out);
    EXPECT_EQ(out.str(),
              " Block creator mode: on\n"
              " Use creatormode on to send heartbeats and create blocks, or creatormode off for a passive wallet.\n"
              " Block creator mode: on\n"
              " Block creator mode: off\n"
              " Block creator mode: off\n"
              " Use creatormode on to send heartbeats and create blocks, or creatormode off for a passive wallet.\n"
              " Default transaction fee: 0 vnl\n");
    struct stat st;
    // Makes sure the file exists before its text is searched. The setting is stored as 0, not as
    // the word "off" that was typed.
    ASSERT_EQ(stat("varnel.conf", &st), 0);
    EXPECT_NE(slurpOrMissing("varnel.conf").find("creator_mode=0\n"), std::string::npos)
        << slurpOrMissing("varnel.conf");
    for (const char* word : {"on", "Yes", "TRUE", "1"}) {
        // Starts at the opposite of the expected result, here and in the loop below, so a parser
        // that returned true without writing the flag would fail.
        bool flag = false;
        EXPECT_TRUE(detail::parseOnOffValue(word, flag) && flag) << word;
    }
    for (const char* word : {"off", "No", "false", "0"}) {
        bool flag = true;
        EXPECT_TRUE(detail::parseOnOffValue(word, flag) && !flag) << word;
    }
    // A word that is not recognised must leave the caller's value alone, so a bad argument cannot
    // switch the mode by accident.
    bool untouched = true;
    EXPECT_FALSE(detail::parseOnOffValue("maybe", untouched));
    EXPECT_TRUE(untouched);
}

// "settings.dat" before and after "setfee", with its mode after each rewrite.
TEST_F(ConsoleRecordsTest, SetFeeRewritesTheSettingsFile) {
    struct Case {
        std::string name;
        std::string before;  // "<missing>": no file; "<link>": a link to a file holding it
        std::string argument;
        std::string out;
        std::string after;
    };
    // Lines that setfee does not own. They have to come through each rewrite unchanged and in the
    // same order.
    const std::string keys = "admin_api_key:A\nexchange_api_key:E\nwallet_api_key:W\n";
    // Each rewrite drops every old fee line and appends a single new one at the end. "1e-3" is
    // stored as 0.001, blanks after the number are ignored, and a last line without a line feed
    // gets one first, so the fee does not run into it. Kept lines retain their CRLF, while the new
    // line ends in a plain line feed.
    const Case cases[] = {
        {"no file", "<missing>", "1e-3", " Default transaction fee set to 0.001 vnl.\n", "fee:0.001\n"},
        {"keys and two fee lines", "fee:0.02\n" + keys + "fee:0.03\n", "0.1",
         " Default transaction fee set to 0.1 vnl.\n", keys + "fee:0.1\n"},
        {"CRLF lines", "admin_api_key:A\r\nfee:0.02\r\nexchange_api_key:E\r\n", "0",
         " Default transaction fee set to 0 vnl.\n", "admin_api_key:A\r\nexchange_api_key:E\r\nfee:0\n"},
        {"no final line feed", "admin_api_key:A", "0.05", " Default transaction fee set to 0.05 vnl.\n",
         "admin_api_key:A\nfee:0.05\n"},
        {"blanks after the fee", "", "0.02 \t", " Default transaction fee set to 0.02 vnl.\n", "fee:0.02\n"},
    };
    for (const Case& c : cases) {
        // Clears the previous case's file, which would otherwise also pass on its 0600 mode and
        // hide a rewrite that failed to set it. A missing file is no problem, so the result is
        // ignored.
        unlink("settings.dat");
        if (c.before != "<missing>") testsupport::spit("settings.dat", c.before);
        std::ostringstream out;
        EXPECT_EQ(runConsoleCommand(
                      [&](std::ostream& o, CCLI::session& s) { consolerecords::setFee(o, s, "setfee " + c.argument); },
                      testKey(0), ""),
                  c.out)
            << c.name;
        EXPECT_EQ(slurpOrMissing("settings.dat"), c.after) << c.name;
        struct stat st;
        ASSERT_EQ(stat("settings.dat", &st), 0);
        // Readable and writable by the owner alone, because the same file holds the API keys. The
        // mask strips the file type bits.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }

    // A symbolic link is read through and replaced by a file; its target
    // stays as it was.
    unlink("settings.dat");
    testsupport::spit("target.dat", keys);
    ASSERT_EQ(symlink("target.dat", "settings.dat"), 0);
    EXPECT_TRUE(CSettingsFile::writeDefaultFee(0.01));
    struct stat st;
    // lstat looks at the path itself. stat would follow a remaining link and report the regular
    // file behind it, so the check could not tell the two apart.
    ASSERT_EQ(lstat("settings.dat", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurpOrMissing("settings.dat"), keys + "fee:0.01\n");
    EXPECT_EQ(slurpOrMissing("target.dat"), keys);

    // A file that cannot be read is left as it was (a directory in its place
    // stands in for it when the tests run as root).
    unlink("settings.dat");
    ASSERT_EQ(mkdir("settings.dat", 0700), 0);
    EXPECT_EQ(runConsoleCommand([](std::ostream& o, CCLI::session& s) { consolerecords::setFee(o, s, "setfee 0.02"); },
                                testKey(0), ""),
              " Fee not changed. Unable to write settings.\n");
    ASSERT_EQ(stat("settings.dat", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The directory has to go before the next part can create a file of the same name.
    rmdir("settings.dat");
    // Root may read a file whatever its permission bits say, so the case below would not fail to
    // read there.
    if (geteuid() != 0) {
        testsupport::spit("settings.dat", keys + "fee:0.03\n");
        // Write-only: reading fails although writing would be allowed. A writer that took the
        // unreadable file for an empty one would wipe out the keys. The mode is put back before
        // the text is compared.
        chmod("settings.dat", 0200);
        EXPECT_FALSE(CSettingsFile::writeDefaultFee(0.02));
        chmod("settings.dat", 0600);
        EXPECT_EQ(slurpOrMissing("settings.dat"), keys + "fee:0.03\n");
    }
}

class ConsoleSpendTest : public routetest::RouteTest {};

// One console send of 0.001 from K0 to K3; its output.
std::string consoleSend() { return runConsoleCommand(consolerecords::send, testKey(0), testKey(3).pub + "\n0.001\n"); }

TEST_F(ConsoleSpendTest, ConsoleAndRouteSendsShareTheSpendLock) {
    // The route's request names no sender, so its key comes from this wallet. It is K0's, the same
    // as the console's, which is why both draw on one series of nonces.
    wallettest::writeWallet();
    ValidChain chain;
    chain.start(now - 300);
    chain.extend({chain.reward()});
    // All transfers together come to 401 times 0.001, or 0.401, and carry no fee, so no send is
    // refused for lack of balance.
    chain.extend({chain.reward()});  // K0 may spend 1
    const std::string k3 = testKey(3).pub;
    const std::string sent = "Enter destination address: \n\nEnter amount to send: \n\nSending 0.001 to user: " + k3 +
                             " \n\nSent transfer request. \n";

    // Each vector is filled by one thread and read only after both have been joined, so neither
    // needs a lock. The checks wait until then as well.
    std::vector<std::string> consoleOut, routeOut;
    std::thread console([&] {
        for (int i = 0; i < 200; ++i) consoleOut.push_back(consoleSend());
    });
    std::thread route([&] {
        for (int i = 0; i < 200; ++i) {
            CBlockDB db;
            routeOut.push_back(
                http::server3::wallet_send_json(
                    routetest::makeRequest("POST", "/api/wallet/send", "recipient=" + k3 + "&amount=0.001&fee=0"),
                    "/api/wallet/send", db)
                    .json);
        }
    });
    console.join();
    route.join();
    for (const std::string& out : consoleOut) EXPECT_EQ(out, sent);
    // A set, so two sends that picked the same nonce would leave fewer than 400 entries. With 400
    // different whole numbers, a smallest of 1 and a largest of 400, there can be no gap either.
    // The size is asserted first because reading the ends of an empty set is undefined.
    std::set<std::int64_t> nonces;
    for (const std::string& answer : routeOut) EXPECT_EQ(http::server3::json_field(answer, "status"), "ok") << answer;
    for (const CFunctions::record_structure& r : CMempool().peekQueueRecords()) nonces.insert(r.nonce);
    ASSERT_EQ(nonces.size(), 400u);
    EXPECT_EQ(*nonces.begin(), 1);
    EXPECT_EQ(*nonces.rbegin(), 400);

    // A console send racing the builder's drain takes the next nonce; the
    // blocks built afterwards hold every transfer.
    std::int64_t lastBuiltSlot = -1;
    // Builds one block on the current tip, or does nothing when the queue is empty. Number and
    // time both follow from the tip: after tip 999 comes block 1000 with the time "15000".
    auto buildOne = [&] {
        if (CMempool().pendingCount() == 0) return;
        CBlockDB db;
        const CFunctions::block_structure tip = db.getBlock(db.getLatestBlockId());
        CFunctions::block_structure block;
        CBlockBuilder::buildAndStore(db, tip, tip.number, tip.number + 1, std::to_string((tip.number + 1) * 15), "main",
                                     testKey(0).priv, testKey(0).pub, lastBuiltSlot, block);
    };
    std::thread builder(buildOne);
    // Must succeed whether the builder has not yet drained the queue, is in the middle of it or
    // has finished. The next nonce is therefore 401 whether the first 400 transfers are still
    // pending or already in a block.
    EXPECT_EQ(consoleSend(), sent);
    // Joined before this thread calls buildOne itself, so two builds never run at once or touch
    // lastBuiltSlot together.
    builder.join();
    ASSERT_TRUE(testsupport::pollUntil(
        [&] {
            // The condition does the work as well: each pass that finds records builds another
            // block and returns false, and the next pass looks again. One block need not take the
            // whole queue.
            if (CMempool().pendingCount() == 0) return true;
            buildOne();
            return false;
        },
        std::chrono::milliseconds(60000)));
    CBlockDB db;
    const CLedgerState::state tip = CLedgerState::build(db, k3, -1);
    // Shows that the last console send took nonce 401 and reached a block; at() throws, and so
    // fails the test, if K0 has no transfer in the ledger.
    EXPECT_EQ(tip.lastTransferNonce.at(testKey(0).pub), 401);
    // 401 transfers of 0.001 each. The tolerance is there because 0.001 has no exact binary form
    // and the sum picks up rounding errors.
    EXPECT_NEAR(tip.queriedBalance, 0.401, 1e-9);
}

}  // namespace
