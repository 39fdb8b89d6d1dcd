// The exchange routes against a real store, real wallet files and the real
// mempool: route tables with the exact status, headers and body of every
// answer and refusal, on an empty store and on the generated wallet chain;
// the withdrawal's records recomputed (hash and signature) by
// tests/http/vectors/wallet_records.py; the deposit limit; withdrawals from
// a real client on a non-loopback address.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "http/api/exchange_routes.h"
#include "http/api/json_text.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_handler.h"
#include "http/server/server.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"
#include "support/outsidenamespace.h"
#include "support/routefixture.h"
#include "support/walletchain.h"
#include "support/workdir.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Record;
using chaintest::testKey;

namespace {

using Block = CFunctions::block_structure;

// K0 is the test wallet's own key, which sends the withdrawals; K3 is their recipient.
const std::string K0 = testKey(0).pub;
const std::string K1 = testKey(1).pub;
const std::string K2 = testKey(2).pub;
const std::string K3 = testKey(3).pub;

// Puts both texts in unescaped, so they must be free of quotes and backslashes.
std::string refusal(const std::string& status, const std::string& message) {
    return R"({"status":")" + status + R"(","message":")" + message + "\"}";
}
const std::string kDisabled = refusal("error",
                                      "Exchange withdrawal API is disabled. Add exchange_api_key:<secret> to "
                                      "settings.dat to enable it.");
const std::string kBadKey = refusal("error", "Invalid or missing exchange API key.");
const std::string kBrowser = refusal("error", "Requests from another site are refused.");
const std::string kKeyInQuery = refusal("error", "Send the key in the request body.");
const std::string kNoWallet = refusal("no_wallet", "Wallet file not found.");
const std::string kNoHash = refusal("error", "Transaction hash is required.");
const std::string kTxMissing = refusal("not_found", "Transaction was not found.");
// The confirmations route refuses an unknown hash in its own form: no message, an empty hash even
// though one was asked for, and a count of "0".
const std::string kConfMissing = R"({"status":"not_found","hash":"","confirmations":"0"})";
const std::string kNoAddress = R"({"status":"error","message":"Deposit address is required.","deposits":[]})";

std::string q(const std::string& name, const std::string& value) { return "\"" + name + "\":\"" + value + "\""; }

// The record object written out member by member, as the tests expect it.
std::string recordObject(const Record& r, bool pending, std::int64_t confirmations, std::int64_t block,
                         std::int64_t index, const std::string& blockHash, const std::string& fromName,
                         const std::string& toName) {
    // Numbers are written as JSON strings, and the order of the members matters because answers
    // are compared as text.
    std::string out = "{" + q("hash", r.hash) + "," + q("status", pending ? "pending" : "accepted") + "," +
                      q("confirmations", std::to_string(confirmations)) + "," + q("block", std::to_string(block)) +
                      "," + q("index", std::to_string(index)) + "," + q("block_hash", blockHash) + "," +
                      q("type", CFunctions::typeName(r.typ)) + "," + q("network", r.network) + "," + q("time", r.time) +
                      ",";
    // A record without a nonce has no "nonce" member at all, rather than one of "0"; with nonce 3
    // the text has "nonce":"3" between time and amount.
    if (r.nonce > 0) out += q("nonce", std::to_string(r.nonce)) + ",";
    return out + q("amount", double_text(r.amt)) + "," + q("fee", double_text(r.fee)) + "," + q("from_key", r.sndkey) +
           "," + q("from_name", fromName) + "," + q("to_key", r.rcvkey) + "," + q("to_name", toName) + "," +
           q("name", json_escape(r.name)) + "," + q("value", json_escape(r.value)) + "}";
}

struct Row {
    std::string method, target, body;
    int status;
    std::string content;
    Headers headers = {};
};

class ExchangeRoutesTest : public RouteTest {
protected:
    void run(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.method + " " + row.target + " [" + row.body + "]");
            // A refusal must leave no trace: unless the row expects 202, the number of pending
            // records has to be the same after the call, so a withdrawal that is queued and then
            // refused is caught.
            const std::size_t before = CMempool().pendingCount();
            const reply rep = call(row.method, row.target, row.body, row.headers);
            EXPECT_EQ(static_cast<int>(rep.status), row.status);
            EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
            EXPECT_EQ(rep.content, row.content);
            if (row.status != 202) {
                EXPECT_EQ(CMempool().pendingCount(), before);
            }
        }
    }
    // The block of the chain numbered n.
    const Block& block(std::int64_t n) const {
        // Gives a reference into chain.blocks, or to one shared empty block if the number is
        // absent; that block is static so the reference outlives the call. Callers index the
        // records straight away, so they must ask for a number the chain has. Extending the chain
        // may move the vector and end the reference.
        for (const Block& b : chain.blocks)
            if (b.number == n) return b;
        static const Block none;
        return none;
    }
    chaintest::ValidChain chain;
};

TEST_F(ExchangeRoutesTest, EmptyStore) {
    // With no block stored the ids are -1, the figures 0 and the hashes empty, while the match and
    // sync flags still say "yes". The clock offset is read at run time because it is not a fixed
    // number.
    const std::string status =
        R"({"status":"ok","role":"exchange_node","public_key":"","wallet_balance":"0","first_block_id":"-1",)"
        R"("first_block_hash":"","latest_block_id":"-1","latest_block_hash":"","latest_block_time":"",)"
        R"("block_count":"0","issued_supply":"0","ledger_balance_total":"0","user_count":"0","genesis_match":"yes",)"
        R"("peer_sync":"yes","peer_chain_match":"yes","peer_latest_block_id":"-1","peer_latest_block_hash":"",)"
        R"("sync_progress":"0","network_time_offset":")" +
        std::to_string(CNetworkTime::getOffset()) + R"(","local_peers":"0","withdrawal_api":"disabled"})";
    const std::string none = R"({"status":"ok","address":")" + K1 + R"(","limit":"500","deposits":[]})";
    // An empty path part and an empty query value both count as missing and give 400, whereas a
    // hash that is merely unknown gives 404. The withdrawals are refused as disabled, ahead of any
    // complaint about the key or a missing recipient.
    run({
        {"GET", "/api/exchange/status", "", 200, status},
        {"POST", "/api/exchange/status", "x=1", 200, status},
        {"GET", "/api/exchange/deposits/" + K1, "", 200, none},
        {"GET", "/api/exchange/deposits/", "", 400, kNoAddress},
        {"GET", "/api/exchange/deposits?address=", "", 400, kNoAddress},
        {"GET", "/api/exchange/tx/", "", 400, kNoHash},
        {"GET", "/api/exchange/tx?hash=", "", 400, kNoHash},
        {"GET", "/api/exchange/tx/ABC", "", 404, kTxMissing},
        {"GET", "/api/exchange/confirmations/", "", 400, kNoHash},
        {"GET", "/api/exchange/confirmations/ABC", "", 404, kConfMissing},
        {"GET", "/api/exchange/withdraw?api_key=k&recipient=" + K3 + "&amount=1", "", 403, kDisabled},
        {"POST", "/api/exchange/withdraw", "api_key=k", 403, kDisabled},
    });
    // A first key line with nothing after the colon disables withdrawals.
    testsupport::spit("settings.dat", "exchange_api_key:\nexchange_api_key:secret\n");
    // The first key line decides, though the second holds the very key that the request sends.
    // Being disabled also comes before the rule on keys in the query, which would answer 400.
    run({{"GET", "/api/exchange/withdraw?api_key=secret&recipient=" + K3 + "&amount=1", "", 403, kDisabled}});
    // The file is rewritten between two requests, and the next one must already go by it. No
    // wallet was written in this test, so a correct key gets as far as 404.
    testsupport::spit("settings.dat", "fee:0\nexchange_api_key:secret\n");
    run({{"POST", "/api/exchange/withdraw", "api_key=secret&recipient=" + K3 + "&amount=1", 404, kNoWallet}});
}

TEST_F(ExchangeRoutesTest, LookupsOnTheWalletChain) {
    wallettest::writeWallet();
    wallettest::buildWalletChain(chain, now - 40);
    // Five blocks, numbered now - 40 to now - 36. Confirmations count the block itself: b1 at now
    // - 39 has 39 - 36 + 1 = 4, b2 has 3 and the tip has 1.
    const std::int64_t first = now - 40, latest = now - 36;
    // These references and the records taken from them point into chain.blocks, so they are used
    // before chain.extend() adds a block further down, and not after it.
    const Block& b1 = block(first + 1);
    const Block& b2 = block(first + 2);
    const Record& toK1 = b1.records[2];  // K0 pays K1 0.25
    const Record& self = b2.records[1];  // K0 pays itself
    const Record& fromK1 = b2.records[3];
    // The indexes above rely on the order in which buildWalletChain() places the records; these
    // two checks stop the test with a clear cause if that order changes.
    ASSERT_EQ(toK1.rcvkey, K1);
    ASSERT_EQ(fromK1.rcvkey, K0);
    const Record pending =
        chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(1), K3, 0.0625, 0, 3, CNetworkTime::getEpoch());
    ASSERT_TRUE(CMempool().addToQueue(pending));

    const std::string toK1Object = recordObject(toK1, false, latest - b1.number + 1, b1.number, 2, b1.hash, "kay", "");
    // A transfer from K0 to itself counts as a deposit too. Deposits are listed in chain order,
    // here indexes 1 and 3 of the same block. "kay" is the name shown for K0; K1 has none, so its
    // name is empty.
    const std::string k0Deposits = R"({"status":"ok","address":")" + K0 + R"(","limit":"500","deposits":[)" +
                                   recordObject(self, false, 3, b2.number, 1, b2.hash, "kay", "kay") + "," +
                                   recordObject(fromK1, false, 3, b2.number, 3, b2.hash, "", "kay") + "]}";
    const std::string k1Deposits =
        R"({"status":"ok","address":")" + K1 + R"(","limit":"500","deposits":[)" + toK1Object + "]}";
    // In the second row the address in the path wins over the one in the query. The pending record
    // is in no block yet, so it shows block -1, index 0, no block hash and 0 confirmations, yet
    // its lookup gives 200.
    run({
        {"GET", "/api/exchange/deposits/" + K0, "", 200, k0Deposits},
        {"GET", "/api/exchange/deposits/" + K1 + "?address=" + K0, "", 200, k1Deposits},
        {"GET", "/api/exchange/deposits?address=" + K1, "", 200, k1Deposits},
        // An address typed in lower case finds what records hold in upper case.
        {"GET", "/api/exchange/deposits/" + textutil::lowercase(K0), "", 200, k0Deposits},
        {"GET", "/api/exchange/deposits?address=" + textutil::lowercase(K1), "", 200, k1Deposits},
        {"POST", "/api/exchange/deposits?x=1", R"({"address":")" + K1 + "\"}", 200, k1Deposits},
        // Rewards and pending transfers are no deposits.
        {"GET", "/api/exchange/deposits/" + K3, "", 200,
         R"({"status":"ok","address":")" + K3 + R"(","limit":"500","deposits":[]})"},
        {"GET", "/api/exchange/tx/" + toK1.hash, "", 200, R"({"status":"ok","transaction":)" + toK1Object + "}"},
        {"GET", "/api/exchange/tx?hash=" + toK1.hash, "", 200, R"({"status":"ok","transaction":)" + toK1Object + "}"},
        {"GET", "/api/exchange/tx/" + pending.hash, "", 200,
         R"({"status":"ok","transaction":)" + recordObject(pending, true, 0, -1, 0, "", "", "") + "}"},
        {"GET", "/api/exchange/confirmations/" + toK1.hash, "", 200,
         R"({"status":"ok","hash":")" + toK1.hash + R"(","transaction_status":"accepted","block":")" +
             std::to_string(b1.number) + R"(","confirmations":"4"})"},
        {"GET", "/api/exchange/confirmations/" + chain.tip().records[0].hash, "", 200,
         R"({"status":"ok","hash":")" + chain.tip().records[0].hash + R"(","transaction_status":"accepted","block":")" +
             std::to_string(latest) + R"(","confirmations":"1"})"},
        {"GET", "/api/exchange/confirmations?hash=" + pending.hash, "", 200,
         R"({"status":"ok","hash":")" + pending.hash +
             R"(","transaction_status":"pending","block":"-1",)"
             R"("confirmations":"0"})"},
        {"GET", "/api/exchange/tx/" + std::string(64, '0'), "", 404, kTxMissing},
    });

    // The status: figures of the tip ledger, the wallet's key and balance
    // (recomputed in python from the served blocks).
    const reply rep = call("GET", "/api/exchange/status");
    ASSERT_EQ(rep.status, reply::ok);
    // The python text goes through strtod and double_text so that the figure is written the way
    // the route writes it; comparing the raw text could fail on formatting alone.
    const std::string balance = double_text(std::strtod(wallettest::pythonFigures(K0).balance.c_str(), nullptr));
    const std::string expectedHead =
        R"({"status":"ok","role":"exchange_node","public_key":")" + K0 + R"(","wallet_balance":")" + balance +
        R"(","first_block_id":")" + std::to_string(first) + R"(","first_block_hash":")" + block(first).hash +
        R"(","latest_block_id":")" + std::to_string(latest) + R"(","latest_block_hash":")" + chain.tip().hash +
        R"(","latest_block_time":")" + chain.tip().time + R"(","block_count":"5","issued_supply":"5",)";
    // Compares the beginning, up to the issued supply. The two searches below pick pieces out of
    // the rest, so a member between them, such as "ledger_balance_total", is not checked here.
    EXPECT_EQ(rep.content.substr(0, expectedHead.size()), expectedHead);
    EXPECT_NE(rep.content.find(R"("user_count":"2","genesis_match":"yes","peer_sync":"yes")"), std::string::npos)
        << rep.content;
    EXPECT_NE(rep.content.find(R"("local_peers":"0","withdrawal_api":"disabled"})"), std::string::npos);

    // A kept answer gives way to the next block's.
    const Record more = chain.transfer(testKey(0), K1, 0.125, 0);
    // K1's deposits were asked for above, so an answer to this request may be kept. The new block
    // must put it out of date: the transfer has to appear at index 1 with 1 confirmation, and the
    // closing "]}" in the search shows that it ends the list.
    const Block& b5 = chain.extend({chain.reward(), more});
    const reply after = call("GET", "/api/exchange/deposits/" + K1);
    EXPECT_NE(after.content.find(recordObject(more, false, 1, b5.number, 1, b5.hash, "kay", "") + "]}"),
              std::string::npos)
        << after.content;
}

TEST_F(ExchangeRoutesTest, UnknownTypeIsNamedSo) {
    exchange_record_location location = empty_exchange_record_location();
    location.found = location.pending = true;
    // A type value without a name must still give a well-formed object. The nonce is not set and
    // so is absent from the text, block and index keep the -1 of an empty location, and the quote
    // in the name comes out escaped.
    location.record.typ = static_cast<CFunctions::transaction_types>(9);
    location.record.name = "a\"b";
    EXPECT_EQ(exchange_record_json(location, {}),
              R"({"hash":"","status":"pending","confirmations":"0","block":"-1","index":"-1","block_hash":"",)"
              R"("type":"UNKNOWN","network":"","time":"","amount":"0","fee":"0","from_key":"","from_name":"",)"
              R"("to_key":"","to_name":"","name":"a\"b","value":""})");
}

TEST_F(ExchangeRoutesTest, Withdrawals) {
    wallettest::writeWallet();
    wallettest::buildWalletChain(chain, now - 40);
    // 0.03125 is a power of two and exact in a double, so the fee of a queued record can be
    // compared with EXPECT_EQ.
    testsupport::spit("settings.dat", "fee:0.03125\nexchange_api_key:s3cret\n");
    const double balance = std::strtod(wallettest::pythonFigures(K0).balance.c_str(), nullptr);
    const std::string w = "/api/exchange/withdraw?recipient=" + K3;
    const Headers key = {{"X-Exchange-Api-Key", "s3cret"}};
    // The figure after this text is amount plus fee in six significant digits: 100 + 0.03125 is
    // 100.03125 and reads "100.031".
    const std::string insufficient = "Insufficient balance. Amount plus fee is ";
    // Where a request breaks several rules, the rows fix which answer wins: a key in the query
    // gives 400 even beside a correct header, and a cross-site request gives 403 even with the
    // right key. The key must match exactly, including case and trailing space. Six rows end in
    // 401; since ten failed keys bring the limit tested in FailedKeysAreLimited, a few more such
    // rows could turn later answers into 503.
    run({
        {"GET", w + "&amount=1", "", 401, kBadKey},
        {"GET", w + "&amount=1", "", 401, kBadKey, {{"X-Exchange-Api-Key", ""}}},
        {"GET", w + "&amount=1", "", 401, kBadKey, {{"X-Exchange-Api-Key", "s3cret "}}},
        {"GET", w + "&amount=1", "", 401, kBadKey, {{"X-Exchange-Api-Key", "S3CRET"}}},
        {"GET", w + "&amount=1", "", 401, kBadKey, {{"X-Admin-Api-Key", "s3cret"}}},
        {"POST", "/api/exchange/withdraw", "api_key=s3cre&amount=1", 401, kBadKey},
        // A key in the query is refused unread, whatever else the request
        // carries.
        {"GET", "/api/exchange/withdraw?api_key=s3cret&recipient=" + K3 + "&amount=1", "", 400, kKeyInQuery},
        {"POST", "/api/exchange/withdraw?api_key=s3cret", "api_key=s3cret&recipient=" + K3 + "&amount=1", 400,
         kKeyInQuery},
        {"GET", w + "&amount=1&api_key=s3cret", "", 400, kKeyInQuery, key},
        // A page in a browser posting the form is refused before the key.
        {"POST",
         "/api/exchange/withdraw",
         "api_key=s3cret&recipient=" + K3 + "&amount=1",
         403,
         kBrowser,
         {{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8080"}}},
        {"GET", w + "&amount=1", "", 403, kBrowser, {{"Sec-Fetch-Site", "cross-site"}, key.front()}},
        {"GET", "/api/exchange/withdraw?amount=1", "", 400, refusal("error", "Recipient address is required."), key},
        {"GET", "/api/exchange/withdraw?recipient=02AB&amount=1", "", 400,
         refusal("error", "Recipient address is invalid."), key},
        {"GET", w + "&amount=0", "", 400, refusal("error", "Amount must be greater than zero."), key},
        {"GET", w + "&amount=-2", "", 400, refusal("error", "Amount must be greater than zero."), key},
        {"GET", w + "&amount=x", "", 400, refusal("error", "Amount must be a decimal number such as 0.5."), key},
        {"GET", w + "&amount=1,5", "", 400, refusal("error", "Amount must be a decimal number such as 0.5."), key},
        {"GET", w + "&amount=1e400", "", 400, refusal("error", "Amount must be a decimal number such as 0.5."), key},
        {"GET", w + "&amount=1&fee=0.5", "", 400, refusal("error", "Fee must be from 0 to 0.1."), key},
        {"GET", w + "&amount=1&fee=-1", "", 400, refusal("error", "Fee must be from 0 to 0.1."), key},
        {"GET", w + "&amount=100", "", 400, refusal("error", insufficient + "100.031 VNL."), key},
    });

    // Accepted: the answer names the record; the default fee is the
    // settings file's; the recipient is stored in upper case.
    std::vector<std::pair<std::string, Record>> queued;
    // Spends all but 1, so the rest is easy to follow: 1 - 0.03125 = 0.96875, less 0.5 is 0.46875,
    // less 0.28125 is 0.1875. The last two rows ask for 0.25 and for 0.1875 + 0.1 = 0.2875, both
    // more than is left.
    const double first = balance - 1;
    std::string lower = K3;
    // tolower() is defined for unsigned char values and EOF; a negative char passed without the
    // cast would be undefined behaviour.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Accepted {
        std::string method, target, body;
        double amount, fee;
        std::int64_t nonce;
    };
    // The nonces run on from 3 to 5 although none of these records is in a block yet, so the
    // pending ones must be counted. std::to_string() writes six decimals, so balance - 1 has to
    // fit in them for the exact comparison of amounts to hold.
    const std::vector<Accepted> accepted = {
        {"GET", "/api/exchange/withdraw?recipient=" + lower + "&amount=" + std::to_string(first), "", first, 0.03125,
         3},
        {"POST", "/api/exchange/withdraw",
         R"({"api_key":"s3cret","recipient":")" + K3 + R"(","amount":"0.5","fee":"0"})", 0.5, 0, 4},
        // A JSON body without a fee has the default fee.
        {"POST", "/api/exchange/withdraw", R"({"api_key":"s3cret","recipient":")" + K3 + R"(","amount":"0.25"})", 0.25,
         0.03125, 5},
    };
    // A keyed request is served whatever Host it names.
    for (const Accepted& a : accepted) {
        Headers headers = {{"Host", "node.example:9"}};
        // The two POST bodies carry the key themselves; the GET has no body and must send it as a
        // header, since a key in the query is refused.
        if (a.body.empty()) headers.push_back(key.front());
        const reply rep = call(a.method, a.target, a.body, headers);
        ASSERT_EQ(rep.status, reply::accepted) << rep.content;
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
        Record r;
        std::int32_t position = -1;
        // Looks up the hash from the answer in the mempool, which proves that the record was
        // really queued, and takes the fields to check from there rather than from the answer.
        ASSERT_TRUE(CMempool().findPending(json_field(rep.content, "hash"), r, position));
        EXPECT_EQ(r.typ, CFunctions::TRANSFER_CURRENCY);
        EXPECT_EQ(r.network, "main");
        EXPECT_EQ(r.sndkey, K0);
        EXPECT_EQ(r.rcvkey, K3);
        EXPECT_EQ(r.amt, a.amount);
        EXPECT_EQ(r.fee, a.fee);
        EXPECT_EQ(r.nonce, a.nonce);
        EXPECT_EQ(rep.content, R"({"status":"accepted","message":"Withdrawal queued and broadcast.","sender":")" + K0 +
                                   R"(","recipient":")" + K3 + R"(","amount":")" + double_text(a.amount) +
                                   R"(","fee":")" + double_text(a.fee) + R"(","total":")" +
                                   double_text(a.amount + a.fee) + R"(","nonce":")" + std::to_string(a.nonce) +
                                   R"(","hash":")" + r.hash + "\"}");
        queued.push_back({testKey(0).priv, r});
    }
    // What the pending withdrawals spend counts: 1 - 0.03125 - 0.5 - 0.28125
    // is left.
    run({{"GET", w + "&amount=0.25&fee=0", "", 400, refusal("error", insufficient + "0.25 VNL."), key},
         {"GET", w + "&amount=0.1875&fee=0.1", "", 400, refusal("error", insufficient + "0.2875 VNL."), key}});

    int status = 0;
    const std::string out = wallettest::checkSignedRecords(queued, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok\n");
}

// Failed keys are counted per client: after the limit even the right key is
// refused unread, while another client still gets through to its checks.
TEST_F(ExchangeRoutesTest, FailedKeysAreLimited) {
    // No wallet file is written, and the last check relies on that: 404 for the other client means
    // that its key was accepted and the request went on to look for the wallet.
    testsupport::spit("settings.dat", "exchange_api_key:s3cret\n");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(call("POST", "/api/exchange/withdraw", "api_key=guess" + std::to_string(i)).status,
                  reply::unauthorized);
    const reply limited = call("POST", "/api/exchange/withdraw", "api_key=s3cret&amount=1");
    EXPECT_EQ(limited.status, reply::service_unavailable);
    EXPECT_EQ(limited.content, R"({"status":"rate_limited","message":"Too many failed key attempts."})");
    EXPECT_EQ(call("POST", "/api/exchange/withdraw", "api_key=s3cret&amount=1", {}, "192.0.2.11").status,
              reply::not_found);
}

// 600 transfers to one address: the newest 500, in chain order.
TEST_F(ExchangeRoutesTest, DepositLimit) {
    chain.start(now - 20);
    for (int b = 0; b < 6; ++b) {
        std::vector<Record> records = {chain.reward()};
        for (int i = 0; i < 100; ++i) records.push_back(chain.transfer(testKey(0), K3, 0.001, 0, i));
        chain.extend(records);
    }
    const reply rep = call("GET", "/api/exchange/deposits/" + K3);
    ASSERT_EQ(rep.status, reply::ok);
    std::vector<std::string> hashes;
    // The searched text is nine characters long, so the 64 characters of the hash start at at + 9.
    // The brace in it keeps "block_hash" from being taken for another record.
    for (std::size_t at = rep.content.find("{\"hash\":\""); at != std::string::npos;
         at = rep.content.find("{\"hash\":\"", at + 1))
        hashes.push_back(rep.content.substr(at + 9, 64));
    ASSERT_EQ(hashes.size(), 500u);
    std::vector<std::string> expected;
    for (const Block& b : chain.blocks)
        for (const Record& r : b.records)
            if (r.typ == CFunctions::TRANSFER_CURRENCY) expected.push_back(r.hash.substr(0, 64));
    // Six blocks of 100 transfers make 600; dropping the oldest 100 leaves the 500 that the route
    // must give. Equality of the two lists proves both the choice and the order.
    expected.erase(expected.begin(), expected.begin() + 100);
    EXPECT_EQ(hashes, expected);
    EXPECT_NE(rep.content.find(R"("limit":"500","deposits":[{)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Withdrawals over real HTTP from a non-loopback address (outsidenamespace.h)
// whose requests name no local Host: served with the key, in a header or in
// a form or JSON body without a fee (the default fee then applies); refused
// with a wrong key or a key in the query.
const char kNamespaceVariable[] = "VARNEL_EXCHANGE_NAMESPACE";
const char kNamespaceFdVariable[] = "VARNEL_EXCHANGE_NAMESPACE_FD";

// Runs in the child process started for the outside address. Problems are handed back as text
// rather than raised as failed expectations: the first one found, or nothing when all went well.
std::string withdrawFromOutsideAddress(chaintest::ValidChain& chain, std::int64_t start) {
    wallettest::writeWallet();
    wallettest::buildWalletChain(chain, start);
    testsupport::spit("settings.dat", "fee:0.03125\nexchange_api_key:s3cret\n");
    return testsupport::serveApiOnOutsideAddress([](unsigned short port) {
        const struct {
            std::string path, headers, body, status;
        } cases[] = {
            {"/api/exchange/withdraw", "X-Exchange-Api-Key: s3cret\r\n", "recipient=" + K3 + "&amount=0.25",
             "HTTP/1.0 202 Accepted"},
            {"/api/exchange/withdraw", "Host: node.example:8080\r\n",
             R"({"api_key":"s3cret","recipient":")" + K3 + R"(","amount":"0.125"})", "HTTP/1.0 202 Accepted"},
            {"/api/exchange/withdraw", "Host: node.example\r\n", "api_key=s3cre&recipient=" + K3 + "&amount=0.25",
             "HTTP/1.0 401 Unauthorized"},
            {"/api/exchange/withdraw?api_key=s3cret", "", "recipient=" + K3 + "&amount=0.25",
             "HTTP/1.0 400 Bad Request"},
        };
        std::string failure;
        for (const auto& c : cases) {
            const std::string answer = testsupport::outsideRequest(port, c.path, c.headers, c.body);
            if (failure.empty() && answer.compare(0, c.status.size(), c.status) != 0)
                failure = c.body + " answered: " + answer;
        }
        // Two of the cases are accepted and two refused, so exactly two records may be queued; a
        // third would mean that a refused request had still queued a payment.
        const std::vector<Record> pending = CMempool().peekQueueRecords();
        if (failure.empty() && pending.size() != 2) failure = std::to_string(pending.size()) + " records queued, not 2";
        for (const Record& r : pending)
            if (failure.empty() && (r.fee != 0.03125 || r.sndkey != K0 || r.rcvkey != K3))
                failure = "a withdrawal without a fee queued " + r.hash + " with the fee " + double_text(r.fee);
        return failure;
    });
}

// Belongs to the fixture because the child needs its chain and now. When the helper returns false,
// as in an ordinary run, the test skips itself and leaves the work to OutsideAddress.
TEST_F(ExchangeRoutesTest, NamespaceServe) {
    if (!testsupport::serveInOutsideNamespace(kNamespaceVariable, kNamespaceFdVariable,
                                              [this] { return withdrawFromOutsideAddress(chain, now - 40); }))
        GTEST_SKIP() << "run by OutsideAddress";
}

// Starts the test above by its full name, so the string must follow any renaming. The two variable
// names have to be the same ones that NamespaceServe passes to its helper.
TEST(ExchangeNamespace, OutsideAddress) {
    testsupport::expectOutsideNamespaceChildPassed("ExchangeRoutesTest.NamespaceServe", kNamespaceVariable,
                                                   kNamespaceFdVariable);
}

}  // namespace
