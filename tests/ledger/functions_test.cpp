// Text forms, readers, size limits and hashes against reference values made by
// vectors/textforms.py (plain string building and hashlib, independent of this code).
#include "ledger/functions.h"
#include "ledger/textutil.h"
#include "support/hashedrecord.h"
#include "support/commalocale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Output of: python3 tests/ledger/vectors/textforms.py
const std::string kTransferText =
    "{\"record\":{ "
    "\"network\":\"main\",\"time\":\"1700000000\",\"name\":\"\",\"typ\":\"2\",\"nonce\":\"3\",\"amt\":\"1.5\",\"fee\":"
    "\"0.10000000000000001\",\"sndkey\":\"021111111111111111111111111111111111111111111111111111111111111111\","
    "\"rcvkey\":\"032222222222222222222222222222222222222222222222222222222222222222\",\"value\":\"\",\"hash\":"
    "\"a1dff13ee64d4e97aab0460b4aa6dbde8c4c27acf629847de9384fa7c83546c0\",\"sig\":"
    "\"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
    "ABABABABABABABAB\"}}\n"
    "";
// The same digest stands inside kTransferText, so a change to the record hash breaks both
// comparisons, while a change to the text layout alone breaks only the text.
const std::string kTransferHash = "a1dff13ee64d4e97aab0460b4aa6dbde8c4c27acf629847de9384fa7c83546c0";
// Root over the two genesis records. It also appears in kGenesisText, because a block text carries
// the records_merkle_root key when the root is not empty.
const std::string kGenesisRoot = "db746510f1a952888396a3037554e19dd2cdbdf70739b4eb05f1f7d907e4910a";
const std::string kGenesisHash = "2559ec801f52ec8f2c3b9e60920a8318fbdcd13df973aaf6d063f452069fea06";
const std::string kGenesisText =
    "{\"block\":{\"creator_key\":\"021111111111111111111111111111111111111111111111111111111111111111\",\"network\":"
    "\"testnet\",\"number\":\"113333333\",\"time\":\"1700000000\",\"previous_block_id\":\"-1\",\"previous_block_hash\":"
    "\"\",\"records_merkle_root\":\"db746510f1a952888396a3037554e19dd2cdbdf70739b4eb05f1f7d907e4910a\",\"hash\":"
    "\"2559ec801f52ec8f2c3b9e60920a8318fbdcd13df973aaf6d063f452069fea06\",\"signature\":"
    "\"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
    "ABABABABABABABAB\",\"records\":{\n"
    "{\"record\":{ "
    "\"network\":\"testnet\",\"time\":\"1700000000\",\"name\":\"alice\",\"typ\":\"0\",\"amt\":\"0\",\"fee\":\"0\","
    "\"sndkey\":\"021111111111111111111111111111111111111111111111111111111111111111\",\"rcvkey\":\"\",\"value\":\"\","
    "\"hash\":\"2666e28cfc03f19d7e89298394d6d4fb4cd4d8e7ac9c314d77ffc0305bcfea05\",\"sig\":"
    "\"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
    "ABABABABABABABAB\"}}\n"
    "{\"record\":{ "
    "\"network\":\"testnet\",\"time\":\"1700000000\",\"name\":\"\",\"typ\":\"1\",\"amt\":\"1\",\"fee\":\"0\","
    "\"sndkey\":\"021111111111111111111111111111111111111111111111111111111111111111\",\"rcvkey\":"
    "\"021111111111111111111111111111111111111111111111111111111111111111\",\"value\":\"\",\"hash\":"
    "\"161bfe0457ca381c7d102749f1fb0360bb3546ba549515366c2f68b70f6af1ce\",\"sig\":"
    "\"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
    "ABABABABABABABAB\"}}\n"
    "}}}\n"
    "";
// The child block has no Merkle root, so its text below goes from previous_block_hash straight to
// hash, with no records_merkle_root key between them.
const std::string kChildHash = "44e74ab9e3464a7d27e4648d3fc86c0ee6586a4e92c9d193be721a2e6334f4e3";
const std::string kChildText =
    "{\"block\":{\"creator_key\":\"032222222222222222222222222222222222222222222222222222222222222222\",\"network\":"
    "\"\",\"number\":\"113333334\",\"time\":\"1700000015\",\"previous_block_id\":\"113333333\",\"previous_block_hash\":"
    "\"2559ec801f52ec8f2c3b9e60920a8318fbdcd13df973aaf6d063f452069fea06\",\"hash\":"
    "\"44e74ab9e3464a7d27e4648d3fc86c0ee6586a4e92c9d193be721a2e6334f4e3\",\"signature\":"
    "\"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
    "ABABABABABABABAB\",\"records\":{\n"
    "{\"record\":{ "
    "\"network\":\"main\",\"time\":\"1700000015\",\"name\":\"\",\"typ\":\"2\",\"nonce\":\"1\",\"amt\":\"0.25\",\"fee\":"
    "\"0.001\",\"sndkey\":\"021111111111111111111111111111111111111111111111111111111111111111\",\"rcvkey\":"
    "\"032222222222222222222222222222222222222222222222222222222222222222\",\"value\":\"\",\"hash\":"
    "\"882970b4836ece628570afea5841f1ac31ca5a9b2e0a1b1fd0b69210d1add887\",\"sig\":"
    "\"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
    "ABABABABABABABAB\"}}\n"
    "{\"record\":{ "
    "\"network\":\"main\",\"time\":\"1700000015\",\"name\":\"\",\"typ\":\"6\",\"amt\":\"0\",\"fee\":\"0\",\"sndkey\":"
    "\"021111111111111111111111111111111111111111111111111111111111111111\",\"rcvkey\":\"\",\"value\":\"alive\","
    "\"hash\":\"9c190012e23dbba9e248ad5fd0da87a2915aeb406667c69765abac35e96668b2\",\"sig\":"
    "\"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
    "ABABABABABABABAB\"}}\n"
    "}}}\n"
    "";
// The balance is 0.1 + 0.2 written with 17 significant digits, which shows that the writer does
// not round it to 0.3.
const std::string kUserText =
    "{\"user\":{\"public_key\":\"021111111111111111111111111111111111111111111111111111111111111111\",\"name\":"
    "\"alice\",\"balance\":\"0.30000000000000004\",\"start_date\":\"113333333\",\"last_date\":\"113333334\"}}}\n"
    "";
// Expected digests for the short hand-made record and block in WorkedHashExamples. Those inputs
// are small enough to be joined by hand when the digest rule has to be checked.
const std::string kExampleRecordHash = "002f60210783ff91c00cef336ed6c19a13102f61ea8bd853332604ff78e8db7a";
const std::string kExampleBlockHash = "bff624c47d3cc62d30f04349bef69041eb35b0665f77cb16f6e311a9d6999c03";
// Three fixed leaf hashes for the Merkle test. The kMerkle constants below are the roots expected
// for zero, two and three of these leaves; one leaf needs no constant, since it is its own root.
const std::string kLeafA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
const std::string kLeafB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
const std::string kLeafC = "2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6";
const std::string kMerkle0 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kMerkle2 = "62af5c3cb8da3e4f25061e829ebeea5c7513c54949115b1acc225930a90154da";
const std::string kMerkle3 = "0bdf27bf7ec894ca7cadfe491ec1a3ece840f117989e8c5e9bd7086467bf6c38";

// Keys of 66 characters each. They appear literally in the golden texts above, so changing one
// makes every golden text and hash that uses it stale.
const std::string K1 = "02" + std::string(64, '1');
const std::string K2 = "03" + std::string(64, '2');
// 128 characters, well under the 512 that the size check allows for a signature. It is built by a
// lambda so that the constant is complete before any test runs.
const std::string SIG = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "AB";
    return s;
}();

// One instance shared by the tests for its readers, writers and hashes. The test of the default
// values makes its own instance instead, so that it looks at untouched fields.
CFunctions F;

// Builds a record that already carries its hash, then adds SIG. The name and value come last
// because most callers leave them empty, although the text form writes the name near the front.
CFunctions::record_structure rec(const std::string& network, const std::string& time, CFunctions::transaction_types typ,
                                 std::int64_t nonce, double amt, double fee, const std::string& snd,
                                 const std::string& rcv, const std::string& name = "", const std::string& value = "") {
    CFunctions::record_structure r =
        chaintest::hashedRecord(network, time, typ, nonce, amt, fee, snd, rcv, name, value);
    // The signature can be set after the hash was made because the record hash does not cover it,
    // as WhatTheHashesCover checks.
    r.sig = SIG;
    return r;
}

// Builds the block behind kGenesisText. The order matters: the records must be in place before the
// root is computed, and the root before the block hash, since each step takes the previous result
// as input.
CFunctions::block_structure genesisBlock() {
    CFunctions::block_structure g;
    g.network = "testnet";
    g.number = 113333333;
    g.time = "1700000000";
    // A previous id of -1 marks a genesis block. The block reader uses the same value to decide
    // whether an empty network may be filled in from the first record.
    g.previous_block_id = -1;
    g.creator_key = K1;
    g.signature = SIG;
    g.records.push_back(rec("testnet", "1700000000", CFunctions::JOIN_NETWORK, 0, 0, 0, K1, "", "alice"));
    g.records.push_back(rec("testnet", "1700000000", CFunctions::ISSUE_CURRENCY, 0, 1, 0, K1, K1));
    g.records_merkle_root = F.getRecordsMerkleRoot(g.records);
    g.hash = F.getBlockHash(g);
    return g;
}

// Builds the block behind kChildText, which is matched only when parentHash is the genesis hash.
// Network and Merkle root stay empty on purpose: this covers the text without a root key and the
// hash that runs over the record hashes directly.
CFunctions::block_structure childBlock(const std::string& parentHash) {
    CFunctions::block_structure b;
    b.number = 113333334;
    b.time = "1700000015";
    b.previous_block_id = 113333333;
    b.previous_block_hash = parentHash;
    b.creator_key = K2;
    b.signature = SIG;
    b.records.push_back(rec("main", "1700000015", CFunctions::TRANSFER_CURRENCY, 1, 0.25, 0.001, K1, K2));
    b.records.push_back(rec("main", "1700000015", CFunctions::HEART_BEAT, 0, 0, 0, K1, "", "", "alive"));
    b.hash = F.getBlockHash(b);
    return b;
}

// Compares records through their text form, which covers the string fields and the amounts at full
// precision. Type and nonce are compared again by value, because the text leaves out a nonce of
// zero and so cannot show every difference in that field.
void expectSameRecord(const CFunctions::record_structure& a, const CFunctions::record_structure& b) {
    EXPECT_EQ(F.recordJSON(a), F.recordJSON(b));
    EXPECT_EQ(a.typ, b.typ);
    EXPECT_EQ(a.nonce, b.nonce);
}

}  // namespace

TEST(TextForms, DefaultsOfTheValueTypes) {
    CFunctions::record_structure r;
    EXPECT_EQ(r.nonce, 0);
    // A fresh record has a type outside the known range, so a record whose type was never set
    // cannot pass for JOIN_NETWORK, whose value is 0.
    EXPECT_FALSE(CFunctions::isKnownType(r.typ));
    EXPECT_STREQ(CFunctions::typeName(r.typ), "UNKNOWN");
    // A zero nonce is not written at all. This is why the golden records with nonce 0 have no
    // nonce key, while the transfer with nonce 3 has one.
    EXPECT_EQ(F.recordJSON(r).find("\"nonce\""), std::string::npos);

    CFunctions::block_structure b;
    // -1 stands for not set here, and the reader drops blocks whose number is not positive, so a
    // default block written out would not be read back.
    EXPECT_EQ(b.number, -1);
    EXPECT_EQ(b.previous_block_id, -1);
    EXPECT_TRUE(b.records.empty());

    CFunctions fresh;
    EXPECT_EQ(fresh.queriedBalance, 0);
    // The flags are joined with "or", so this single check passes only when all four are false.
    EXPECT_FALSE(fresh.queriedJoined || fresh.queriedActive || fresh.queriedNeedsHeartbeat || fresh.heartbeatSeen);
    EXPECT_EQ(fresh.queriedLastHeartbeat, -1);
    EXPECT_EQ(fresh.lastScannedBlock.number, -1);
}

// Checks hashes before texts, since every text embeds its hash: when both fail, the hash is the
// place to look first. The genesis hash is passed on to the child, so a wrong genesis makes the
// child checks fail too.
TEST(TextForms, GoldenTextsAndHashes) {
    // The fee 0.1 has no exact binary form and is expected as 0.10000000000000001, whereas 1.5 is
    // exact and stays short.
    auto t = rec("main", "1700000000", CFunctions::TRANSFER_CURRENCY, 3, 1.5, 0.1, K1, K2);
    EXPECT_EQ(t.hash, kTransferHash);
    EXPECT_EQ(F.recordJSON(t), kTransferText);

    auto g = genesisBlock();
    EXPECT_EQ(g.records_merkle_root, kGenesisRoot);
    EXPECT_EQ(g.hash, kGenesisHash);
    EXPECT_EQ(F.blockJSON(g), kGenesisText);

    auto c = childBlock(g.hash);
    EXPECT_EQ(c.hash, kChildHash);
    EXPECT_EQ(F.blockJSON(c), kChildText);

    CFunctions::user_structure u{K1, "alice", 0.1 + 0.2, 113333333, 113333334};
    EXPECT_EQ(F.userJSON(u), kUserText);
}

TEST(TextForms, WorkedHashExamples) {
    CFunctions::record_structure r;
    r.network = "main";
    r.time = "17";
    r.typ = CFunctions::TRANSFER_CURRENCY;
    r.nonce = 3;
    r.amt = 1.5;
    r.fee = 0.25;
    r.sndkey = "02ab12";
    r.rcvkey = "03cd34";
    EXPECT_EQ(F.getRecordHash(r), kExampleRecordHash);

    // No records are added, because a block hash with a root set takes the root in their place.
    // Network and previous id keep their defaults.
    CFunctions::block_structure b;
    b.number = 113;
    b.time = "170";
    b.previous_block_hash = "9f9f";
    b.creator_key = "02ab12";
    b.records_merkle_root = "7e7e";
    EXPECT_EQ(F.getBlockHash(b), kExampleBlockHash);
}

TEST(TextForms, MerkleRootsOfZeroToThreeLeaves) {
    // A leaf sets only the stored hash and leaves the other fields equal, so the roots below can
    // differ only if the stored hashes are used and not computed anew from the fields.
    auto leaf = [](const std::string& h) {
        CFunctions::record_structure r;
        r.hash = h;
        return r;
    };
    EXPECT_EQ(F.getRecordsMerkleRoot({}), kMerkle0);
    // With one leaf nothing is combined: the root is that leaf's hash as it stands, not a hash of
    // it.
    EXPECT_EQ(F.getRecordsMerkleRoot({leaf(kLeafA)}), kLeafA);
    EXPECT_EQ(F.getRecordsMerkleRoot({leaf(kLeafA), leaf(kLeafB)}), kMerkle2);
    EXPECT_EQ(F.getRecordsMerkleRoot({leaf(kLeafA), leaf(kLeafB), leaf(kLeafC)}), kMerkle3);
    // A record without a hash contributes its computed hash; the record is not changed.
    auto t = rec("main", "1", CFunctions::VOTE, 0, 0, 1, K1, "");
    auto bare = t;
    bare.hash.clear();
    // As a single leaf is its own root, the result shows directly which hash was used for the
    // record without one; it must equal the hash computed for the same fields.
    EXPECT_EQ(F.getRecordsMerkleRoot({bare}), t.hash);
}

TEST(TextForms, WhatTheHashesCover) {
    auto a = rec("main", "5", CFunctions::TRANSFER_CURRENCY, 0, 2, 0, K1, K2);
    auto b = a;
    b.hash = "x";
    b.sig = "y";
    // A nonce below zero hashes like zero: b has -5, a has 0, and the digests must agree. Only
    // from 1 upward does the nonce change the digest, as the next check shows.
    b.nonce = -5;
    EXPECT_EQ(F.getRecordHash(a), F.getRecordHash(b));
    b.nonce = 1;
    EXPECT_NE(F.getRecordHash(a), F.getRecordHash(b));

    // A zero byte ends the digest input there.
    auto z1 = a;
    // The length 7 is needed to keep the zero byte and the "def" behind it; without it the string
    // would end at "abc" and the check would compare equal inputs.
    z1.value = std::string("abc\0def", 7);
    auto z2 = a;
    z2.value = "abc";
    z2.sndkey = "";  // lies before the value, so it does count
    auto z3 = a;
    z3.value = "abc";
    // z1 holds seven bytes of value and z3 only "abc", yet the digests agree, because the input is
    // cut at the zero byte and the rest of the value is dropped.
    EXPECT_EQ(F.getRecordHash(z1), F.getRecordHash(z3));
    // The recipient key lies before the value in the digest input, so changing it still counts
    // even though z1's input ends inside its value.
    z3.rcvkey = "changed";
    EXPECT_NE(F.getRecordHash(z1), F.getRecordHash(z3));
    EXPECT_NE(F.getRecordHash(z1), F.getRecordHash(z2));

    auto g = genesisBlock();
    auto h = g;
    // Neither the previous block's id nor the signature enters the block hash, so changing both
    // must leave the digest as it was.
    h.previous_block_id = 99;
    h.signature = "other";
    EXPECT_EQ(F.getBlockHash(g), F.getBlockHash(h));

    // With an empty root the block hash covers the record hashes directly.
    auto c = childBlock(g.hash);
    auto noRecords = c;
    noRecords.records.clear();
    // Putting the two record hashes, joined in order, into the root field gives the same digest as
    // an empty root with the two records present. So the hashes are added without separators, at
    // the place where the root would stand.
    noRecords.records_merkle_root = c.records[0].hash + c.records[1].hash;
    EXPECT_EQ(F.getBlockHash(c), F.getBlockHash(noRecords));
}

TEST(TextForms, DoubleTexts) {
    struct Case {
        double v;
        const char* text;
    };
    // The expected texts follow 17 significant digits with trailing zeros dropped, enough to give
    // every finite double back exactly. The exponent form starts at 1e17, whose exponent reaches
    // the digit count, and below 1e-4. Negative zero and negative NaN keep their sign.
    const Case cases[] = {
        {0.0, "0"},
        {1.0, "1"},
        {1.5, "1.5"},
        {0.25, "0.25"},
        {0.1, "0.10000000000000001"},
        {100.0, "100"},
        {1e-7, "9.9999999999999995e-08"},
        {1e17, "1e+17"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFunctions::formatDouble(c.v), c.text);
        CFunctions::record_structure r;
        r.amt = c.v;
        // Sends each value through a whole record text and back, so the writer and the reader are
        // tested together, infinities and NaN included.
        auto back = F.parseRecordJson(F.recordJSON(r));
        if (std::isnan(c.v)) {
            // A NaN is not equal to anything, itself included, so only its being a NaN and its
            // sign are compared.
            EXPECT_TRUE(std::isnan(back.amt));
            EXPECT_EQ(std::signbit(back.amt), std::signbit(c.v)) << c.text;
        } else {
            // Compares the bytes, because == would take -0.0 and 0.0 as equal and miss a lost
            // sign.
            EXPECT_EQ(std::memcmp(&back.amt, &c.v, sizeof c.v), 0) << c.text;
        }
    }
    // Under a locale that writes a decimal comma, the texts and hashes stay the same.
    if (testsupport::enterCommaLocale().empty()) {
        ADD_FAILURE() << "no decimal-comma locale could be made";
        return;
    }
    EXPECT_EQ(CFunctions::formatDouble(1.5), "1.5");
    // The reader has to ignore the locale as well as the writer: a number parser that follows a
    // decimal comma would stop at the point and read 1.5 as 1.
    EXPECT_EQ(F.parseRecordJson(F.recordJSON(rec("m", "1", CFunctions::VOTE, 0, 1.5, 0, K1, ""))).amt, 1.5);
    EXPECT_EQ(F.recordJSON(rec("main", "1700000000", CFunctions::TRANSFER_CURRENCY, 3, 1.5, 0.1, K1, K2)),
              kTransferText);
    // The tests after this one need the normal locale back; recordByKeySearch, for example, uses
    // std::strtod, which would read 0.5 as 0 under a decimal comma. The checks above are EXPECT
    // and not ASSERT, so a failure does not skip this line.
    testsupport::leaveCommaLocale();
}

TEST(TextForms, RecordReaderRules) {
    // Round trip of a full record.
    auto t = rec("main", "1700000000", CFunctions::TRANSFER_CURRENCY, 3, 1.5, 0.1, K1, K2, "bob", "v");
    expectSameRecord(F.parseRecordJson(F.recordJSON(t)), t);

    struct Case {
        const char* text;
        int typ;
        std::int64_t nonce;
        const char* name;
        const char* value;
    };
    // Texts that the writer would not produce, to pin down how lenient the reader is. A missing
    // type reads as an empty number, thus 0, which is JOIN_NETWORK; a type that is present but out
    // of range leaves the field unset. In " 6x" the leading space is skipped and reading stops at
    // the x.
    const Case cases[] = {
        // no typ key reads as JOIN_NETWORK
        {"{\"amt\":\"1\"}", CFunctions::JOIN_NETWORK, 0, "", ""},
        // out-of-range types leave the default (unknown) type
        {"{\"typ\":\"9\"}", CFunctions::UNSET_TYPE, 0, "", ""},
        {"{\"typ\":\"-1\"}", CFunctions::UNSET_TYPE, 0, "", ""},
        {"{\"typ\":\"7\",\"nonce\":\"12\"}", CFunctions::UPDATE_NAME, 12, "", ""},
        // the name fallback marker, taken when the name is empty
        {"{\"name\":\"\",\"name:\":\"carol\"}", CFunctions::JOIN_NETWORK, 0, "carol", ""},
        {"{\"name\":\"dave\",\"name:\":\"carol\"}", CFunctions::JOIN_NETWORK, 0, "dave", ""},
        // a value holding a quote is cut there; later keys are searched from the start
        {"{\"value\":\"ab\"cd\",\"name\":\"x\"}", CFunctions::JOIN_NETWORK, 0, "x", "ab"},
        // first occurrence wins
        {"{\"typ\":\"2\",\"typ\":\"1\"}", CFunctions::TRANSFER_CURRENCY, 0, "", ""},
        // numbers read as their longest valid prefix
        {"{\"typ\":\" 6x\",\"nonce\":\"-4\"}", CFunctions::HEART_BEAT, -4, "", ""},
    };
    for (const auto& c : cases) {
        auto r = F.parseRecordJson(c.text);
        EXPECT_EQ(r.typ, c.typ) << c.text;
        EXPECT_EQ(r.nonce, c.nonce) << c.text;
        EXPECT_EQ(r.name, c.name) << c.text;
        EXPECT_EQ(r.value, c.value) << c.text;
    }
    // A negative nonce does not survive writing: -3 comes back as 0. The reader alone would accept
    // one, as the -4 in the last case above shows, so the change happens on the writing side.
    auto n0 = t;
    n0.nonce = -3;
    EXPECT_EQ(F.parseRecordJson(F.recordJSON(n0)).nonce, 0);
}

TEST(TextForms, KeySearchAndSections) {
    // The first occurrence of the key wins, even with other text in front of it, so v2 is never
    // reached.
    EXPECT_EQ(F.parseSectionString("a\"k\":\"v1\"x\"k\":\"v2\"", "\"k\":\"", "\""), "v1");
    // A value without its end marker counts as absent and gives an empty string, not the rest of
    // the text.
    EXPECT_EQ(F.parseSectionString("\"k\":\"open", "\"k\":\"", "\""), "");
    EXPECT_EQ(F.parseSectionDouble("\"k\":\"2.5e3\"", "\"k\":\"", "\""), 2500.0);
    EXPECT_EQ(F.parseSectionLong("\"k\":\"  -12ab\"", "\"k\":\"", "\""), -12);
    // A missing key reads as 0, so callers cannot tell it from a key whose value is 0.
    EXPECT_EQ(F.parseSectionInt("none", "\"k\":\"", "\""), 0);

    // The block reader takes the text by reference and consumes it. Depth rises to 2 at the inner
    // brace and falls back, so the section ends at the second closing brace; everything up to and
    // including that brace is removed, the leading x too, and "tail" remains.
    std::string src = "x\"records\":{a{b}c}tail";
    EXPECT_EQ(F.parseSectionBlock(src, "\"records\":", "{", "}"), "a{b}c");
    EXPECT_EQ(src, "tail");
    std::string unbalanced = "\"records\":{a{b}";
    EXPECT_EQ(F.parseSectionBlock(unbalanced, "\"records\":", "{", "}"), "");
    // When the section never closes, the text must stay untouched. A caller that loops until the
    // text stops shrinking or the result is empty therefore has to look at the result.
    EXPECT_EQ(unbalanced, "\"records\":{a{b}");
    std::string missing = "abc";
    EXPECT_EQ(F.parseSectionBlock(missing, "\"records\":", "{", "}"), "");
    EXPECT_EQ(missing, "abc");
}

TEST(TextForms, BlockReaderRules) {
    auto g = genesisBlock();
    auto c = childBlock(g.hash);
    const std::string gt = F.blockJSON(g), ct = F.blockJSON(c);

    // Several blocks in one text, with or without text between them.
    for (const std::string& text : {gt + ct, "junk " + gt + "\n--\n" + ct + "trailing"}) {
        // The second text checks that characters before, between and after the blocks are skipped.
        // The child's empty network must also stay empty here, although its records say "main",
        // because it is not a genesis block.
        auto blocks = F.parseBlockJson(text);
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(F.blockJSON(blocks[0]), gt);
        EXPECT_EQ(F.blockJSON(blocks[1]), ct);
    }

    // Dropped blocks: number 0, negative, missing; empty hash.
    auto withNumber = [&](const std::string& from, const std::string& to) {
        // Replaces the first occurrence of the given text. That text must be present: otherwise
        // find returns npos and replace throws std::out_of_range.
        std::string t = gt;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    for (const std::string& bad :
         {withNumber("\"number\":\"113333333\"", "\"number\":\"0\""),
          withNumber("\"number\":\"113333333\"", "\"number\":\"-4\""), withNumber("\"number\":\"113333333\",", ""),
          withNumber("\"hash\":\"" + g.hash + "\"", "\"hash\":\"\"")}) {
        // The block is dropped although its braces balance, so the cause is the changed number or
        // hash alone. Only the first 200 characters are printed, to keep a failure message
        // readable.
        EXPECT_TRUE(F.parseBlockJson(bad).empty()) << bad.substr(0, 200);
        // A good block after a dropped one is still read.
        EXPECT_EQ(F.parseBlockJson(bad + ct).size(), 1u);
    }

    // Unbalanced braces give no block; an unclosed records section a block without records.
    EXPECT_TRUE(F.parseBlockJson(gt.substr(0, gt.size() - 5)).empty());
    // Five braces open and two close, so the outer object has no end and no block can be cut out
    // of the text.
    std::string openRecords = "{\"block\":{\"number\":\"5\",\"hash\":\"h\",\"records\":{ {\"record\":{} }";
    // (the outer object never balances either, so nothing)
    EXPECT_TRUE(F.parseBlockJson(openRecords).empty());
    // Here the record closes but the records section and the outer object do not: four braces
    // open, two close. The header has a valid number and hash, yet nothing is returned.
    auto noClose = F.parseBlockJson("{\"number\":\"5\",\"hash\":\"h\",\"records\":{{\"record\":{\"typ\":\"2\"}}");
    EXPECT_TRUE(noClose.empty());
    // The outer object closes, but no brace follows the records key. The header alone is enough
    // for a block, which then has an empty record list.
    auto header = F.parseBlockJson("{\"number\":\"5\",\"hash\":\"h\",\"records\":}");
    ASSERT_EQ(header.size(), 1u);
    EXPECT_TRUE(header[0].records.empty());

    // An empty record object ends the record list.
    auto stops = F.parseBlockJson(
        "{\"number\":\"5\",\"hash\":\"h\",\"records\":{{\"record\":{\"typ\":\"2\"}}{\"record\":{}}"
        "{\"record\":{\"typ\":\"3\"}}}}");
    ASSERT_EQ(stops.size(), 1u);
    // The record of type 3 behind the empty one is not read. This differs from the list of blocks,
    // where a dropped block does not end the reading.
    ASSERT_EQ(stops[0].records.size(), 1u);
    EXPECT_EQ(stops[0].records[0].typ, CFunctions::TRANSFER_CURRENCY);

    // Fallbacks from the first record: time always, network only for a genesis.
    auto fb = F.parseBlockJson(
        "{\"network\":\"\",\"number\":\"5\",\"hash\":\"h\",\"previous_block_id\":\"-1\",\"records\":{"
        "{\"record\":{ \"network\":\"net1\",\"time\":\"77\"}}}}");
    ASSERT_EQ(fb.size(), 1u);
    // The previous id is -1, so the empty network in the header is replaced by the first record's
    // "net1". The header has no time key, so the time comes from that record too.
    EXPECT_EQ(fb[0].network, "net1");
    EXPECT_EQ(fb[0].time, "77");
    auto notGenesis = F.parseBlockJson(
        "{\"network\":\"\",\"number\":\"5\",\"hash\":\"h\",\"previous_block_id\":\"4\",\"records\":{"
        "{\"record\":{ \"network\":\"net1\",\"time\":\"77\"}}}}");
    ASSERT_EQ(notGenesis.size(), 1u);
    // With a previous id of 4 the network stays empty as written, while the time is still filled
    // in from the record.
    EXPECT_EQ(notGenesis[0].network, "");
    EXPECT_EQ(notGenesis[0].time, "77");
}

TEST(TextForms, ThousandRecordsReadBackInOrder) {
    CFunctions::block_structure b = genesisBlock();
    b.records.clear();
    // The nonce starts at 1 because a zero nonce is left out of the text. As i + 1 it also marks
    // the record's place, so the loop after reading finds a lost or swapped record.
    for (int i = 0; i < 1000; ++i)
        b.records.push_back(rec("main", std::to_string(i), CFunctions::TRANSFER_CURRENCY, i + 1, i, 0, K1, K2));
    // The records were replaced, so the root taken over from genesisBlock no longer fits. It has
    // to be computed again before the hash, which covers it.
    b.records_merkle_root = F.getRecordsMerkleRoot(b.records);
    b.hash = F.getBlockHash(b);
    auto back = F.parseBlockJson(F.blockJSON(b));
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].records.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(back[0].records[i].nonce, i + 1);
    EXPECT_EQ(F.blockJSON(back[0]), F.blockJSON(b));
}

TEST(TextForms, ImplausibleBlockNumberDiagnostic) {
    // The number is the lowest one that triggers the message. The escape byte would act on a
    // terminal if printed raw, and the 300 x's push the text past the 200 characters that are
    // shown.
    std::string text = "{\"number\":\"204009004\",\"hash\":\"h\",\"time\":\"\x1b[2J" + std::string(300, 'x') + "\"}";
    testing::internal::CaptureStdout();
    auto blocks = F.parseBlockJson(text);
    std::string out = testing::internal::GetCapturedStdout();
    // The message is only a notice: the block is still returned.
    ASSERT_EQ(blocks.size(), 1u);
    std::string shown = text.substr(0, 200);
    // The control byte is replaced by one question mark, so the shown text keeps its length of
    // 200.
    shown[shown.find('\x1b')] = '?';
    EXPECT_EQ(out, " OH DAM INVALID BLOCK NUMBER:  " + shown + "\n");

    testing::internal::CaptureStdout();
    // One below the value used above, so nothing may be printed. Together the two calls fix the
    // exact boundary.
    F.parseBlockJson("{\"number\":\"204009003\",\"hash\":\"h\"}");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TextForms, UserReader) {
    CFunctions::user_structure u{K1, "alice", 0.1 + 0.2, 113333333, 113333334};
    auto back = F.parseUserJson(F.userJSON(u));
    EXPECT_EQ(F.userJSON(back), F.userJSON(u));
    // Without braces there is no object to read, so the name key is not looked at and a default
    // user comes back. An object that never closes is treated the same way below.
    auto none = F.parseUserJson("no braces \"name\":\"x\"");
    EXPECT_EQ(none.name, "");
    EXPECT_EQ(none.balance, 0);
    auto unbalanced = F.parseUserJson("{\"user\":{\"name\":\"x\"}");
    EXPECT_EQ(unbalanced.name, "");
    // Only the first object counts.
    EXPECT_EQ(F.parseUserJson("{\"name\":\"a\"}{\"name\":\"b\"}").name, "a");
}

TEST(TextForms, SizeLimitsAtTheirBoundaries) {
    struct Case {
        // A pointer to the member lets one loop test every string field. The limits are inclusive:
        // for network, 32 characters pass and 33 fail.
        std::string CFunctions::record_structure::*field;
        size_t limit;
        const char* message;
    };
    const Case cases[] = {
        {&CFunctions::record_structure::network, 32, "network field is too long"},
        {&CFunctions::record_structure::time, 32, "time field is too long"},
        {&CFunctions::record_structure::name, 64, "name field is too long"},
        {&CFunctions::record_structure::value, 256, "value field is too long"},
        {&CFunctions::record_structure::sndkey, 256, "sender public key is too long"},
        {&CFunctions::record_structure::rcvkey, 256, "recipient public key is too long"},
        {&CFunctions::record_structure::hash, 128, "hash field is too long"},
        {&CFunctions::record_structure::sig, 512, "signature field is too long"},
    };
    for (const auto& c : cases) {
        CFunctions::record_structure r;
        r.typ = CFunctions::VOTE;
        r.*c.field = std::string(c.limit, 'A');
        EXPECT_EQ(F.recordSizeError(r), "") << c.message;
        r.*c.field += "A";
        EXPECT_EQ(F.recordSizeError(r), c.message);
        EXPECT_FALSE(F.isRecordSizeValid(r));
    }
    // The first failing test names the message.
    CFunctions::record_structure many;
    // Both fields are too long, 33 against 32 and 600 against 512. The network is tested first, so
    // its message is the one returned.
    many.network = std::string(33, 'n');
    many.sig = std::string(600, 's');
    EXPECT_EQ(F.recordSizeError(many), "network field is too long");

    // A record with every field at its limit and the longest numbers stays well
    // under the 2048-byte text limit, so that last test never decides alone.
    CFunctions::record_structure big;
    // The string fields at their limits add up to 1536 characters. The largest nonce adds 19
    // digits and each amount up to 24 characters, such as -1.2345678901234567e-300, which leaves
    // over 400 for the keys and punctuation before 2048 is reached.
    big.typ = CFunctions::VOTE;
    big.network = std::string(32, 'W');
    big.time = std::string(32, 'T');
    big.name = std::string(64, 'N');
    big.value = std::string(256, 'V');
    big.sndkey = std::string(256, 'S');
    big.rcvkey = std::string(256, 'R');
    big.hash = std::string(128, 'H');
    big.sig = std::string(512, 'G');
    big.nonce = std::numeric_limits<std::int64_t>::max();
    big.amt = -1.2345678901234567e-300;
    big.fee = -1.2345678901234567e+300;
    EXPECT_LT(F.recordJSON(big).size(), 2048u);
    EXPECT_EQ(F.recordSizeError(big), "");
}

TEST(TextForms, ReservedCharactersAreRefused) {
    // One sample for each kind of refused character. The zero byte needs the explicit length 3, or
    // the string would end at "a" and hold nothing to refuse.
    const std::string bad[] = {"a\"b", "a\\b", "a{b", "a}b", "a\nb", std::string("a\0b", 3), "a\x7f", "a\x1f"};
    const std::string CFunctions::record_structure::*fields[] = {
        &CFunctions::record_structure::network, &CFunctions::record_structure::time,
        &CFunctions::record_structure::name,    &CFunctions::record_structure::value,
        &CFunctions::record_structure::sndkey,  &CFunctions::record_structure::rcvkey,
        &CFunctions::record_structure::hash,    &CFunctions::record_structure::sig};
    for (auto f : fields) {
        for (const auto& text : bad) {
            CFunctions::record_structure r;
            // The array holds pointers to const strings, so the cast is needed to write. The
            // record itself is not const, which makes the write well defined.
            const_cast<std::string&>(r.*f) = text;
            EXPECT_EQ(F.recordSizeError(r), "record field holds a reserved character");
        }
    }
    // The injection this guards against: a name that would read back as an issue of 1000.
    auto injected = rec("main", "1", CFunctions::JOIN_NETWORK, 0, 0, 0, K1, "", "x\",\"typ\":\"1\",\"amt\":\"1000");
    // The text writes the name before typ and amt, so the keys inside the name come first, and the
    // first occurrence wins: the record goes out as JOIN_NETWORK with amount 0 and reads back as
    // an issue of 1000. The check on reserved characters has to run before such a record is
    // written.
    auto read = F.parseRecordJson(F.recordJSON(injected));
    EXPECT_EQ(read.typ, CFunctions::ISSUE_CURRENCY);
    EXPECT_EQ(read.amt, 1000.0);
    EXPECT_EQ(F.recordSizeError(injected), "record field holds a reserved character");
    // Ordinary texts, high bytes included, pass.
    auto fine = rec("main", "1", CFunctions::JOIN_NETWORK, 0, 0, 0, K1, "", "Zo\xc3\xab_2-x", "a b:c/d=e");
    // The colon, slash, equals sign and space pass, and so do the two bytes above 0x7f, so names
    // in UTF-8 are allowed.
    EXPECT_EQ(F.recordSizeError(fine), "");
    // Every byte value: the control characters, DEL, the quote, the
    // backslash and the braces are reserved, nothing else.
    for (int u = 0; u < 256; ++u) {
        const char c = static_cast<char>(u);
        // The ranges are tested on the int, not on the char: where char is signed, bytes from 0x80
        // up are negative and would wrongly count as below 0x20.
        const bool reserved = u < 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '{' || c == '}';
        EXPECT_EQ(CFunctions::hasReservedCharacter(std::string("ab") + c), reserved) << u;
    }
}

namespace {

// The readers' rule spelled field by field: each value is what the first
// occurrence of its key gives, searched from the start of the text.
CFunctions::record_structure recordByKeySearch(const std::string& text) {
    // The key passed in includes the opening quote of the value, so the section runs to the next
    // quote. The copy into a std::string gives the number parsers below a terminated text.
    auto s = [&](const char* key) { return std::string(CFunctions::findSection(text, key, "\"")); };
    CFunctions::record_structure r;
    r.network = s("\"network\":\"");
    r.time = s("\"time\":\"");
    const int typ = static_cast<int>(std::strtol(s("\"typ\":\"").c_str(), nullptr, 10));
    // An empty type text parses as 0 and passes this test as JOIN_NETWORK; anything outside the
    // known types leaves the default in place, as the reader does.
    if (typ >= CFunctions::JOIN_NETWORK && typ <= CFunctions::UPDATE_NAME)
        r.typ = static_cast<CFunctions::transaction_types>(typ);
    r.rcvkey = s("\"rcvkey\":\"");
    r.sndkey = s("\"sndkey\":\"");
    r.amt = std::strtod(s("\"amt\":\"").c_str(), nullptr);
    r.fee = std::strtod(s("\"fee\":\"").c_str(), nullptr);
    r.nonce = std::strtol(s("\"nonce\":\"").c_str(), nullptr, 10);
    r.name = s("\"name\":\"");
    // The odd key with the colon inside its quotes is consulted only when the normal name is
    // missing or empty.
    if (r.name.empty()) r.name = s("\"name:\":\"");
    r.value = s("\"value\":\"");
    r.hash = s("\"hash\":\"");
    r.sig = s("\"sig\":\"");
    return r;
}

}  // namespace

TEST(TextForms, ReadersGiveTheFirstOccurrenceOfEveryKey) {
    // Texts pieced together from keys, quotes, colons, braces and digits, in
    // any order and with repeats, keys inside values, keys cut short and
    // quotes at the very end: the one-pass readers must give what a search
    // from the start gives for every key.
    const std::vector<std::string> pieces = {"\"network\":\"",
                                             "\"time\":\"",
                                             "\"typ\":\"",
                                             "\"rcvkey\":\"",
                                             "\"sndkey\":\"",
                                             "\"amt\":\"",
                                             "\"fee\":\"",
                                             "\"nonce\":\"",
                                             "\"name\":\"",
                                             "\"name:\":\"",
                                             "\"value\":\"",
                                             "\"hash\":\"",
                                             "\"sig\":\"",
                                             "\"",
                                             "\",",
                                             ":",
                                             "\"na",
                                             "me\":\"",
                                             "1",
                                             "25",
                                             "-3",
                                             "0.5",
                                             "ab",
                                             "\"hash\"",
                                             "{",
                                             "}",
                                             "\"number\":\"",
                                             "\"creator_key\":\"",
                                             "\"signature\":\"",
                                             "\"previous_block_id\":\"",
                                             "\"previous_block_hash\":\"",
                                             "\"records_merkle_root\":\""};
    // A fixed seed makes each run build the same texts, so a failure can be repeated. The unsigned
    // arithmetic wraps around at 2^32, which is well defined.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // Drops the low eight bits, because the low bits of such a generator repeat after very
        // short periods and would make the remainders below too regular.
        return seed >> 8;
    };
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // Between 0 and 39 pieces, so the empty text occurs as well.
        const std::size_t count = next() % 40;
        for (std::size_t i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
        const auto got = CFunctions::readRecord(text);
        const auto want = recordByKeySearch(text);
        ASSERT_EQ(F.recordJSON(got), F.recordJSON(want)) << text;
        // The nonce is compared by value too, since the pieces can form a negative one and the
        // text comparison above would not show a difference there.
        ASSERT_EQ(got.nonce, want.nonce) << text;

        // The same text as a block header, records left out.
        const std::string block = "{" + text + "}";
        auto s = [&](const char* key) { return std::string(CFunctions::findSection(block, key, "\"")); };
        // Reads the block before the skips below, so texts with unbalanced braces or without a
        // number also pass through the reader, even though their result is not compared.
        const auto blocks = CFunctions::readBlocks(block);
        const std::int64_t number = std::strtol(s("\"number\":\"").c_str(), nullptr, 10);
        const std::string hash = s("\"hash\":\"");
        // Blocks without a positive number or a hash are dropped by the reader, so there is
        // nothing to compare. A records section would be cut out and could supply fallbacks, which
        // the plain key search does not model.
        if (number <= 0 || hash.empty() || block.find("\"records\":") != std::string::npos) continue;
        // Braces among the pieces can close the outer object early or leave it open. With "{}}" it
        // ends at index 1, not at the last character 2, and the reader would see less than the key
        // search does.
        if (textutil::findClosingBrace(block, 0) != block.size() - 1) continue;
        ASSERT_EQ(blocks.size(), 1u) << block;
        const auto& b = blocks[0];
        EXPECT_EQ(b.creator_key, s("\"creator_key\":\"")) << block;
        // No fallback applies here, as the block has no records: an empty network stays empty even
        // when the previous id is -1.
        EXPECT_EQ(b.network, s("\"network\":\"")) << block;
        EXPECT_EQ(b.number, number) << block;
        EXPECT_EQ(b.time, s("\"time\":\"")) << block;
        EXPECT_EQ(b.previous_block_id, std::strtol(s("\"previous_block_id\":\"").c_str(), nullptr, 10)) << block;
        EXPECT_EQ(b.previous_block_hash, s("\"previous_block_hash\":\"")) << block;
        EXPECT_EQ(b.records_merkle_root, s("\"records_merkle_root\":\"")) << block;
        EXPECT_EQ(b.hash, hash) << block;
        EXPECT_EQ(b.signature, s("\"signature\":\"")) << block;
    }
}
