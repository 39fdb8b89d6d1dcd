/*
 * Turns records, blocks and users into a JSON-like text and back, and computes the hashes that tie
 * them together. The writers append field values unescaped, so recordSizeError refuses the
 * characters that would break the layout. The readers find fields by their marker text and
 * sections by balanced braces. Digits supplies the numbers of both the texts and the hash inputs,
 * so the two agree. Record hashes feed the Merkle root, and the root feeds the block hash, so each
 * stage must be final before the next is computed.
 */
#include "ledger/functions.h"

#include "ledger/ecdsacrypto.h"
#include "ledger/jsontext.h"
#include "ledger/networktime.h"
#include "ledger/terminalwriter.h"
#include "ledger/textutil.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale.h>

namespace {

// Number conversions of the text forms run in the C locale whatever the
// process locale is, so every node writes and reads the same digits.
locale_t cLocale() {
    // Made once, on the first call, and kept for the life of the process, so that parsing a number
    // needs no locale set-up.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

constexpr std::string_view kBlockDiagnostic = " OH DAM INVALID BLOCK NUMBER:  ";
constexpr long kHighestPlausibleBlock = 204009003;

double toDouble(std::string_view text) {
    // strtod_l reads up to a terminating zero, which a view need not have, so the copy supplies
    // one. Text that does not start with a number gives 0, and whatever follows a number is
    // ignored.
    std::string buf(text);
    return strtod_l(buf.c_str(), nullptr, cLocale());
}

long toLong(std::string_view text) { return static_cast<long>(textutil::parseLeadingDecimal(text)); }

int toInt(std::string_view text) { return static_cast<int>(toLong(text)); }

// The fields of a record's text, in the order readRecord takes them.
enum RecordField {
    // These values index both kRecordMarkers and the array that memberValues returns, so the two
    // lists must keep the same order: kTyp is 2, and the marker at index 2 is the one for "typ". A
    // field inserted in one list alone would shift the values after it into the wrong members.
    kNetwork,
    kTime,
    kTyp,
    kRcvkey,
    kSndkey,
    kAmt,
    kFee,
    kNonce,
    kName,
    kNameColon,
    kValue,
    kHash,
    kSig
};
constexpr std::array<std::string_view, 13> kRecordMarkers = {
    "\"network\":\"", "\"time\":\"", "\"typ\":\"",   "\"rcvkey\":\"", "\"sndkey\":\"", "\"amt\":\"", "\"fee\":\"",
    "\"nonce\":\"",   "\"name\":\"", "\"name:\":\"", "\"value\":\"",  "\"hash\":\"",   "\"sig\":\""};

// The fields of a block's header.
enum BlockField {
    // Tied to kBlockMarkers by position in the same way: kRoot is 6, the index of the
    // "records_merkle_root" marker.
    kCreator,
    kBlockNetwork,
    kNumber,
    kBlockTime,
    kPreviousId,
    kPreviousHash,
    kRoot,
    kBlockHash,
    kSignature
};
constexpr std::array<std::string_view, 9> kBlockMarkers = {"\"creator_key\":\"",
                                                           "\"network\":\"",
                                                           "\"number\":\"",
                                                           "\"time\":\"",
                                                           "\"previous_block_id\":\"",
                                                           "\"previous_block_hash\":\"",
                                                           "\"records_merkle_root\":\"",
                                                           "\"hash\":\"",
                                                           "\"signature\":\""};

}  // namespace

const char* CFunctions::typeName(transaction_types typ) {
    // There is no default case, so a compiler that checks enum switches can report a new type left
    // out here. Values outside the enumerators, UNSET_TYPE among them, fall through to the last
    // return.
    switch (typ) {
        case JOIN_NETWORK: return "JOIN_NETWORK";
        case ISSUE_CURRENCY: return "ISSUE_CURRENCY";
        case TRANSFER_CURRENCY: return "TRANSFER_CURRENCY";
        case CARRY_FORWARD: return "CARRY_FORWARD";
        case PERIOD_SUMMARY: return "PERIOD_SUMMARY";
        case VOTE: return "VOTE";
        case HEART_BEAT: return "HEART_BEAT";
        case UPDATE_NAME: return "UPDATE_NAME";
    }
    return "UNKNOWN";
}

// Relies on the types being numbered without gaps. A type added after UPDATE_NAME needs this upper
// end moved, and the same test in readRecord.
bool CFunctions::isKnownType(transaction_types typ) { return typ >= JOIN_NETWORK && typ <= UPDATE_NAME; }

namespace {

// The digits of a number in the text forms, in a buffer of the caller's, so
// that the writers below append them without a string of their own.
struct Digits {
    // Large enough that the conversions need no error check: a double of 17 significant digits
    // takes at most 24 characters with sign, point and exponent, and a 64-bit integer at most 20.
    char buf[64];
    std::size_t size = 0;
    explicit Digits(double value) {
        // Seventeen significant digits are enough for any finite double to be read back as the
        // same value. Thus 2.5 is written as 2.5, but 0.1 as 0.10000000000000001. The digits also
        // go into record hashes, so another precision would change the hashes of existing records.
        size = static_cast<std::size_t>(
            std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17).ptr - buf);
    }
    explicit Digits(std::int64_t value) {
        size = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
    }
    // The view points into this object's buffer. In an append such as out += Digits(x) the
    // temporary lives until the statement ends; a view kept beyond that would dangle.
    operator std::string_view() const { return std::string_view(buf, size); }
};

}  // namespace

std::string CFunctions::formatDouble(double value) { return std::string(Digits(value)); }

std::string CFunctions::formatInt(std::int64_t value) { return std::string(Digits(value)); }

namespace {

// Counts what would be appended, for the size of a text without making it.
struct SizeCount {
    std::size_t size = 0;
    // Takes the same pieces as std::string's append, so writeRecordJSON can run on either and the
    // counted size cannot drift from the written text.
    SizeCount& operator+=(std::string_view piece) {
        size += piece.size();
        return *this;
    }
};

// The one layout of a record's text, written to a string or counted.
template <class Out>
void writeRecordJSON(const CFunctions::record_structure& r, Out& out) {
    out += "{\"record\":{ \"network\":\"";
    out += r.network;
    out += "\",\"time\":\"";
    out += r.time;
    out += "\",\"name\":\"";
    out += r.name;
    out += "\",\"typ\":\"";
    out += Digits(static_cast<std::int64_t>(r.typ));
    out += "\",";
    // A nonce of zero or less is left out altogether. getRecordHash applies the same test, so text
    // and hash input agree on whether the record has one.
    if (r.nonce > 0) {
        out += "\"nonce\":\"";
        out += Digits(r.nonce);
        out += "\",";
    }
    out += "\"amt\":\"";
    out += Digits(r.amt);
    out += "\",\"fee\":\"";
    out += Digits(r.fee);
    out += "\",\"sndkey\":\"";
    out += r.sndkey;
    out += "\",\"rcvkey\":\"";
    out += r.rcvkey;
    out += "\",\"value\":\"";
    out += r.value;
    out += "\",\"hash\":\"";
    out += r.hash;
    out += "\",\"sig\":\"";
    out += r.sig;
    out += "\"}}\n";
}

}  // namespace

std::string CFunctions::recordJSON(const record_structure& r) const {
    std::string out;
    // The 256 leaves room for the labels and numbers, about 139 and at most 78 characters, so the
    // appends need no second allocation.
    out.reserve(256 + r.network.size() + r.time.size() + r.name.size() + r.sndkey.size() + r.rcvkey.size() +
                r.value.size() + r.hash.size() + r.sig.size());
    writeRecordJSON(r, out);
    return out;
}

std::string CFunctions::blockJSON(const block_structure& b) const {
    std::string out;
    out.reserve(512 + b.records.size() * 600);
    out += "{\"block\":{\"creator_key\":\"";
    out += b.creator_key;
    out += "\",\"network\":\"";
    out += b.network;
    out += "\",\"number\":\"";
    out += Digits(b.number);
    out += "\",\"time\":\"";
    out += b.time;
    out += "\",\"previous_block_id\":\"";
    out += Digits(b.previous_block_id);
    out += "\",\"previous_block_hash\":\"";
    out += b.previous_block_hash;
    out += "\",";
    // An absent root leaves out the whole member, not just its value. getBlockHash makes the same
    // distinction when it chooses what to hash.
    if (!b.records_merkle_root.empty()) {
        out += "\"records_merkle_root\":\"";
        out += b.records_merkle_root;
        out += "\",";
    }
    out += "\"hash\":\"";
    out += b.hash;
    out += "\",\"signature\":\"";
    out += b.signature;
    out += "\",\"records\":{\n";
    // Each record is a complete object on a line of its own, with no comma or key between
    // neighbours. The reader therefore walks the list by braces, and a strict JSON parser would
    // not accept it.
    for (const auto& r : b.records) out += recordJSON(r);
    out += "}}}\n";
    return out;
}

std::string CFunctions::userJSON(const user_structure& u) const {
    std::string out = "{\"user\":{\"public_key\":\"";
    out += u.public_key;
    out += "\",\"name\":\"";
    out += u.name;
    out += "\",\"balance\":\"";
    out += formatDouble(u.balance);
    out += "\",\"start_date\":\"";
    out += formatInt(u.start_date);
    out += "\",\"last_date\":\"";
    out += formatInt(u.last_date);
    out += "\"}}}\n";
    return out;
}

std::string_view CFunctions::findSection(std::string_view source, std::string_view open, std::string_view close) {
    return jsontext::section(source, open, close);
}

std::string CFunctions::parseSectionString(const std::string& source, const std::string& open,
                                           const std::string& close) const {
    // The copy frees the result from source, into which the view points.
    return std::string(findSection(source, open, close));
}

double CFunctions::parseSectionDouble(const std::string& source, const std::string& open,
                                      const std::string& close) const {
    return toDouble(findSection(source, open, close));
}

long CFunctions::parseSectionLong(const std::string& source, const std::string& open, const std::string& close) const {
    return toLong(findSection(source, open, close));
}

int CFunctions::parseSectionInt(const std::string& source, const std::string& open, const std::string& close) const {
    return toInt(findSection(source, open, close));
}

std::pair<std::string_view, size_t> CFunctions::findBalancedSection(std::string_view source, std::string_view key) {
    size_t pos = source.find(key);
    if (pos == std::string_view::npos) return {std::string_view(), std::string_view::npos};
    size_t start = pos + key.size();
    // For the source "record":{ab}x and the key "record": with its quotes and colon, the opening
    // brace is at 9 and the closing one at 12. The result is the view of ab, at 10 and 11, and the
    // offset 13, where the next search can start.
    size_t close = textutil::findClosingBrace(source, start);
    // Callers must test the offset for npos, not the section for emptiness, because a pair of
    // braces with nothing inside also gives an empty section, but with a real offset.
    if (close == std::string_view::npos) return {std::string_view(), std::string_view::npos};
    // The writers put the opening brace right after the key.
    size_t from = start + 1;
    return {source.substr(from, close - from), close + 1};
}

std::string CFunctions::parseSectionBlock(std::string& source, const std::string& key, const std::string&,
                                          const std::string&) const {
    auto [section, rest] = findBalancedSection(source, key);
    if (rest == std::string_view::npos) return std::string();
    // The section is a view into source, so it must be copied before the erase moves or overwrites
    // those bytes. Repeated calls with one key return successive sections; when none is found,
    // source stays as it was.
    std::string result(section);
    source.erase(0, rest);
    return result;
}

CFunctions::record_structure CFunctions::readRecord(std::string_view text) {
    const auto f = jsontext::memberValues(text, kRecordMarkers);
    record_structure r;
    r.network = std::string(f[kNetwork]);
    r.time = std::string(f[kTime]);
    int typ = toInt(f[kTyp]);
    // A number outside the known range is not stored: a typ of 9 leaves UNSET_TYPE in place, which
    // isKnownType then rejects.
    if (typ >= JOIN_NETWORK && typ <= UPDATE_NAME) r.typ = static_cast<transaction_types>(typ);
    r.rcvkey = std::string(f[kRcvkey]);
    r.sndkey = std::string(f[kSndkey]);
    r.amt = toDouble(f[kAmt]);
    r.fee = toDouble(f[kFee]);
    r.nonce = toLong(f[kNonce]);
    r.name = std::string(f[kName]);
    // The marker with the colon inside the key is a fallback, used when the plain one gives
    // nothing. recordJSON writes the plain form.
    if (r.name.empty()) r.name = std::string(f[kNameColon]);
    r.value = std::string(f[kValue]);
    r.hash = std::string(f[kHash]);
    r.sig = std::string(f[kSig]);
    return r;
}

CFunctions::record_structure CFunctions::parseRecordJson(const std::string& text) const { return readRecord(text); }

std::vector<CFunctions::block_structure> CFunctions::readBlocks(std::string_view text) {
    std::vector<block_structure> blocks;
    size_t p = 0;
    while (true) {
        // Blocks are found by their outer braces, so text between them is skipped. An object cut
        // off at the end of the text stops the loop, and the blocks read before it are still
        // returned.
        size_t open = text.find('{', p);
        if (open == std::string_view::npos) break;
        size_t close = textutil::findClosingBrace(text, open);
        if (close == std::string_view::npos) break;
        std::string_view bt = text.substr(open, close - open + 1);
        p = close + 1;

        const auto f = jsontext::memberValues(bt, kBlockMarkers);
        block_structure b;
        b.creator_key = std::string(f[kCreator]);
        b.network = std::string(f[kBlockNetwork]);
        b.number = toLong(f[kNumber]);
        b.time = std::string(f[kBlockTime]);
        // This only prints a notice, with at most the first 200 bytes of the block made printable.
        // The block still goes on to the steps below and can be returned.
        if (b.number > kHighestPlausibleBlock)
            CTerminalWriter::writeLines(CTerminalWriter::target::out,
                                        std::string(kBlockDiagnostic) + textutil::printable(bt.substr(0, 200)) + "\n");
        b.previous_block_id = toLong(f[kPreviousId]);
        b.previous_block_hash = std::string(f[kPreviousHash]);
        b.records_merkle_root = std::string(f[kRoot]);
        b.hash = std::string(f[kBlockHash]);
        b.signature = std::string(f[kSignature]);

        // The search stays inside this block's own text, so a block without records cannot pick up
        // those of the next one. If the section is missing or unbalanced, the header is kept with
        // an empty record list.
        auto [records, rest] = findBalancedSection(bt, "\"records\":");
        if (rest != std::string_view::npos) {
            std::string_view remaining = records;
            while (true) {
                auto [one, next] = findBalancedSection(remaining, "\"record\":");
                // An empty record ends the list just as a missing one does, so records after it
                // are not read.
                if (next == std::string_view::npos || one.empty()) break;
                b.records.push_back(readRecord(one));
                // The offset counts from the start of remaining, not of the block, so remaining
                // must be cut by it on every turn. The record's outer closing brace stays at the
                // front and is passed over by the next key search.
                remaining = remaining.substr(next);
            }
        }
        // A header without a time borrows that of the first record, and one without a network does
        // so only when the previous block id is below 1. getBlockHash reads both members, so
        // borrowed values count in a hash computed from the parsed block.
        if (!b.records.empty()) {
            if (b.time.empty()) b.time = b.records.front().time;
            if (b.previous_block_id < 1 && b.network.empty()) b.network = b.records.front().network;
        }
        // Objects without a positive number or a hash are dropped without a message, so the result
        // can hold fewer blocks than the text has objects.
        if (b.number > 0 && !b.hash.empty()) blocks.push_back(std::move(b));
    }
    return blocks;
}

std::vector<CFunctions::block_structure> CFunctions::parseBlockJson(const std::string& text) const {
    return readBlocks(text);
}

CFunctions::user_structure CFunctions::parseUserJson(const std::string& text) const {
    user_structure u;
    size_t open = text.find('{');
    // Without a balanced object the caller gets a user with every field at its default, not an
    // error.
    if (open == std::string::npos) return u;
    size_t close = textutil::findClosingBrace(text, open);
    if (close == std::string::npos) return u;
    std::string_view obj = std::string_view(text).substr(open, close - open + 1);
    u.public_key = std::string(jsontext::memberValue(obj, "public_key"));
    u.name = std::string(jsontext::memberValue(obj, "name"));
    u.balance = toDouble(jsontext::memberValue(obj, "balance"));
    u.start_date = toLong(jsontext::memberValue(obj, "start_date"));
    u.last_date = toLong(jsontext::memberValue(obj, "last_date"));
    return u;
}

bool CFunctions::hasReservedCharacter(std::string_view text) {
    // One table lookup a character: every field of every record and header
    // is checked on the way into the store.
    static const std::array<bool, 256> reserved = [] {
        // Bytes from 0x80 up stay false, so names in UTF-8 pass.
        std::array<bool, 256> t{};
        for (int u = 0; u < 0x20; ++u) t[u] = true;
        for (unsigned char c : {'\x7f', '"', '\\', '{', '}'}) t[c] = true;
        return t;
    }();
    // The cast to unsigned char below keeps the index within 0 to 255; where char is signed, a
    // byte such as 0xC3 would otherwise give a negative index.
    for (char c : text)
        if (reserved[static_cast<unsigned char>(c)]) return true;
    return false;
}

std::string CFunctions::recordSizeError(const record_structure& r) const {
    // The limits count bytes, not characters. The cheap length tests come first, so the layout
    // pass and the character scan below run on fields of bounded length.
    if (r.network.size() > 32) return "network field is too long";
    if (r.time.size() > 32) return "time field is too long";
    if (r.name.size() > 64) return "name field is too long";
    if (r.value.size() > 256) return "value field is too long";
    if (r.sndkey.size() > 256) return "sender public key is too long";
    if (r.rcvkey.size() > 256) return "recipient public key is too long";
    if (r.hash.size() > 128) return "hash field is too long";
    if (r.sig.size() > 512) return "signature field is too long";
    SizeCount text;
    writeRecordJSON(r, text);
    // The field limits above add up to 1536 bytes, which leaves 512 for labels and numbers.
    // Raising a field limit uses up that margin.
    if (text.size > 2048) return "serialized record is too large";
    for (const std::string* f : {&r.network, &r.time, &r.name, &r.value, &r.sndkey, &r.rcvkey, &r.hash, &r.sig})
        if (hasReservedCharacter(*f)) return "record field holds a reserved character";
    return std::string();
}

bool CFunctions::isRecordSizeValid(const record_structure& r) const { return recordSizeError(r).empty(); }

// The caller fills in amounts, recipient, name, value and nonce as the type needs, and then calls
// sealRecord; a field changed after that no longer matches the hash.
CFunctions::record_structure CFunctions::newOwnRecord(transaction_types type, const std::string& senderKey) {
    record_structure r;
    r.network = "main";
    r.time = std::to_string(CNetworkTime::getEpoch());
    r.typ = type;
    r.sndkey = senderKey;
    return r;
}

bool CFunctions::sealRecord(record_structure& record, const std::string& privateKey) {
    // The hash comes first because it is the message that gets signed. getRecordHash does not read
    // the hash or signature members, so a record can be sealed again after a change.
    record.hash = CFunctions().getRecordHash(record);
    // Emptied so that a signature of an earlier hash cannot remain beside the new one when signing
    // fails.
    record.sig.clear();
    return CECDSACrypto().SignMessage(privateKey, record.hash, record.sig);
}

// Joins the fields in a fixed order and hashes the result. Nodes must agree on that order and on
// the number digits, or the same record gets different hashes. The hash and signature members stay
// out: one is the result, and the other is made from it.
std::string CFunctions::getRecordHash(const record_structure& r) const {
    std::string in;
    in.reserve(192 + r.network.size() + r.time.size() + r.sndkey.size() + r.rcvkey.size() + r.name.size() +
               r.value.size());
    in += r.network;
    in += r.time;
    in += Digits(static_cast<std::int64_t>(r.typ));
    // A record without a nonce adds nothing here, not a zero, so its hash is that of the remaining
    // fields alone.
    if (r.nonce > 0) in += Digits(r.nonce);
    in += Digits(r.amt);
    in += Digits(r.fee);
    in += r.sndkey;
    in += r.rcvkey;
    in += r.name;
    in += r.value;
    return CECDSACrypto::sha256Hex(in);
}

std::string CFunctions::getRecordsMerkleRoot(const std::vector<record_structure>& records) const {
    // An empty list gets a digest too; without this return, front() below would be called on an
    // empty vector.
    if (records.empty()) return CECDSACrypto::sha256Hex("");
    std::vector<std::string> level;
    level.reserve(records.size());
    // A stored hash is used as it stands and computed only when absent. A caller who needs the
    // root to vouch for the fields must first compare each stored hash with getRecordHash.
    for (const auto& r : records) level.push_back(r.hash.empty() ? getRecordHash(r) : r.hash);
    std::string pair;
    while (level.size() > 1) {
        std::vector<std::string> next;
        next.reserve((level.size() + 1) / 2);
        for (size_t i = 0; i < level.size(); i += 2) {
            const std::string& left = level[i];
            // The last hash of an odd level is paired with itself. Three hashes A, B and C become
            // the digests of AB and CC, and the digest of those two is the root; five shrink to 3,
            // 2 and then 1. A single record skips the loop, and its own hash is the root.
            const std::string& right = i + 1 < level.size() ? level[i + 1] : level[i];
            pair.assign(left);
            pair += right;
            next.push_back(CECDSACrypto::sha256Hex(pair));
        }
        level.swap(next);
    }
    return level.front();
}

std::string CFunctions::getBlockHash(const block_structure& b) const {
    // The block's hash and signature members are left out, so both can be filled in afterwards
    // without changing the result.
    std::string in;
    in += b.network;
    in += Digits(b.number);
    in += b.time;
    in += b.previous_block_hash;
    in += b.creator_key;
    // With a root set, the records count only through it; without one, their hashes are joined in
    // list order. The two forms give different block hashes, so the root must be set before this
    // is called, not after.
    if (!b.records_merkle_root.empty()) {
        in += b.records_merkle_root;
    } else {
        for (const auto& r : b.records) in += r.hash.empty() ? getRecordHash(r) : r.hash;
    }
    return CECDSACrypto::sha256Hex(in);
}
