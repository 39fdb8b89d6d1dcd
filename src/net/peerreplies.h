// Reading the answers of other nodes. Values are taken out of a reply by
// plain text search for a member written as a quoted string ("key":"value"),
// as the server writes every value, never by a JSON parser: the first
// occurrence decides, wherever it stands. Block texts are read with the
// block text reader, bounded so that an answer costs memory only in
// proportion to what could be accepted from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/functions.h"

class CPeerReplies {
public:
    // The member reader of jsontext (ledger/jsontext.h), under the names the
    // peer client reads replies by.
    // True when the text holds the member opening "key":" (a double quote,
    // the key, a double quote, a colon and a double quote).
    static bool hasMember(std::string_view text, std::string_view key);
    // The text after the first member opening of key up to the next double
    // quote; empty when the opening or the closing quote is missing.
    static std::string memberText(std::string_view text, std::string_view key);
    // memberText read as a decimal number the way atol reads it (0 when it
    // has no leading digits); saturates at the 64-bit bounds.
    static std::int64_t memberLong(std::string_view text, std::string_view key);

    // The fields of a peer's "/api/status" answer. Numbers are -1 (block
    // numbers) or 0 (versions) when the member is absent; a version outside
    // the 32-bit range reads as 0. Texts are empty when absent.
    static std::int64_t firstBlockFromStatus(std::string_view reply);
    static std::string firstBlockHashFromStatus(std::string_view reply);
    static std::int64_t latestBlockFromStatus(std::string_view reply);
    static std::string latestBlockHashFromStatus(std::string_view reply);
    static std::string publicKeyFromStatus(std::string_view reply);
    static std::string publicNameFromStatus(std::string_view reply);
    static std::int32_t protocolVersionFromStatus(std::string_view reply);
    static std::int32_t consensusRulesVersionFromStatus(std::string_view reply);
    // True only for the exact text "genesis_match":"yes".
    static bool genesisMatchFromStatus(std::string_view reply);

    // The lenient test of gossip: the reply holds "status" "accepted",
    // "stored", "known" or "ok", or is exactly "accepted". Gossip only has to
    // leave the item with the peer: a block it stored off its chain
    // ("stored"), an item it holds already ("known"), a peer announce it
    // verified ("ok") and what it took ("accepted") all mean that the peer
    // has it, so nothing more is sent to that peer. A push asks more
    // (chainpush.cpp), and the record submit and the handoff have answers of
    // their own (gossip.cpp).
    static bool acceptedResponse(std::string_view reply);

    // Every "url" member of a peer-list answer, in order and duplicates
    // included, in normal form (members whose value is no peer URL are left
    // out), at most maxUrls of them.
    static std::vector<std::string> parsePeerUrlsFromJson(std::string_view reply, std::size_t maxUrls);

    // The blocks of a peer's answer as CFunctions::readBlocks reads them
    // (number above 0 and hash set, in text order), but at most
    // peerlimits::max_blocks_per_sync_request blocks, and each block read
    // only up to its first record past peerlimits::max_block_records (such
    // a block is refused by the store for its record count). sources, when
    // given, receives for each block the part of reply it was read from
    // when that part held it alone and whole, else an empty view (what
    // CBlockDB::AddBlocks takes).
    static std::vector<CFunctions::block_structure> readBlocks(std::string_view reply,
                                                               std::vector<std::string_view>* sources = nullptr);
};
