// The settings file reader: the lines of one prefix, in file order, values
// exactly as stored, the first-line rule of the key readers, and the amount,
// fee and default-fee rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ledger/settingsfile.h"
#include "support/commalocale.h"
#include "support/workdir.h"

namespace {

using Values = std::vector<std::string>;

TEST(SettingsFile, LinesOfOnePrefix) {
    testsupport::ScopedWorkDir dir("varnel-settings");
    EXPECT_EQ(CSettingsFile::lineValues("fee:"), Values{});
    EXPECT_EQ(CSettingsFile::firstLineValue("admin_api_key:"), "");

    struct Case {
        std::string text, prefix;
        Values values;
    };
    const std::vector<Case> cases = {
        {"fee:abc\nadmin_api_key:k\nfee:0.05\n", "fee:", {"abc", "0.05"}},
        // Nothing is trimmed: blanks and a carriage return belong to the value.
        {"admin_api_key: k \r\n", "admin_api_key:", {" k \r"}},
        // The prefix must open the line; a last line needs no line feed.
        {" fee:1\nxfee:2\nfee:3", "fee:", {"3"}},
        {"wallet_api_key:\nwallet_api_key:later\n", "wallet_api_key:", {"", "later"}},
        {"\n\nfee:\n", "fee:", {""}},
        {"", "fee:", {}},
    };
    for (const Case& c : cases) {
        testsupport::spit(CSettingsFile::API_SETTINGS_FILE, c.text);
        EXPECT_EQ(CSettingsFile::lineValues(c.prefix), c.values) << c.text;
        EXPECT_EQ(CSettingsFile::firstLineValue(c.prefix), c.values.empty() ? "" : c.values.front()) << c.text;
    }
}

// The named prefixes are the texts the operator writes, and each reads only
// its own line of a file that holds all four.
TEST(SettingsFile, NamedPrefixesReadTheirOwnLines) {
    testsupport::ScopedWorkDir dir("varnel-settings");
    testsupport::spit(CSettingsFile::API_SETTINGS_FILE,
                      "fee:0.5\nadmin_api_key:a\nexchange_api_key:e\nwallet_api_key:w\n");
    struct Case {
        const char* prefix;
        std::string text, value;
    };
    for (const Case& c : {Case{CSettingsFile::FEE_SETTING, "fee:", "0.5"},
                          Case{CSettingsFile::ADMIN_API_KEY_SETTING, "admin_api_key:", "a"},
                          Case{CSettingsFile::EXCHANGE_API_KEY_SETTING, "exchange_api_key:", "e"},
                          Case{CSettingsFile::WALLET_API_KEY_SETTING, "wallet_api_key:", "w"}}) {
        EXPECT_EQ(c.prefix, c.text);
        EXPECT_EQ(CSettingsFile::lineValues(c.prefix), Values{c.value}) << c.text;
    }
}

// Amounts and fees are decimal numbers and nothing else; a fee may also be
// "-0". Every caller (console send and setfee, the wallet send and exchange
// withdrawal routes, the "fee:" lines) reads them here.
TEST(SettingsFile, AmountsAndFees) {
    struct Case {
        std::string text;
        bool amount, fee;
        double value;  // when accepted
    };
    const std::vector<Case> cases = {
        {"5", true, false, 5},
        {" 5", true, false, 5},
        {"0.1", true, true, 0.1},
        {"0", true, true, 0},
        {"1e-2", true, true, 0.01},
        {"1e-07", true, true, 1e-07},
        {"1E+2", true, false, 100},
        {".5", true, false, 0.5},
        {"5.", true, false, 5},
        {"0.11", true, false, 0.11},
        {"1e-400", true, true, 0},
        // The fee's one sign.
        {"-0", false, true, 0},
        {"-0.0e3", false, true, 0},
        {"-0.5", false, false, 0},
        {"-1", false, false, 0},
        {"+5", false, false, 0},
        {"+0", false, false, 0},
        {"--0", false, false, 0},
        {"- 0", false, false, 0},
        // Not decimal numbers.
        {"0x10", false, false, 0},
        {"0x0.1", false, false, 0},
        {"inf", false, false, 0},
        {"INF", false, false, 0},
        {"infinity", false, false, 0},
        {"nan", false, false, 0},
        {"1e999", false, false, 0},
        {"1,5", false, false, 0},
        {".", false, false, 0},
        {"1e", false, false, 0},
        {"e5", false, false, 0},
        {"1x", false, false, 0},
        {"abc", false, false, 0},
        {"", false, false, 0},
        // Blanks inside or after the number.
        {"5 ", false, false, 0},
        {"1 000", false, false, 0},
        {"1 e5", false, false, 0},
        {"0.05\r", false, false, 0},
        {std::string("1\0", 2), false, false, 0},
    };
    for (const Case& c : cases) {
        double amount = -7, fee = -7;
        EXPECT_EQ(CSettingsFile::parseAmount(c.text, amount), c.amount) << '"' << c.text << '"';
        EXPECT_EQ(amount, c.amount ? c.value : 0) << '"' << c.text << '"';
        EXPECT_EQ(CSettingsFile::parseFee(c.text, fee), c.fee) << '"' << c.text << '"';
        EXPECT_EQ(fee, c.fee ? c.value : 0) << '"' << c.text << '"';
        EXPECT_FALSE(std::signbit(fee)) << "-0 is written as 0: " << c.text;
    }
}

// The point is a point whatever the process's locale says.
TEST(SettingsFile, AmountsInADecimalCommaLocale) {
    if (testsupport::enterCommaLocale().empty()) GTEST_SKIP() << "no decimal-comma locale";
    double half = 0, comma = 0;
    const bool halfRead = CSettingsFile::parseAmount("0.5", half);
    const bool commaRead = CSettingsFile::parseAmount("0,5", comma);
    testsupport::leaveCommaLocale();
    EXPECT_TRUE(halfRead);
    EXPECT_EQ(half, 0.5);
    EXPECT_FALSE(commaRead);
}

TEST(SettingsFile, DefaultFee) {
    testsupport::ScopedWorkDir dir("varnel-settings");
    EXPECT_EQ(CSettingsFile::defaultFee(), 0);
    const std::vector<std::pair<std::string, double>> cases = {
        {"fee:abc\nfee:0.05\n", 0.05},
        {" fee:0.05\n", 0},
        {"fee:0.2\nfee:0.1\n", 0.1},
        {"fee:0.05\r\n", 0},
        {"fee:\n", 0},
        {"admin_api_key:k\nfee:0.03", 0.03},
        {"fee:0x0.1\nfee:inf\nfee:0.02\n", 0.02},
    };
    for (const auto& [text, fee] : cases) {
        testsupport::spit(CSettingsFile::API_SETTINGS_FILE, text);
        EXPECT_EQ(CSettingsFile::defaultFee(), fee) << text;
    }
}

}  // namespace
