#include "chain/store/chain.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>

#include "ledger/textutil.h"

namespace {

const char* const kFileName = "chain.index";
const std::string kFirstMarker = "firstBlock:";
const std::string kLatestMarker = "latestBlock:";

// The leading decimal number (as atol reads it) on the rest of the line that
// follows the first marker.
std::int64_t numberAfter(const std::string& text, std::size_t markerPos, std::size_t markerSize) {
    const std::size_t start = markerPos + markerSize;
    const std::size_t lineEnd = text.find('\n', start);
    return textutil::parseLeadingDecimal(
        std::string_view(text).substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start));
}

}  // namespace

std::atomic<std::int64_t> CChain::firstBlock{-1};
std::atomic<std::int64_t> CChain::latestBlock{-1};

CChain::CChain() {
    firstBlock = -1;
    latestBlock = -1;
    loadFile();
}

void CChain::loadFile() {
    // A missing or unreadable file (a directory of that name, say) reads as
    // empty rather than throwing out of start-up.
    std::string text;
    try {
        std::ifstream in(kFileName, std::ios::binary);
        if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        text.clear();
    }
    const std::size_t firstPos = text.find(kFirstMarker);
    if (firstPos == std::string::npos) return;
    firstBlock = numberAfter(text, firstPos, kFirstMarker.size());
    const std::size_t latestPos = text.find(kLatestMarker);
    if (latestPos != std::string::npos) latestBlock = numberAfter(text, latestPos, kLatestMarker.size());
}

std::string CChain::formatIndex(std::int64_t first, std::int64_t latest) {
    return kFirstMarker + CFunctions::formatInt(first) + "\n" + kLatestMarker + CFunctions::formatInt(latest) + "\n";
}

bool CChain::writeFile() {
    const std::string text = formatIndex(firstBlock.load(), latestBlock.load());
    std::ofstream out(kFileName, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return !out.fail();
}

bool CChain::setFirstBlock(const CFunctions::block_structure& block) {
    firstBlock = block.number;
    return writeFile();
}

void CChain::setLatestBlock(const CFunctions::block_structure& block) { latestBlock = block.number; }

std::int64_t CChain::getFirstBlock() { return firstBlock.load(); }

std::int64_t CChain::getLatestBlock() { return latestBlock.load(); }

bool CChain::fileExists(const std::string& name) {
    std::ifstream in(name);
    return in.is_open();
}
