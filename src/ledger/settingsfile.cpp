#include "ledger/settingsfile.h"

#include <cstdlib>
#include <locale>
#include <sstream>

#include "ledger/atomicfile.h"
#include "ledger/fileio.h"
#include "ledger/textutil.h"

namespace {

using fileio::ReadResult;

ReadResult readWhole(std::string& text) { return fileio::readWhole(CSettingsFile::API_SETTINGS_FILE, text); }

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
    const char* begin = text.c_str();
    char* end = nullptr;
    amount = std::strtod(begin, &end);
    // A zero byte inside the text stops strtod before the end: not a number.
    return end != begin && end == begin + text.size();
}

bool CSettingsFile::parseFee(const std::string& text, double& fee) {
    if (!parseAmount(text, fee) || !(fee >= 0 && fee <= MAX_FEE)) return false;
    // "-0" is a fee of 0: written as "0" in the record's text and hash, as
    // every reader of the text reads it back.
    if (fee == 0) fee = 0;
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
