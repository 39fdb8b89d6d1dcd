// The node program run as a child process for end-to-end tests: in a
// directory of its own, with its standard input on a pipe, a
// pseudo-terminal or "/dev/null", and everything it writes collected by a
// reader thread. Every wait is a poll with a deadline; the child is stopped
// by its pid (SIGKILL in the destructor when it still runs).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/screentext.h"
#include "support/workdir.h"

namespace testsupport {

class NodeProcess {
public:
    enum class input { pipe, terminal, none };

    // Starts build/varnel with args in dir; env entries are set (an empty
    // value unsets the variable). Standard output and error are collected
    // apart, except on a terminal, where both go to it. pid() is -1 when
    // the start failed. With a wrapper, its words come first (the first one
    // found on PATH) and build/varnel and args are its arguments, as for
    // "unshare ... sh -c '...; exec \"$0\" \"$@\"'".
    NodeProcess(const std::string& dir, const std::vector<std::string>& args, input in,
                const std::vector<std::pair<std::string, std::string>>& env = {},
                const std::vector<std::string>& wrapper = {});
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes bytes to the child's input (pipe or terminal).
    bool send(const std::string& bytes);
    // Closes the child's input pipe: the end of its input.
    void closeInput();
    // On a terminal: waits until the child has switched it to raw mode
    // (canonical input and echo off), so typed keys reach its line editor.
    bool waitRawMode(int timeoutMs = 20000);

    // Waits until the collected output holds text; false on timeout.
    bool waitForOutput(const std::string& text, int timeoutMs = 20000);
    // Waits until the collected output holds text at least count times.
    bool waitForCount(const std::string& text, std::size_t count, int timeoutMs = 20000);
    // Everything collected so far (on a terminal as the screen shows it,
    // with its line ends as "\n").
    std::string output() const;
    std::string errors() const;

    // Waits for the child to end; its wait status, or -1 on timeout.
    int waitExit(int timeoutMs = 20000);
    // Sends a signal to the child.
    void signal(int sig);

private:
    void collect(int fd, std::string& into);

    pid_t pid_ = -1;
    int inputFd_ = -1;  // pipe write end or terminal master
    bool terminal_ = false;
    std::string slaveName_;  // the terminal's slave side
    int status_ = -1;
    bool exited_ = false;
    mutable std::mutex mutex_;
    std::condition_variable grew_;
    std::string out_;
    std::string err_;
    std::vector<std::thread> readers_;
};

// The output without the lines the block builder writes on a node with an
// empty store while it waits for its first blocks (the heading and the
// spinner line, with or without peers), which run alongside the console's
// and the stop's lines and fall between them, and without the console's
// prompt that they cut off and that is written again after them; headings
// (when given) receives how many headings were taken out.
std::string withoutBuilderWaitLines(std::string text, int* headings = nullptr);
// Waits until the output without those lines holds text; false on timeout.
bool waitForQuietOutput(NodeProcess& process, const std::string& text, int timeoutMs = 20000);

// A TCP port on 127.0.0.1 that was free a moment ago, drawn at random below
// the kernel's range for outgoing connections; 0 when none was found.
unsigned short freeLoopbackPort();

// The node program of this build.
std::string varnelBinary();

// The TCP ports on which a process listens (IPv4 and IPv6), from its open
// sockets and the kernel's socket tables; ascending.
std::vector<unsigned short> listeningPorts(pid_t pid);

// The body of one request to a node's API on 127.0.0.1:port (HTTP/1.0, with
// a Content-Length when body is not empty); empty unless it answered 200 or
// 202 within 5 s.
std::string nodeApi(unsigned short port, const std::string& method, const std::string& path,
                    const std::string& body = std::string());
// The text between "name":" and the next double quote; empty when absent.
std::string jsonField(const std::string& json, const std::string& name);
// Whether text holds part.
bool contains(const std::string& text, const std::string& part);
// A node's "latest_block_id" from its "/api/status"; -2 when it did not
// answer.
std::int64_t latestBlockOf(unsigned short port);
// Runs fn with dir as the working directory and HOME, and the block store
// and user index of dir open in this process (the node that owns them must
// have ended); both are closed again afterwards.
void inStoreOf(const std::string& dir, const std::function<void()>& fn);

// One node of an end-to-end test: a directory of its own under a name made
// from `prefix` and `tag`, a free loopback port and its URL; the test sets
// args and env, then start() runs build/varnel there with no input.
struct TestNode {
    std::string name;
    TempDir dir;
    unsigned short port;
    std::string url;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> wrapper;  // see NodeProcess
    std::unique_ptr<NodeProcess> process;

    TestNode(const std::string& prefix, const std::string& tag);
    void start();
    // The name, then what the process wrote to its standard output and error.
    std::string log() const;
    // The node's log file of this year, whole.
    std::string logFile() const;
    // The keys of its "wallet.dat"; empty before it wrote one.
    std::string publicKey() const;
    std::string privateKey() const;
    // SIGTERM, then up to 15 s for the process to end.
    void stop();
};

// Sends `amount` (fee 0) from the node's wallet to `recipient` through
// "/api/wallet/send" until the node accepts it, for at most `within`: a new
// network's first reward is spendable once a block follows it. The last
// answer.
std::string sendWhenSpendable(const TestNode& from, const std::string& recipient, const std::string& amount,
                              std::chrono::seconds within);

// A network of one leader and its followers on loopback, headless: the
// leader makes the genesis `network` with its clock put 13 seconds into a
// slot (so its first slot begins 2 seconds later), each follower peers with
// it on the real clock. Returns when the leader is up and every follower
// has its peer; false (with the logs in `why`) when one did not get there.
bool startLeaderAndFollowers(TestNode& leader, const std::vector<TestNode*>& followers, const std::string& network,
                             std::string& why);

}  // namespace testsupport
