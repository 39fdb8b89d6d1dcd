// The record, block and user value types, their text forms, readers, size
// limits and hashes. CFunctions also carries a small node-status cache that
// the chain scan fills for its owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CFunctions {
public:
    enum transaction_types : std::int32_t {
        JOIN_NETWORK = 0,
        ISSUE_CURRENCY = 1,
        TRANSFER_CURRENCY = 2,
        CARRY_FORWARD = 3,
        PERIOD_SUMMARY = 4,
        VOTE = 5,
        HEART_BEAT = 6,
        UPDATE_NAME = 7,
    };
    // The type a record holds before a producer or reader sets it: outside
    // 0 to 7, so every check treats it as unknown.
    static constexpr transaction_types UNSET_TYPE = static_cast<transaction_types>(-1);

    struct record_structure {
        std::string network;
        std::string time;
        transaction_types typ = UNSET_TYPE;
        std::int64_t nonce = 0;
        double amt = 0;
        double fee = 0;
        std::string sndkey;
        std::string rcvkey;
        std::string hash;
        std::string sig;
        std::string name;
        std::string value;
    };

    struct block_structure {
        std::string network;
        std::int64_t number = -1;
        std::string time;
        std::int64_t previous_block_id = -1;
        std::string previous_block_hash;
        std::string records_merkle_root;
        std::string creator_key;
        std::string hash;
        std::string signature;
        std::vector<record_structure> records;
    };

    struct user_structure {
        std::string public_key;
        std::string name;
        double balance = 0;
        std::int64_t start_date = 0;
        std::int64_t last_date = 0;
    };

    // Node-status cache filled by the chain scan and the block builder's replay.
    std::vector<user_structure> scannedUsers;
    block_structure lastScannedBlock;
    double queriedBalance = 0;
    bool queriedJoined = false;
    double totalIssued = 0;
    double memberCount = 0;
    bool queriedActive = false;
    bool queriedNeedsHeartbeat = false;
    bool heartbeatSeen = false;
    std::int64_t queriedLastHeartbeat = -1;

    // "JOIN_NETWORK" ... "UPDATE_NAME", or "UNKNOWN" for any other value.
    static const char* typeName(transaction_types typ);
    static bool isKnownType(transaction_types typ);

    // Number texts used by every text form and hash input.
    static std::string formatDouble(double value);
    static std::string formatInt(std::int64_t value);

    // Text forms.
    std::string recordJSON(const record_structure& record) const;
    std::string blockJSON(const block_structure& block) const;
    std::string userJSON(const user_structure& user) const;

    // Key search: the text between the first `open` and the next `close`.
    std::string parseSectionString(const std::string& source, const std::string& open, const std::string& close) const;
    double parseSectionDouble(const std::string& source, const std::string& open, const std::string& close) const;
    long parseSectionLong(const std::string& source, const std::string& open, const std::string& close) const;
    int parseSectionInt(const std::string& source, const std::string& open, const std::string& close) const;
    // The brace-balanced section after `key`; shortens source past it.
    std::string parseSectionBlock(std::string& source, const std::string& key, const std::string& open,
                                  const std::string& close) const;

    // Readers; they never fail.
    record_structure parseRecordJson(const std::string& text) const;
    std::vector<block_structure> parseBlockJson(const std::string& text) const;
    user_structure parseUserJson(const std::string& text) const;

    // Size limits and field rules: the first message that applies, or empty.
    std::string recordSizeError(const record_structure& record) const;
    bool isRecordSizeValid(const record_structure& record) const;
    // True when text holds a double quote, backslash, brace, a control byte
    // or DEL: characters that would break the unescaped text forms.
    static bool hasReservedCharacter(std::string_view text);

    // Hashes.
    std::string getRecordHash(const record_structure& record) const;
    // Sets the record's hash (every other field set before) and then its
    // signature of that hash by privateKey. False, signature left empty,
    // when the key cannot sign.
    static bool sealRecord(record_structure& record, const std::string& privateKey);
    // A new record of this node's: network "main", the network time in
    // seconds, the type and the sender key; every other field at its default.
    static record_structure newOwnRecord(transaction_types type, const std::string& senderKey);
    std::string getRecordsMerkleRoot(const std::vector<record_structure>& records) const;
    std::string getBlockHash(const block_structure& block) const;
    std::string getRecordSignature() const { return std::string(); }
    std::string getBlockSignature() const { return std::string(); }

    // Readers over a view, without copies; the members above call these.
    static record_structure readRecord(std::string_view text);
    static std::vector<block_structure> readBlocks(std::string_view text);
    // The key search of parseSectionString over a view (jsontext::section).
    static std::string_view findSection(std::string_view source, std::string_view open, std::string_view close);
    // The section reader over a view: the brace-balanced section after the
    // first `key`, and the offset just past its balancing brace (npos, with
    // an empty section, when there is none). A reader that walks a text by
    // these offsets reads it once, however many sections it holds.
    static std::pair<std::string_view, std::size_t> findBalancedSection(std::string_view source, std::string_view key);
};
