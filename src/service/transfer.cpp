#include "service/transfer.h"

#include <mutex>
#include <vector>

#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/settingsfile.h"
#include "net/recordsubmission.h"

namespace {

double ruleBalance(CBlockDB& db, const std::string& key, const std::vector<CTransfer::record>& pending,
                   CTransfer::balance_rule rule) {
    if (rule == CTransfer::balance_rule::spendable) return CWalletFigures::spendableBalance(db, key, pending);
    return CLedgerState::build(db, key, -1).queriedBalance + CWalletFigures::pendingOutgoing(key, pending);
}

// The TRANSFER_CURRENCY from publicKey to recipient (stored form) for amount
// and fee, with the next nonce after the ledger and `pending`; not yet sealed.
CTransfer::record transferRecord(CBlockDB& db, const std::string& publicKey, const std::string& recipient,
                                 double amount, double fee, const std::vector<CTransfer::record>& pending) {
    CTransfer::record r = CFunctions::newOwnRecord(CFunctions::TRANSFER_CURRENCY, publicKey);
    r.amt = amount;
    r.fee = fee;
    r.rcvkey = CECDSACrypto::storedAddress(recipient);
    r.nonce = CWalletFigures::nextTransferNonce(db, publicKey, pending);
    return r;
}

// A "-" before a decimal number (after leading blanks): a number below zero,
// which parseAmount refuses for its sign.
bool negativeDecimal(const std::string& text) {
    const std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos || text[at] != '-') return false;
    const std::string rest = text.substr(at + 1);
    double ignored = 0;
    return !rest.empty() && rest.find_first_of(" \t\n\v\f\r") != 0 && CSettingsFile::parseAmount(rest, ignored);
}

}  // namespace

CTransfer::refusal CTransfer::checkRequest(const std::string& recipient, const std::string& amountText,
                                           double& amount) {
    amount = 0;
    if (recipient.empty()) return refusal::no_recipient;
    if (!CECDSACrypto::isRecipientAddress(recipient)) return refusal::bad_recipient;
    if (!CSettingsFile::parseAmount(amountText, amount))
        return negativeDecimal(amountText) ? refusal::bad_amount : refusal::not_decimal;
    if (!(amount > 0)) return refusal::bad_amount;
    return refusal::none;
}

const char* CTransfer::requestRefusalText(refusal reason) {
    switch (reason) {
        case refusal::no_recipient: return "Recipient address is required.";
        case refusal::bad_recipient: return "Recipient address is invalid.";
        case refusal::not_decimal: return "Amount must be a decimal number such as 0.5.";
        default: break;
    }
    return "Amount must be greater than zero.";
}

CTransfer::result CTransfer::send(CBlockDB& db, const std::string& privateKey, const std::string& publicKey,
                                  const std::string& recipient, double amount, double fee, balance_rule rule,
                                  CGossipQueue::reach reach) {
    result out;
    out.amount = amount;
    out.fee = fee;
    out.total = amount + fee;
    CLockGuard spend(CWalletFigures::spendLock());
    const std::vector<record> pending = CMempool().peekQueueRecords();
    if (!publicKey.empty()) out.available = ruleBalance(db, publicKey, pending, rule);
    if (publicKey.empty() || out.total > out.available) {
        out.reason = refusal::insufficient;
        return out;
    }
    out.rec = transferRecord(db, publicKey, recipient, amount, fee, pending);
    if (!CRecordSubmission::sealAndSubmit(out.rec, privateKey, reach, out.error, &out.mempoolReason)) {
        out.reason = refusal::not_sent;
        return out;
    }
    out.sent = true;
    return out;
}
