/*
 * Judges records and blocks against the chain's rules and, for records, applies the effects of
 * those accepted. admitRecords passes a block's records in order through admit, which checks form,
 * repeats, signature and type rules and then calls applyRecord, so each record is judged against
 * what the ones before it left. The ledger_view carries balances, nonces, members and names from
 * record to record, while the block_scope holds what belongs to one block. The rule_options decide
 * which checks run and whether joins reach the view. The block-level functions check hashes,
 * signature and creator without touching a view.
 */
#include "chain/rules/blockrules.h"

#include <algorithm>
#include <cmath>

#include "chain/rules/chainconstants.h"
#include "chain/rules/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"

namespace {

using block = CFunctions::block_structure;
using record = CFunctions::record_structure;
using ledger_view = CBlockRules::ledger_view;
using block_scope = CBlockRules::block_scope;

// Returns false so that a check can refuse and set its reason in one return statement.
bool fail(std::string& reason, const char* text) {
    reason = text;
    return false;
}

// The text forms, sizes and hashes of records and blocks. Only its const
// members are used, so every thread may share it.
const CFunctions& forms() {
    static const CFunctions functions;
    return functions;
}

// The name is taken in the view, or claimed by another key earlier in the
// block (kept aside when membership does not follow the records).
bool nameUnavailable(const ledger_view& view, const block_scope& scope, const std::string& name,
                     const std::string& key) {
    // The view is asked first, which also refuses a name without a normal form before it could be
    // looked up among the claims. A key's own earlier claim does not stand in its way.
    if (CBlockRules::nameTakenByAnother(view, name, key)) return true;
    auto it = scope.claimed.find(recordrules::normalizedPublicName(name));
    return it != scope.claimed.end() && it->second != key;
}

// A member's claim of a name that is free for it; its old name is released.
void claimName(ledger_view& view, const std::string& key, const std::string& name) {
    // The old name is read before setMemberName replaces it. It is released only while this key
    // still owns it, and before the new one is set: when both normalise alike, the key ends up as
    // owner again.
    const std::string old = recordrules::normalizedPublicName(view.memberName(key));
    if (!old.empty()) {
        const std::string* holder = view.nameOwner(old);
        if (holder && *holder == key) view.setNameOwner(old, nullptr);
    }
    view.setMemberName(key, name);
    view.setNameOwner(recordrules::normalizedPublicName(name), &key);
}

// The first rule the record breaks after its form, hash and signature
// checks; null when it breaks none.
const char* firstTypeRefusal(const ledger_view& view, const block_scope& scope, const record& r,
                             const CBlockRules::rule_options& options) {
    // Without consensus, only what the record and the block's creator show is checked; rules about
    // balances, nonces, members and names are left out.
    const bool consensus = options.consensus;
    switch (r.typ) {
        case CFunctions::ISSUE_CURRENCY:
            if (!std::isfinite(r.amt) || recordrules::issueAmountOutOfRange(r.amt))
                return CBlockRules::ISSUE_AMOUNT_INVALID;
            if (r.sndkey != scope.creator || r.rcvkey != scope.creator) return CBlockRules::ISSUE_NOT_TO_CREATOR;
            return nullptr;
        case CFunctions::TRANSFER_CURRENCY: {
            // A NaN compares false with everything, so `r.amt <= 0` alone would let it through;
            // hence the finiteness tests.
            if (!std::isfinite(r.amt) || !std::isfinite(r.fee) || r.amt <= 0 || r.fee < 0)
                return CBlockRules::TRANSFER_INVALID;
            // The nonce must be exactly the next one. After nonce 4, a block may hold 5 and then
            // 6, because applyRecord records each; a second 5 or a jump to 7 is refused.
            if (consensus && scope.hasRoot && r.nonce != view.lastNonce(r.sndkey) + 1)
                return CBlockRules::TRANSFER_NONCE_INVALID;
            // A transfer to oneself costs its fee alone.
            const double debit = r.sndkey == r.rcvkey ? r.fee : r.amt + r.fee;
            // The tolerance absorbs rounding in sums of doubles. With a balance of 1, sending 50
            // to oneself at a fee of 0.5 passes, since the debit is 0.5; sending 50 to another key
            // does not.
            if (consensus && debit > view.balance(r.sndkey) + chainconstants::kAmountTolerance)
                return CBlockRules::TRANSFER_OVERSPENDS;
            return nullptr;
        }
        case CFunctions::VOTE:
            if (!std::isfinite(r.fee) || r.fee < 0 ||
                (consensus && r.fee > view.balance(r.sndkey) + chainconstants::kAmountTolerance))
                return CBlockRules::VOTE_OVERSPENDS;
            return nullptr;
        case CFunctions::JOIN_NETWORK: {
            // Joins of this block are in the view when membership follows the records and in
            // scope.joined when it does not, so both are asked to catch a second join.
            const bool joined = view.isMember(r.sndkey) || scope.joined.count(r.sndkey) != 0;
            if (consensus && !scope.first && joined) return CBlockRules::ALREADY_JOINED;
            if (consensus && !r.name.empty() && nameUnavailable(view, scope, r.name, r.sndkey))
                return CBlockRules::NAME_UNAVAILABLE;
            return nullptr;
        }
        case CFunctions::UPDATE_NAME:
            // Only the view counts here: a join kept aside in scope.joined does not make its
            // sender a member for a rename. A first block gets no exemption, unlike for
            // heartbeats.
            if (consensus && !view.isMember(r.sndkey)) return CBlockRules::RENAME_BY_NON_MEMBER;
            // A join may leave the name empty, but a rename may not, with or without consensus.
            if (r.name.empty() || (consensus && nameUnavailable(view, scope, r.name, r.sndkey)))
                return CBlockRules::NAME_UNAVAILABLE;
            return nullptr;
        case CFunctions::HEART_BEAT:
            if (consensus && !scope.first && !view.isMember(r.sndkey)) return CBlockRules::HEARTBEAT_BY_NON_MEMBER;
            return nullptr;
        case CFunctions::CARRY_FORWARD:
            if (!std::isfinite(r.amt) || r.amt < 0) return CBlockRules::CARRY_FORWARD_INVALID;
            if (consensus) {
                // A negative number from either field refuses the record. The checkpoint must lie
                // before this block: in block 100, checkpoint 99 passes and 100 is refused.
                const std::int64_t checkpoint = recordrules::parseCarryForwardValueLong(r.value, "checkpoint");
                const std::int64_t period = recordrules::parseCarryForwardValueLong(r.value, "period");
                if (checkpoint < 0 || period < 0 || checkpoint >= scope.number)
                    return CBlockRules::CARRY_FORWARD_INVALID;
            }
            return nullptr;
        // Without consensus this type and unknown ones pass, and applyRecord then adds nothing but
        // their hash.
        case CFunctions::PERIOD_SUMMARY: return consensus ? CBlockRules::PERIOD_SUMMARY_REFUSED : nullptr;
        default: return consensus ? CBlockRules::UNKNOWN_TYPE : nullptr;
    }
}

// The effects of an accepted record.
void applyRecord(ledger_view& view, block_scope& scope, const record& r, const CBlockRules::rule_options& options) {
    // Expects a record that firstTypeRefusal has passed; nothing is checked again for balances.
    // Storing the hash lets seenHash catch a later copy.
    const bool follows = options.membershipFollowsRecords;
    view.addHash(r.hash);
    switch (r.typ) {
        case CFunctions::ISSUE_CURRENCY:
            // Added as it is: the checks keep it within 0 to 1.
            view.addBalance(r.rcvkey, r.amt);
            break;
        case CFunctions::TRANSFER_CURRENCY:
            // The three changes sum to zero. For an amount of 5 and a fee of 0.1 the receiver
            // gains 5, the sender loses 5.1 and the creator gains 0.1; when sender and receiver
            // are one key, it loses just the fee.
            view.addBalance(r.rcvkey, r.amt);
            view.addBalance(r.sndkey, -(r.amt + r.fee));
            // The fee is the creator's at once: a later record of the block may spend it.
            view.addBalance(scope.creator, r.fee);
            // The condition matches the nonce check in firstTypeRefusal, so nonces are recorded
            // exactly where they are enforced.
            if (options.consensus && scope.hasRoot) view.setNonce(r.sndkey, r.nonce);
            break;
        case CFunctions::VOTE:
            view.addBalance(r.sndkey, -r.fee);
            view.addBalance(scope.creator, r.fee);
            break;
        case CFunctions::JOIN_NETWORK:
            // The view's membership stays as it was; the join and its name are kept in the scope,
            // where the checks on later records of the block find them.
            if (!follows) {
                scope.joined.insert(r.sndkey);
                if (options.consensus && !r.name.empty())
                    scope.claimed[recordrules::normalizedPublicName(r.name)] = r.sndkey;
            } else if (!view.isMember(r.sndkey)) {
                // As in the ledger, only a key's first join claims its name.
                view.join(r.sndkey, scope.number);
                // When the name is already taken, the key still joins, but without a name.
                if (!r.name.empty() && !CBlockRules::nameTakenByAnother(view, r.name, r.sndkey))
                    claimName(view, r.sndkey, r.name);
            }
            break;
        case CFunctions::UPDATE_NAME:
            if (!follows) {
                if (options.consensus) scope.claimed[recordrules::normalizedPublicName(r.name)] = r.sndkey;
            } else if (view.isMember(r.sndkey) && !CBlockRules::nameTakenByAnother(view, r.name, r.sndkey)) {
                claimName(view, r.sndkey, r.name);
            }
            break;
        case CFunctions::HEART_BEAT:
            // A non-member's heartbeat (in a first block) never counts.
            if (follows && view.isMember(r.sndkey)) view.heartbeat(r.sndkey, scope.number);
            break;
        case CFunctions::CARRY_FORWARD:
            // Only a key's claim for itself earns, once per carry-forward key.
            if (options.creditCarryForward && r.sndkey == r.rcvkey && r.amt > 0) {
                // The credit is a flat 1 whatever the amount: a claim of 3 adds 1, and a second
                // claim with the same carry-forward key adds nothing. An empty key earns nothing.
                const std::string key = recordrules::carryForwardKey(r);
                if (!key.empty() && !view.carryForwardCredited(key)) {
                    view.markCarryForwardCredited(key);
                    view.addBalance(r.sndkey, 1);
                }
            }
            break;
        default: break;
    }
}

// signatureId, when given: the cache key of the record's signature.
bool admit(ledger_view& view, block_scope& scope, const record& r, const CBlockRules::rule_options& options,
           std::string& reason, const CECDSACrypto::verify_id* signatureId = nullptr) {
    // The hash is matched to the record before the signature is checked, because the signature
    // covers only the hash. An empty hash is refused even when recordHashesHold is set.
    if (!options.formChecked) {
        if (!options.recordSizesHold && !forms().isRecordSizeValid(r))
            return fail(reason, CBlockRules::RECORD_OVERSIZED);
        if (r.hash.empty() || (!options.recordHashesHold && r.hash != forms().getRecordHash(r)))
            return fail(reason, CBlockRules::RECORD_HASH_MISMATCH);
    }
    // Asked even when the form was checked beforehand, since a repeat depends on the view and not
    // on the record alone. It also comes before the costlier signature check.
    switch (view.seenHash(r.hash)) {
        case CBlockRules::hash_seen::kInBlock: return fail(reason, CBlockRules::DUPLICATE_IN_BLOCK);
        case CBlockRules::hash_seen::kInChain: return fail(reason, CBlockRules::DUPLICATE_IN_CHAIN);
        case CBlockRules::hash_seen::kNew: break;
    }
    if (!options.formChecked)
        if (const char* refusal = CBlockRules::signatureRefusal(r, signatureId)) return fail(reason, refusal);
    // Effects come last, so a refused record changes neither balances nor the scope.
    if (const char* refusal = firstTypeRefusal(view, scope, r, options)) return fail(reason, refusal);
    applyRecord(view, scope, r, options);
    return true;
}

}  // namespace

// Joins and names are kept aside in the scope and carry-forward claims earn nothing. The rules
// that need the ledger's state run only for a block that extends the tip.
CBlockRules::rule_options CBlockRules::storageOptions(bool extendsTip) {
    rule_options o;
    o.consensus = extendsTip;
    o.membershipFollowsRecords = false;
    o.creditCarryForward = false;
    return o;
}

// Takes the defaults of rule_options as declared, so changing a default there changes the rules
// applied here.
CBlockRules::rule_options CBlockRules::connectedChainOptions() { return rule_options(); }

// A block without a Merkle root gets hasRoot false, and its transfers' nonces are then neither
// checked nor recorded.
CBlockRules::block_scope CBlockRules::scopeOf(const block& b, bool first) {
    return block_scope(b.number, b.creator_key, !b.records_merkle_root.empty(), first);
}

// The caller must pass the same scope for all records of one block, or claims and joins kept aside
// are lost between them.
bool CBlockRules::admitRecord(ledger_view& view, block_scope& scope, const record& r, const rule_options& options,
                              std::string& reason) {
    return admit(view, scope, r, options, reason);
}

// Changes nothing and leaves out the size, hash, repeat and signature checks that admit makes.
const char* CBlockRules::typeRefusal(const ledger_view& view, const block_scope& scope, const record& r,
                                     const rule_options& options) {
    return firstTypeRefusal(view, scope, r, options);
}

bool CBlockRules::admitRecords(ledger_view& view, block_scope& scope, const block& b, const rule_options& options,
                               std::string& reason) {
    const std::vector<CECDSACrypto::verify_id>* ids = options.recordSignatureIds;
    // Ids are paired with records by position, so a list of another length is ignored whole: with
    // 3 records and 2 ids, all three are verified without an id.
    const bool withIds = ids != nullptr && ids->size() == b.records.size();
    // Stops at the first refusal without undoing anything. If the third record is refused, the
    // first two stay applied, so a caller needing the earlier state must restore or drop the view.
    for (std::size_t i = 0; i < b.records.size(); ++i)
        if (!admit(view, scope, b.records[i], options, reason, withIds ? &(*ids)[i] : nullptr)) return false;
    return true;
}

bool CBlockRules::hashesHold(const block& b) {
    const CFunctions& f = forms();
    for (const auto& r : b.records)
        if (r.hash.empty() || r.hash != f.getRecordHash(r)) return false;
    // A block without a root skips this comparison but must still match its own hash.
    if (!b.records_merkle_root.empty() && f.getRecordsMerkleRoot(b.records) != b.records_merkle_root) return false;
    return f.getBlockHash(b) == b.hash;
}

// Returns the first refusal, or null. With hashesHold the caller vouches for root and block hash,
// and only those two comparisons are skipped. The record limit comes before them, which bounds the
// hashing an oversized block can cause.
const char* CBlockRules::unsignedIntegrityRefusal(const block& b, bool hashesHold) {
    const CFunctions& f = forms();
    if (b.number <= 0) return BLOCK_NUMBER_INVALID;
    if (b.hash.empty()) return BLOCK_HASH_MISSING;
    if (b.records.size() > chainconstants::kMaxBlockRecords) return TOO_MANY_RECORDS;
    if (!hashesHold && !b.records_merkle_root.empty() && f.getRecordsMerkleRoot(b.records) != b.records_merkle_root)
        return MERKLE_ROOT_MISMATCH;
    if (!hashesHold && f.getBlockHash(b) != b.hash) return BLOCK_HASH_MISMATCH;
    if (b.creator_key.empty()) return CREATOR_MISSING;
    return nullptr;
}

// The signature covers b.hash alone, so it speaks for the contents only once that hash has been
// matched to the block, as checkBlockIntegrity does first.
bool CBlockRules::checkBlockSignature(const block& b, std::string& reason, const CECDSACrypto::verify_id* id) {
    CECDSACrypto crypto;
    if (b.signature.empty() || !crypto.VerifyMessageCompressed(b.hash, b.signature, b.creator_key, id))
        return fail(reason, BLOCK_SIGNATURE_INVALID);
    return true;
}

bool CBlockRules::checkBlockIntegrity(const block& b, std::string& reason, bool hashesHold) {
    if (const char* refusal = unsignedIntegrityRefusal(b, hashesHold)) return fail(reason, refusal);
    return checkBlockSignature(b, reason);
}

bool CBlockRules::headerHoldsReservedCharacter(const block& b) {
    for (const std::string* f :
         {&b.network, &b.time, &b.previous_block_hash, &b.records_merkle_root, &b.creator_key, &b.hash, &b.signature})
        if (CFunctions::hasReservedCharacter(*f)) return true;
    return false;
}

// A previous number below 1 means there is no parent, so a previous hash contradicts it: number 0
// with a hash gives true, number 0 without one gives false.
bool CBlockRules::genesisNamesParent(const block& b) {
    return b.previous_block_id < 1 && !b.previous_block_hash.empty();
}

block_verdicts CBlockRules::verdictsOf(const block& b) {
    block_verdicts v;
    v.hashesHold = hashesHold(b);
    // hashesHold is tested first, which is what allows `true` to be passed to
    // unsignedIntegrityRefusal. Signatures are not part of this verdict.
    v.formHolds =
        v.hashesHold && !headerHoldsReservedCharacter(b) && unsignedIntegrityRefusal(b, true) == nullptr &&
        !genesisNamesParent(b) &&
        std::all_of(b.records.begin(), b.records.end(), [](const record& r) { return forms().isRecordSizeValid(r); });
    // Without good form the ids stay unset; below they are computed but nothing is verified. Their
    // order must follow the records, as admitRecords pairs them by index.
    if (!v.formHolds) return v;
    v.signatureId = CECDSACrypto::verifyIdOf(b.hash, b.signature, b.creator_key);
    v.recordSignatureIds.reserve(b.records.size());
    for (const record& r : b.records) v.recordSignatureIds.push_back(CECDSACrypto::verifyIdOf(r.hash, r.sig, r.sndkey));
    return v;
}

bool CBlockRules::checkCreator(const block& b, std::string_view seed, const std::vector<std::string>& keys,
                               std::string_view fallbackSeed, const std::vector<std::string>& fallbackKeys,
                               std::string_view recoveryKey, std::int64_t recoveryBlocks, std::string& reason) {
    // Wraps a count already known as a call, so both overloads share one path.
    return checkCreator(
        b, seed, keys, fallbackSeed, fallbackKeys, recoveryKey, [recoveryBlocks] { return recoveryBlocks; }, reason);
}

bool CBlockRules::checkCreator(const block& b, std::string_view seed, const std::vector<std::string>& keys,
                               std::string_view fallbackSeed, const std::vector<std::string>& fallbackKeys,
                               std::string_view recoveryKey, const std::function<std::int64_t()>& recoveryBlocks,
                               std::string& reason) {
    // The count is passed on as a call, which lets the selector ask for it only when the recovery
    // key comes into question.
    const std::string creator = CSelector::getAuthorizedCreatorForBlock(
        b.number, seed, keys, fallbackSeed, fallbackKeys, recoveryKey, recoveryBlocks, nullptr, nullptr);
    return checkSelectedCreator(b, creator, reason);
}

bool CBlockRules::checkSelectedCreator(const block& b, const std::string& selected, std::string& reason) {
    // Tested before the comparison, since an empty selection would otherwise equal an empty
    // creator key.
    if (selected.empty()) return fail(reason, NO_CREATOR);
    if (selected != b.creator_key) return fail(reason, CREATOR_NOT_SELECTED);
    return true;
}

// The margin itself is still allowed: with now 100 and margin 2, slot 102 is not ahead and 103 is.
bool CBlockRules::slotIsAhead(std::int64_t slot, std::int64_t now, std::int64_t margin) { return slot > now + margin; }

std::string CBlockRules::configuredRecoveryPublicKey(const CNetworkConfig& config, const std::string& firstCreator) {
    return config.recovery_public_key.empty() ? firstCreator : config.recovery_public_key;
}

// The oldest heartbeat that still counts, itself included. If the window were 100 slots, block
// 1000 would give 900: a last heartbeat at 900 is active, one at 899 is not.
std::int64_t CBlockRules::activityThreshold(std::int64_t block) { return block - chainconstants::kActivityWindowSlots; }

bool CBlockRules::isActiveMember(bool heartbeatSeen, std::int64_t lastHeartbeat, std::int64_t block) {
    // Until a heartbeat has been seen, all members count as active; otherwise there would be
    // nobody to draw from.
    return !heartbeatSeen || lastHeartbeat >= activityThreshold(block);
}

std::vector<std::string> CBlockRules::activeMemberKeys(const std::vector<recordrules::member_state>& members,
                                                       bool heartbeatSeen, std::int64_t block) {
    // Keys keep the order of `members`; nothing is sorted or merged.
    std::vector<std::string> keys;
    for (const recordrules::member_state& m : members)
        if (isActiveMember(heartbeatSeen, m.lastHeartbeat, block)) keys.push_back(m.memberKey);
    return keys;
}

// A type not listed passes signatureRefusal with neither sender nor signature. A new type
// therefore needs a decision here as well as in firstTypeRefusal and applyRecord.
bool CBlockRules::recordRequiresSenderSignature(const record& r) {
    switch (r.typ) {
        case CFunctions::JOIN_NETWORK:
        case CFunctions::ISSUE_CURRENCY:
        case CFunctions::TRANSFER_CURRENCY:
        case CFunctions::CARRY_FORWARD:
        case CFunctions::VOTE:
        case CFunctions::HEART_BEAT:
        case CFunctions::UPDATE_NAME: return true;
        default: return false;
    }
}

// Null means no objection, which includes types that need no signature.
const char* CBlockRules::signatureRefusal(const record& r, const CECDSACrypto::verify_id* id) {
    if (!recordRequiresSenderSignature(r)) return nullptr;
    if (r.sndkey.empty()) return SENDER_KEY_MISSING;
    if (r.sig.empty() || !CECDSACrypto().VerifyMessageCompressed(r.hash, r.sig, r.sndkey, id))
        return RECORD_SIGNATURE_INVALID;
    return nullptr;
}

bool CBlockRules::nameTakenByAnother(const ledger_view& view, const std::string& name, const std::string& key) {
    // An empty name claims nothing, so it cannot be taken; callers that require a name test for
    // that themselves.
    if (name.empty()) return false;
    const std::string norm = recordrules::normalizedPublicName(name);
    // A name that breaks the name rule can never be held by anyone, so a
    // block may not claim it: the block rules count it as taken.
    const bool breaksNameRule = norm.empty();
    if (breaksNameRule) return true;
    const std::string* owner = view.nameOwner(norm);
    // A name without an owner is free, and a key may claim again the name it already holds.
    return owner != nullptr && *owner != key;
}
