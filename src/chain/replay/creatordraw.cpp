/*
 * Works out who may create the block of a slot, from the chain's state at the slot's selection
 * boundary and after the parent. drawFromTip fetches the tip's core, onStoredTip adds the
 * boundary's, and fromStates turns the two into key lists judged at the same slot. CSelector then
 * makes the draw from those inputs. They share ownership of both cores, which keeps the seed
 * readable after the caller has let its own pointers go.
 */
#include "chain/replay/creatordraw.h"

#include <algorithm>
#include <utility>

#include "chain/rules/blockrules.h"
#include "chain/rules/selector.h"

namespace {

std::vector<std::string> activeKeys(const CLedgerState::core_ptr& c, std::int64_t slot) {
    if (!c) return {};
    return CBlockRules::activeMemberKeys(c->memberList, c->heartbeatSeen, slot);
}

}  // namespace

const std::string& CCreatorDraw::inputs::seed() const {
    // A reference is returned, so the empty answer needs a string that outlives the call. The
    // other answer lies inside the boundary's core and lasts as long as something holds that core.
    static const std::string kNone;
    return boundaryState ? boundaryState->lastBlock.hash : kNone;
}

std::string CCreatorDraw::inputs::creator(bool* usedRecovery, bool* usedFallback) const {
    return CSelector::getAuthorizedCreatorForBlock(slot, seed(), boundaryKeys, parentHash, parentKeys, recoveryKey,
                                                   recoveryBlocks, usedRecovery, usedFallback);
}

CCreatorDraw::inputs CCreatorDraw::fromStates(std::int64_t slot, const std::string& parentHash,
                                              CLedgerState::core_ptr parentState, CLedgerState::core_ptr boundaryState,
                                              std::string recoveryKey, std::function<std::int64_t()> recoveryBlocks) {
    inputs in;
    in.slot = slot;
    // This must come before the keys are read, so that the seed and boundaryKeys come from the
    // same state when the parent's stands in. The pointer is copied because parentState is still
    // used below.
    if (!boundaryState || boundaryState->lastBlock.hash.empty()) boundaryState = parentState;
    in.boundaryKeys = activeKeys(boundaryState, slot);
    in.boundaryState = std::move(boundaryState);
    in.parentHash = parentHash;
    in.parentKeys = activeKeys(parentState, slot);
    in.parentState = std::move(parentState);
    in.recoveryKey = std::move(recoveryKey);
    in.recoveryBlocks = std::move(recoveryBlocks);
    return in;
}

CCreatorDraw::inputs CCreatorDraw::onStoredTip(CBlockDB& db, std::int64_t slot, std::int64_t first,
                                               const std::string& tipHash, CLedgerState::core_ptr tipState,
                                               std::string recoveryKey, std::function<std::int64_t()> recoveryBlocks) {
    CLedgerState::core_ptr boundaryState =
        CLedgerState::buildCore(db, CSelector::getSelectionBoundaryBlock(slot, first));
    return fromStates(slot, tipHash, std::move(tipState), std::move(boundaryState), std::move(recoveryKey),
                      std::move(recoveryBlocks));
}

CCreatorDraw::tip_draw CCreatorDraw::drawFromTip(CBlockDB& db, std::int64_t slot, const std::string& recoveryKey,
                                                 std::int64_t recoveryBlocks) {
    tip_draw out;
    CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
    if (!tip) return out;
    out.first = tip->firstBlockId;
    const std::string tipHash = tip->lastBlock.hash;
    const inputs in = onStoredTip(db, slot, out.first, tipHash, std::move(tip), recoveryKey,
                                  [recoveryBlocks] { return recoveryBlocks; });
    out.primary.boundary = CSelector::getSelectionBoundaryBlock(slot, out.first);
    // Can be lower than the boundary: with blocks 95 and 103 around a boundary of 100, the seed
    // block is 95.
    out.primary.seedBlock = in.boundaryState ? in.boundaryState->lastBlock.number : -1;
    out.primary.seed = in.seed();
    out.primary.keys = in.boundaryKeys;
    out.tipKeys = in.parentKeys;
    out.creator = in.creator(&out.usedRecovery, &out.usedFallback);
    return out;
}

bool CCreatorDraw::tip_draw::eligible(const std::string& key) const {
    auto holds = [&key](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    // The tip's members count only after a fallback, which drawFromTip learns from creator().
    return holds(primary.keys) || (usedFallback && holds(tipKeys));
}

std::int64_t CCreatorDraw::tip_draw::arrivalBlock(const std::string& key, bool joined,
                                                  std::int64_t lastHeartbeat) const {
    // The test on first also covers the -1 of an empty store.
    if (eligible(key) || !joined || lastHeartbeat < 0 || first <= 0) return -1;
    return CSelector::getSelectionArrivalBlock(lastHeartbeat, first);
}
