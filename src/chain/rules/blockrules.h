// The block rules: the checks of a block's own form, the creator check, the
// active-member list, and the checks of each record of a block with its
// effect on the ledger. The storage validator
// (CChainValidator::validateBlockForStorage) and the connected-chain replay
// (CConnectedChain) call these; so does whoever assembles a block and admits
// records into it one at a time.
//
// The record rules read the ledger through a ledger_view that the caller
// keeps: the state before the block, with the effects of the block's records
// accepted so far. Refusals are the texts below (lower case, no final full
// stop), which the validators report as they are.
//
// The deliberate differences between the storage rules and the
// connected-chain rules are the fields of rule_options (each says why). The
// validators differ further in the block checks that only one of them makes,
// outside this module:
//  - Storage refuses a block numbered more than 2 slots ahead of the clock
//    and header fields holding a reserved character (both arrive from
//    peers); the connected-chain rules judge stored blocks, which met them.
//  - Storage takes any block with a previous number below 1 for a genesis
//    (refusing one that names a previous hash) and finds other parents in the
//    store by previous hash; the connected-chain rules take the candidate's
//    first block for its genesis only when it names no parent at all, and
//    the block before each later block for its parent.
//  - The creator check's inputs: storage reads ledger states of the stored
//    chain (the parent's state stands in for a boundary state without a
//    block); the connected-chain rules read snapshots of the candidate and
//    refuse a boundary snapshot without a hash.
//  - A record hash already in the chain: storage looks in the parent's state
//    on the tip and walks the stored chain off it; the connected-chain rules
//    look in the branch. Each view answers for its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chain/rules/chainconstants.h"
#include "chain/rules/recordrules.h"
#include "chain/store/blockverdicts.h"
#include "ledger/functions.h"

class CNetworkConfig;

class CBlockRules {
public:
    // ---------------------------------------------------------------------
    // Refusal texts

    // A block's own form, in the order checkBlockIntegrity tests it.
    static constexpr const char* BLOCK_NUMBER_INVALID = "block number is invalid";
    static constexpr const char* BLOCK_HASH_MISSING = "block hash is missing";
    static constexpr const char* TOO_MANY_RECORDS = "too many records";
    static constexpr const char* MERKLE_ROOT_MISMATCH = "records merkle root mismatch";
    static constexpr const char* BLOCK_HASH_MISMATCH = "block hash mismatch";
    static constexpr const char* CREATOR_MISSING = "block creator is missing";
    static constexpr const char* BLOCK_SIGNATURE_INVALID = "block signature is invalid";
    // Storage only: arrival from peers.
    static constexpr const char* BLOCK_IN_FUTURE = "block number is in the future";
    static constexpr const char* RESERVED_CHARACTER = "block field holds a reserved character";
    // Genesis and links.
    static constexpr const char* GENESIS_HAS_PARENT = "genesis block has a parent";
    static constexpr const char* GENESIS_MISMATCH = "genesis block does not match varnel.conf";
    static constexpr const char* PREVIOUS_NOT_BEFORE = "previous block id is not before block number";
    // Storage only: the parent is found in the store by previous hash.
    static constexpr const char* PREVIOUS_HASH_MISSING = "previous block hash is missing";
    static constexpr const char* PARENT_MISSING = "parent block is missing";
    static constexpr const char* PREVIOUS_ID_NOT_PARENT_HASH = "previous block id does not match parent hash";
    // Connected chain only: the parent is the block before in the candidate.
    static constexpr const char* CHAIN_EMPTY = "candidate chain is empty";
    static constexpr const char* PREVIOUS_ID_NOT_PARENT = "previous block id does not match parent";
    static constexpr const char* PREVIOUS_HASH_NOT_PARENT = "previous block hash does not match parent";
    static constexpr const char* CHECKPOINT_MISSING = "selection checkpoint is missing";
    // The creator check.
    static constexpr const char* NO_CREATOR = "no active members or recovery creator can create blocks";
    static constexpr const char* CREATOR_NOT_SELECTED = "block creator is not selected for this slot";
    // Records, in the order admitRecord tests them.
    static constexpr const char* RECORD_OVERSIZED = "record is oversized";
    static constexpr const char* RECORD_HASH_MISMATCH = "record hash mismatch";
    static constexpr const char* DUPLICATE_IN_BLOCK = "duplicate record hash in block";
    static constexpr const char* DUPLICATE_IN_CHAIN = "duplicate record hash already exists in chain";
    static constexpr const char* SENDER_KEY_MISSING = "record sender key is missing";
    static constexpr const char* RECORD_SIGNATURE_INVALID = "record signature is invalid";
    static constexpr const char* ISSUE_AMOUNT_INVALID = "issue amount is invalid";
    static constexpr const char* ISSUE_NOT_TO_CREATOR = "issue reward must pay the block creator";
    static constexpr const char* TRANSFER_INVALID = "transfer amount or fee is invalid";
    static constexpr const char* TRANSFER_NONCE_INVALID = "transfer nonce is invalid";
    static constexpr const char* TRANSFER_OVERSPENDS = "transfer overspends sender balance";
    static constexpr const char* VOTE_OVERSPENDS = "vote fee overspends sender balance";
    static constexpr const char* ALREADY_JOINED = "member already joined";
    static constexpr const char* NAME_UNAVAILABLE = "public name is unavailable";
    static constexpr const char* RENAME_BY_NON_MEMBER = "name update sender is not a member";
    static constexpr const char* HEARTBEAT_BY_NON_MEMBER = "heartbeat sender is not a member";
    static constexpr const char* CARRY_FORWARD_INVALID = "carry-forward amount is invalid";
    static constexpr const char* PERIOD_SUMMARY_REFUSED = "period summary records are not accepted";
    static constexpr const char* UNKNOWN_TYPE = "unknown record type";

    // ---------------------------------------------------------------------
    // What differs on purpose between the storage rules and the
    // connected-chain rules.
    struct rule_options {
        // The rules that read the ledger (balances, nonces, membership,
        // names), the carry-forward checkpoint rule and the refusal of
        // period summaries and unknown types apply; a record's size, hash,
        // duplicate, signature and amount checks always do. Storage applies
        // them only to a block that extends the stored tip, or a genesis: a
        // block off the tip is stored on its form alone, since no ledger
        // state of its branch is at hand, and the best-chain rebuild judges
        // it with the connected-chain rules in its own branch. The
        // connected-chain rules apply them to every block.
        bool consensus = true;
        // Joins, name claims and heartbeats change the view record by record:
        // a key that joins may send a heartbeat or claim a name later in the
        // same block, and a name released earlier in a block may be claimed
        // later in it. The connected-chain rules replay the branch this way,
        // as the ledger does. Storage judges every record against the
        // parent's state, which the ledger shares read-only: membership and
        // names are the parent's, and the block's own joins and claims are
        // only kept aside, so that a second join of a key, or a claim of a
        // name another key claimed earlier in the block, is refused.
        bool membershipFollowsRecords = true;
        // A carry-forward record whose sender is its recipient, with an
        // amount above 0, credits its sender 1 in the view, once per
        // carry-forward key, without a snapshot test. The connected-chain
        // replay keeps no balance history to test a checkpoint against.
        // Storage credits nothing here: the ledger credits the record after
        // the block, and only when its amount matches the recipient's balance
        // at the checkpoint, so no later record of the block may spend it.
        bool creditCarryForward = true;
        // Not a difference between the rule sets but a shortcut of one
        // caller: each record's size, hash and signature were checked on
        // this very record by a validator whose verdict was that they pass
        // (the connected-chain replay of a block that block storage has just
        // judged), so they are not checked again. Every check that reads the
        // view still runs.
        bool formChecked = false;
        // Each record's hash was found to be its own (hashesHold of its
        // block, worked out beside the rules): it is not worked out again.
        bool recordHashesHold = false;
        // Each record's size and characters were found to pass (formHolds
        // of its block's verdicts, worked out beside the rules): they are
        // not checked again.
        bool recordSizesHold = false;
        // When given: the verification cache's key of each record's
        // signature, in record order, worked out beside the rules
        // (block_verdicts::recordSignatureIds).
        const std::vector<CECDSACrypto::verify_id>* recordSignatureIds = nullptr;
    };
    // The storage rules for a block that extends the stored tip or is a
    // genesis (extendsTip true), or for any other block.
    static rule_options storageOptions(bool extendsTip);
    // The connected-chain rules.
    static rule_options connectedChainOptions();

    // ---------------------------------------------------------------------
    // The ledger as the record rules see it

    // Where a record hash was met before the record being checked.
    enum class hash_seen { kNew, kInBlock, kInChain };

    // The ledger state before a record: the state before its block with the
    // effects of the block's records accepted so far. The rules read it and,
    // once a record passes every check, apply its effects through it. A view
    // used with membershipFollowsRecords or creditCarryForward off is never
    // asked for the members' names, the carry-forward keys, or the effects
    // that those options turn off.
    class ledger_view {
    public:
        virtual ~ledger_view() = default;

        // 0 for a key without a balance.
        virtual double balance(const std::string& key) const = 0;
        // The sender's last transfer nonce; 0 when none.
        virtual std::int64_t lastNonce(const std::string& key) const = 0;
        virtual bool isMember(const std::string& key) const = 0;
        // The key that holds a normalized public name; null when none does.
        virtual const std::string* nameOwner(const std::string& normalizedName) const = 0;
        // A member's public name as it claimed it; empty when none.
        virtual std::string memberName(const std::string& key) const = 0;
        virtual hash_seen seenHash(const std::string& hash) const = 0;
        virtual bool carryForwardCredited(const std::string& carryForwardKey) const = 0;

        virtual void addBalance(const std::string& key, double delta) = 0;
        virtual void setNonce(const std::string& key, std::int64_t nonce) = 0;
        // The record hash is in the block now.
        virtual void addHash(const std::string& hash) = 0;
        // A new member, joined in the block numbered `block`.
        virtual void join(const std::string& key, std::int64_t block) = 0;
        virtual void setMemberName(const std::string& key, const std::string& name) = 0;
        // owner null: the name is free.
        virtual void setNameOwner(const std::string& normalizedName, const std::string* owner) = 0;
        // A member's heartbeat in the block numbered `block`.
        virtual void heartbeat(const std::string& key, std::int64_t block) = 0;
        virtual void markCarryForwardCredited(const std::string& carryForwardKey) = 0;
    };

    // The block whose records are checked, and what its accepted records did
    // that the view does not show. It refers to the creator's key, which
    // must outlive it.
    struct block_scope {
        block_scope(std::int64_t number, const std::string& creator, bool hasRoot, bool first)
            : number(number), creator(creator), hasRoot(hasRoot), first(first) {}

        std::int64_t number;
        const std::string& creator;  // takes the fees
        bool hasRoot;                // transfer nonces count only in a block with a records Merkle root
        // The first block of its chain: it may repeat a join and hold a
        // heartbeat of a key that is not a member.
        bool first;
        // With membershipFollowsRecords off: the keys that joined and the
        // names claimed (normalized name -> key) by the accepted records.
        std::set<std::string> joined;
        std::map<std::string, std::string> claimed;
    };
    // The scope of a block's records; it refers to the block's creator key.
    static block_scope scopeOf(const CFunctions::block_structure& block, bool first);

    // Checks `record` as the next record of the scope's block against the
    // view. When it passes, its effects go to the view and the scope and the
    // result is true; otherwise reason holds the refusal and neither the
    // view nor the scope changed.
    static bool admitRecord(ledger_view& view, block_scope& scope, const CFunctions::record_structure& record,
                            const rule_options& options, std::string& reason);
    // The checks of admitRecord that read the view, the rules of the
    // record's type (amounts, transfer nonces, balances, membership, names,
    // carry-forward fields), alone: for a caller that has checked the
    // record's size, hash and signature already and knows its hash is new.
    // Null when the record passes; neither the view nor the scope changes.
    static const char* typeRefusal(const ledger_view& view, const block_scope& scope,
                                   const CFunctions::record_structure& record, const rule_options& options);
    // admitRecord for each record of the block in order, up to the first
    // refusal; the records accepted before it keep their effects.
    static bool admitRecords(ledger_view& view, block_scope& scope, const CFunctions::block_structure& block,
                             const rule_options& options, std::string& reason);

    // ---------------------------------------------------------------------
    // Block form and creator

    // The block checks that need no ledger: number, hash, record count,
    // Merkle root, block hash, creator and signature, in that order.
    // hashesHold tells that hashesHold(block) was found true (by the caller,
    // beside the rules): the Merkle root and the block hash are then not
    // worked out again.
    static bool checkBlockIntegrity(const CFunctions::block_structure& block, std::string& reason,
                                    bool hashesHold = false);
    // checkBlockIntegrity's checks before the signature: the first refusal,
    // null when the block passes them.
    static const char* unsignedIntegrityRefusal(const CFunctions::block_structure& block, bool hashesHold = false);
    // checkBlockIntegrity's last check: the creator's signature of the block
    // hash.
    // id, when given: the triple's verification cache key, worked out ahead.
    static bool checkBlockSignature(const CFunctions::block_structure& block, std::string& reason,
                                    const CECDSACrypto::verify_id* id = nullptr);
    // Whether the block's hashes are those of what they cover, as the rules
    // work them out: its Merkle root (when it names one), its own hash and
    // every record's hash (none empty).
    static bool hashesHold(const CFunctions::block_structure& block);
    // Whether a header text field (network, time, previous hash, Merkle
    // root, creator, hash, signature) holds a reserved character
    // (CFunctions::hasReservedCharacter); storage refuses such a block.
    static bool headerHoldsReservedCharacter(const CFunctions::block_structure& block);
    // A block taken for a genesis (previous id below 1) that names a
    // previous hash: storage refuses it.
    static bool genesisNamesParent(const CFunctions::block_structure& block);

    // The block's verdicts from the block alone (block_verdicts).
    static block_verdicts verdictsOf(const CFunctions::block_structure& block);

    // The creator check: the key that CSelector::getAuthorizedCreatorForBlock
    // gives for the block's slot must be the block's creator. `keys` are the
    // members active at the selection boundary and `seed` the hash of the
    // boundary's block; `fallbackKeys` (read only when keys or seed are
    // empty) the members active after the parent, whose hash is
    // `fallbackSeed`; `recoveryBlocks` the blocks in a row, ending with the
    // parent, that the recovery key created.
    static bool checkCreator(const CFunctions::block_structure& block, std::string_view seed,
                             const std::vector<std::string>& keys, std::string_view fallbackSeed,
                             const std::vector<std::string>& fallbackKeys, std::string_view recoveryKey,
                             std::int64_t recoveryBlocks, std::string& reason);
    // The same, with the recovery blocks counted only when the recovery key
    // is the last resort.
    static bool checkCreator(const CFunctions::block_structure& block, std::string_view seed,
                             const std::vector<std::string>& keys, std::string_view fallbackSeed,
                             const std::vector<std::string>& fallbackKeys, std::string_view recoveryKey,
                             const std::function<std::int64_t()>& recoveryBlocks, std::string& reason);
    // The verdict of the creator check once the selected key is known: true
    // when `selected` is the block's creator; else false with NO_CREATOR for
    // an empty key, CREATOR_NOT_SELECTED for another one.
    static bool checkSelectedCreator(const CFunctions::block_structure& block, const std::string& selected,
                                     std::string& reason);
    // The configured recovery key, else the first block's creator.
    static std::string configuredRecoveryPublicKey(const CNetworkConfig& config, const std::string& firstCreator);

    // The lowest last heartbeat with which a member still counts as active
    // at `block`.
    static std::int64_t activityThreshold(std::int64_t block);
    // A member counts as active at `block` when the chain holds no member's
    // heartbeat at all (heartbeatSeen false), or when its last heartbeat is
    // at least activityThreshold(block).
    static bool isActiveMember(bool heartbeatSeen, std::int64_t lastHeartbeat, std::int64_t block);
    // The keys of the members active at `block`, in member order.
    static std::vector<std::string> activeMemberKeys(const std::vector<recordrules::member_state>& members,
                                                     bool heartbeatSeen, std::int64_t block);

    // The clock rule: a slot more than `margin` slots past `now`, the
    // current slot, cannot have been reached yet by a clock within the
    // margin. Storage refuses a block numbered so with the margin
    // chainconstants::kMaxSlotsAhead (BLOCK_IN_FUTURE); the mempool refuses
    // a record from outside dated so with chainconstants::kMaxRecordSlotsAhead.
    static bool slotIsAhead(std::int64_t slot, std::int64_t now, std::int64_t margin = chainconstants::kMaxSlotsAhead);

    // ---------------------------------------------------------------------
    // Record rules used on their own

    // True for JOIN_NETWORK, ISSUE_CURRENCY, TRANSFER_CURRENCY,
    // CARRY_FORWARD, VOTE, HEART_BEAT and UPDATE_NAME.
    static bool recordRequiresSenderSignature(const CFunctions::record_structure& record);
    // The signature rule of a record, for the block rules and the mempool
    // alike: null when the record's type needs no sender signature or its
    // signature of the record hash verifies against the sender key;
    // SENDER_KEY_MISSING without a sender key, else
    // RECORD_SIGNATURE_INVALID. The hash is taken as it stands: the caller
    // checks it first. id, when given: the triple's verification cache key,
    // worked out ahead.
    static const char* signatureRefusal(const CFunctions::record_structure& record,
                                        const CECDSACrypto::verify_id* id = nullptr);
    // True when the name is not empty and breaks the name rule
    // (recordrules::normalizedPublicName gives it no normal form), or when
    // its normal form is held in the view by another key; false for an
    // empty name.
    static bool nameTakenByAnother(const ledger_view& view, const std::string& name, const std::string& key);
};
