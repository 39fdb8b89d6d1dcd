/*
 * Runs each record through the block rules against one view and scope that carry earlier records'
 * effects forward.
 */
#include "node/blockadmission.h"

#include "chain/store/blockdb.h"

// Members initialise in declaration order: view_ needs parent_ and scope_ needs creator_ ready.
CBlockAdmission::CBlockAdmission(CBlockDB& db, std::int64_t parentNumber, std::int64_t number,
                                 const std::string& creator)
    : parent_(CLedgerState::buildCore(db, parentNumber)),
      creator_(creator),
      view_(db, parent_.get(), true, parentNumber),
      scope_(number, creator_, true, false),
      options_(CBlockRules::storageOptions(true)) {}

bool CBlockAdmission::admit(const CFunctions::record_structure& record, std::string& reason) {
    return CBlockRules::admitRecord(view_, scope_, record, options_, reason);
}
