/*
 * Packs hash text into a marker byte plus 32 payload bytes and turns it back into text; input that
 * is not in normal form goes through SHA-256 first, so the payload is filled either way.
 */
#include "chain/rules/hashset.h"

#include "ledger/ecdsacrypto.h"
#include "ledger/textutil.h"

namespace {

// True when text is 64 lower-case hex digits; out receives their bytes.
bool decodeNormal(const std::string& text, unsigned char* out) {
    return text.size() == 64 && textutil::hexDecode(text, out, textutil::HexDigits::LowerOnly);
}

}  // namespace

CPackedHash CPackedHash::of(const std::string& text) {
    CPackedHash p;
    if (decodeNormal(text, p.bytes_.data() + 1)) return p;
    decodeNormal(CECDSACrypto::sha256Hex(text), p.bytes_.data() + 1);
    // Without this marker, non-normal text would equal the normal hash that spells its own
    // SHA-256.
    p.bytes_[0] = 1;
    return p;
}

std::string CPackedHash::text() const {
    return (isNormal() ? "" : "sha256:") + textutil::hexEncode(bytes_.data() + 1, bytes_.size() - 1);
}
