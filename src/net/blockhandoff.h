// The block handoff message: after creating a block, its creator signs a
// short message naming the block and the next slot's creator. The sender and
// the receiving route must hash the same fields the same way, so the hash
// rule lives here, once.
#pragma once

#include <cstdint>
#include <string>

class CBlockHandoff {
public:
    // The handoff hash: SHA-256, as 64 lower-case hexadecimal digits, of
    // block_number "|" block_hash "|" parent_hash "|" creator "|" next_slot
    // "|" next_creator "|" active_member_set_hash, the numbers in decimal.
    static std::string handoffHash(std::int64_t blockNumber, const std::string& blockHash,
                                   const std::string& parentHash, const std::string& creator, std::int64_t nextSlot,
                                   const std::string& nextCreator, const std::string& memberSetHash);
};
