// What the fuzz targets share: the input as text, and the check that stops
// a run with the input kept when a property of the code under test fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Ends the run (libFuzzer keeps the input as a crash) when the property
// does not hold, naming it.
inline void check(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property failed: %s\n", property);
    std::abort();
}

// Splits the input at its first line feed: a short parameter (a member name,
// a tag) before it, the text after it; the whole input is the text when it
// has no line feed.
inline void splitParameter(std::string_view input, std::string_view& parameter, std::string_view& rest) {
    const std::size_t cut = input.find('\n');
    if (cut == std::string_view::npos || cut > 32) {
        parameter = std::string_view();
        rest = input;
        return;
    }
    parameter = input.substr(0, cut);
    rest = input.substr(cut + 1);
}

}  // namespace fuzz
