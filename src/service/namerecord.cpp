#include "service/namerecord.h"

#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "net/recordsubmission.h"

bool CNameRecord::validName(const std::string& name) { return !CLedgerState::normalizedPublicName(name).empty(); }

CNameRecord::result CNameRecord::submit(CBlockDB& db, kind what, const std::string& name, const std::string& privateKey,
                                        const std::string& publicKey, bool joined, CGossipQueue::reach reach,
                                        precedence order) {
    result out;
    const bool join = what == kind::join;
    const refusal membership = join && joined     ? refusal::already_joined
                               : !join && !joined ? refusal::not_joined
                                                  : refusal::none;
    auto nameTaken = [&] { return !CWalletFigures::publicNameAvailable(db, name, publicKey); };
    if (!validName(name))
        out.reason = refusal::bad_name;
    else if (order == precedence::name_first && nameTaken())
        out.reason = refusal::name_taken;
    else if (membership != refusal::none)
        out.reason = membership;
    else if (order == precedence::membership_first && nameTaken())
        out.reason = refusal::name_taken;
    if (out.reason != refusal::none) return out;

    out.rec = CFunctions::newOwnRecord(join ? CFunctions::JOIN_NETWORK : CFunctions::UPDATE_NAME, publicKey);
    out.rec.name = name;
    out.sent = CRecordSubmission::sealAndSubmit(out.rec, privateKey, reach, out.error, &out.mempoolReason);
    if (!out.sent) out.reason = refusal::not_sent;
    return out;
}
