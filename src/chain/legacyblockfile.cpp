#include "chain/legacyblockfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string_view>

#include "chain/rules/selector.h"
#include "chain/store/chain.h"
#include "ledger/fileio.h"
#include "ledger/filelogger.h"
#include "ledger/textutil.h"
#include "ledger/wallet.h"

namespace {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;

// A legacy block file holding an unclosed brace is not read past this much
// text: no block text comes near it (a block holds at most
// chainconstants::kMaxBlockRecords records of at most 2 KiB each).
constexpr std::size_t kLegacyBufferLimit = 16u * 1024u * 1024u;

// The legacy reader's handling of one block text.
void readLegacyBlock(CFunctions& status, std::string_view text, const std::string& walletKey,
                     const CLegacyBlockFile::block_read& shown) {
    auto value = [text](std::string_view marker) { return CFunctions::findSection(text, marker, "\""); };
    Block& b = status.lastScannedBlock;
    b.records.clear();
    b.creator_key = std::string(value("\"creator_key\":\""));
    b.network = std::string(value("\"network\":\""));
    b.number = textutil::parseLeadingDecimal(value("\"number\":\""));
    b.time = std::string(value("\"time\":\""));
    b.hash = std::string(value("\"hash\":\""));
    b.signature = std::string(value("\"signature\":\""));

    // The records are walked by offset: each is read once, however many
    // the block holds.
    std::string_view records = CFunctions::findBalancedSection(text, "\"records\":").first;
    while (!records.empty()) {
        auto [one, next] = CFunctions::findBalancedSection(records, "\"record\":");
        if (one.empty()) break;
        records = records.substr(next);
        b.records.push_back(CFunctions::readRecord(one));
        const Record& r = b.records.back();
        if (r.typ == CFunctions::JOIN_NETWORK) {
            status.memberCount += 1;
            CSelector::addUser(r.sndkey);
            if (r.sndkey == walletKey) status.queriedJoined = true;
        } else if (r.typ == CFunctions::ISSUE_CURRENCY) {
            status.totalIssued += r.amt;
        }
    }
    if (!b.records.empty()) {
        if (b.time.empty()) b.time = b.records.front().time;
        if (b.previous_block_id < 1 && b.network.empty()) b.network = b.records.front().network;
    }
    if (shown) shown(b);
    CChain::setLatestBlock(b);
}

}  // namespace

std::string CLegacyBlockFile::blockFileName(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "block_%04d.dat", local.tm_year + 1900);
    return buf;
}

std::string CLegacyBlockFile::currentBlockFileName() { return blockFileName(std::time(nullptr)); }

long CLegacyBlockFile::addToBlockFile(const CFunctions::block_structure& block) {
    const std::string text = CFunctions().blockJSON(block);
    const std::string name = currentBlockFileName();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // One write call: with O_APPEND the text lands whole at the end.
    bool ok = fileio::writeAll(fd, text, nullptr, fileio::ShortWrite::Fail);
    if (::close(fd) != 0) ok = false;
    if (!ok) return -1;
    status_.lastScannedBlock = block;
    return 0;
}

long CLegacyBlockFile::parseBlockFile(const std::string& key, const block_read& shown) {
    CFileLogger::log(" WARNING: CALLING DEPRICATED FUNCTION parseBlockFile() \n");
    std::string walletKey = key;
    std::string privateKey, publicKey;
    if (CWallet::read(privateKey, publicKey)) walletKey = publicKey;
    privateKey.assign(privateKey.size(), '\0');

    status_.totalIssued = 0;
    status_.memberCount = 0;
    std::ifstream in(currentBlockFileName(), std::ios::binary);
    if (!in) return 0;

    // The text read and not yet handed out as blocks lies from `consumed`
    // on; from `open` on (when set), braces are counted up to `scanned`.
    // Blocks are taken by offset, and the handed-out front is dropped only
    // once it is the larger part of the buffer, so every byte is copied a
    // bounded number of times however many blocks a line holds.
    std::string buffer;
    std::size_t consumed = 0;
    std::size_t open = std::string::npos;
    std::size_t scanned = 0;
    textutil::BraceCount count;
    std::string line;
    while (std::getline(in, line)) {
        buffer += line;
        while (true) {
            if (open == std::string::npos) {
                open = buffer.find('{', consumed);
                if (open == std::string::npos) {
                    buffer.clear();  // text before any block is never part of one
                    consumed = 0;
                    scanned = 0;
                    break;
                }
                scanned = open;
                count = textutil::BraceCount();
            }
            const std::size_t close = textutil::findClosingBrace(buffer, scanned, count);
            if (close == std::string::npos) {
                scanned = buffer.size();
                break;
            }
            readLegacyBlock(status_, std::string_view(buffer).substr(open, close - open + 1), walletKey, shown);
            consumed = close + 1;
            open = std::string::npos;
        }
        if (consumed > 0 && consumed >= buffer.size() - consumed) {
            buffer.erase(0, consumed);
            if (open != std::string::npos) open -= consumed;
            scanned -= consumed;
            consumed = 0;
        }
        if (buffer.size() - consumed > kLegacyBufferLimit) break;  // an unclosed brace: no block text follows
    }
    return 0;
}
