// The wallet record routes (join, set name, send) against real wallet files,
// a real store and the real mempool: route tables with the exact answers on
// an empty store without a wallet, with a wallet on an empty store, and on a
// generated chain; the records they queue, checked field by field and
// recomputed (hash and signature) by tests/http/vectors/wallet_records.py;
// the hand-over for relay and gossip.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "http/api/json_text.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "support/routefixture.h"
#include "support/walletchain.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Record;
using chaintest::testKey;

namespace {

const std::string K0 = testKey(0).pub;  // the chain's creator, the active account "Main"
const std::string K1 = testKey(1).pub;  // the account "Savings", no member
const std::string K2 = testKey(2).pub;  // a member named "Alice_01", not in the wallet
const std::string K3 = testKey(3).pub;  // no member, not in the wallet

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string refusal(const std::string& status, const std::string& message) {
    return R"({"status":")" + status + R"(","message":")" + message + "\"}";
}
const std::string kNoFile = refusal("no_wallet", "Wallet file not found.");
const std::string kNoAccount = refusal("no_wallet", "Wallet account not found.");
const std::string kBadName = refusal("error", "Use 3-32 characters: letters, numbers, dash, or underscore.");
const std::string kTaken = refusal("error", "That public name is already taken.");
const std::string kJoined = refusal("error", "This wallet is already joined.");
const std::string kNotJoined = refusal("error", "Join the network before updating your public name.");
const std::string kNoRecipient = refusal("error", "Recipient address is required.");
const std::string kBadRecipient = refusal("error", "Recipient address is invalid.");
const std::string kBadAmount = refusal("error", "Amount must be greater than zero.");
const std::string kNotDecimal = refusal("error", "Amount must be a decimal number such as 0.5.");
const std::string kBadFee = refusal("error", "Fee must be from 0 to 0.1.");
std::string insufficient(const std::string& total, const std::string& available) {
    return refusal("error", "Insufficient balance. Amount plus fee is " + total +
                                " VNL. Available confirmed balance is " + available + " VNL.");
}

// One request and what it must give. A queued row names the record it must
// have put in the mempool; its answer is built from that record.
struct Row {
    std::string method, target, body;
    int status = 0;
    std::string content;  // the exact body of a refusal
    // When queued (202): the record's type, sender, recipient, amount, fee,
    // nonce and name.
    CFunctions::transaction_types typ = CFunctions::UNSET_TYPE;
    std::string sender, recipient;
    double amount = 0, fee = 0;
    std::int64_t nonce = 0;
    std::string name;
};
Row refused(std::string method, std::string target, std::string body, int status, std::string content) {
    Row r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.status = status;
    r.content = std::move(content);
    return r;
}
Row joinRow(std::string target, std::string body, std::string sender, std::string name, bool join = true) {
    Row r = refused(body.empty() ? "GET" : "POST", std::move(target), body, 202, "");
    r.typ = join ? CFunctions::JOIN_NETWORK : CFunctions::UPDATE_NAME;
    r.sender = std::move(sender);
    r.name = std::move(name);
    return r;
}
Row sendRow(std::string target, std::string body, std::string sender, std::string recipient, double amount, double fee,
            std::int64_t nonce) {
    Row r = refused(body.empty() ? "GET" : "POST", std::move(target), body, 202, "");
    r.typ = CFunctions::TRANSFER_CURRENCY;
    r.sender = std::move(sender);
    r.recipient = std::move(recipient);
    r.amount = amount;
    r.fee = fee;
    r.nonce = nonce;
    return r;
}

class WalletRecordRoutesTest : public RouteTest {
protected:
    void writeWallet() {
        testsupport::spit(CWallet::WALLET_STORE_FILE, "active:" + K0 + "\ncreator:" + K0 + "\nwallet\t" + K0 +
                                                          "\tMain\t" + testKey(0).priv + "\t" + K0 + "\nwallet\t" + K1 +
                                                          "\tSavings\t" + testKey(1).priv + "\t" + K1 + "\n");
    }

    // Genesis (K0 joins as "kay"); block 1: reward, K2 joins as "Alice_01",
    // K0 pays K1 0.25 with fee 0.0625; block 2 (the tip): reward, K0 pays
    // itself 0.5 with fee 0.0625 and votes with fee 0.03125. All fees go to
    // K0, the creator. Confirmed (block 1): K0 0.75, K1 0.25.
    void buildChain() {
        chain.start(now - 40);
        chain.extend({chain.reward(), chain.record(CFunctions::JOIN_NETWORK, testKey(2), "", 0, 0, 0, "Alice_01"),
                      chain.transfer(testKey(0), K1, 0.25, 0.0625)});
        chain.extend({chain.reward(), chain.transfer(testKey(0), K0, 0.5, 0.0625),
                      chain.record(CFunctions::VOTE, testKey(0), "", 0, 0.03125, 0, "", "proposal=1;vote=yes")});
    }

    // The mempool every row of the chain table starts from: K0 pays K3 0.125
    // (nonce 4, above the ledger's 2), K1 pays K0 0.125 (incoming, not
    // counted), K2 votes. K0 may spend 0.75 - 0.0625 - 0.03125 - 0.125 =
    // 0.53125, and its next nonce is 5.
    void resetMempool() {
        CMempool mempool;
        mempool.parseQueueRecords();
        const std::int64_t t = CNetworkTime::getEpoch();
        for (const Record& r :
             {chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), K3, 0.125, 0, 4, t),
              chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(1), K0, 0.125, 0, 1, t),
              chaintest::makeRecord(CFunctions::VOTE, testKey(2), "", 0, 0, 0, t, "", "proposal=1;vote=no")})
            ASSERT_TRUE(mempool.addToQueue(r));
    }

    std::set<std::string> pendingHashes() {
        std::set<std::string> hashes;
        for (const Record& r : CMempool().peekQueueRecords()) hashes.insert(r.hash);
        return hashes;
    }

    // Runs the rows in order from a local client; resets the mempool before
    // each row when asked. Every queued record is kept for the python check.
    void runRows(const std::vector<Row>& rows, bool reset) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.method + " " + row.target + " [" + row.body + "]");
            if (reset) resetMempool();
            const std::set<std::string> before = pendingHashes();
            const std::string walletBefore = walletFiles();
            const reply rep = call(row.method, row.target, row.body, {}, "127.0.0.1");
            EXPECT_EQ(static_cast<int>(rep.status), row.status);
            EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
            std::vector<Record> added;
            for (const Record& r : CMempool().peekQueueRecords())
                if (!before.count(r.hash)) added.push_back(r);
            if (row.status != 202) {
                EXPECT_EQ(rep.content, row.content);
                EXPECT_TRUE(added.empty());
                EXPECT_EQ(walletFiles(), walletBefore);
                continue;
            }
            ASSERT_EQ(added.size(), 1u);
            const Record& r = added.front();
            EXPECT_EQ(r.network, "main");
            EXPECT_LE(std::llabs(std::atoll(r.time.c_str()) - CNetworkTime::getEpoch()), 2);
            EXPECT_EQ(r.typ, row.typ);
            EXPECT_EQ(r.sndkey, row.sender);
            EXPECT_EQ(r.rcvkey, row.recipient);
            EXPECT_EQ(r.amt, row.amount);
            EXPECT_EQ(r.fee, row.fee);
            EXPECT_EQ(r.nonce, row.nonce);
            EXPECT_EQ(r.name, row.name);
            EXPECT_EQ(r.value, "");
            std::string expected;
            if (row.typ == CFunctions::TRANSFER_CURRENCY)
                expected = R"({"status":"ok","message":"Transfer request queued and broadcast.","amount":")" +
                           double_text(row.amount) + R"(","fee":")" + double_text(row.fee) + R"(","total":")" +
                           double_text(row.amount + row.fee) + R"(","nonce":")" + std::to_string(row.nonce) +
                           R"(","recipient":")" + row.recipient + R"(","hash":")" + r.hash + "\"}";
            else
                expected = std::string(R"({"status":"ok","message":")") +
                           (row.typ == CFunctions::JOIN_NETWORK
                                ? "Join request queued and broadcast. Joined network will show yes after a block "
                                  "includes this record."
                                : "Name update queued and broadcast. The new name will show after a block "
                                  "includes this record.") +
                           R"(","name":")" + json_escape(row.name) + R"(","hash":")" + r.hash + "\"}";
            EXPECT_EQ(rep.content, expected);
            queued.push_back({row.sender == K0 ? testKey(0).priv : testKey(1).priv, r});
        }
    }

    std::string walletFiles() {
        std::string text;
        for (const char* file : {CWallet::WALLET_STORE_FILE, CWallet::LEGACY_WALLET_FILE})
            if (std::filesystem::exists(file)) text += testsupport::slurp(file);
        return text;
    }

    // The python recomputation of every queued record's hash and signature.
    void checkQueuedWithPython() {
        ASSERT_FALSE(queued.empty());
        int status = 0;
        const std::string out = wallettest::checkSignedRecords(queued, status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, "ok\n");
    }

    chaintest::ValidChain chain;
    std::vector<std::pair<std::string, Record>> queued;  // signer's private key, record
};

TEST_F(WalletRecordRoutesTest, WithoutWalletFiles) {
    for (bool withChain : {false, true}) {
        if (withChain) buildChain();
        runRows(
            {
                refused("GET", "/api/wallet/join?name=alice", "", 404, kNoFile),
                refused("POST", "/api/wallet/setname", "name=alice", 404, kNoFile),
                refused("GET", "/api/wallet/send?recipient=" + K3 + "&amount=1", "", 404, kNoFile),
                refused("POST", "/api/wallet/send", "", 404, kNoFile),
            },
            false);
    }
    EXPECT_FALSE(std::filesystem::exists(CWallet::WALLET_STORE_FILE));
}

TEST_F(WalletRecordRoutesTest, WalletOnAnEmptyStore) {
    writeWallet();
    runRows(
        {
            refused("GET", "/api/wallet/setname?name=kay", "", 400, kNotJoined),
            refused("GET", "/api/wallet/send?recipient=" + K3 + "&amount=1", "", 400, insufficient("1", "0")),
            joinRow("/api/wallet/join?name=kay", "", K0, "kay"),
            // A join still in the mempool does not make the key joined.
            joinRow("/api/wallet/join?name=kay_2", "", K0, "kay_2"),
        },
        false);
    checkQueuedWithPython();
}

TEST_F(WalletRecordRoutesTest, JoinAndSetNameOnAChain) {
    writeWallet();
    buildChain();
    const std::string k1 = "&wallet_id=" + K1;
    runRows(
        {
            refused("GET", "/api/wallet/join?name=ab" + k1, "", 400, kBadName),
            refused("GET", "/api/wallet/join?name=" + std::string(33, 'a') + k1, "", 400, kBadName),
            refused("GET", "/api/wallet/join?name=a.b" + k1, "", 400, kBadName),
            refused("GET", "/api/wallet/join?name=a%20b" + k1, "", 400, kBadName),
            refused("GET", "/api/wallet/join?wallet_id=" + K1, "", 400, kBadName),
            // The name is checked before the account.
            refused("GET", "/api/wallet/join?name=a.b&wallet_id=nobody", "", 400, kBadName),
            refused("GET", "/api/wallet/join?name=bobby&wallet_id=nobody", "", 404, kNoAccount),
            refused("GET", "/api/wallet/join?name=bobby&address=" + K2, "", 404, kNoAccount),
            refused("POST", "/api/wallet/join", "name=bobby&wallet_id=nobody", 404, kNoAccount),
            refused("GET", "/api/wallet/join?name=alice_01" + k1, "", 400, kTaken),
            refused("GET", "/api/wallet/join?name=ALICE_01" + k1, "", 400, kTaken),
            // No account named: the active one, K0, which is a member.
            refused("POST", "/api/wallet/join", "name=bobby", 400, kJoined),
            refused("GET", "/api/wallet/join?name=bobby&wallet_id=" + K0, "", 400, kJoined),
            refused("GET", "/api/wallet/setname?name=bobby" + k1, "", 400, kNotJoined),
            refused("GET", "/api/wallet/setname?name=Alice_01", "", 400, kTaken),
            refused("POST", "/api/wallet/setname", "name=x", 400, kBadName),
            // A POST's fields are its body's alone: the query gives none.
            refused("POST", "/api/wallet/setname?name=Kay-3", "wallet_id=" + K0, 400, kBadName),
            joinRow("/api/wallet/join?name=a-b" + k1, "", K1, "a-b"),
            joinRow("/api/wallet/join", "name=Bob_01&address=" + K1, K1, "Bob_01"),
            joinRow("/api/wallet/join", R"({"name":"bob","wallet_id":")" + K1 + "\"}", K1, "bob"),
            // Names in the mempool do not count as taken.
            joinRow("/api/wallet/join?name=bob_01" + k1, "", K1, "bob_01"),
            // The owner may rename itself to its own name in another case.
            joinRow("/api/wallet/setname?name=KAY", "", K0, "KAY", false),
            joinRow("/api/wallet/setname", "name=Kay-2&wallet_id=" + K0, K0, "Kay-2", false),
        },
        false);
    checkQueuedWithPython();
}

TEST_F(WalletRecordRoutesTest, SendOnAChain) {
    writeWallet();
    buildChain();
    const std::string to = "/api/wallet/send?recipient=" + K3;
    const std::string badX = "02" + std::string(64, 'F');  // x above the field prime
    std::vector<Row> rows = {
        refused("GET", "/api/wallet/send?amount=1", "", 400, kNoRecipient),
        refused("GET", "/api/wallet/send?recipient=&amount=1", "", 400, kNoRecipient),
        refused("GET", "/api/wallet/send?recipient=xyz&amount=abc", "", 400, kBadRecipient),
        refused("GET", "/api/wallet/send?recipient=" + badX + "&amount=1", "", 400, kBadRecipient),
        refused("GET", "/api/wallet/send?recipient=04" + K3.substr(2) + "&amount=1", "", 400, kBadRecipient),
        refused("GET", "/api/wallet/send?recipient=" + K3 + "00&amount=1", "", 400, kBadRecipient),
        refused("GET", "/api/wallet/send?recipient=" + K3.substr(0, 64) + "&amount=1", "", 400, kBadRecipient),
        // A form without "recipient=" has no recipient.
        refused("POST", "/api/wallet/send", "amount=1&to=" + K3, 400, kNoRecipient),
        // Decimal numbers not above zero, and texts that are no decimal
        // number at all.
        refused("GET", to + "&amount=0", "", 400, kBadAmount),
        refused("GET", to + "&amount=-1", "", 400, kBadAmount),
        refused("GET", to + "&amount=-0.5", "", 400, kBadAmount),
        refused("GET", to + "&amount=abc", "", 400, kNotDecimal),
        refused("GET", to + "&amount=1x", "", 400, kNotDecimal),
        refused("GET", to + "&amount=1,5", "", 400, kNotDecimal),
        refused("GET", to + "&amount=nan", "", 400, kNotDecimal),
        refused("GET", to + "&amount=inf", "", 400, kNotDecimal),
        refused("GET", to + "&amount=-inf", "", 400, kNotDecimal),
        refused("GET", to + "&amount=1e400", "", 400, kNotDecimal),
        refused("GET", to + "&amount=0x1", "", 400, kNotDecimal),
        refused("GET", to + "&amount=0x10", "", 400, kNotDecimal),
        refused("GET", to + "&amount=", "", 400, kNotDecimal),
        refused("GET", to + "&amount=-", "", 400, kNotDecimal),
        refused("POST", "/api/wallet/send", "recipient=" + K3 + "&amount=1%2C5", 400, kNotDecimal),
        refused("GET", to + "&amount=1&wallet_id=nobody", "", 404, kNoAccount),
        refused("GET", to + "&amount=0.125&fee=0.11", "", 400, kBadFee),
        refused("GET", to + "&amount=0.125&fee=0.5", "", 400, kBadFee),
        refused("GET", to + "&amount=0.125&fee=-0.5", "", 400, kBadFee),
        refused("GET", to + "&amount=0.125&fee=nan", "", 400, kBadFee),
        refused("GET", to + "&amount=0.125&fee=x", "", 400, kBadFee),
        refused("GET", to + "&amount=0.125&fee=0x0.1", "", 400, kBadFee),
        // " 5" is 5; more than the spendable 0.53125.
        refused("GET", to + "&amount=%205&fee=0", "", 400, insufficient("5", "0.53125")),
        refused("GET", to + "&amount=0.5&fee=0.0625", "", 400, insufficient("0.5625", "0.53125")),
        refused("GET", to + "&amount=0.53125&fee=0.1", "", 400, insufficient("0.63125", "0.53125")),
        // K1: 0.25 confirmed, 0.125 pending out.
        refused("GET", to + "&amount=0.125&fee=0.0625&wallet_id=" + K1, "", 400, insufficient("0.1875", "0.125")),
        // Exactly what may be spent; the next nonce is above the pending 4.
        sendRow(to + "&amount=0.53125&fee=0", "", K0, K3, 0.53125, 0, 5),
        sendRow(to + "&amount=0.125&fee=0.1", "", K0, K3, 0.125, 0.1, 5),
        sendRow(to + "&amount=0.125&fee=-0", "", K0, K3, 0.125, 0, 5),
        sendRow(to + "&amount=1e-07&fee=0", "", K0, K3, 1e-07, 0, 5),
        sendRow("/api/wallet/send", "recipient=" + K3 + "&amount=0.25&fee=", K0, K3, 0.25, 0, 5),
        // A recipient in lower case is stored in upper case; to oneself.
        sendRow("/api/wallet/send?recipient=" + lower(K0) + "&amount=0.5&fee=0.03125", "", K0, K0, 0.5, 0.03125, 5),
        sendRow(to + "&amount=0.125&wallet_id=" + K1, "", K1, K3, 0.125, 0, 2),
        sendRow("/api/wallet/send", "recipient=" + K2 + "&amount=0.0625&fee=0.0625&address=" + K1, K1, K2, 0.0625,
                0.0625, 2),
        // The account's address in lower case names the same account.
        sendRow("/api/wallet/send", "recipient=" + K2 + "&amount=0.0625&fee=0&address=" + lower(K1), K1, K2, 0.0625, 0,
                2),
    };
    runRows(rows, true);

    // The default fee: the first "fee:" line that holds a valid fee.
    testsupport::spit("settings.dat", "fee:abc\n fee:0.01\nfee:0.0625\nfee:0.03125\n");
    // A form or JSON body without a fee has the default fee too.
    runRows(
        {sendRow(to + "&amount=0.25", "", K0, K3, 0.25, 0.0625, 5),
         sendRow(to + "&amount=0.25&fee=", "", K0, K3, 0.25, 0.0625, 5),
         sendRow("/api/wallet/send", "recipient=" + K3 + "&amount=0.25", K0, K3, 0.25, 0.0625, 5),
         sendRow("/api/wallet/send", R"({"recipient":")" + K3 + R"(","amount":"0.25"})", K0, K3, 0.25, 0.0625, 5),
         sendRow(to + "&amount=0.25&fee=0", "", K0, K3, 0.25, 0, 5),
         refused("GET", to + "&amount=0.5", "", 400, insufficient("0.5625", "0.53125")),
         // A POST's fields are its body's alone: the query gives none.
         sendRow("/api/wallet/send?fee=0.09&amount=0.5", "recipient=" + K3 + "&amount=0.25", K0, K3, 0.25, 0.0625, 5),
         sendRow("/api/wallet/send?fee=0.09", R"({"recipient":")" + K3 + R"(","amount":"0.25"})", K0, K3, 0.25, 0.0625,
                 5),
         refused("POST", to + "&amount=0.25", "fee=0", 400, kNoRecipient),
         refused("POST", "/api/wallet/send?amount=0.25", "recipient=" + K3, 400, kNotDecimal)},
        true);

    // Without a reset each accepted send lowers what is left and raises the
    // nonce.
    resetMempool();
    runRows({sendRow(to + "&amount=0.25&fee=0", "", K0, K3, 0.25, 0, 5),
             sendRow(to + "&amount=0.25&fee=0", "", K0, K3, 0.25, 0, 6),
             refused("GET", to + "&amount=0.25&fee=0", "", 400, insufficient("0.25", "0.03125"))},
            false);
    checkQueuedWithPython();
}

// A queued record goes to the gossip queue once, marked for the relay;
// refusals hand over nothing.
TEST_F(WalletRecordRoutesTest, QueuedRecordsAreHandedOverForRelayAndGossip) {
    GossipRecorder recorder;
    writeWallet();
    buildChain();
    const reply refusedSend = call("GET", "/api/wallet/send?recipient=" + K3 + "&amount=9", "", {}, "127.0.0.1");
    ASSERT_EQ(refusedSend.status, reply::bad_request);
    const reply sent = call("GET", "/api/wallet/send?recipient=" + K3 + "&amount=0.25", "", {}, "127.0.0.1");
    ASSERT_EQ(sent.status, reply::accepted);
    const std::vector<CGossipQueue::job> jobs = recorder.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, CGossipQueue::job::record);
    EXPECT_TRUE(jobs[0].relay);
    EXPECT_EQ(jobs[0].record_data.hash, json_field(sent.content, "hash"));
}

}  // namespace
