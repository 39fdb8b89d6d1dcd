// Block handoff routes: every refusal in its order, the shape check that
// keeps the stored text a flat JSON object, the comparison with the stored
// block, and "handoff.dat" as written and read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "chain/store/blockdb.h"
#include "http/api/handoff_routes.h"
#include "http/api/json_text.h"
#include "ledger/ecdsacrypto.h"
#include "net/blockhandoff.h"
#include "support/routefixture.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Block;

namespace {

// A handoff message that the tests can bend field by field. Fields are set first and seal() is
// called last; a hashed field changed after that no longer agrees with handoffHash.
struct Handoff {
    std::int64_t blockNumber = 0;
    std::string blockHash, parentHash, creator;
    std::int64_t nextSlot = 0;
    std::string nextCreator, memberSetHash;
    std::string handoffHash, signature;  // filled by seal()

    // The hash of the fields and the signer's signature over it.
    Handoff& seal(const chaintest::TestKey& signer) {
        // All seven fields before handoffHash enter the hash, and the signature covers only the
        // hash text. The signer is a parameter of its own and need not be the creator, which lets
        // a test build a message with a correct hash and a foreign signature.
        handoffHash = CBlockHandoff::handoffHash(blockNumber, blockHash, parentHash, creator, nextSlot, nextCreator,
                                                 memberSetHash);
        signature.clear();
        CECDSACrypto().SignMessage(signer.priv, handoffHash, signature);
        return *this;
    }
    // The message as the sender writes it.
    std::string text() const {
        // The values are joined without escaping, so they must not contain quotes or backslashes.
        // The numbers are written as quoted text too, since the shape check refuses a bare number.
        return R"({"type":"BLOCK_HANDOFF","block_number":")" + std::to_string(blockNumber) + R"(","block_hash":")" +
               blockHash + R"(","parent_hash":")" + parentHash + R"(","creator":")" + creator + R"(","next_slot":")" +
               std::to_string(nextSlot) + R"(","next_creator":")" + nextCreator + R"(","active_member_set_hash":")" +
               memberSetHash + R"(","handoff_hash":")" + handoffHash + R"(","signature":")" + signature + R"("})";
    }
};

// The expected answer to an accepted message. A message can be accepted without agreeing with the
// store: the tests pair known with "yes" or "no", and not known with "unknown".
std::string accepted(bool known, const std::string& matches, std::int64_t number, std::int64_t nextSlot,
                     const std::string& nextCreator) {
    return json_object()
        .stored("status", "accepted")
        .stored("verification", "hash_signature_valid")
        .flag("block_known", known)
        .stored("block_matches", matches)
        .number("block_number", number)
        .number("next_slot", nextSlot)
        .stored("next_creator", nextCreator)
        .str();
}

class HandoffRoutesTest : public RouteTest {
protected:
    // The chain has to exist before a test body runs, because forTip() reads its tip and its
    // creator.
    void SetUp() override {
        RouteTest::SetUp();
        chain.start(now - 40);
        chain.extend({chain.reward()});
    }
    // A valid message for the chain's tip, signed by its creator.
    Handoff forTip() {
        // Only the block's own fields come from the store; the next slot is simply the tip's
        // number plus one, and the member set hash is taken over the creator's public key alone.
        // Each call signs anew, so tests that compare texts keep one result instead of calling
        // this twice.
        Handoff h;
        h.blockNumber = chain.tip().number;
        h.blockHash = chain.tip().hash;
        h.parentHash = chain.tip().previous_block_hash;
        h.creator = chain.creator().pub;
        h.nextSlot = h.blockNumber + 1;
        h.nextCreator = chain.creator().pub;
        h.memberSetHash = CECDSACrypto::sha256Hex(chain.creator().pub);
        return h.seal(chain.creator());
    }
    reply submit(const std::string& body) { return call("POST", "/api/handoff/submit", body); }

    chaintest::ValidChain chain;
};

TEST_F(HandoffRoutesTest, RefusalsInOrderLeaveTheFileAlone) {
    // A good message is stored first, so that there is a file which a refused one could overwrite.
    // Its text is kept for the comparison at the end.
    const std::string previous = forTip().text();
    ASSERT_EQ(submit(previous).status, reply::accepted);

    const auto notFlat = R"({"status":"invalid","message":"Handoff message is not a flat JSON object."})";
    const auto incomplete = R"({"status":"error","message":"Incomplete handoff message."})";
    const auto badHash = R"({"status":"invalid","message":"Handoff hash does not match message fields."})";
    const auto badSignature = R"({"status":"invalid","message":"Handoff signature is invalid."})";

    // Sealed again after the change, so hash and signature are right and only the range check can
    // refuse it. The negative next slot below is handled the same way.
    Handoff zero = forTip();
    zero.blockNumber = 0;
    zero.seal(chain.creator());
    // The hash still fits, but an empty signature counts as a missing field and is answered as
    // incomplete, not as an invalid signature.
    Handoff unsigned_ = forTip();
    unsigned_.signature.clear();
    Handoff noSlot = forTip();
    noSlot.nextSlot = -3;
    noSlot.seal(chain.creator());
    // The creator field still names the chain's creator while another key signs. The signature is
    // therefore checked against the creator named in the message.
    Handoff otherSigner = forTip();
    otherSigner.seal(chaintest::testKey(2));
    Handoff badSig = forTip();
    // The replacement always differs from the character it replaces. The signature is not part of
    // the hash, so the hash check still passes.
    badSig.signature[10] = badSig.signature[10] == 'A' ? 'B' : 'A';
    const std::string valid = forTip().text();

    struct Case {
        std::string body, answer;
    };
    // The cases follow the order of the checks: presence, shape, fields, hash, signature. The pad
    // case is 4106 bytes long, over the 4096 allowed. In the edited texts the offsets 13 and 26
    // are the lengths of the searched member openings, so the first character of the value is
    // replaced; the edit only counts if that character was not already the new one. The first
    // match of the tip's hash is the block_hash value.
    std::vector<Case> cases = {
        {"", R"({"status":"error","message":"Missing handoff message."})"},
        // Not a flat object of plain texts.
        {R"({"block_number":"1","x":{"y":"z"}})", notFlat},
        {R"({"block_number":"1","x":"a\"b"})", notFlat},
        {R"({"block_number":"1","x":"a\\b"})", notFlat},
        {"{\"block_number\":\"1\",\"x\":\"a\tb\"}", notFlat},
        {R"({"block_number":1})", notFlat},
        {R"(["block_number","1"])", notFlat},
        {valid + "x", notFlat},
        {valid.substr(0, valid.size() - 1), notFlat},
        {R"({"a":"1",})", notFlat},
        {"{\"pad\":\"" + std::string(4096, 'p') + "\"}", notFlat},
        // Flat, but fields missing or out of range.
        {"{}", incomplete},
        {zero.text(), incomplete},
        {unsigned_.text(), incomplete},
        {noSlot.text(), incomplete},
        // Every hashed field changed after sealing.
        {std::string(valid).replace(valid.find(chain.tip().hash), 1, chain.tip().hash[0] == '0' ? "1" : "0"), badHash},
        {std::string(valid).replace(valid.find("\"next_slot\":\"") + 13, 1, "9"), badHash},
        {std::string(valid).replace(valid.find("\"active_member_set_hash\":\"") + 26, 1, "0"), badHash},
        {otherSigner.text(), badSignature},
        {badSig.text(), badSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        const reply rep = submit(c.body);
        EXPECT_EQ(rep.status, reply::bad_request);
        EXPECT_EQ(rep.content, c.answer);
        EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    }
    // Checked once after the loop: the file must still hold the first message, byte for byte.
    EXPECT_EQ(testsupport::slurp(HANDOFF_FILE), previous);
}

TEST_F(HandoffRoutesTest, AcceptedMessagesAreStoredAndComparedWithTheStoredBlock) {
    // Before any message.
    EXPECT_EQ(call("GET", "/api/handoff/latest").content,
              R"({"status":"empty","message":"No handoff message has been received."})");

    // The tip, as it is stored.
    Handoff tip = forTip();
    reply rep = submit(tip.text());
    EXPECT_EQ(rep.status, reply::accepted);
    EXPECT_EQ(rep.content, accepted(true, "yes", tip.blockNumber, tip.nextSlot, tip.nextCreator));
    // The text is stored exactly as received, and the latest view below puts it in as an object,
    // not as a quoted string.
    EXPECT_EQ(testsupport::slurp(HANDOFF_FILE), tip.text());
    rep = call("GET", "/api/handoff/latest");
    EXPECT_EQ(rep.status, reply::ok);
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    EXPECT_EQ(rep.content, R"({"status":"ok","block_known":"yes","handoff":)" + tip.text() + "}");

    // A held block named with another parent.
    Handoff otherParent = forTip();
    // The number and hash are still the tip's, so the block is known, but the other parent makes
    // block_matches "no". Sealing again keeps the message acceptable.
    otherParent.parentHash = std::string(64, '1');
    otherParent.seal(chain.creator());
    EXPECT_EQ(submit(otherParent.text()).content, accepted(true, "no", tip.blockNumber, tip.nextSlot, tip.nextCreator));

    // A block this node does not hold, with the optional fields empty; sent
    // as a form field this time.
    Handoff unknown;
    // parentHash, nextCreator and memberSetHash stay empty and the message is still accepted; they
    // are hashed as empty texts.
    unknown.blockNumber = 4000;
    unknown.blockHash = std::string(64, 'a');
    unknown.creator = chain.creator().pub;
    unknown.nextSlot = 4001;
    unknown.seal(chain.creator());
    rep = call("POST", "/api/handoff/submit", "handoff=" + unknown.text());
    EXPECT_EQ(rep.status, reply::accepted);
    EXPECT_EQ(rep.content, accepted(false, "unknown", 4000, 4001, ""));
    // The newest accepted message replaces the one before, and only the field's value is stored,
    // without the "handoff=" in front.
    EXPECT_EQ(call("GET", "/api/handoff/latest").content,
              R"({"status":"ok","block_known":"no","handoff":)" + unknown.text() + "}");
}

TEST_F(HandoffRoutesTest, AStoredTextThatIsNoFlatObjectIsNotInsertedIntoTheAnswer) {
    // Written straight to the file, past the check in submit. The latest view has to test the
    // shape again, because it places the stored text unquoted in its own answer.
    testsupport::spit(HANDOFF_FILE, R"({"block_hash":"x"},{"injected":true})");
    EXPECT_EQ(call("GET", "/api/handoff/latest").content,
              R"({"status":"error","message":"Stored handoff message is not a flat JSON object."})");
}

TEST_F(HandoffRoutesTest, AFileThatCannotBeWrittenIsReported) {
    // A directory of the same name makes opening the file for writing fail. The message itself is
    // valid, so the refusal can only come from storing it.
    std::filesystem::create_directory(HANDOFF_FILE);
    const reply rep = submit(forTip().text());
    EXPECT_EQ(rep.status, reply::bad_request);
    EXPECT_EQ(rep.content, R"({"status":"error","message":"Unable to store handoff message."})");
}

TEST(HandoffShape, FlatObjects) {
    EXPECT_TRUE(is_flat_json_object("{}"));
    // Blanks around names, values and punctuation are allowed, and a value may be empty.
    EXPECT_TRUE(is_flat_json_object(R"( { "a" : "1" , "b":"" } )"));
    // Bytes above 0x7f pass, so UTF-8 text is accepted, whereas 0x7f itself and control characters
    // are refused below, in names as well as in values.
    EXPECT_TRUE(is_flat_json_object("{\"a\":\"\xC3\xA9\"}"));
    EXPECT_FALSE(is_flat_json_object(""));
    EXPECT_FALSE(is_flat_json_object("{"));
    EXPECT_FALSE(is_flat_json_object(R"({"a"})"));
    EXPECT_FALSE(is_flat_json_object(R"({"a":"1"}{"b":"2"})"));
    EXPECT_FALSE(is_flat_json_object(std::string("{\"a\":\"\x7f\"}")));
    EXPECT_FALSE(is_flat_json_object(std::string("{\"a\x01\":\"1\"}")));
    // The braces, name and quotes take 8 bytes, so this text is exactly 4096 bytes long and the
    // next one 4097. The limit applies to the whole text and is inclusive.
    EXPECT_TRUE(is_flat_json_object("{\"a\":\"" + std::string(4096 - 8, 'x') + "\"}"));
    EXPECT_FALSE(is_flat_json_object("{\"a\":\"" + std::string(4096 - 7, 'x') + "\"}"));
}

}  // namespace
