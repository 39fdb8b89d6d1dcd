#include "ledger/platform.h"

#include "ledger/terminalwriter.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

std::string CPlatform::getVarnelPath() {
    // HOME is only ever used as a file system path, never handed to a shell.
    const char* home = std::getenv("HOME");
    std::string path;
    if (home == nullptr || *home == '\0')
        path = ".";
    else
        path = (std::filesystem::path(home) / "varnel").string();

    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (std::filesystem::is_directory(path, ec))
        CTerminalWriter::writeLines(CTerminalWriter::target::err, "Varnel path: " + path + "\n");
    return path;
}
