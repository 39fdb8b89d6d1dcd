// The settings file reader: the lines of one prefix, in file order, values
// exactly as stored, and the first-line rule of the key readers.
#include <gtest/gtest.h>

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

}  // namespace
