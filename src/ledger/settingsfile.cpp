#include "ledger/settingsfile.h"

#include <cmath>
#include <cstring>
#include <locale>
#include <mutex>
#include <sstream>

#include "ledger/atomicfile.h"
#include "ledger/fileio.h"
#include "ledger/filelogger.h"
#include "ledger/filestamp.h"
#include "ledger/textutil.h"

namespace {

using fileio::ReadResult;

// The white space the C library skips before a number.
constexpr char kCSpace[] = " \t\n\v\f\r";
bool isCSpace(char c) { return c != '\0' && std::strchr(kCSpace, c) != nullptr; }
std::string_view afterLeadingSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && isCSpace(text[start])) ++start;
    return text.substr(start);
}

// digits [ "." digits ] [ ("e" | "E") [ "+" | "-" ] digits ], with a digit
// before or after the point: the decimal form of amounts and fees.
bool isDecimalNumber(std::string_view t) {
    std::size_t i = 0, mantissa = 0;
    const auto digits = [&] {
        std::size_t n = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++n;
        return n;
    };
    mantissa += digits();
    if (i < t.size() && t[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == t.size();
}

// The settings file's text as last read, with where that read stands.
// Guarded by g_keptMutex.
std::mutex g_keptMutex;
CFileReadMark g_keptRead;
ReadResult g_keptResult = ReadResult::Missing;
std::string g_keptText;

// The file read whole, as fileio::readWhole reads it. Every route that
// checks a key or shows the fee reads it, so the text is kept while the
// file's stamp holds: a request then costs a stat, not a read. A file that
// cannot be read is read again on every call.
ReadResult readWhole(std::string& text) {
    const CFileStamp stamp = CFileStamp::of(CSettingsFile::API_SETTINGS_FILE);
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        if (g_keptRead.holds(stamp)) {
            text = g_keptText;
            return g_keptResult;
        }
    }
    CFileReadMark read;
    read.set(stamp);
    const ReadResult result = fileio::readWhole(CSettingsFile::API_SETTINGS_FILE, text);
    std::lock_guard<std::mutex> lock(g_keptMutex);
    if (result == ReadResult::Unreadable) {
        g_keptRead.clear();
        return result;
    }
    g_keptRead = read;
    g_keptResult = result;
    g_keptText = text;
    return result;
}

}  // namespace

std::vector<std::string> CSettingsFile::lineValues(const std::string& prefix) {
    std::vector<std::string> values;
    std::string text;
    if (readWhole(text) != ReadResult::Read) return values;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (textutil::startsWith(line, prefix)) values.emplace_back(line.substr(prefix.size()));
        start = end + 1;
    }
    return values;
}

std::string CSettingsFile::firstLineValue(const std::string& prefix) {
    std::vector<std::string> values = lineValues(prefix);
    return values.empty() ? std::string() : std::move(values.front());
}

bool CSettingsFile::parseAmount(const std::string& text, double& amount) {
    amount = 0;
    const std::string_view number = afterLeadingSpace(text);
    if (!isDecimalNumber(number)) return false;
    // The stream in the classic locale reads "0.5" as a half whatever
    // LC_NUMERIC says; an overflow fails it.
    std::istringstream in{std::string(number)};
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (in.fail() || !std::isfinite(value)) return false;
    amount = value;
    return true;
}

bool CSettingsFile::parseFee(const std::string& text, double& fee) {
    fee = 0;
    const std::string_view t = afterLeadingSpace(text);
    // "-0" is a fee of 0: written as "0" in the record's text and hash, as
    // every reader of the text reads it back. No other sign is a fee.
    if (!t.empty() && t[0] == '-') {
        const std::string rest(t.substr(1));
        double zero = 0;
        return !rest.empty() && !isCSpace(rest[0]) && parseAmount(rest, zero) && zero == 0;
    }
    double value = 0;
    if (!parseAmount(text, value) || !(value >= 0 && value <= MAX_FEE)) return false;
    fee = value;
    return true;
}

double CSettingsFile::defaultFee() {
    for (const std::string& value : lineValues(FEE_SETTING)) {
        double fee = 0;
        if (parseFee(value, fee)) return fee;
    }
    return 0;
}

bool CSettingsFile::writeDefaultFee(double fee) {
    if (!(fee >= 0 && fee <= MAX_FEE)) return false;
    std::string text;
    if (readWhole(text) == ReadResult::Unreadable) return false;
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (!textutil::startsWith(line, FEE_SETTING)) {
            out.append(line);
            out += '\n';
        }
        start = end + 1;
    }
    std::ostringstream number;
    number.imbue(std::locale::classic());
    number << (fee == 0 ? 0.0 : fee);
    out += FEE_SETTING + number.str() + "\n";
    return CAtomicFile::write(API_SETTINGS_FILE, out, settings_file_mode);
}

std::uint64_t CSettingsFile::logSizeBound() {
    std::int64_t kib = 0;
    if (!textutil::parseStrictDecimal(firstLineValue(LOG_LIMIT_SETTING), kib) || kib < 1 || kib > (1ll << 32))
        return CFileLogger::DEFAULT_SIZE_BOUND;
    constexpr std::int64_t kLeastKib = 256;
    return static_cast<std::uint64_t>(kib < kLeastKib ? kLeastKib : kib) << 10;
}
