// Fuzz target for the JSON member reader. The input's first line names a
// member, the rest is the text. The one-pass reader of several members
// must give what a search per member gives, every value must lie inside
// the text, and the number and presence reads must agree with the value.
#include <array>
#include <string>

#include "fuzz/fuzz.h"
#include "ledger/jsontext.h"
#include "ledger/textutil.h"

namespace {

bool inside(std::string_view part, std::string_view text) {
    return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name, text;
    fuzz::splitParameter(fuzz::text(data, size), name, text);
    if (name.empty()) name = "hash";

    const std::string_view value = jsontext::memberValue(text, name);
    fuzz::check(inside(value, text), "a member value lies inside the text");
    fuzz::check(value.find('"') == std::string_view::npos, "a member value holds no double quote");
    fuzz::check(jsontext::hasMember(text, name) == (text.find(jsontext::memberOpening(name)) != std::string_view::npos),
                "hasMember is the search for the opening");
    fuzz::check(value.empty() || jsontext::hasMember(text, name), "a value comes from a member that is there");
    fuzz::check(jsontext::memberText(text, name) == value, "memberText is memberValue");
    fuzz::check(jsontext::memberLong(text, name) == textutil::parseLeadingDecimal(value), "memberLong reads the value");

    const std::string opening = jsontext::memberOpening(name);
    const std::array<std::string_view, 4> openings = {opening, "\"hash\":\"", "\"h\":\"", "\"hash_\":\""};
    const std::array<std::string_view, 4> values = jsontext::memberValues(text, openings);
    for (std::size_t i = 0; i < openings.size(); ++i)
        fuzz::check(values[i] == jsontext::section(text, openings[i], "\""),
                    "memberValues gives what a search per member gives");

    const std::string_view within = jsontext::section(text, name, "}");
    fuzz::check(inside(within, text), "a section lies inside the text");
    return 0;
}
