// The key comparison: equal texts and only those, every byte counted.
#include <gtest/gtest.h>

#include "http/api/secret_compare.h"

using namespace http::server3;

namespace {

TEST(SecretCompare, SecretEquals) {
    using namespace std::string_literals;
    struct Case {
        std::string expected, given;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"key", "key", true},
        {"", "", true},
        {"key", "kez", false},
        {"key", "Key", false},
        {"key", "ke", false},
        {"key", "keyy", false},
        {"key", "", false},
        // Every byte counts, a NUL and what follows it included.
        {"key\0a"s, "key\0b"s, false},
        {"key"s, "key\0"s, false},
        {"key\0a"s, "key\0a"s, true},
        {std::string(200, 'k'), std::string(200, 'k'), true},
        {std::string(200, 'k'), std::string(199, 'k') + "j", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(secret_equals(c.expected, c.given), c.equal) << c.expected.size() << " " << c.given.size();
}

}  // namespace
