/*
 * Turns the member list of a replayed ledger state into join records, carrying over only key and
 * name.
 */
#include "chain/replay/acceptedmembers.h"

#include <utility>

#include "chain/replay/ledgerstate.h"

std::vector<CFunctions::record_structure> acceptedMembershipRecords(CBlockDB& db) {
    const CLedgerState::state state = CLedgerState::build(db, "", -1);
    std::vector<CFunctions::record_structure> out;
    out.reserve(state.memberList.size());
    for (const CLedgerState::member_state& m : state.memberList) {
        // A new record each turn, so the move below leaves nothing behind for the next member.
        CFunctions::record_structure r;
        r.typ = CFunctions::JOIN_NETWORK;
        r.sndkey = m.memberKey;
        r.name = m.publicName;
        out.push_back(std::move(r));
    }
    return out;
}
