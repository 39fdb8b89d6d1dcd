#include "chain/chain.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

const char* const kFileName = "chain.index";
const std::string kFirstMarker = "firstBlock:";
const std::string kLatestMarker = "latestBlock:";

// The leading decimal number of text, as the C library's integer readers
// take it: leading white space and one sign allowed, reading stops at the
// first other character, 0 when there is no digit. Out-of-range values are
// clamped instead of overflowing.
std::int64_t leadingDecimal(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\v' ||
                               text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number so that the minimum fits exactly.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool clamped = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value < (kMin + digit) / 10) {
            clamped = true;
            break;
        }
        value = value * 10 - digit;
    }
    if (clamped)
        return negative ? kMin : std::numeric_limits<std::int64_t>::max();
    if (negative)
        return value;
    return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

// The number on the rest of the line that follows the first marker.
std::int64_t numberAfter(const std::string& text, std::size_t markerPos, std::size_t markerSize)
{
    const std::size_t start = markerPos + markerSize;
    const std::size_t lineEnd = text.find('\n', start);
    return leadingDecimal(text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start));
}

}  // namespace

std::atomic<std::int64_t> CChain::firstBlock{-1};
std::atomic<std::int64_t> CChain::latestBlock{-1};

CChain::CChain()
{
    firstBlock = -1;
    latestBlock = -1;
    loadFile();
}

void CChain::loadFile()
{
    // A missing or unreadable file (a directory of that name, say) reads as
    // empty rather than throwing out of start-up.
    std::string text;
    try {
        std::ifstream in(kFileName, std::ios::binary);
        if (in)
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        text.clear();
    }
    const std::size_t firstPos = text.find(kFirstMarker);
    if (firstPos == std::string::npos)
        return;
    firstBlock = numberAfter(text, firstPos, kFirstMarker.size());
    const std::size_t latestPos = text.find(kLatestMarker);
    if (latestPos != std::string::npos)
        latestBlock = numberAfter(text, latestPos, kLatestMarker.size());
}

std::string CChain::formatIndex(std::int64_t first, std::int64_t latest)
{
    return kFirstMarker + CFunctions::formatInt(first) + "\n" + kLatestMarker + CFunctions::formatInt(latest) +
           "\n";
}

bool CChain::writeFile()
{
    const std::string text = formatIndex(firstBlock.load(), latestBlock.load());
    std::ofstream out(kFileName, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return !out.fail();
}

bool CChain::setFirstBlock(const CFunctions::block_structure& block)
{
    firstBlock = block.number;
    return writeFile();
}

void CChain::setLatestBlock(const CFunctions::block_structure& block)
{
    latestBlock = block.number;
}

std::int64_t CChain::getFirstBlock()
{
    return firstBlock.load();
}

std::int64_t CChain::getLatestBlock()
{
    return latestBlock.load();
}

bool CChain::fileExists(const std::string& name)
{
    std::ifstream in(name);
    return in.is_open();
}
