// The settings file reader: the lines of one prefix, in file order, values
// exactly as stored, the first-line rule of the key readers, and the amount,
// fee and default-fee rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ledger/settingsfile.h"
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

TEST(SettingsFile, AmountsAndFees) {
    struct Case {
        std::string text;
        bool amount, fee;
        double value;
    };
    const std::vector<Case> cases = {
        {"5", true, false, 5},   {" 5", true, false, 5},     {"0.1", true, true, 0.1},    {"0", true, true, 0},
        {"-0", true, true, 0},   {"1e-2", true, true, 0.01}, {"0.11", true, false, 0.11}, {"-0.5", true, false, -0.5},
        {"5 ", false, false, 5}, {"1x", false, false, 1},    {"abc", false, false, 0},    {"", false, false, 0},
    };
    for (const Case& c : cases) {
        double amount = -7, fee = -7;
        EXPECT_EQ(CSettingsFile::parseAmount(c.text, amount), c.amount) << c.text;
        EXPECT_EQ(amount, c.value) << c.text;
        EXPECT_EQ(CSettingsFile::parseFee(c.text, fee), c.fee) << c.text;
    }
    double nan = 0;
    EXPECT_TRUE(CSettingsFile::parseAmount("nan", nan));
    EXPECT_FALSE(CSettingsFile::parseFee("nan", nan));
    double zero = 1;
    ASSERT_TRUE(CSettingsFile::parseFee("-0", zero));
    EXPECT_FALSE(std::signbit(zero)) << "-0 is written as 0";
    EXPECT_FALSE(CSettingsFile::parseAmount(std::string("1\0", 2), zero)) << "a zero byte ends the number early";
}

TEST(SettingsFile, DefaultFee) {
    testsupport::ScopedWorkDir dir("varnel-settings");
    EXPECT_EQ(CSettingsFile::defaultFee(), 0);
    const std::vector<std::pair<std::string, double>> cases = {
        {"fee:abc\nfee:0.05\n", 0.05}, {" fee:0.05\n", 0}, {"fee:0.2\nfee:0.1\n", 0.1},
        {"fee:0.05\r\n", 0},           {"fee:\n", 0},      {"admin_api_key:k\nfee:0.03", 0.03},
    };
    for (const auto& [text, fee] : cases) {
        testsupport::spit(CSettingsFile::API_SETTINGS_FILE, text);
        EXPECT_EQ(CSettingsFile::defaultFee(), fee) << text;
    }
}

}  // namespace
