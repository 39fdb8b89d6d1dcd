/*
 * Works out who may create a block and which earlier block's state that choice rests on. Epoch
 * arithmetic maps a block to its boundary; a hash of seed and block number then gives an index,
 * and the key at that position in the list is the one drawn. The choice of creator falls from the
 * primary list to the fallback list to the recovery key. The process-wide member list and its
 * lookup set are touched only under usersMutex.
 */
#include "chain/rules/selector.h"

#include <algorithm>
#include <utility>

#include "ledger/ecdsacrypto.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"

std::mutex CSelector::usersMutex;
// Order matters because a draw picks by position. Duplicates handed to setUsers stay in the list;
// addUser adds none.
std::vector<std::string> CSelector::users;
std::unordered_set<std::string> CSelector::userSet;
// True while userSet holds exactly the keys of users; both start empty, so it starts true.
bool CSelector::userSetCurrent = true;

namespace {

// Value of one hex digit; any other character counts as 0.
std::uint64_t hexDigitValue(char c) {
    const int value = textutil::hexDigitValue(c);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

std::int64_t CSelector::getCurrentTimeBlock() { return CNetworkTime::currentSlot(); }

std::int64_t CSelector::getEpochForBlock(std::int64_t block, std::int64_t first) {
    if (first <= 0 || first >= block) return 0;
    // first > 0 and block > first, so the difference cannot overflow.
    return (block - first) / getEpochSizeBlocks();
}

std::int64_t CSelector::getSelectionArrivalBlock(std::int64_t lastHeartbeat, std::int64_t first) {
    // With first 1000, a heartbeat at 1250 lies in epoch 2, so the member arrives at 1000 + (2 +
    // 2) * 100 = 1400. A heartbeat at or before first counts as epoch 0 and arrives at 1200.
    return first + (getEpochForBlock(lastHeartbeat, first) + getSelectionLagEpochs()) * getEpochSizeBlocks();
}

std::int64_t CSelector::getSelectionBoundaryBlock(std::int64_t block, std::int64_t first) {
    if (first <= 0) return block;
    const std::int64_t epoch = getEpochForBlock(block, first);
    // With first 1000, block 1199 is in epoch 1 and gets 1000, while block 1200 is in epoch 2 and
    // gets 1000 + 1 * 100 - 1 = 1099.
    if (epoch < getSelectionLagEpochs()) return first;
    // The last slot of the epoch that lies two epochs before the block's own;
    // never above block, so it cannot overflow.
    return first + (epoch - getSelectionLagEpochs() + 1) * getEpochSizeBlocks() - 1;
}

std::int64_t CSelector::getNextSelectionBoundary(std::int64_t from, std::int64_t first) {
    // Without a first block every block is its own boundary.
    if (first <= 0) return from;
    if (from <= first) return first;
    // Past the first block the boundaries are the last slots of epochs.
    const std::int64_t size = getEpochSizeBlocks();
    // With first 1000, a from of 1001 gives 1099, 1099 gives itself and 1100 gives 1199.
    return first + ((from - first) / size + 1) * size - 1;
}

std::int64_t CSelector::getSelectedIndexForBlock(std::int64_t block, std::string_view seed, std::int64_t count) {
    if (count <= 0) return -1;

    std::string text;
    // 21 covers the ':' and the longest signed 64-bit decimal, 20 characters with its minus sign.
    text.reserve(seed.size() + 21);
    text.append(seed);
    text.push_back(':');
    text.append(std::to_string(block));

    const std::string digest = CECDSACrypto::sha256Hex(text);
    std::uint64_t value = 0;
    const std::size_t digits = std::min<std::size_t>(16, digest.size());
    // Sixteen digits of 4 bits fill the 64-bit value exactly, first digit highest. A value of 255
    // with a count of 10 gives index 5.
    for (std::size_t i = 0; i < digits; ++i) value = (value << 4) | hexDigitValue(digest[i]);

    // Unsigned arithmetic throughout: a value of 2^63 or more must not turn
    // into a negative index.
    return static_cast<std::int64_t>(value % static_cast<std::uint64_t>(count));
}

std::string CSelector::getSelectedUserForBlock(std::int64_t block, std::string_view seed,
                                               const std::vector<std::string>& keys) {
    if (keys.empty()) return std::string();
    const std::int64_t index = getSelectedIndexForBlock(block, seed, static_cast<std::int64_t>(keys.size()));
    if (index < 0 || static_cast<std::size_t>(index) >= keys.size()) return std::string();
    return keys[static_cast<std::size_t>(index)];
}

std::string CSelector::getAuthorizedCreatorForBlock(std::int64_t block, std::string_view seed,
                                                    const std::vector<std::string>& keys, std::string_view fallbackSeed,
                                                    const std::vector<std::string>& fallbackKeys,
                                                    std::string_view recoveryKey, std::int64_t recoveryBlocks,
                                                    bool* usedRecovery, bool* usedFallback) {
    // Wrapping the known count in a callable leaves the order of choice in one place, the overload
    // below.
    return getAuthorizedCreatorForBlock(
        block, seed, keys, fallbackSeed, fallbackKeys, recoveryKey, [recoveryBlocks] { return recoveryBlocks; },
        usedRecovery, usedFallback);
}

std::string CSelector::getAuthorizedCreatorForBlock(std::int64_t block, std::string_view seed,
                                                    const std::vector<std::string>& keys, std::string_view fallbackSeed,
                                                    const std::vector<std::string>& fallbackKeys,
                                                    std::string_view recoveryKey,
                                                    const std::function<std::int64_t()>& recoveryBlocks,
                                                    bool* usedRecovery, bool* usedFallback) {
    if (usedRecovery != nullptr) *usedRecovery = false;
    if (usedFallback != nullptr) *usedFallback = false;

    // Once this branch is taken, neither the fallback list nor the recovery count is consulted.
    if (!keys.empty() && !seed.empty()) return getSelectedUserForBlock(block, seed, keys);

    if (!fallbackKeys.empty() && !fallbackSeed.empty()) {
        if (usedFallback != nullptr) *usedFallback = true;
        return getSelectedUserForBlock(block, fallbackSeed, fallbackKeys);
    }

    // An empty recovery key short-circuits before the count is asked for. Counts 0 to 9 let the
    // key create and 10 stops it. An empty std::function would throw when called here, so callers
    // must pass a real callable.
    if (!recoveryKey.empty() && recoveryBlocks() < getRecoveryWindowBlocks()) {
        if (usedRecovery != nullptr) *usedRecovery = true;
        return std::string(recoveryKey);
    }

    return std::string();
}

void CSelector::addUser(const std::string& key) {
    std::lock_guard<std::mutex> lock(usersMutex);
    // The rebuild must come before the insert: after setUsers with A and B the set is empty, and
    // adding A would otherwise append it a second time.
    if (!userSetCurrent) {
        userSet = std::unordered_set<std::string>(users.begin(), users.end());
        userSetCurrent = true;
    }
    if (userSet.insert(key).second) users.push_back(key);
}

void CSelector::setUsers(std::vector<std::string> keys) {
    std::lock_guard<std::mutex> lock(usersMutex);
    users = std::move(keys);
    // The flag, not the emptied set, tells addUser that a rebuild is due; clearing just drops the
    // old keys at once.
    userSet.clear();
    userSetCurrent = false;
}

void CSelector::clearUsers() {
    std::lock_guard<std::mutex> lock(usersMutex);
    users.clear();
    userSet.clear();
    userSetCurrent = true;
}

std::vector<std::string> CSelector::getUsers() {
    std::lock_guard<std::mutex> lock(usersMutex);
    return users;
}

std::string CSelector::getSelectedUser(std::int64_t block) {
    std::lock_guard<std::mutex> lock(usersMutex);
    // The lock is held through the whole draw, so the list cannot change between taking its size
    // and reading the key.
    return getSelectedUserForBlock(block, "", users);
}

bool CSelector::isSelected(const std::string& key) {
    // The clock is read before locking, so other users of the list do not wait for it.
    const std::int64_t slot = getCurrentTimeBlock();
    std::lock_guard<std::mutex> lock(usersMutex);
    // An empty list draws empty text, which would otherwise match an empty key.
    if (users.empty()) return false;
    return getSelectedUserForBlock(slot, "", users) == key;
}
