/*
 * Makes signed records and sealed blocks from repeatable keys, places them in a block store inside
 * a temporary directory, and inspects what the store then holds. Data flows one way: a record is
 * hashed and signed, a block is sealed over its records, and the block is then either written as
 * index entries directly or offered to CBlockDB::AddBlock through ValidChain. The checks read a
 * full dump of the keys back and compare the entries with each other. The store handle, the
 * working directory, the network clock and the caches are shared by the whole process, so fixtures
 * set them up in a fixed order and undo them in teardown.
 */
#include "support/chainfixture.h"

#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "chain/chaincaches.h"
#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/store/storekeys.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/filelogger.h"
#include "ledger/logthrottle.h"
#include "ledger/networktime.h"

namespace chaintest {

// The lock is held through the derivation, so two threads asking for one index derive it once.
// References handed out stay valid because a std::map does not move its nodes and nothing is
// erased here.
const TestKey& testKey(int index) {
    static std::mutex mutex;
    static std::map<int, TestKey> keys;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = keys.find(index);
    if (found != keys.end()) return found->second;
    CECDSACrypto crypto;
    TestKey key;
    // SHA-256 of a fixed text: a valid private key with overwhelming odds.
    key.priv = CECDSACrypto::sha256Hex("varnel chain test key " + std::to_string(index));
    std::string uncompressed;
    // A compressed secp256k1 key is 33 bytes, hence 66 hex digits; another length would not be
    // usable as an address.
    if (!crypto.GetPublicKey(key.priv, uncompressed, key.pub) || key.pub.size() != 66)
        throw std::runtime_error("test key derivation failed");
    return keys.emplace(index, key).first->second;
}

// ---------------------------------------------------------------------------
// Directories

ScopedStoreDir::ScopedStoreDir(const std::string& tag) {
    // The handle is static to CBlockDB, so one left open would go on serving the previous
    // directory's store after the working directory has changed.
    CBlockDB::closeDatabase();
    dir_ = std::make_unique<testsupport::ScopedWorkDir>(tag, true);
}

ScopedStoreDir::~ScopedStoreDir() {
    // The store must let go of its files before the directory is given up, so the close comes
    // first and the reset makes that order explicit.
    CBlockDB::closeDatabase();
    dir_.reset();
}

void ChainStoreTest::SetUp() {
    scope_ = std::make_unique<ScopedStoreDir>();
    // Cached states of an earlier test's store must not answer for this one,
    // nor the log lines it already wrote once per block.
    clearChainCaches();
    CLogThrottle::reset();
}
void ChainStoreTest::TearDown() { scope_.reset(); }

// GoogleTest builds a new fixture object for each test, so serial_ restarts at 0 and the same
// calls give the same times: 1700000000, then 1700000001.
Record ChainStoreTest::rec(CFunctions::transaction_types typ, int sender, const std::string& to, double amount,
                           double fee, std::int64_t nonce, const std::string& name, const std::string& value) {
    return makeRecord(typ, testKey(sender), to, amount, fee, nonce, 1700000000 + serial_++, name, value);
}

void PinnedClockTest::SetUp() {
    ChainStoreTest::SetUp();
    now = pinClockToSlotStart();
}
// The offset belongs to the process, not to the fixture; left in place, it would shift the clock
// of the tests that follow.
void PinnedClockTest::TearDown() {
    CNetworkTime::setOffset(0);
    ChainStoreTest::TearDown();
}

void LoneCreatorChainTest::SetUp() {
    ChainStoreTest::SetUp();
    // At 15 seconds a slot, 30000 slots are 450000 seconds, a little over five days: room for long
    // chains of children that still lie below the current slot.
    base = CSelector::getCurrentTimeBlock() - 30000;
}

Block LoneCreatorChainTest::genesis() {
    Block g = makeBlock(base, nullptr, testKey(0),
                        {makeRecord(CFunctions::JOIN_NETWORK, testKey(0), "", 0, 0, 0, base * 15, "zero"),
                         makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, base * 15)});
    // The genesis has no parent, so putBlock skips the link entries by itself; only the
    // first-block keys have to be asked for.
    PutOptions o;
    o.first = true;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return a block.
    EXPECT_TRUE(putBlock(g, o));
    return g;
}

// For number 100, tag 2 and two extra records, the issue is dated 1502 and the votes 2500 and
// 2501. The tag does not enter the vote times, so siblings at one number carry votes with equal
// fields and differ through their issue.
Block LoneCreatorChainTest::child(const Block& parent, std::int64_t number, int tag, int extraRecords) {
    std::vector<Record> rs{
        makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, number * 15 + tag)};
    for (int i = 0; i < extraRecords; ++i)
        rs.push_back(makeRecord(CFunctions::VOTE, testKey(0), "", 0, 0, 0, number * 15 + 1000 + i));
    return makeBlock(number, &parent, testKey(0), rs);
}

// A failed ASSERT leaves only this method; the calling test goes on with the failure recorded.
void LoneCreatorChainTest::storeOnly(const Block& block) { ASSERT_TRUE(putBlock(block, PutOptions::storeOnly())); }

// The stream is closed on return, so the text has been flushed by the time the caller loads the
// file.
void writeConfigFile(const std::string& text) {
    std::ofstream out("varnel.conf", std::ios::trunc);
    out << text;
}

// ---------------------------------------------------------------------------
// Records and blocks

Record unsignedRecord(CFunctions::transaction_types typ, const std::string& sender, const std::string& recipient,
                      double amount, double fee, const std::string& value, std::int64_t time) {
    // Starts well below the 1700000000 used by the signed-record helpers. Only a negative time
    // draws from it; a time of 0 is taken as given.
    static std::atomic<std::int64_t> serial{0};
    return hashedRecord("testnet", std::to_string(time >= 0 ? time : 1600000000 + serial++), typ, 0, amount, fee,
                        sender, recipient, "", value);
}

// Neither the Merkle root nor creator_key is touched. A test can therefore change records and get
// a block whose hash and signature are fresh while its root is stale, or sign with a key other
// than the stated creator's. Use sealBlock when all of them should agree.
void resignBlock(Block& block, const TestKey& signer) {
    block.hash = CFunctions().getBlockHash(block);
    block.signature.clear();
    CECDSACrypto().SignMessage(signer.priv, block.hash, block.signature);
}

// The sender field is not set from the key, so the record must already name this sender for
// signature and sender to match. The hash comes first because it is the message that gets signed.
void signRecord(Record& record, const TestKey& sender) {
    CFunctions functions;
    CECDSACrypto crypto;
    record.hash = functions.getRecordHash(record);
    record.sig.clear();
    crypto.SignMessage(sender.priv, record.hash, record.sig);
}

Record makeRecord(CFunctions::transaction_types typ, const TestKey& sender, const std::string& recipient, double amount,
                  double fee, std::int64_t nonce, std::int64_t time, const std::string& name,
                  const std::string& value) {
    Record r =
        hashedRecord("testnet", std::to_string(time), typ, nonce, amount, fee, sender.pub, recipient, name, value);
    // Signing comes after the last field is set; a later change to the record needs signRecord
    // again.
    signRecord(r, sender);
    return r;
}

// Each step feeds the next: the creator key and the root are settled before the block hash is
// taken, and the signature is made over that hash. Moving a step would leave a hash or signature
// of outdated contents.
void sealBlock(Block& block, const TestKey& creator) {
    CFunctions functions;
    CECDSACrypto crypto;
    block.creator_key = creator.pub;
    block.records_merkle_root = functions.getRecordsMerkleRoot(block.records);
    block.hash = functions.getBlockHash(block);
    block.signature.clear();
    crypto.SignMessage(creator.priv, block.hash, block.signature);
}

Block makeBlock(std::int64_t number, const Block* parent, const TestKey& creator, std::vector<Record> records,
                std::int64_t time) {
    Block b;
    b.network = "testnet";
    b.number = number;
    // A time of 0 or less means the start of the slot: number 100 gives "1500".
    b.time = std::to_string(time > 0 ? time : number * 15);
    // Only the parent's number and hash are copied, so the parent must be sealed before its child
    // is made. Changing the parent later breaks the link.
    if (parent != nullptr) {
        b.previous_block_id = parent->number;
        b.previous_block_hash = parent->hash;
    } else {
        b.previous_block_id = -1;
    }
    b.records = std::move(records);
    sealBlock(b, creator);
    return b;
}

// Both records are dated at the start of the slot and the reward has no nonce, so two such blocks
// by one creator at the same number hold equal rewards. The transfer varies with the payer, payee
// and nonce.
Block makeChainBlock(std::int64_t number, const Block* parent, const TestKey& creator, const TestKey& payer,
                     const TestKey& payee, std::int64_t nonce) {
    std::int64_t time = number * 15;
    std::vector<Record> records;
    records.push_back(makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, time));
    records.push_back(makeRecord(CFunctions::TRANSFER_CURRENCY, payer, payee.pub, 0.5, 0.01, nonce, time));
    return makeBlock(number, parent, creator, std::move(records), time);
}

std::vector<CBlockDB::add_result> addBlocksReadFromTexts(const std::vector<Block>& blocks) {
    CFunctions f;
    // The views in sources point into these strings. All texts are therefore collected before the
    // first view is taken, since a growing vector would move them, and they live until AddBlocks
    // has returned.
    std::vector<std::string> texts;
    std::vector<Block> read;
    std::vector<std::string_view> sources;
    for (const Block& b : blocks) texts.push_back(f.blockJSON(b));
    for (const std::string& text : texts) {
        std::vector<Block> one = CFunctions::readBlocks(text);
        EXPECT_EQ(one.size(), 1u);
        // One source is pushed per block read, which keeps both lists the same length and in step
        // by index even if a text yields some other count than the expected one.
        for (Block& b : one) {
            read.push_back(std::move(b));
            sources.push_back(text);
        }
    }
    return CBlockDB().AddBlocks(read, nullptr, &sources);
}

// False means that no store could be opened or that the commit failed. The block is not checked in
// any way, so tests can store blocks that AddBlock might refuse.
bool putBlock(const Block& block, PutOptions options) {
    leveldb::DB* handle = CBlockDB::getDatabase();
    if (handle == nullptr) return false;
    CFunctions functions;
    const std::string text = functions.blockJSON(block);
    const std::string number = std::to_string(block.number);
    leveldb::WriteBatch batch;
    // These two entries are written whatever the options say, so a block can be found by its hash
    // even when it is on no chain.
    batch.Put(CBlockDB::blockHashKey(block.hash), text);
    batch.Put(CBlockDB::forkBlockKey(block), block.hash);
    if (options.canonical) {
        batch.Put(CBlockDB::canonicalHashKey(block.number), block.hash);
        batch.Put(storekeys::canonicalBlockKey(block.number), text);
    }
    // A first block has parent number -1 and an empty parent hash and so gets no link. The parent
    // is not looked up, so it need not be stored yet.
    if (options.link && block.previous_block_id > 0 && !block.previous_block_hash.empty()) {
        batch.Put(storekeys::nextBlockIdKey(block.previous_block_id), number);
        batch.Put(CBlockDB::nextHashKey(block.previous_block_hash), block.hash);
    }
    // The tip is kept under an older key and under chain metadata keys. Both are written together
    // because checkStoreInvariants reports them when they disagree.
    if (options.tip) {
        batch.Put(storekeys::latestBlockLegacyKey(), number);
        batch.Put(CBlockDB::chainMetaKey("latest_block"), number);
        batch.Put(CBlockDB::chainMetaKey("latest_hash"), block.hash);
    }
    if (options.first) {
        batch.Put(storekeys::firstBlockLegacyKey(), number);
        batch.Put(CBlockDB::chainMetaKey("first_block"), number);
    }
    return CBlockDB::commitBatch(handle, batch);
}

// Numbers may have gaps: {10, 12} gives block 12 with parent number 10, and the transfers get
// nonces 1 and 2. Each block is put as the tip in its turn, so the last one remains the latest.
std::vector<Block> putChain(const std::vector<std::int64_t>& numbers, int creatorKey) {
    std::vector<Block> chain;
    const TestKey& creator = testKey(creatorKey);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Points into the vector, so it is good only until the push_back at the end of this round;
        // the new block is finished by then.
        const Block* parent = chain.empty() ? nullptr : &chain.back();
        Block b = makeChainBlock(numbers[i], parent, creator, creator, testKey(creatorKey + 1),
                                 static_cast<std::int64_t>(i) + 1);
        PutOptions options;
        options.first = chain.empty();
        if (!putBlock(b, options)) throw std::runtime_error("putBlock failed");
        chain.push_back(std::move(b));
    }
    return chain;
}

// ---------------------------------------------------------------------------
// Raw access

void writeRaw(const KeyValues& puts, const std::vector<std::string>& deletes) {
    leveldb::DB* handle = CBlockDB::getDatabase();
    if (handle == nullptr) throw std::runtime_error("no store");
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : puts) batch.Put(k, v);
    // LevelDB applies a batch in order, so a key named in both lists ends up deleted.
    for (const auto& k : deletes) batch.Delete(k);
    if (!CBlockDB::commitBatch(handle, batch)) throw std::runtime_error("raw write failed");
}

// The iterator reads the store as it was when the iterator was made, so the map shows one moment.
// A store that cannot be opened and an empty one both give an empty map.
std::map<std::string, std::string> storeDump() {
    std::map<std::string, std::string> dump;
    leveldb::DB* handle = CBlockDB::getDatabase();
    if (handle == nullptr) return dump;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) dump[it->key().ToString()] = it->value().ToString();
    return dump;
}

std::vector<std::string> storeKeys() {
    std::vector<std::string> keys;
    for (const auto& kv : storeDump()) keys.push_back(kv.first);
    return keys;
}

std::string ledgerFigures(CBlockDB& db, std::int64_t limit) {
    CLedgerState::core_ptr c = CLedgerState::buildCore(db, limit);
    if (!c) return "none";
    std::ostringstream out;
    // Members enter by their count alone, while balances are written out one by one. States with
    // equally many but different members therefore show a difference only through the other
    // figures.
    out << c->blockCount << " " << c->lastBlock.hash << " " << c->hashCount << " " << c->totalIssued << " "
        << c->memberList.size() << " " << c->balances.size() << " " << c->stopBlockId;
    for (const auto& [key, v] : c->balances) out << " " << key << "=" << v;
    return out.str();
}

// LevelDB locks its directory, so this open fails and throws while the store's own handle is open
// on it.
void seedRawStore(const KeyValues& puts) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(options, "./blockdb", &raw);
    if (!st.ok()) throw std::runtime_error("seed open failed: " + st.ToString());
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : puts) batch.Put(k, v);
    st = raw->Write(leveldb::WriteOptions(), &batch);
    // Deleted before the status is looked at, so the lock is released on failure too and the store
    // can be opened afterwards.
    delete raw;
    if (!st.ok()) throw std::runtime_error("seed write failed: " + st.ToString());
}

namespace {

// Redirects the descriptor itself rather than a stream buffer, so output of printf, of the C++
// streams and of libraries is caught alike. The flushes before the switch keep text that was
// buffered earlier out of the capture.
std::string captureFd(int fd, const std::function<void()>& fn) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array,
    // and it later serves to read and unlink the file.
    char path[] = "/tmp/varnel-capture-XXXXXX";
    int tmp = mkstemp(path);
    if (tmp < 0) throw std::runtime_error("mkstemp failed");
    int saved = dup(fd);
    dup2(tmp, fd);
    try {
        fn();
    } catch (...) {
        // The descriptor is restored before the exception goes on, so whoever reports it writes to
        // the real output. The text captured so far is dropped.
        std::cout.flush();
        std::cerr.flush();
        dup2(saved, fd);
        close(saved);
        close(tmp);
        unlink(path);
        throw;
    }
    // Flushed while the descriptor still leads to the file; text left in a buffer would otherwise
    // come out on the real output and be missing from the result.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    close(tmp);
    const std::string text = testsupport::slurp(path);
    unlink(path);
    return text;
}

}  // namespace

std::string captureStdout(const std::function<void()>& fn) { return captureFd(1, fn); }
std::string captureStderr(const std::function<void()>& fn) { return captureFd(2, fn); }

// ---------------------------------------------------------------------------
// Invariants

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Apart from the final walk, all checks read one dump, so they judge a single moment of the store.
// Problems are collected rather than stopping at the first, and each key prefix has its own
// branch.
std::vector<std::string> checkStoreInvariants(bool walkToTip) {
    std::vector<std::string> problems;
    auto problem = [&](const std::string& text) { problems.push_back(text); };
    const std::map<std::string, std::string> dump = storeDump();
    auto value = [&](const std::string& key) -> const std::string* {
        auto found = dump.find(key);
        return found == dump.end() ? nullptr : &found->second;
    };
    // Each stored block parsed once (records dropped: only links matter here).
    std::map<std::string, Block> parsed;
    // An unknown hash gives a default Block, which is remembered as well. Callers notice it by
    // comparing its number or hash with the one they expect.
    auto storedBlock = [&](const std::string& hash) -> Block {
        auto known = parsed.find(hash);
        if (known != parsed.end()) return known->second;
        const std::string* text = value(CBlockDB::blockHashKey(hash));
        Block b = text ? CBlockDB::parseSingleBlockJson(*text) : Block();
        b.records.clear();
        parsed.emplace(hash, b);
        return b;
    };
    auto canonicalBlock = [&](std::int64_t number) {
        const std::string* hash = value(CBlockDB::canonicalHashKey(number));
        return hash ? storedBlock(*hash) : Block();
    };

    std::int64_t maxSequence = -1;
    for (const auto& [key, val] : dump) {
        std::int64_t n = 0;
        if (startsWith(key, "block:")) {
            Block b = storedBlock(key.substr(6));
            if (b.hash != key.substr(6)) problem(key + ": holds a block with hash '" + b.hash + "'");
        } else if (startsWith(key, "slot:")) {
            // The key is "slot:", the number, a colon and the hash. Searching from 5 skips the
            // prefix's own colon: in "slot:120:ab" it is found at 8, which gives number 120 and
            // hash "ab".
            std::size_t colon = key.find(':', 5);
            std::string hash = colon == std::string::npos ? std::string() : key.substr(colon + 1);
            Block b = storedBlock(hash);
            if (val != hash || b.number <= 0 || !CBlockDB::parseLongValue(key.substr(5, colon - 5), n) || b.number != n)
                problem(key + ": does not name a stored block of its number");
        } else if (startsWith(key, "canonical:")) {
            Block b = storedBlock(val);
            if (!CBlockDB::parseLongValue(key.substr(10), n) || b.number != n)
                problem(key + ": names no stored block of that number");
            // The copy is parsed and compared by hash, not as text. The "b_" branch checks the
            // opposite direction, so neither index can hold an entry that the other lacks.
            const std::string* copy = value(storekeys::canonicalBlockKey(n));
            if (!copy || CBlockDB::parseSingleBlockJson(*copy).hash != val) problem(key + ": its b_ copy differs");
        } else if (startsWith(key, "b_")) {
            Block b = CBlockDB::parseSingleBlockJson(val);
            if (!CBlockDB::parseLongValue(key.substr(2), n) || b.number != n) problem(key + ": holds another number");
            const std::string* hash = value(CBlockDB::canonicalHashKey(n));
            if (!hash || *hash != b.hash) problem(key + ": canonical entry differs");
        } else if (startsWith(key, "next_block_")) {
            std::int64_t child = 0;
            if (!CBlockDB::parseLongValue(key.substr(11), n) || !CBlockDB::parseLongValue(val, child)) {
                problem(key + ": not a number");
                continue;
            }
            // This index maps number to number, so both ends are resolved through the canonical
            // entries. The "next:" branch goes by hash and so also covers parents off the chain.
            if (!CBlockDB::childConnectsToParent(canonicalBlock(child), canonicalBlock(n)))
                problem(key + ": canonical blocks do not link");
        } else if (startsWith(key, "next:")) {
            if (!CBlockDB::childConnectsToParent(storedBlock(val), storedBlock(key.substr(5))))
                problem(key + ": stored blocks do not link");
        } else if (startsWith(key, CMempool::MEMPOOL_RECORD_PREFIX)) {
            const std::size_t p = CMempool::MEMPOOL_RECORD_PREFIX.size();
            std::int64_t sequence = 0;
            // After the prefix come 20 characters of sequence, a colon and at least one character
            // of hash, which makes 22 the least length. It is tested first so that the index and
            // substr below stay in range.
            if (key.size() < p + 22 || key[p + 20] != ':' || !CBlockDB::parseLongValue(key.substr(p, 20), sequence)) {
                problem(key + ": malformed record key");
                continue;
            }
            maxSequence = std::max(maxSequence, sequence);
            std::string hash = key.substr(p + 21);
            Record r = CFunctions::readRecord(val);
            // A record without a hash is filed under this word and has no hash key, so the
            // comparison with the hash index is skipped for it.
            if (hash == "nohash") {
                if (!r.hash.empty()) problem(key + ": nohash key holds a hashed record");
                continue;
            }
            if (r.hash != hash) problem(key + ": holds a record with hash '" + r.hash + "'");
            const std::string* indexed = value(CMempool::MEMPOOL_HASH_PREFIX + hash);
            if (!indexed || *indexed != key) problem(key + ": hash key does not name it");
        } else if (startsWith(key, CMempool::MEMPOOL_HASH_PREFIX)) {
            std::string hash = key.substr(CMempool::MEMPOOL_HASH_PREFIX.size());
            // The reverse of the check on record keys: the value must itself be a stored record
            // key and end in the same hash, so stale hash keys are found too.
            if (!value(val) || !startsWith(val, CMempool::MEMPOOL_RECORD_PREFIX) ||
                val.substr(CMempool::MEMPOOL_RECORD_PREFIX.size() + 21) != hash)
                problem(key + ": names no record key of that hash");
        }
    }

    // The counter is the next sequence to hand out, so with 7 as the highest stored one it must be
    // at least 8. Without stored records, a missing counter is accepted.
    if (maxSequence >= 0) {
        const std::string* next = value(CMempool::MEMPOOL_SEQUENCE_KEY);
        std::int64_t n = 0;
        if (!next || !CBlockDB::parseLongValue(*next, n) || n <= maxSequence)
            problem("mempool:next_sequence is not above every stored sequence");
    }

    auto pairAgrees = [&](const std::string& modern, const std::string& legacy) {
        const std::string* a = value(modern);
        const std::string* b = value(legacy);
        // Both keys missing counts as agreement, as in an empty store; one missing or two
        // different values is a problem.
        if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) problem(modern + " and " + legacy + " disagree");
    };
    pairAgrees("chain:first_block", "first_block_id");
    pairAgrees("chain:latest_block", "latest_block_id");

    std::int64_t first = -1, latest = -1;
    if (const std::string* f = value("chain:first_block")) {
        if (!CBlockDB::parseLongValue(*f, first) || canonicalBlock(first).number != first)
            problem("first block is not stored");
    }
    if (const std::string* l = value("chain:latest_block")) {
        Block tip;
        // The tip is assigned only after the number has parsed, and the else branch then uses it
        // for the hash comparison.
        if (!CBlockDB::parseLongValue(*l, latest) || (tip = canonicalBlock(latest)).number != latest) {
            problem("latest block is not stored");
        } else {
            const std::string* hash = value("chain:latest_hash");
            if (!hash || *hash != tip.hash) problem("chain:latest_hash is not the tip's hash");
        }
    }
    // Runs only when nothing was found so far, since broken links would merely repeat earlier
    // problems. It goes through the store's own getNextBlock instead of the dump.
    if (walkToTip && first > 0 && latest > 0 && problems.empty()) {
        CBlockDB store;
        Block current = store.getBlock(first);
        std::size_t steps = 0;
        // Each stored block has at least its own key, so a real chain has fewer steps than the
        // dump has keys; the bound ends a walk that runs in a circle.
        while (current.number > 0 && current.number != latest && steps++ < dump.size())
            current = store.getNextBlock(current);
        if (current.number != latest) problem("the walk from the first block does not reach the tip");
    }
    return problems;
}

// ---------------------------------------------------------------------------
// Clock, log and bulk writes

std::int64_t pinClockToSlotStart() {
    // With 15-second slots, a local time of 1000 has remainder 10 and gets offset -9, so network
    // time is 991, one second past the slot start at 990. The clock keeps running from there.
    const std::int64_t local = CNetworkTime::getLocalEpoch();
    CNetworkTime::setOffset(static_cast<long>(1 - local % CNetworkTime::SLOT_SECONDS));
    return CNetworkTime::currentSlot();
}

namespace {

// The clock function takes no argument, so the frozen second has to live outside the object. Two
// FrozenLocalClock objects would share it, and the first to go would end the freeze for both.
std::atomic<std::int64_t> g_frozenLocal{0};

std::int64_t frozenLocal() { return g_frozenLocal.load(); }

}  // namespace

FrozenLocalClock::FrozenLocalClock() {
    // The second is stored before the function is installed, so no reading can return the initial
    // 0.
    g_frozenLocal = CNetworkTime::getLocalEpoch();
    CNetworkTime::setLocalClock(frozenLocal);
}

FrozenLocalClock::~FrozenLocalClock() { CNetworkTime::setLocalClock(nullptr); }

LogTail::LogTail() : start_(testsupport::slurp(CFileLogger::currentLogFileName()).size()) {}

std::string LogTail::text() const {
    std::string all = testsupport::slurp(CFileLogger::currentLogFileName());
    // The file name is asked for again on each call, so a log that has changed to a new, shorter
    // file also gives an empty text.
    return all.size() <= start_ ? std::string() : all.substr(start_);
}

void putBlocks(const std::vector<Block>& chain) {
    // The chain's ends are read further down, and front() and back() need at least one block.
    if (chain.empty()) return;
    leveldb::DB* handle = CBlockDB::getDatabase();
    if (handle == nullptr) throw std::runtime_error("no store");
    CFunctions functions;
    // Each batch holds up to 2000 blocks: 4500 blocks go in as 2000, 2000 and 500. A batch is
    // applied whole, but a failure in a later one leaves the earlier ones in the store.
    for (std::size_t start = 0; start < chain.size(); start += 2000) {
        leveldb::WriteBatch batch;
        for (std::size_t i = start; i < std::min(chain.size(), start + 2000); ++i) {
            const Block& b = chain[i];
            const std::string text = functions.blockJSON(b);
            batch.Put(CBlockDB::blockHashKey(b.hash), text);
            batch.Put(CBlockDB::forkBlockKey(b), b.hash);
            batch.Put(CBlockDB::canonicalHashKey(b.number), b.hash);
            batch.Put(storekeys::canonicalBlockKey(b.number), text);
            // The index counts over the whole chain, so the first block of a later batch is still
            // linked to the last one of the batch before.
            if (i > 0) {
                batch.Put(storekeys::nextBlockIdKey(chain[i - 1].number), std::to_string(b.number));
                batch.Put(CBlockDB::nextHashKey(chain[i - 1].hash), b.hash);
            }
        }
        // Straight to leveldb: the store's write path reads the old value of
        // every block and link key, which makes bulk seeding slow.
        if (!handle->Write(leveldb::WriteOptions(), &batch).ok()) throw std::runtime_error("bulk write failed");
    }
    // Reopening moves the generation and the link epoch and drops the child
    // index, so nothing cached before the bulk write answers after it.
    CBlockDB::closeDatabase();
    // The old handle is gone after the close and must not be used from here on. The ends are named
    // only once every block is in place.
    CBlockDB db;
    db.setFirstBlockId(chain.front().number);
    db.setLatestBlockId(chain.back().number);
}

void repointChain(const std::vector<Block>& chain) {
    leveldb::DB* handle = CBlockDB::getDatabase();
    if (handle == nullptr) throw std::runtime_error("no store");
    leveldb::WriteBatch batch;
    // Removals and new entries share one batch, applied in order, so a key that both chains use
    // ends with its new value and no reader sees the store without indexes. The "block:" and
    // "slot:" entries are neither removed nor written, so the blocks of the chain must have been
    // stored before. The first-block keys stay as they are too, so the chain should begin at the
    // stored first block.
    for (const auto& [key, value] : storeDump())
        if (startsWith(key, "canonical:") || startsWith(key, "b_") || startsWith(key, "next_block_") ||
            startsWith(key, "next:"))
            batch.Delete(key);
    CFunctions functions;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const Block& b = chain[i];
        batch.Put(CBlockDB::canonicalHashKey(b.number), b.hash);
        batch.Put(storekeys::canonicalBlockKey(b.number), functions.blockJSON(b));
        if (i > 0) {
            batch.Put(storekeys::nextBlockIdKey(chain[i - 1].number), std::to_string(b.number));
            batch.Put(CBlockDB::nextHashKey(chain[i - 1].hash), b.hash);
        }
    }
    if (!chain.empty()) {
        const std::string number = std::to_string(chain.back().number);
        batch.Put(storekeys::latestBlockLegacyKey(), number);
        batch.Put(CBlockDB::chainMetaKey("latest_block"), number);
        batch.Put(CBlockDB::chainMetaKey("latest_hash"), chain.back().hash);
    }
    if (!CBlockDB::commitBatch(handle, batch)) throw std::runtime_error("repoint failed");
}

// ---------------------------------------------------------------------------
// Valid chains

Block ValidChain::makeGenesis(std::int64_t number, std::vector<Record> extra, const std::string& name) {
    std::vector<Record> records;
    records.push_back(record(CFunctions::JOIN_NETWORK, creator(), "", 0, 0, 0, name));
    for (Record& r : extra) records.push_back(std::move(r));
    return makeBlock(number, nullptr, creator(), std::move(records));
}

const Block& ValidChain::start(std::int64_t number, std::vector<Record> extra, const std::string& name) {
    Block genesis = makeGenesis(number, std::move(extra), name);
    CBlockDB db;
    // A refusal is recorded but does not stop the method: the genesis still becomes the tip in
    // memory, so the returned reference is valid. It stays so until blocks changes.
    EXPECT_TRUE(db.AddBlock(genesis)) << "genesis refused";
    db.setFirstBlockId(genesis.number);
    blocks.assign(1, genesis);
    return blocks.back();
}

Block ValidChain::child(const Block& parent, std::int64_t number, std::vector<Record> records,
                        const TestKey* by) const {
    return makeBlock(number, &parent, by ? *by : creator(), std::move(records));
}

bool ValidChain::add(const Block& block) {
    CBlockDB db;
    if (!db.AddBlock(block)) return false;
    // An accepted block may sit on a branch that did not win; then blocks stays as it is and the
    // result is still true. Number and hash are both compared because siblings can share a number.
    if (db.getLatestBlockId() == block.number && db.getLatestBlockHash() == block.hash) {
        // A block directly on the old tip is simply appended. Otherwise the store has switched
        // branches, and the ancestry is read again from it.
        if (!blocks.empty() && block.previous_block_hash == blocks.back().hash)
            blocks.push_back(block);
        else
            setTip(block);
    }
    return true;
}

// Returns the chain's tip, which is the previous one when the block was refused or did not become
// the store's tip. The reference lasts until blocks changes.
const Block& ValidChain::extend(std::vector<Record> records, std::int64_t gap) {
    Block b = next(std::move(records), gap);
    EXPECT_TRUE(add(b)) << "block " << b.number << " refused";
    return tip();
}

void ValidChain::setTip(const Block& tip) {
    CBlockDB db;
    // The argument is copied before blocks is replaced, so it may refer to an element of blocks.
    // The walk ends at an empty previous hash, at a parent that is not stored, or at a million
    // blocks; the line runs from newest to oldest and is reversed when assigned.
    std::vector<Block> line{tip};
    while (!line.back().previous_block_hash.empty() && line.size() < 1000000) {
        Block parent = db.getBlockByHash(line.back().previous_block_hash);
        if (parent.number <= 0) break;
        line.push_back(parent);
    }
    blocks.assign(line.rbegin(), line.rend());
}

Record ValidChain::record(CFunctions::transaction_types typ, const TestKey& sender, const std::string& recipient,
                          double amount, double fee, std::int64_t nonce, const std::string& name,
                          const std::string& value) {
    // Shared by all ValidChain objects of the process, so records with equal fields made for two
    // different chains still differ in time.
    static std::atomic<std::int64_t> serial{1700000000};
    return makeRecord(typ, sender, recipient, amount, fee, nonce, serial.fetch_add(1), name, value);
}

// Only transfers in the blocks of this chain count. Other record types and transfers not yet in a
// block are ignored, and the cost grows with all the records of the chain.
std::int64_t ValidChain::lastNonce(const std::string& key) const {
    std::int64_t last = 0;
    for (const Block& b : blocks)
        for (const Record& r : b.records)
            if (r.typ == CFunctions::TRANSFER_CURRENCY && r.sndkey == key && r.nonce > last) last = r.nonce;
    return last;
}

// With 4 as the last nonce, ahead 0 gives 5 and ahead 1 gives 6. Two transfers meant for the same
// block need different values of ahead, because the first is not in the chain yet when the second
// is made.
Record ValidChain::transfer(const TestKey& from, const std::string& to, double amount, double fee, std::int64_t ahead) {
    return record(CFunctions::TRANSFER_CURRENCY, from, to, amount, fee, lastNonce(from.pub) + 1 + ahead);
}

}  // namespace chaintest
