// What a terminal shows of the bytes written to it, for tests that compare
// console output as the user sees it.
#pragma once

#include <string>

namespace testsupport {

// Bytes written to a terminal as its screen shows them, lines ended with
// "\n": line ends, carriage returns, backspaces, "ESC [ K" (erase to the end
// of the line) and "ESC [ A" (cursor up) act as on screen; every other byte,
// colour sequences included, is text.
std::string screenText(const std::string& bytes);

}  // namespace testsupport
