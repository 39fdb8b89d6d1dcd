// The table that maps a file extension to a MIME type.
#pragma once

#include <string>

namespace http {
namespace server3 {
namespace mime_types {

struct mapping {
    const char* extension;  // without the dot, e.g. "html"; null ends the table
    const char* mime_type;
};

// The table in lookup order, ended by an entry whose extension is null.
extern const mapping mappings[];

// The MIME type of the first entry whose extension equals the argument
// exactly (case-sensitive); "text/plain" when none does.
std::string extension_to_type(const std::string& extension);

}  // namespace mime_types
}  // namespace server3
}  // namespace http
