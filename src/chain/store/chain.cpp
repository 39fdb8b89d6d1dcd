#include "chain/store/chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include "ledger/fileio.h"
#include "ledger/textutil.h"

namespace {

const char* const kFileName = "chain.index";
const std::string kFirstMarker = "firstBlock:";
const std::string kLatestMarker = "latestBlock:";
const std::string kCountMarker = "blockCount:";

// Serialises the writes of the file: the store notes its state from any
// thread, the ordered shutdown writes it from the main thread.
std::mutex g_fileMutex;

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
std::atomic<std::int64_t> CChain::blockCount{-1};

namespace {

// The count of a whole "blockCount:" line: digits only, ended by a line
// end; -1 otherwise.
std::int64_t countIn(const std::string& text) {
    const std::size_t at = text.find(kCountMarker);
    if (at == std::string::npos) return -1;
    const std::size_t start = at + kCountMarker.size();
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos || end == start || end - start > 18) return -1;
    for (std::size_t i = start; i < end; ++i)
        if (text[i] < '0' || text[i] > '9') return -1;
    return textutil::parseLeadingDecimal(std::string_view(text).substr(start, end - start));
}

// Overwrites the file in place and cuts it to the text's length. The store
// notes itself after every committed batch; truncating the file to nothing
// first would make the file system free and allocate its block each time.
bool writeText(const std::string& text) {
    const int fd = ::open(kFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = fileio::writeAll(fd, text);
    struct stat st {};
    if (ok && ::fstat(fd, &st) == 0 && st.st_size != static_cast<off_t>(text.size()))
        ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    return ::close(fd) == 0 && ok;
}

}  // namespace

CChain::CChain() {
    firstBlock = -1;
    latestBlock = -1;
    blockCount = -1;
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
    blockCount = countIn(text);
}

std::string CChain::formatIndex(std::int64_t first, std::int64_t latest, std::int64_t count) {
    std::string text =
        kFirstMarker + CFunctions::formatInt(first) + "\n" + kLatestMarker + CFunctions::formatInt(latest) + "\n";
    if (count >= 0) text += kCountMarker + CFunctions::formatInt(count) + "\n";
    return text;
}

bool CChain::writeFile() {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    return writeText(formatIndex(firstBlock.load(), latestBlock.load(), blockCount.load()));
}

void CChain::noteStore(std::int64_t first, std::int64_t latest, std::int64_t count, bool always) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    const bool same = firstBlock.exchange(first) == first;
    const bool sameLatest = latestBlock.exchange(latest) == latest;
    const bool sameCount = blockCount.exchange(count) == count;
    if (same && sameLatest && sameCount && !always) return;
    writeText(formatIndex(first, latest, count));
}

void CChain::noteErased() {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    firstBlock = -1;
    latestBlock = -1;
    blockCount = 0;
    std::remove(kFileName);
}

std::int64_t CChain::getBlockCount() { return blockCount.load(); }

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
