// Reading members out of a JSON text by plain text search, as every text
// form of the node is read: the record, block and user texts, the answers of
// other nodes and the bodies posted to the API. A member is found by its
// opening - a double quote, the name, a double quote, a colon and a double
// quote ("name":") - wherever it stands, and its value is the text from
// there up to the next double quote. The first occurrence decides; nesting,
// escapes and white space are not interpreted, so a value that holds an
// escaped quote ends at that quote. This is the one member reader: the
// record and block readers, the peer replies and the routes all call it.
//
// All functions are pure and take views; a returned view points into the
// text given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jsontext {

// The key search: the text between the first occurrence of open and the
// first occurrence of close after it; empty when either is missing.
std::string_view section(std::string_view text, std::string_view open, std::string_view close);

// The member opening of name: "name":" (the name is not escaped).
std::string memberOpening(std::string_view name);

// True when the text holds the member opening of name.
bool hasMember(std::string_view text, std::string_view name);

// The value of the first member opening of name, up to the next double
// quote; empty when the opening or the closing quote is missing.
std::string_view memberValue(std::string_view text, std::string_view name);
// memberValue as a text of its own.
std::string memberText(std::string_view text, std::string_view name);
// memberValue read as a decimal number the way atol reads it in the C
// locale (textutil::parseLeadingDecimal): 0 when absent or without leading
// digits; saturates at the 64-bit bounds.
std::int64_t memberLong(std::string_view text, std::string_view name);

// What memberValue gives for each of N member openings (each written out
// whole, "\"name\":\""), found in one pass over the text's quotes instead of
// one search from the start per member. Every opening starts with a double
// quote, so its first occurrence starts at one of the text's quotes: each
// quote is tried against every opening not found yet (the character after
// the quote first), and the earliest match of each wins, exactly as a search
// per member finds it. The pass ends when every opening is found. For the
// readers of the record and block texts, which take a dozen members each.
template <std::size_t N>
std::array<std::string_view, N> memberValues(std::string_view text, const std::array<std::string_view, N>& openings) {
    std::array<std::string_view, N> values{};
    std::array<bool, N> found{};
    std::size_t pending = N;
    for (std::size_t q = text.find('"'); q != std::string_view::npos && pending > 0; q = text.find('"', q + 1)) {
        if (q + 1 >= text.size()) break;
        const char next = text[q + 1];
        for (std::size_t i = 0; i < N; ++i) {
            if (found[i] || openings[i][1] != next || text.compare(q, openings[i].size(), openings[i]) != 0) continue;
            found[i] = true;
            --pending;
            const std::size_t start = q + openings[i].size();
            const std::size_t end = text.find('"', start);
            if (end != std::string_view::npos) values[i] = text.substr(start, end - start);
        }
    }
    return values;
}

}  // namespace jsontext
