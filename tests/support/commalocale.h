// A locale that writes a decimal comma, for tests that prove number texts do
// not follow the process locale.
#pragma once

#include <string>

namespace testsupport {

// Switches LC_NUMERIC to a decimal-comma locale and returns its name; when the
// machine has none installed, builds de_DE.UTF-8 with localedef into a private
// directory first. Empty when neither works.
std::string enterCommaLocale();
// Back to the C locale.
void leaveCommaLocale();

}  // namespace testsupport
