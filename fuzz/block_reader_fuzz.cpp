// Fuzz target for the record, block and user readers, which read every
// record and block a peer, a client or the store hands over. Each reader
// takes the input as it is; then every block, record and user read whose
// texts hold no reserved character is written out and read again, and its
// text must come back the same: what the node writes, it reads back.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "ledger/functions.h"

namespace {

using Record = CFunctions::record_structure;
using Block = CFunctions::block_structure;

bool plainRecord(const Record& r) {
    for (const std::string* f : {&r.network, &r.time, &r.rcvkey, &r.sndkey, &r.name, &r.value, &r.hash, &r.sig})
        if (CFunctions::hasReservedCharacter(*f)) return false;
    return true;
}

bool plainBlock(const Block& b) {
    for (const std::string* f :
         {&b.creator_key, &b.network, &b.time, &b.previous_block_hash, &b.records_merkle_root, &b.hash, &b.signature})
        if (CFunctions::hasReservedCharacter(*f)) return false;
    for (const Record& r : b.records)
        if (!plainRecord(r)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    CFunctions functions;

    for (const Block& b : CFunctions::readBlocks(input)) {
        fuzz::check(b.number > 0 && !b.hash.empty(), "a block read has a number and a hash");
        if (!plainBlock(b)) continue;
        const std::string written = functions.blockJSON(b);
        const std::vector<Block> again = CFunctions::readBlocks(written);
        fuzz::check(again.size() == 1, "a written block reads back as one block");
        fuzz::check(functions.blockJSON(again.front()) == written, "a written block reads back the same");
    }

    const Record r = CFunctions::readRecord(input);
    if (plainRecord(r)) {
        const std::string written = functions.recordJSON(r);
        fuzz::check(functions.recordJSON(CFunctions::readRecord(written)) == written,
                    "a written record reads back the same");
    }

    const std::string whole(input);
    const CFunctions::user_structure u = functions.parseUserJson(whole);
    if (!CFunctions::hasReservedCharacter(u.public_key) && !CFunctions::hasReservedCharacter(u.name)) {
        const std::string written = functions.userJSON(u);
        fuzz::check(functions.userJSON(functions.parseUserJson(written)) == written,
                    "a written user reads back the same");
    }
    return 0;
}
