// The per-user data directory: "varnel" in the home directory.
#pragma once

#include <string>

class CPlatform {
public:
    // $HOME/varnel, or "." when HOME is unset or empty. Creates the directory
    // with all missing parents and, when it then exists, writes
    // "Varnel path: <path>" and a line end to standard error. When it cannot
    // be created the path is returned all the same and nothing is written.
    static std::string getVarnelPath();
};
