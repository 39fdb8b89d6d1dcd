/*
 * Finds quoted members in a text by literal search. The member readers all rest on section, so its
 * empty result for a missing delimiter reaches each of them.
 */
#include "ledger/jsontext.h"

#include "ledger/textutil.h"

namespace jsontext {

std::string_view section(std::string_view text, std::string_view open, std::string_view close) {
    const std::size_t at = text.find(open);
    if (at == std::string_view::npos) return std::string_view();
    const std::size_t start = at + open.size();
    // Searching from start skips the quotes inside the opening itself: in "id":"42" the opening
    // takes 6 characters, the closing quote is found at 8, and the value is 42.
    const std::size_t end = text.find(close, start);
    if (end == std::string_view::npos) return std::string_view();
    return text.substr(start, end - start);
}

std::string memberOpening(std::string_view name) {
    std::string opening;
    opening.reserve(name.size() + 4);
    opening += '"';
    opening += name;
    opening += "\":\"";
    return opening;
}

bool hasMember(std::string_view text, std::string_view name) {
    return text.find(memberOpening(name)) != std::string_view::npos;
}

std::string_view memberValue(std::string_view text, std::string_view name) {
    // The temporary opening may die here, because the returned view points into text.
    return section(text, memberOpening(name), "\"");
}

std::string memberText(std::string_view text, std::string_view name) { return std::string(memberValue(text, name)); }

std::int64_t memberLong(std::string_view text, std::string_view name) {
    return textutil::parseLeadingDecimal(memberValue(text, name));
}

}  // namespace jsontext
