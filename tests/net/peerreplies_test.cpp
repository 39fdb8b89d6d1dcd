// Reading peers' answers: the status members, the accepted-reply test, the
// URL list of a peer-list answer, and the bounded block reader.
#include <gtest/gtest.h>

#include "net/peerreplies.h"

namespace {

using Block = CFunctions::block_structure;

TEST(PeerReplies, StatusMembers) {
    const std::string status =
        "{\"status\":\"ok\",\"protocol_version\":\"1\",\"consensus_rules_version\":\"2\",\"public_key\":\"02AB\","
        "\"public_name\":\"kay\",\"first_block_id\":\"100\",\"first_block_hash\":\"f1\",\"genesis_match\":\"yes\","
        "\"latest_block_id\":\"4000\",\"latest_block_hash\":\"t4\"}";
    EXPECT_EQ(CPeerReplies::firstBlockFromStatus(status), 100);
    EXPECT_EQ(CPeerReplies::firstBlockHashFromStatus(status), "f1");
    EXPECT_EQ(CPeerReplies::latestBlockFromStatus(status), 4000);
    EXPECT_EQ(CPeerReplies::latestBlockHashFromStatus(status), "t4");
    EXPECT_EQ(CPeerReplies::publicKeyFromStatus(status), "02AB");
    EXPECT_EQ(CPeerReplies::publicNameFromStatus(status), "kay");
    EXPECT_EQ(CPeerReplies::protocolVersionFromStatus(status), 1);
    EXPECT_EQ(CPeerReplies::consensusRulesVersionFromStatus(status), 2);
    EXPECT_TRUE(CPeerReplies::genesisMatchFromStatus(status));

    // Absent members: -1 for block numbers, 0 for versions, empty texts.
    EXPECT_EQ(CPeerReplies::firstBlockFromStatus("{}"), -1);
    EXPECT_EQ(CPeerReplies::latestBlockFromStatus("{}"), -1);
    EXPECT_EQ(CPeerReplies::latestBlockHashFromStatus("{}"), "");
    EXPECT_EQ(CPeerReplies::protocolVersionFromStatus("{}"), 0);
    EXPECT_FALSE(CPeerReplies::genesisMatchFromStatus("{}"));
}

// The cases together fix the reading rule: a member is found by its exact opening, quoted name,
// colon and quote with nothing between, and its value runs to the next quote. An opening that is
// not found gives -1. Once it is found, a value without usable digits gives 0, so 0 and -1 tell a
// broken value from a missing one.
TEST(PeerReplies, MemberReadingEdges) {
    const struct {
        std::string reply;
        std::int64_t latest;
    } cases[] = {
        {"{\"latest_block_id\":\"\"}", 0},       // present but empty
        {"{\"latest_block_id\":\"12", 0},        // no closing quote
        {"{\"latest_block_id\":\"abc\"}", 0},    // no digits
        {"{\"latest_block_id\":\" -7x\"}", -7},  // as atol reads it
        {"{\"latest_block_id\": \"5\"}", -1},    // a blank: not the member opening
        {"{\"a\":\"\\\"latest_block_id\\\":\\\"9\"}", -1},
        {"x\"latest_block_id\":\"3\" \"latest_block_id\":\"4\"", 3},  // the first occurrence decides
        {"{\"latest_block_id\":\"99999999999999999999999\"}", INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(CPeerReplies::latestBlockFromStatus(c.reply), c.latest) << c.reply;

    // The second reply does say yes, but the blank after the colon keeps the opening from
    // matching, so the member counts as absent and the result is false.
    EXPECT_FALSE(CPeerReplies::genesisMatchFromStatus("{\"genesis_match\":\"no\"}"));
    EXPECT_FALSE(CPeerReplies::genesisMatchFromStatus("{\"genesis_match\": \"yes\"}"));
    // A version past the 32-bit range does not wrap round to a valid one.
    EXPECT_EQ(CPeerReplies::protocolVersionFromStatus("{\"protocol_version\":\"4294967297\"}"), 0);
    // A negative version within the 32-bit range is passed on as it stands. The 4294967297 above
    // is 2^32 + 1, which plain truncation would turn into version 1.
    EXPECT_EQ(CPeerReplies::consensusRulesVersionFromStatus("{\"consensus_rules_version\":\"-2\"}"), -2);
}

// Acceptance rests on the status member or on a reply that is exactly the bare word. One trailing
// newline spoils the bare form, and the word inside a message does not outweigh an invalid status.
TEST(PeerReplies, AcceptedResponse) {
    const struct {
        std::string reply;
        bool accepted;
    } cases[] = {
        {"{\"status\":\"accepted\"}", true},
        {"{\"status\":\"stored\",\"canonical\":\"no\"}", true},
        {"{\"status\":\"known\",\"hash\":\"H\",\"pending\":\"yes\"}", true},
        {"{\"status\":\"ok\"}", true},
        {"accepted", true},
        {"accepted\n", false},
        {"{\"status\":\"invalid\",\"message\":\"accepted\"}", false},
        {"{\"status\": \"ok\"}", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CPeerReplies::acceptedResponse(c.reply), c.accepted) << c.reply;
}

TEST(PeerReplies, PeerUrlsOfAPeerList) {
    const std::string reply =
        "{\"self_url\":\"http://self\",\"peers\":[{\"url\":\"http://a:1/\"},{\"url\":\"ftp://b\"},"
        "{\"url\":\" https://c \"},{\"url\":\"http://a:1\"},{\"url\":\"http://x y\"},{\"url\":\"http://d";
    const std::vector<std::string> expected = {"http://a:1", "https://c", "http://a:1"};
    EXPECT_EQ(CPeerReplies::parsePeerUrlsFromJson(reply, 100), expected);
    // The limit counts URLs taken, not entries seen: the ftp entry lies between the first two good
    // ones and does not use up a place.
    EXPECT_EQ(CPeerReplies::parsePeerUrlsFromJson(reply, 2),
              std::vector<std::string>(expected.begin(), expected.begin() + 2));
    EXPECT_TRUE(CPeerReplies::parsePeerUrlsFromJson("", 10).empty());
}

// Record hashes run r0, r1 and so on, so the last hash of a block that was read shows which
// records were kept. The blocks are unsigned, which is enough for parsing alone.
Block tinyBlock(std::int64_t number, std::size_t records) {
    Block b;
    b.number = number;
    b.previous_block_id = number - 1;
    b.hash = "h" + std::to_string(number);
    b.creator_key = "C";
    for (std::size_t i = 0; i < records; ++i) {
        CFunctions::record_structure r;
        r.typ = CFunctions::HEART_BEAT;
        r.hash = "r" + std::to_string(i);
        b.records.push_back(r);
    }
    return b;
}

TEST(PeerReplies, BlockReaderReadsLikeTheTextReader) {
    CFunctions functions;
    const std::string text = functions.blockJSON(tinyBlock(5, 3)) + "junk {\"x\":\"1\"} " +
                             functions.blockJSON(tinyBlock(0, 1)) + functions.blockJSON(tinyBlock(7, 0)) + "{ unclosed";
    // The general text reader serves as the reference here, so both readers must treat the junk,
    // block 0 and the unclosed tail alike.
    const std::vector<Block> expected = CFunctions::readBlocks(text);
    const std::vector<Block> got = CPeerReplies::readBlocks(text);
    // Both sizes are asserted before the loop, because it indexes the two vectors with the same i.
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(functions.blockJSON(got[i]), functions.blockJSON(expected[i]));
    // This guards against both readers losing the same records, which the comparison above would
    // not notice.
    EXPECT_EQ(got[0].records.size(), 3u);
}

TEST(PeerReplies, BlockReaderBounds) {
    CFunctions functions;
    // A batch answer stops at the batch limit of the route.
    std::string batch;
    for (int i = 1; i <= 260; ++i) batch += functions.blockJSON(tinyBlock(i, 1));
    const std::vector<Block> blocks = CPeerReplies::readBlocks(batch);
    ASSERT_EQ(blocks.size(), 250u);
    EXPECT_EQ(blocks.back().number, 250);

    // A block stops at its 1001st record, and keeps its own fields.
    for (std::size_t records : {1000u, 1001u, 5000u}) {
        // The three sizes lie below, at and beyond the bound, and should keep 1000, 1001 and 1001
        // records.
        const Block big = tinyBlock(9, records);
        const std::vector<Block> read =
            CPeerReplies::readBlocks(functions.blockJSON(big) + functions.blockJSON(tinyBlock(10, 2)));
        // The second block must still be found after a cut: with 5000 records the reader has to
        // get past the 3999 it does not keep.
        ASSERT_EQ(read.size(), 2u) << records;
        // The explicit template argument is needed because records is a std::size_t and 1001 an
        // int, so std::min could not deduce one type.
        EXPECT_EQ(read[0].records.size(), std::min<std::size_t>(records, 1001)) << records;
        EXPECT_EQ(read[0].hash, "h9");
        // The kept records are the first ones in order: for 5000 records the last hash is r1000,
        // not r4999.
        EXPECT_EQ(read[0].records.back().hash, "r" + std::to_string(read[0].records.size() - 1));
        EXPECT_EQ(read[1].records.size(), 2u);
    }
}

}  // namespace
