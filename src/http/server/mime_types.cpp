/*
 * Finds an extension's MIME type by linear search through a fixed table, falling back to plain
 * text.
 */
#include "http/server/mime_types.h"

namespace http {
namespace server3 {
namespace mime_types {

// The null entry stops the lookup loop, so it must stay last.
const mapping mappings[] = {
    {"gif", "image/gif"},  {"htm", "text/html"}, {"html", "text/html"},
    {"jpg", "image/jpeg"}, {"png", "image/png"}, {nullptr, nullptr},
};

std::string extension_to_type(const std::string& extension) {
    for (const mapping* m = mappings; m->extension; ++m) {
        if (extension == m->extension) return m->mime_type;
    }
    return "text/plain";
}

}  // namespace mime_types
}  // namespace server3
}  // namespace http
