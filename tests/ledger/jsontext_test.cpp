// The member reader: where a member opening is found, where its value ends,
// what the number reading makes of it, and the one-pass reader agreeing with
// the reader of one member.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger/jsontext.h"

namespace {

TEST(JsonMemberReader, MemberValues) {
    struct Case {
        std::string text;
        std::string name;
        bool present;
        std::string value;
    };
    const std::vector<Case> cases = {
        {R"({"a":"1","b":"2"})", "b", true, "2"},
        // The first occurrence decides, at any depth.
        {R"({"a":"1","a":"2"})", "a", true, "1"},
        {R"({"x":{"a":"inner"},"a":"outer"})", "a", true, "inner"},
        // The opening must stand whole: no blanks, a quoted value.
        {R"({"a" : "1"})", "a", false, ""},
        {R"({"a":1})", "a", false, ""},
        {R"({"xa":"1"})", "a", false, ""},
        // The value ends at the next double quote, escaped or not.
        {R"({"a":"say \"hi\""})", "a", true, "say \\"},
        {R"({"a":"back\\slash"})", "a", true, "back\\\\slash"},
        // An opening without a closing quote has no value.
        {R"({"a":"open)", "a", true, ""},
        {R"({"a":""})", "a", true, ""},
        {"", "a", false, ""},
        // A name is matched as written, never escaped.
        {R"({"name:":"colon","name":"plain"})", "name:", true, "colon"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsontext::hasMember(c.text, c.name), c.present) << c.text;
        EXPECT_EQ(jsontext::memberValue(c.text, c.name), c.value) << c.text;
        EXPECT_EQ(jsontext::memberText(c.text, c.name), c.value) << c.text;
    }
    EXPECT_EQ(jsontext::memberOpening("hash"), "\"hash\":\"");
}

TEST(JsonMemberReader, MemberLongReadsLikeAtol) {
    struct Case {
        std::string value;
        std::int64_t number;
    };
    for (const Case& c : {Case{"42", 42}, Case{"42x", 42}, Case{"-7", -7}, Case{" +3", 3}, Case{"x1", 0}, Case{"", 0},
                          Case{"99999999999999999999", INT64_MAX}, Case{"-99999999999999999999", INT64_MIN}}) {
        const std::string text = R"({"n":")" + c.value + R"("})";
        EXPECT_EQ(jsontext::memberLong(text, "n"), c.number) << c.value;
    }
    EXPECT_EQ(jsontext::memberLong(R"({"m":"5"})", "n"), 0);
}

TEST(JsonMemberReader, SectionIsTheKeySearch) {
    EXPECT_EQ(jsontext::section("a[b]c[d]", "[", "]"), "b");
    EXPECT_EQ(jsontext::section("a[b", "[", "]"), "");
    EXPECT_EQ(jsontext::section("ab]", "[", "]"), "");
    EXPECT_EQ(jsontext::section("<<x>>", "<<", ">>"), "x");
}

TEST(JsonMemberReader, OnePassAgreesWithOneMemberAtATime) {
    constexpr std::array<std::string_view, 4> openings = {"\"name\":\"", "\"name:\":\"", "\"hash\":\"", "\"gone\":\""};
    const std::vector<std::string> texts = {
        R"({"name":"n","name:":"c","hash":"h"})",
        R"({"name:":"c","name":"n"})",
        R"({"hash":"first","x":{"hash":"second"}})",
        R"({"name":"open)",
        R"("""""name":"q")",
        R"({"name":"a"name":"b"})",
        "",
        "\"",
    };
    for (const std::string& text : texts) {
        const auto values = jsontext::memberValues(text, openings);
        for (std::size_t i = 0; i < openings.size(); ++i) {
            const std::string_view opening = openings[i];
            const std::string_view name = opening.substr(1, opening.size() - 4);
            EXPECT_EQ(values[i], jsontext::memberValue(text, name)) << text << " " << name;
        }
    }
}

}  // namespace
