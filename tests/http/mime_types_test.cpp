// The extension table: exact, case-sensitive lookups with a plain-text default.
#include "http/server/mime_types.h"

#include <gtest/gtest.h>

#include <string>

using http::server3::mime_types::extension_to_type;

// The lookup takes the extension without its dot and does not trim or fold case: "html" is found,
// while ".html", "html " and "HTML" fall back to text/plain, as does an empty extension.
TEST(MimeTypesTest, LooksUpExtensionsExactly) {
    const struct {
        const char* extension;
        const char* type;
    } cases[] = {
        {"gif", "image/gif"}, {"htm", "text/html"},    {"html", "text/html"},   {"jpg", "image/jpeg"},
        {"png", "image/png"}, {"HTML", "text/plain"},  {"Gif", "text/plain"},   {"jpeg", "text/plain"},
        {"", "text/plain"},   {".html", "text/plain"}, {"html ", "text/plain"}, {"css", "text/plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(extension_to_type(c.extension), c.type) << c.extension;
}
