// This machine's addresses and hosts file, for tests of the rules that
// recognise the node's own machine under its many names.
#pragma once

#include <string>

namespace testsupport {

// The first IPv4 address of an interface that is not loopback, in dotted
// form; empty when the machine has none (a bare network namespace).
std::string interfaceAddress();

// Points CSelfAddress at a hosts file of the test's own with these lines
// for as long as it lives, then back at the system's.
class ScopedHostsFile {
public:
    explicit ScopedHostsFile(const std::string& lines);
    ~ScopedHostsFile();
    ScopedHostsFile(const ScopedHostsFile&) = delete;
    ScopedHostsFile& operator=(const ScopedHostsFile&) = delete;

private:
    std::string path_;
};

}  // namespace testsupport
