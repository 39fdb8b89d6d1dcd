#include "support/commalocale.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace testsupport {

namespace {

bool hasComma() {
    const std::lconv* lc = std::localeconv();
    return lc && lc->decimal_point && std::string(lc->decimal_point) == ",";
}

bool trySet(const char* name) { return std::setlocale(LC_NUMERIC, name) != nullptr && hasComma(); }

}  // namespace

std::string enterCommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (trySet(name)) return name;
    // Build one privately; it is made once per machine and reused.
    const std::string dir = "/tmp/varnel-test-locales";
    if (access((dir + "/de_DE.UTF-8/LC_NUMERIC").c_str(), R_OK) != 0) {
        // Built under a private name and renamed into place, so test programs
        // running at the same time never see a half-written locale.
        const std::string tmp = dir + ".tmp-" + std::to_string(getpid());
        std::string cmd = "rm -rf " + tmp + " && mkdir -p " + tmp + " && localedef -i de_DE -f UTF-8 " + tmp +
                          "/de_DE.UTF-8 >/dev/null 2>&1; test -r " + tmp +
                          "/de_DE.UTF-8/LC_NUMERIC && "
                          "{ mv -T " +
                          tmp + " " + dir + " 2>/dev/null || rm -rf " + tmp + "; }";
        std::system(cmd.c_str());
        if (access((dir + "/de_DE.UTF-8/LC_NUMERIC").c_str(), R_OK) != 0) return std::string();
    }
    setenv("LOCPATH", dir.c_str(), 1);
    if (trySet("de_DE.UTF-8")) return "de_DE.UTF-8";
    return std::string();
}

void leaveCommaLocale() { std::setlocale(LC_NUMERIC, "C"); }

}  // namespace testsupport
