// The consensus arithmetic of block creation: the slot clock, the selection
// epochs, the boundary block whose ledger state decides a slot's creator, the
// hash draw over a member list, and the choice between the primary selection,
// the fallback selection and the recovery key.
//
// The selector knows nothing about the chain: callers build the ledger states
// and member lists and pass them in, so every selection function is pure and
// may run on any thread. The only process-wide state is the legacy member
// list, guarded by its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class CSelector {
public:
    CSelector() = default;
    ~CSelector() = default;

    // Slots per selection epoch.
    static constexpr std::int64_t getEpochSizeBlocks() { return 100; }
    // Epochs between a selection boundary and the blocks it decides.
    static constexpr std::int64_t getSelectionLagEpochs() { return 2; }
    // Consecutive blocks the recovery key may create.
    static constexpr std::int64_t getRecoveryWindowBlocks() { return 10; }

    // The current slot: network time in seconds divided by 15.
    static std::int64_t getCurrentTimeBlock();

    // The epoch of `block` counted from the first block number `first`;
    // 0 when `first` is 0 or below or not below `block`.
    static std::int64_t getEpochForBlock(std::int64_t block, std::int64_t first);

    // The block number whose ledger state selects the creator of `block`:
    // `block` itself when there is no first block, `first` during the first
    // two epochs, else the last slot of the epoch two epochs before.
    static std::int64_t getSelectionBoundaryBlock(std::int64_t block, std::int64_t first);
    // The arrival rule: the first block of the epoch getSelectionLagEpochs()
    // after the epoch of `lastHeartbeat`, counted from the first block
    // number `first`, from which a member whose last heartbeat is that one
    // counts in the primary selection.
    static std::int64_t getSelectionArrivalBlock(std::int64_t lastHeartbeat, std::int64_t first);
    // The least number at or above `from` that getSelectionBoundaryBlock
    // gives for some block: a state after a block below it is never a
    // boundary's once a block at or above it follows.
    static std::int64_t getNextSelectionBoundary(std::int64_t from, std::int64_t first);

    // The hash draw: SHA-256 of seed + ":" + block, its first 16 hex digits
    // read as an unsigned 64-bit number, modulo count. -1 when count <= 0.
    static std::int64_t getSelectedIndexForBlock(std::int64_t block, std::string_view seed, std::int64_t count);

    // The key at the drawn index, or empty text for an empty list. The order
    // of `keys` matters (members in the order of joining).
    static std::string getSelectedUserForBlock(std::int64_t block, std::string_view seed,
                                               const std::vector<std::string>& keys);

    // The key allowed to create `block`, or empty text when nobody may:
    // the primary draw when `keys` and `seed` are both non-empty, else the
    // fallback draw when `fallbackKeys` and `fallbackSeed` are both non-empty,
    // else `recoveryKey` while fewer than 10 blocks in a row (ending with the
    // previous block) were created by it. Either flag pointer may be null;
    // both are cleared first.
    static std::string getAuthorizedCreatorForBlock(std::int64_t block, std::string_view seed,
                                                    const std::vector<std::string>& keys, std::string_view fallbackSeed,
                                                    const std::vector<std::string>& fallbackKeys,
                                                    std::string_view recoveryKey, std::int64_t recoveryBlocks,
                                                    bool* usedRecovery, bool* usedFallback);
    // The same, with the count of recovery blocks asked for only when the
    // recovery key is the last resort (counting them walks the chain).
    static std::string getAuthorizedCreatorForBlock(std::int64_t block, std::string_view seed,
                                                    const std::vector<std::string>& keys, std::string_view fallbackSeed,
                                                    const std::vector<std::string>& fallbackKeys,
                                                    std::string_view recoveryKey,
                                                    const std::function<std::int64_t()>& recoveryBlocks,
                                                    bool* usedRecovery, bool* usedFallback);

    // The legacy member list. No decision reads it; the chain scan and the
    // block builder keep it equal to the tip's active member keys, and the
    // legacy block-file reader appends to it. Every access takes usersMutex,
    // so the list itself is reachable only through these functions.
    static void addUser(const std::string& key);          // appends unless already present
    static void setUsers(std::vector<std::string> keys);  // replaces the whole list
    static void clearUsers();
    static std::vector<std::string> getUsers();  // a copy
    // The legacy draw over the member list with an empty seed.
    static std::string getSelectedUser(std::int64_t block);
    // True when the list is not empty and `key` is drawn for the current slot.
    static bool isSelected(const std::string& key);
    // Kept for old callers; the network clock needs no synchronisation here.
    static void syncronizeTime() {}

private:
    static std::mutex usersMutex;
    static std::vector<std::string> users;
    // The keys of `users`, so that addUser tests membership without a search
    // of the list (a legacy file of many joins would otherwise cost the
    // square of their number). setUsers only marks it stale, so a scan that
    // replaces the list pays nothing for it; the next addUser rebuilds it.
    static std::unordered_set<std::string> userSet;
    static bool userSetCurrent;
};
