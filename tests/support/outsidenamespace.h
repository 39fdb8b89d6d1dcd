// One real request from a non-loopback address, for tests of the rules that
// tell local clients from others. The work runs in a child (this test
// program again, see childtest.h) inside a user and network namespace of
// its own whose only device is its loopback device, given the documentation
// address 198.51.100.1 besides 127.0.0.1: a socket connected from that
// address is no loopback peer, and no packet can leave the namespace. (The
// kernel here may lack "dummy" devices; an extra address on the namespace's
// own loopback device serves the same end.)
#pragma once

#include <functional>
#include <string>

namespace testsupport {

extern const char kOutsideAddress[];  // "198.51.100.1"

// Enters a new user and network namespace, brings its loopback device up and
// adds kOutsideAddress to it. Empty on success, else why not.
std::string enterNamespaceWithOutsideAddress();

// One HTTP/1.0 POST of path to kOutsideAddress:port, from that address, with
// the header lines (each ended by "\r\n") and the body; the whole answer,
// empty when the connection failed.
std::string outsideRequest(unsigned short port, const std::string& path, const std::string& headers,
                           const std::string& body);

// Serves the node API of the working directory (a request_handler of ".")
// on kOutsideAddress at a port the system picks while work(port) runs, and
// stops it after: what work returns (empty: passed, else the failure), or
// why the server could not listen on that address.
std::string serveApiOnOutsideAddress(const std::function<std::string(unsigned short port)>& work);

// In the child test `serveTest`: when the environment variable `variable`
// is set, enters the namespace, runs work (empty: passed, else the failure)
// and reports on the progress pipe named by fdVariable; returns false when
// the variable is not set (the test is then to skip).
bool serveInOutsideNamespace(const char* variable, const char* fdVariable, const std::function<std::string()>& work);

// In the parent test: runs `serveTest` as the child and judges its report:
// a failure names the child's reason, a machine that forbids namespaces
// skips the test with a clear message, "P" passes.
void expectOutsideNamespaceChildPassed(const std::string& serveTest, const char* variable, const char* fdVariable);

}  // namespace testsupport
