// Status, time, peer, peer-announce and schedule routes: exact answers over
// an empty store and a small chain, the status kept per store generation
// and refreshed when the store, the wallet or the configuration changes, a
// failed store write as the sync's reason, every peer-given text escaped, the peer sample's make-up, the announce
// refusals and limits (with real verification over 127.0.0.1), and the
// schedule's slot count rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include <leveldb/write_batch.h>

#include <filesystem>

#include "chain/store/blockdb.h"
#include "http/api/json_text.h"
#include "ledger/filelogger.h"
#include "http/api/rate_limiter.h"
#include "http/api/status_routes.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "net/localpeerclient.h"
#include "net/peercache.h"
#include "net/peerfetch.h"
#include "support/filesizelimit.h"
#include "support/peerfixture.h"
#include "support/routefixture.h"

using namespace http::server3;
using namespace routetest;
using Status = CLocalPeerClient::peer_status;

namespace {

// A fixed second stands in for the peer client's local clock, so the last_success_epoch of a
// verified peer can be compared as an exact number in the peers answer.
constexpr std::int64_t kLocalNow = 1700000000;
std::int64_t fixedLocalClock() { return kLocalNow; }

// The search resumes one character after the start of the last hit, so overlapping matches count
// too: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The members of "/api/status" a test sets; the rest are fixed.
struct StatusFields {
    // The defaults are the answer of a node with an empty store, no wallet and no configuration:
    // ids are -1, hashes are empty, and genesis_match is "yes" because no genesis is expected.
    // Numbers are kept as text because the answer quotes them as strings.
    std::string schema = "2", network = "main", key, name;
    std::string firstId = "-1", firstHash, genesisBlock = "-1", genesisHash, genesisMatch = "yes";
    std::string latestId = "-1", latestHash, forks = "0";
    std::string reorgPrevious = "-1", reorgPreviousHash, reorgNew = "-1", reorgNewHash, reorgTime = "0";
    std::string peerUrl;
};

// The tests compare the whole body, so the order and spelling of the members are checked as well
// as their values. The fields go in without escaping and must already be valid inside a JSON
// string.
std::string statusBody(const StatusFields& f) {
    return R"({"status":"ok","protocol_version":"1","consensus_rules_version":"2","schema_version":")" + f.schema +
           R"(","epoch_size_blocks":"100","selection_lag_epochs":"2","network":")" + f.network + R"(","public_key":")" +
           f.key + R"(","public_name":")" + f.name + R"(","first_block_id":")" + f.firstId +
           R"(","first_block_hash":")" + f.firstHash + R"(","expected_genesis_block":")" + f.genesisBlock +
           R"(","expected_genesis_hash":")" + f.genesisHash + R"(","genesis_match":")" + f.genesisMatch +
           R"(","latest_block_id":")" + f.latestId + R"(","latest_block_hash":")" + f.latestHash +
           R"(","fork_count":")" + f.forks + R"(","last_reorg_previous_block":")" + f.reorgPrevious +
           R"(","last_reorg_previous_hash":")" + f.reorgPreviousHash + R"(","last_reorg_new_block":")" + f.reorgNew +
           R"(","last_reorg_new_hash":")" + f.reorgNewHash + R"(","last_reorg_time":")" + f.reorgTime +
           R"(","public_peer_url":")" + f.peerUrl +
           R"(","nat_enabled":"no","nat_mapped":"no","nat_method":"","nat_external_address":"",)"
           R"("nat_external_port":"0","nat_message":"","sync_reason":""})";
}

// An element of the "peers" array.
std::string peerElement(const std::string& url, const std::string& key, const std::string& name, std::int64_t latest,
                        const std::string& hash, bool genesisMatch, bool reachable, std::int64_t lastSuccess,
                        int score) {
    // Texts are inserted as given, so a caller expecting escaped output passes the escaped form.
    // Compatible rules and a first_failure_epoch of 0 are fixed here, which fits peers that have
    // answered without failure.
    return R"({"url":")" + url + R"(","public_key":")" + key + R"(","public_name":")" + name +
           R"(","latest_block_id":")" + std::to_string(latest) + R"(","latest_block_hash":")" + hash +
           R"(","protocol_version":"1","consensus_rules_version":"2","rules_compatible":"yes","genesis_match":")" +
           (genesisMatch ? "yes" : "no") + R"(","reachable":")" + (reachable ? "yes" : "no") +
           R"(","last_success_epoch":")" + std::to_string(lastSuccess) + R"(","first_failure_epoch":"0","score":")" +
           std::to_string(score) + R"("})";
}

// The elements are already joined with commas by the caller; an empty string gives an empty array.
// The peer_limit of 24 is also the largest sample size the sample tests expect.
std::string peersBody(const std::string& selfUrl, const std::string& elements) {
    return R"({"protocol_version":"1","consensus_rules_version":"2","epoch_size_blocks":"100",)"
           R"("selection_lag_epochs":"2","peer_limit":"24","self_url":")" +
           selfUrl + R"(","peers":[)" + elements + "]}";
}

// A "/api/status" answer as a peer sends it; raw bytes of the texts are kept.
std::string peerStatusText(const std::string& key, const std::string& name, std::int64_t latest,
                           const std::string& hash) {
    // A key or name with a lone backslash or a control byte goes out unchanged, which makes the
    // text invalid JSON on purpose. The node under test has to accept it and escape it in its own
    // answer.
    return R"({"status":"ok","protocol_version":"1","consensus_rules_version":"2","public_key":")" + key +
           R"(","public_name":")" + name +
           R"(","first_block_id":"5","first_block_hash":"f5","genesis_match":"yes",)"
           R"("latest_block_id":")" +
           std::to_string(latest) + R"(","latest_block_hash":")" + hash + R"("})";
}

// The peer client keeps its clock, advertised URL and registry in static state that outlives a
// test, so the fixture resets them both before and after each one.
class StatusRoutesTest : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        CLocalPeerClient::setLocalClock(fixedLocalClock);
        CLocalPeerClient::setAdvertisedPeer("");
        CLocalPeerClient::setPeers({});
    }
    void TearDown() override {
        // The client is stopped before its registry, URL and clock are reset, and the base fixture
        // is torn down last, in the reverse of the order in SetUp.
        CLocalPeerClient::stop();
        CLocalPeerClient::setPeers({});
        CLocalPeerClient::setAdvertisedPeer("");
        CLocalPeerClient::setLocalClock(nullptr);
        RouteTest::TearDown();
    }
    // A JSON answer of 200 with exactly its two headers; its body.
    static std::string okBody(const std::string& target) {
        // The checks are EXPECTs, so a wrong status or header is reported with its target and the
        // body is still returned for the caller to compare.
        const reply rep = call("GET", target);
        EXPECT_EQ(rep.status, reply::ok) << target;
        EXPECT_TRUE(hasExactHeaders(rep, "application/json")) << target;
        return rep.content;
    }

    // As a fixture member this is constructed before SetUp runs; a test puts blocks into the store
    // by calling start and extend.
    chaintest::ValidChain chain;
};

// The expected fields in f build up through the test. Each step changes one source of the status
// and the matching fields, and the full body is compared after it, so a kept status that was not
// refreshed shows up as the previous step's values.
TEST_F(StatusRoutesTest, StatusFollowsTheStoreTheWalletAndTheConfiguration) {
    // An empty store: no block, no wallet, no configuration file.
    StatusFields f;
    EXPECT_EQ(okBody("/api/status"), statusBody(f));
    EXPECT_EQ(call("POST", "/api/status", "x=1").content, statusBody(f));  // any method
    EXPECT_NE(call("GET", "/api/status?x=1").content, statusBody(f));      // the exact path only

    CBlockDB db;
    // The fixture's now is a slot number, not seconds: with 15 s slots the genesis lies 40 slots,
    // or 600 s, in the past. That leaves free slots for the blocks added later.
    const chaintest::Block genesis = chain.start(now - 40);
    chain.extend({chain.reward()});
    const chaintest::TestKey& k = chain.creator();
    f.firstId = std::to_string(genesis.number);
    f.firstHash = genesis.hash;
    // The expected tip and reorganisation fields are read from the store directly, since the time
    // of a reorganisation cannot be known beforehand. It has to be called after every change to
    // the chain, or f keeps the old values.
    auto tipAndReorg = [&] {
        const chaintest::Block tip = db.getBlock(db.getLatestBlockId());
        f.latestId = std::to_string(tip.number);
        f.latestHash = tip.hash;
        const CBlockDB::reorg_info r = db.getLastReorgInfo();
        f.reorgPrevious = std::to_string(r.previous_block);
        f.reorgPreviousHash = r.previous_hash;
        f.reorgNew = std::to_string(r.new_block);
        f.reorgNewHash = r.new_hash;
        f.reorgTime = std::to_string(r.time);
    };
    tipAndReorg();
    // The expected tip came from the store, so it is also held against the block the test built;
    // otherwise a wrong tip in the store would agree with a wrong answer.
    EXPECT_EQ(f.latestHash, chain.tip().hash);

    // A rival block with the same parent and number as the present tip. The reward of 0.5 makes
    // its content differ, and with it the hash. It is added to the store later, in the step with
    // the longer branch.
    chaintest::Block sibling = chain.child(genesis, chain.tip().number, {chain.reward(0.5)});
    const std::string genesisLine = "genesis_block=" + f.firstId + "\n";
    // A change alters the node's state and updates f to match, so the loop below needs no
    // knowledge of the single steps.
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The order matters, since every step starts from the state the earlier ones left: the new tip
    // is built on the branch that won, and the last configuration differs from the earlier one in
    // the hash alone.
    const std::vector<Step> steps = {
        {"the chain", [] {}},
        {"a wallet of a named member",
         [&] {
             // An ASSERT in a lambda leaves the lambda and not the test. If the write fails, f
             // stays as it was and the loop goes on to the comparison.
             ASSERT_TRUE(CWallet::write(k.priv, k.pub));
             f.key = k.pub;
             f.name = "kay";
         }},
        {"a configuration with the genesis",
         [&] {
             // The configured genesis is the block the store really begins with, so genesis_match
             // stays "yes" while the network and the expected genesis change.
             chaintest::writeConfigFile("network=testnet\n" + genesisLine + "genesis_hash=" + genesis.hash + "\n");
             f.network = "testnet";
             f.genesisBlock = f.firstId;
             f.genesisHash = genesis.hash;
         }},
        {"an advertised URL",
         [&] {
             // The URL is given with a trailing slash and expected without it, because the client
             // keeps a normal form.
             CLocalPeerClient::setAdvertisedPeer("http://127.0.0.1:9/");
             f.peerUrl = "http://127.0.0.1:9";
         }},
        {"a longer branch beside the tip",
         [&] {
             chaintest::LogTail log;
             // The branch of genesis, sibling and child has three blocks against two for genesis
             // and the old tip, so it has to win. The sibling is added first because the child
             // names it as its parent.
             const chaintest::Block child = chain.child(sibling, sibling.number + 1, {chain.reward()});
             ASSERT_TRUE(db.AddBlock(sibling)) << log.text();
             ASSERT_TRUE(db.AddBlock(child)) << log.text();
             db.rebuildBestChainIndex();
             // One block now stands beside another at the same number, which makes one fork.
             f.forks = "1";
             tipAndReorg();
             EXPECT_EQ(f.latestHash, child.hash);
             EXPECT_EQ(f.reorgNewHash, child.hash);
         }},
        {"a new tip",
         [&] {
             // The chain helper still holds the tip of the branch that lost. Without this line,
             // extend would build on that block instead of the store's best one.
             chain.setTip(db.getBlock(db.getLatestBlockId()));
             chain.extend({chain.reward()});
             tipAndReorg();
             EXPECT_EQ(f.latestHash, chain.tip().hash);
         }},
        {"a wallet of a key without a name",
         [&] {
             // The wallet already holds the creator's key, so the second key is also made the
             // active account. No name belongs to it, and the name kept for the first key must
             // disappear from the answer.
             ASSERT_TRUE(CWallet::write(chaintest::testKey(2).priv, chaintest::testKey(2).pub));
             ASSERT_TRUE(CWallet::setActiveAccount(chaintest::testKey(2).pub));
             f.key = chaintest::testKey(2).pub;
             f.name = "";
         }},
        {"another genesis expected",
         [&] {
             // The block number still matches the stored genesis, so the "no" comes from the hash
             // alone.
             chaintest::writeConfigFile("network=testnet\n" + genesisLine + "genesis_hash=00ff\n");
             f.genesisHash = "00ff";
             f.genesisMatch = "no";
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(okBody("/api/status"), statusBody(f));
    }

    // Repeated calls at one store generation do not read the store again:
    // the fork count, which a read writes back, stays deleted.
    chaintest::writeRaw({}, {CBlockDB::forkVariantCountKey()});
    // Taken after the raw delete, so the comparison below covers just the three status calls.
    const std::uint64_t generation = CBlockDB::generation();
    // The answer still says one fork although the stored count is gone, so it comes from the
    // status kept in memory.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(okBody("/api/status"), statusBody(f));
    EXPECT_EQ(CBlockDB::generation(), generation);
    EXPECT_EQ(chaintest::storeDump().count(CBlockDB::forkVariantCountKey()), 0u);
}

// A write the disk refuses (a file past the size limit fails as a full disk
// does) is the sync's reason, logged once, until a write succeeds on the
// store reopened after it.
TEST_F(StatusRoutesTest, AFailedStoreWriteIsTheSyncReasonUntilAWriteSucceeds) {
    // This gives the store its probe record, and with it files whose sizes can be measured below.
    chaintest::writeRaw({{"probe", "x"}});
    leveldb::DB* handle = CBlockDB::getDatabase();
    // What the status writes back it writes now: a write that the store,
    // reopened after the failure, made durable would end the failure.
    okBody("/api/status");
    // Writing a line makes sure the log file exists, because file_size throws on a missing file.
    // It comes before the LogTail is made, so it is not part of the text compared later.
    CFileLogger::log("Writes to fail follow.\n");
    // The limit is meant to hit the store's writes and not the log, so the log file's size counts
    // towards the largest file too. Otherwise the failure message itself might not fit.
    std::uintmax_t largest = std::filesystem::file_size(CFileLogger::currentLogFileName());
    for (const auto& e : std::filesystem::directory_iterator("blockdb")) largest = std::max(largest, e.file_size());
    const chaintest::LogTail log;
    // Every write puts the same key, so only the size of the value decides whether it fits under
    // the limit.
    auto write = [handle](std::size_t bytes) {
        leveldb::WriteBatch batch;
        batch.Put("probe", std::string(bytes, 'x'));
        return CBlockDB::commitBatch(handle, batch);
    };
    // The last member of the answer.
    auto endsWith = [](const std::string& text, const std::string& end) {
        // The size is tested first because the subtraction would wrap around for a text shorter
        // than the end.
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    std::string reason, failed;
    {
        // The spare 4096 bytes leave room for short log lines but not for a batch with a value of
        // 65536 bytes. The limit ends with this block, so whatever needs a failing store has to
        // happen inside it.
        const testsupport::FileSizeLimit limit(largest + 4096);
        // Without a working limit the writes would succeed and nothing below would mean anything,
        // so the test stops here.
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(write(1 << 16));
        // The second failure must not be logged again; the exact comparison of the log text below
        // would show a repeated line.
        EXPECT_FALSE(write(1 << 16));
        // The status's own reads may write back what they found, and fail too.
        failed = okBody("/api/status");
        // Read after the status call, whose own write may have failed last and set the reason, and
        // before the limit is lifted, since a later success clears it.
        reason = CBlockDB::writeFailure();
    }
    // This is the system's text for a write past the file size limit.
    EXPECT_NE(reason.find("File too large"), std::string::npos) << reason;
    EXPECT_TRUE(endsWith(failed, R"(,"sync_reason":"block store write failed: )" + reason + R"("})")) << failed;
    EXPECT_EQ(log.text(), "Block store write failed: " + reason +
                              ". Nothing more is stored until a write succeeds: free space on the disk that holds "
                              "./blockdb.\n");

    // The limit is gone by now, so this small write succeeds, and that success is what clears the
    // failure.
    EXPECT_TRUE(write(16));
    EXPECT_EQ(CBlockDB::writeFailure(), "");
    EXPECT_TRUE(endsWith(okBody("/api/status"), R"(,"sync_reason":""})"));
    // Both messages begin with this text, one for the failure and one for the recovery, so two
    // hits mean that each was logged once.
    EXPECT_EQ(occurrences(log.text(), "Block store write"), 2u);
    EXPECT_NE(log.text().find("Block store writes succeed again.\n"), std::string::npos) << log.text();
}

TEST_F(StatusRoutesTest, TimeIsTheNetworkClockAndItsSlot) {
    // Slots are rounded toward zero: 44 s is slot 2, -44 s is slot -2.
    struct Case {
        // The pinned case checks the fixture's own offset against now; the others choose an offset
        // that moves the network clock next to zero.
        bool pinned;  // the fixture's offset, else one that makes the epoch:
        std::int64_t epoch;
    };
    // The negative case tells the two ways of rounding apart: -44 / 15 is -2 when cut toward zero
    // but would be -3 when rounded down. For 44 both give 2.
    for (const Case c : {Case{true, 0}, Case{false, 44}, Case{false, -44}}) {
        // The local clock is read before and after the call, because a second may pass in between;
        // the answer's local_epoch has to lie within these two readings.
        const std::int64_t before = CNetworkTime::getLocalEpoch();
        const std::int64_t offset = c.pinned ? CNetworkTime::getOffset() : c.epoch - before;
        CNetworkTime::setOffset(static_cast<long>(offset));
        const std::string body = okBody("/api/time");
        const std::int64_t after = CNetworkTime::getLocalEpoch();
        const std::int64_t local = json_field_long(body, "local_epoch");
        EXPECT_GE(local, before);
        EXPECT_LE(local, after);
        // The expected epoch is computed from the local time in the answer, so the full comparison
        // holds whichever second the route saw.
        const std::int64_t e = local + offset;
        EXPECT_EQ(body, R"({"epoch":")" + std::to_string(e) + R"(","local_epoch":")" + std::to_string(local) +
                            R"(","offset":")" + std::to_string(offset) + R"(","slot":")" + std::to_string(e / 15) +
                            R"(","block_interval":"15"})");
        if (c.pinned) {
            EXPECT_EQ(json_field_long(body, "slot"), now);
        } else if (local == before) {
            // Checked only if no second passed since the offset was computed. One second later 44
            // becomes 45, and the slot would be 3 instead of 2.
            EXPECT_EQ(json_field_long(body, "slot"), c.epoch / 15);
        }
    }
}

TEST_F(StatusRoutesTest, PeersListThisNodeThenTheSampleWithPeerTextsEscaped) {
    // Without an advertised URL the node does not list itself, so even the array is empty.
    EXPECT_EQ(okBody("/api/peers"), peersBody("", ""));

    chain.start(now - 40);
    chain.extend({chain.reward()});
    const chaintest::TestKey& k = chain.creator();
    ASSERT_TRUE(CWallet::write(k.priv, k.pub));

    peertest::StatusPeers peers;
    // Raw backslashes and control bytes, as a hostile peer may send them.
    const std::string hostileKey = "K\\A";
    const std::string hostileName = std::string("n\x01") + "m\\e";
    const std::string hostileHash = std::string("h\\") + "\x7f";
    peers.set("/a", peerStatusText(hostileKey, hostileName, now - 3, hostileHash));
    peers.set("/b", peerStatusText("KB", "bee", now - 2, "hb"));
    // This node's own URL in the registry is left out of the sample.
    const std::string self = peers.url("/self");
    // setPeers replaces the registry, so it comes before the two verified peers are added.
    CLocalPeerClient::setPeers({self});
    CLocalPeerClient::setAdvertisedPeer(self);
    // Verification asks the peer for its status, so the answers for /a and /b had to be set before
    // this call.
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(peers.url("/a"), false));
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(peers.url("/b"), false));

    // The node's own element is built from its wallet and tip and carries the fixed values 0 for
    // the last success and 100 for the score.
    const std::string selfElement =
        peerElement(self, k.pub, "kay", chain.tip().number, chain.tip().hash, true, true, 0, 100);
    // Both verified peers score 10 with the same last success: the higher tip first.
    const std::string b = peerElement(peers.url("/b"), "KB", "bee", now - 2, "hb", true, true, kLocalNow, 10);
    const std::string a =
        peerElement(peers.url("/a"), "K\\\\A", "n\\u0001m\\\\e", now - 3, "h\\\\\\u007f", true, true, kLocalNow, 10);
    EXPECT_EQ(okBody("/api/peers"), peersBody(self, selfElement + "," + b + "," + a));
}

// Statuses for the sample: preferred ones named "P<rank>" (rank 0 best),
// others "O<i>".
Status sampleStatus(const std::string& url, bool preferred, int score) {
    // The three flags move together here; the effect of each one alone is tested in
    // PreferenceAndTieOrder.
    Status s = CLocalPeerClient::emptyPeerStatus(url);
    s.reachable = s.genesis_match = s.rules_compatible = preferred;
    s.score = score;
    return s;
}

// The test works on plain status values without a registry or network. The places for other peers
// are filled at random, so for these only membership and uniqueness are checked, while the
// preferred ones are checked by exact rank.
TEST(PeerExchangeSample, BestPreferredFirstThenRandomOthersThenTheRestOfThePreferred) {
    struct Case {
        int preferred, others, limit;
        int leading, random;  // best preferred first, then others; then preferred again up to the size
        std::size_t size;
    };
    // Four places are held back for other peers, so a limit of 24 leads with up to 20 preferred,
    // and a limit of 3 leads with none. Limits of 0 and 99 both give 24. With 22 preferred and 2
    // others, 20 lead, 2 others follow, and the two unused places go to P20 and P21.
    const std::vector<Case> cases = {
        {30, 10, 24, 20, 4, 24}, {30, 0, 24, 20, 0, 24}, {30, 10, 0, 20, 4, 24},
        {30, 10, 99, 20, 4, 24}, {5, 10, 24, 5, 10, 15}, {22, 2, 24, 20, 2, 24},
        {5, 10, 3, 0, 3, 3},     {5, 1, 3, 0, 1, 3},     {0, 0, 24, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.preferred) + " preferred, " + std::to_string(c.others) + " others, limit " +
                     std::to_string(c.limit));
        std::vector<Status> statuses;
        // Interleaved and out of order: ranks are by score.
        for (int i = 0; i < std::max(c.preferred, c.others); ++i) {
            if (i < c.others) statuses.push_back(sampleStatus("O" + std::to_string(i), false, 50));
            if (i < c.preferred) {
                // Steps of 7 visit every rank once because 7 shares no factor with 30, 22 or 5.
                // For 30 the order begins 0, 7, 14, 21, 28, 5. A count divisible by 7 would repeat
                // ranks.
                const int rank = (i * 7) % c.preferred;
                statuses.push_back(sampleStatus("P" + std::to_string(rank), true, 90 - rank));
            }
        }
        const std::vector<Status> sample = peer_exchange_sample(statuses, c.limit);
        // A wrong size ends the test here, because the positions below only make sense for the
        // expected one.
        ASSERT_EQ(sample.size(), c.size);
        std::set<std::string> others;
        for (std::size_t i = 0; i < sample.size(); ++i) {
            // Taking the number of others off the position gives the rank where the preferred
            // resume: with 20 leading and 4 others, position 24 would be P20. The set's insert
            // fails for a repeated URL, so no other peer may appear twice.
            const std::string& url = sample[i].url;
            const int n = static_cast<int>(i);
            if (n < c.leading)
                EXPECT_EQ(url, "P" + std::to_string(n));
            else if (n < c.leading + c.random)
                EXPECT_TRUE(url[0] == 'O' && others.insert(url).second) << url;
            else
                EXPECT_EQ(url, "P" + std::to_string(n - c.random));
        }
    }
}

TEST(PeerExchangeSample, PreferenceAndTieOrder) {
    // -20 is the lowest score that is still preferred; each change below spoils one condition on a
    // fresh copy, starting with a score of -21.
    Status s = sampleStatus("x", true, -20);
    EXPECT_TRUE(peer_exchange_preferred(s));
    for (auto spoil : std::vector<std::function<void(Status&)>>{
             [](Status& t) { t.score = -21; }, [](Status& t) { t.reachable = false; },
             [](Status& t) { t.genesis_match = false; }, [](Status& t) { t.rules_compatible = false; }}) {
        Status t = s;
        spoil(t);
        EXPECT_FALSE(peer_exchange_preferred(t));
    }

    // Equal scores: the later last success first; then the higher tip.
    std::vector<Status> statuses;
    // "first" wins on its later success in spite of the lowest tip, 1; the rest share success 5
    // and follow by tip 10, 9, 8. The input is in another order, so a sample that merely kept it
    // would fail.
    for (const auto& [url, success, latest] : std::vector<std::tuple<std::string, int, int>>{
             {"third", 5, 9}, {"first", 6, 1}, {"fourth", 5, 8}, {"second", 5, 10}}) {
        statuses.push_back(sampleStatus(url, true, 10));
        statuses.back().last_success_epoch = success;
        statuses.back().latest_block_id = latest;
    }
    std::string order;
    // Four preferred peers fit within the 20 leading places, so nothing random enters this order.
    for (const Status& t : peer_exchange_sample(statuses, 24)) order += t.url + " ";
    EXPECT_EQ(order, "first second third fourth ");
}

// The cases run in sequence against one registry, and the answers depend on what earlier announces
// left there.
TEST_F(StatusRoutesTest, AnnounceRefusalsAndVerification) {
    chain.start(now - 40);
    chain.extend({chain.reward()});
    ServedNode node;  // serves this store: a peer on the same genesis
    // No server is started for this address. The answer for the node's own URL comes from
    // comparing the URLs, without a connection.
    const std::string self = "http://127.0.0.1:9";
    CLocalPeerClient::setAdvertisedPeer(self);

    const std::string missing = R"({"status":"error","message":"Missing peer URL."})";
    const std::string thisNode = R"({"status":"known","message":"Peer is this node."})";
    const std::string known = R"({"status":"known","message":"Peer is already known."})";
    const std::string verified = R"({"status":"ok","message":"Peer announced and verified."})";
    const std::string unverified = R"({"status":"error","message":"Peer could not be verified."})";
    const std::string announce = "/api/peers/announce";
    struct Case {
        std::string method, target, body;
        reply::status_type status;
        std::string answer;
    };
    // The served node must be announced twice in this order: the first call verifies and registers
    // it, the second finds it. The query, the form body and the JSON body all have to lead to the
    // same URL check.
    const std::vector<Case> cases = {
        {"GET", announce, "", reply::bad_request, missing},
        {"GET", announce + "?url=", "", reply::bad_request, missing},
        {"POST", announce, R"({"url":""})", reply::bad_request, missing},
        {"GET", announce + "?url=" + self, "", reply::ok, thisNode},
        {"POST", announce, "url=" + CPeerFetch::urlEncode(self), reply::ok, thisNode},
        {"POST", announce, R"({"url":")" + self + R"("})", reply::ok, thisNode},
        {"GET", announce + "?url=" + node.url(), "", reply::ok, verified},
        {"GET", announce + "?url=" + node.url(), "", reply::ok, known},
        // The registry holds the normal form: this is no exact match, and
        // the verification refuses a URL it holds.
        {"GET", announce + "?url=" + node.url() + "/", "", reply::bad_request, unverified},
        {"GET", announce + "?url=http://127.0.0.1:1", "", reply::bad_request, unverified},
        {"GET", announce + "?url=ftp://127.0.0.1:1", "", reply::bad_request, unverified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const reply rep = call(c.method, c.target, c.body);
        EXPECT_EQ(rep.status, c.status);
        EXPECT_EQ(rep.content, c.answer);
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    }
    // The one verified URL is left, once and in its normal form; neither the refused URLs nor the
    // node's own were added.
    const std::vector<std::string> registry = CLocalPeerClient::getPeers();
    EXPECT_EQ(registry, std::vector<std::string>{node.url()});
    // The announced peer must also have reached the cache file, not just the registry in memory.
    EXPECT_NE(testsupport::slurp(CPeerCache::path()).find(node.url()), std::string::npos);
}

TEST_F(StatusRoutesTest, AnnouncesAreLimitedPerSourceAndPerUrl) {
    std::int64_t clock = 1800000000;
    // The limiter reads the local variable by reference, so adding to clock moves its window
    // without waiting.
    gossip_rate_limiter::shared().set_clock([&clock] { return clock; });
    const std::string self = "http://127.0.0.1:9";
    CLocalPeerClient::setAdvertisedPeer(self);
    std::vector<std::string> urls;
    // Twenty URLs use up the source's limit, one is refused, and one is tried as the window ends.
    // They are all different, so the limit of twelve per URL stays out of this part. Being
    // registered already, they are answered as known without a connection.
    for (int i = 0; i < 22; ++i) {
        urls.push_back("http://p" + std::to_string(i) + ".example:9");
        ASSERT_TRUE(CLocalPeerClient::addPeer(urls.back(), false));
    }
    const std::string known = R"({"status":"known","message":"Peer is already known."})";
    const std::string limited = R"({"status":"rate_limited","message":"Too many peer announce requests."})";
    // The remote argument is the socket's address, which is what the limiter is expected to count
    // by here.
    auto announce = [](const std::string& url, const std::string& remote, const Headers& headers = {}) {
        return call(makeRequest("GET", "/api/peers/announce?url=" + url, "", headers, remote));
    };

    // Requests without a URL are refused before they are counted.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(announce("", "192.0.2.20").status, reply::bad_request);
    // Twenty per source and window; a forwarding header from a socket that is
    // not loopback does not make another source.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(announce(urls[i], "192.0.2.20", {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}}).content,
                  known);
    // The twenty-first request from the same socket is refused although its forwarding header
    // names an address not used before.
    reply rep = announce(urls[20], "192.0.2.20", {{"X-Forwarded-For", "198.51.100.99"}});
    EXPECT_EQ(rep.status, reply::service_unavailable);
    EXPECT_EQ(rep.content, limited);
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    // The window ends 60 s after it began.
    clock += 59;
    // Refused at 59 s, and accepted one second later: a refused request does not lengthen the
    // window.
    EXPECT_EQ(announce(urls[21], "192.0.2.20").content, limited);
    clock += 1;
    EXPECT_EQ(announce(urls[21], "192.0.2.20").content, known);

    // Twelve per announced URL, whatever the source.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(announce(self, "192.0.2." + std::to_string(100 + i)).status, reply::ok) << i;
    // Every request came from a different address, so no source is near its limit of twenty and
    // the refusal of the thirteenth is due to the URL alone. Announces of the node's own URL count
    // as well.
    EXPECT_EQ(announce(self, "192.0.2.200").content, limited);
}

TEST_F(StatusRoutesTest, ScheduleSlotsWithNamesAndCreatorPeers) {
    // Without a chain there is nobody to select, and the route answers with an empty list rather
    // than an error.
    const std::string empty = R"({"status":"ok","epoch_size_blocks":"100","selection_lag_epochs":"2","slots":[]})";
    EXPECT_EQ(okBody("/api/schedule/upcoming"), empty);

    chain.start(now - 40);
    chain.extend({chain.reward()});
    const chaintest::TestKey& k = chain.creator();
    // A registered peer of the creator's key is named as its peer.
    peertest::StatusPeers peers;
    // The peer reports the creator's key, which ties its URL to the slots, and the real tip, one
    // slot after the genesis at now - 40.
    peers.set("/k", peerStatusText(k.pub, "kay", now - 39, chain.tip().hash));
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(peers.url("/k"), false));

    // The selection boundary and checkpoint are taken from the client's own schedule, while block
    // ids, key, name and peer URL are stated independently by the test.
    const std::vector<CLocalPeerClient::creator_schedule_slot> slots = CLocalPeerClient::getUpcomingCreatorSchedule(2);
    ASSERT_EQ(slots.size(), 2u);
    std::string expected = R"({"status":"ok","epoch_size_blocks":"100","selection_lag_epochs":"2","slots":[)";
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& s = slots[i];
        EXPECT_EQ(s.creator_key, k.pub);
        // The schedule begins with the current slot: the two ids are now and now + 1.
        expected += std::string(i ? "," : "") + R"({"block_id":")" + std::to_string(now + static_cast<int>(i)) +
                    R"(","creator_key":")" + k.pub + R"(","creator_name":"kay","creator_peer_url":")" +
                    peers.url("/k") + R"(","selection_boundary_block":")" + std::to_string(s.selection_boundary_block) +
                    R"(","selection_checkpoint_block":")" + std::to_string(s.selection_checkpoint_block) +
                    R"(","selection_checkpoint_hash":")" + s.selection_checkpoint_hash + R"("})";
    }
    EXPECT_EQ(okBody("/api/schedule/upcoming?limit=2"), expected + "]}");

    struct Case {
        std::string method, target, body;
        std::size_t slots;
    };
    const std::string path = "/api/schedule/upcoming";
    // A limit that is missing, zero, negative or not a number gives the default of 20, and 500 is
    // cut to 100. Form and JSON bodies are read for the limit as well as the query.
    const std::vector<Case> cases = {
        {"GET", path, "", 20},
        {"GET", path + "?limit=0", "", 20},
        {"GET", path + "?limit=-3", "", 20},
        {"GET", path + "?limit=abc", "", 20},
        {"GET", path + "?limit=7", "", 7},
        {"GET", path + "?limit=500", "", 100},
        {"POST", path, "limit=3", 3},
        {"POST", path, R"({"limit":"4"})", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const reply rep = call(c.method, c.target, c.body);
        EXPECT_EQ(rep.status, reply::ok);
        // The quotes and the colon keep the count to the one block_id member of each slot, so it
        // equals the number of slots.
        EXPECT_EQ(occurrences(rep.content, "\"block_id\":"), c.slots);
    }
}

}  // namespace
