#include "support/nodeprocess.h"

#include <ctime>

#include "chain/store/blockdb.h"
#include "chain/store/userdb.h"
#include "ledger/filelogger.h"
#include "support/loopbackclient.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/polluntil.h"

namespace testsupport {

std::string varnelBinary() { return std::string(VARNEL_BINARY_DIR) + "/varnel"; }

namespace {

// The lowest port the kernel hands out to outgoing connections
// ("ip_local_port_range"); 32768 when it cannot be read.
unsigned short lowestEphemeralPort() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(in >> low) || low <= 1024 || low > 65535) low = 32768;
    return static_cast<unsigned short>(low);
}

// Whether a listener could bind 127.0.0.1:port now.
bool bindsOnLoopback(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

}  // namespace

// A port the node binds only later, so it is drawn below the ephemeral range:
// there no outgoing connection of the nodes under test (nor of a second suite
// beside this one) takes it as its own local port in the meantime, which a
// port the kernel picked from that range does under load. The draw is random,
// so two suites side by side rarely draw the same one, and a port is never
// handed out twice by one test process.
unsigned short freeLoopbackPort() {
    static std::mutex lock;
    static std::set<unsigned short> given;
    static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    const unsigned short high = lowestEphemeralPort();
    const unsigned short low = high > 12000 ? 10000 : 1025;
    std::lock_guard<std::mutex> guard(lock);
    std::uniform_int_distribution<unsigned> pick(low, high - 1u);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<unsigned short>(pick(draw));
        if (given.count(port) || !bindsOnLoopback(port)) continue;
        given.insert(port);
        return port;
    }
    return 0;
}

std::vector<unsigned short> listeningPorts(pid_t pid) {
    // The inodes of the process's sockets.
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    // Lines of "sl local rem st tx:rx tr:when retrnsmt uid timeout inode":
    // a listener has state 0A; the local address ends in ":" and the port.
    std::set<unsigned short> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode;
            if (state != "0A" || inodes.count(inode) == 0) continue;
            ports.insert(static_cast<unsigned short>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return std::vector<unsigned short>(ports.begin(), ports.end());
}

NodeProcess::NodeProcess(const std::string& dir, const std::vector<std::string>& args, input in,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::vector<std::string>& wrapper) {
    int inFds[2] = {-1, -1}, outFds[2] = {-1, -1}, errFds[2] = {-1, -1};
    terminal_ = in == input::terminal;
    if (terminal_) {
        inputFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (inputFd_ < 0 || grantpt(inputFd_) != 0 || unlockpt(inputFd_) != 0) return;
        slaveName_ = ptsname(inputFd_);
    } else {
        if (in == input::pipe && pipe2(inFds, O_CLOEXEC) != 0) return;
        if (pipe2(outFds, O_CLOEXEC) != 0 || pipe2(errFds, O_CLOEXEC) != 0) return;
    }

    std::vector<std::string> argvText = wrapper;
    argvText.push_back(varnelBinary());
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        if (terminal_) {
            // Not the controlling terminal: closing the master ends the input
            // instead of hanging the node up.
            const int slave = open(slaveName_.c_str(), O_RDWR | O_NOCTTY);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
        } else {
            const int devnull = open("/dev/null", O_RDONLY);
            dup2(in == input::pipe ? inFds[0] : devnull, 0);
            dup2(outFds[1], 1);
            dup2(errFds[1], 2);
        }
        for (const auto& [name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        // The node inherits only its standard streams: a test's listening
        // socket left open in it would keep answering connects after the
        // test closed it, so a peer "going down" would hang instead.
        close_range(STDERR_FILENO + 1, ~0U, 0);
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (wrapper.empty())
            execv(argv[0], argv.data());
        else
            execvp(argv[0], argv.data());
        _exit(127);
    }
    if (terminal_) {
        readers_.emplace_back([this] { collect(inputFd_, out_); });
        return;
    }
    if (in == input::pipe) {
        close(inFds[0]);
        inputFd_ = inFds[1];
    }
    close(outFds[1]);
    close(errFds[1]);
    const int outRead = outFds[0], errRead = errFds[0];
    readers_.emplace_back([this, outRead] {
        collect(outRead, out_);
        close(outRead);
    });
    readers_.emplace_back([this, errRead] {
        collect(errRead, err_);
        close(errRead);
    });
}

NodeProcess::~NodeProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitExit(10000);
    }
    if (inputFd_ >= 0 && !terminal_) close(inputFd_);
    for (std::thread& t : readers_)
        if (t.joinable()) t.join();
    if (inputFd_ >= 0 && terminal_) close(inputFd_);
}

void NodeProcess::collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Bounded waits, so the thread notices a child that is gone.
        const int ready = poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (exited_ && terminal_) return;
            continue;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;  // end of the pipe, or EIO on a terminal whose child is gone
        }
        std::lock_guard<std::mutex> lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
        grew_.notify_all();
    }
}

bool NodeProcess::send(const std::string& bytes) {
    if (inputFd_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(inputFd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void NodeProcess::closeInput() {
    if (inputFd_ >= 0 && !terminal_) {
        close(inputFd_);
        inputFd_ = -1;
    }
}

bool NodeProcess::waitRawMode(int timeoutMs) {
    if (!terminal_) return false;
    const int fd = open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool raw = testsupport::pollUntil(
        [fd] {
            termios t{};
            return tcgetattr(fd, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(2));
    close(fd);
    return raw;
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

bool NodeProcess::waitForOutput(const std::string& text, int timeoutMs) { return waitForCount(text, 1, timeoutMs); }

bool NodeProcess::waitForCount(const std::string& text, std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return occurrences(terminal_ ? screenText(out_) : out_, text) >= count; });
}

std::string NodeProcess::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminal_ ? screenText(out_) : out_;
}

std::string NodeProcess::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

int NodeProcess::waitExit(int timeoutMs) {
    if (exited_) return status_;
    int status = 0;
    pid_t done = 0;
    testsupport::pollUntil(
        [&] {
            done = waitpid(pid_, &status, WNOHANG);
            return done != 0;
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(5));
    if (done != pid_) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exited_ = true;
        status_ = status;
        grew_.notify_all();
    }
    // Everything the child wrote is collected once its readers end: at the
    // end of each pipe, or when a terminal has gone quiet.
    for (std::thread& t : readers_)
        if (t.joinable()) t.join();
    return status;
}

void NodeProcess::signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

std::string withoutBuilderWaitLines(std::string text, int* headings) {
    // The heading, with the best peer's tip when the node has peers; the
    // spinner's frames (a frame, the local tip, "-" and the peer's tip or
    // "waiting for genesis"), each after "\r" off a terminal, with the line
    // end that ends them; and around them, off a terminal, a prompt that
    // they cut off (">" and a line end) and the prompt written again after
    // them.
    static const std::string headingText =
        "Synchronizing blockchain\\.\n Latest local block: -?[0-9]+( peer latest block: -?[0-9]+)?\n";
    static const std::string framesText =
        "(\r?Synchronizing: [|/-] -?[0-9]+-(-?[0-9]+|waiting for genesis(: no configured peer answers)?))+\n?";
    static const std::regex heading(headingText);
    static const std::regex waitLines("(>\n)?((" + headingText + ")|(" + framesText + "))+(>)?");
    if (headings)
        *headings = static_cast<int>(
            std::distance(std::sregex_iterator(text.begin(), text.end(), heading), std::sregex_iterator()));
    std::string kept;
    std::size_t from = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), waitLines); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        kept += text.substr(from, static_cast<std::size_t>(m.position(0)) - from);
        // A prompt cut off and written again is one prompt.
        const bool cut = m[1].matched, again = m[m.size() - 1].matched;
        kept += again ? ">" : cut ? ">\n" : "";
        from = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    return kept + text.substr(from);
}

bool waitForQuietOutput(NodeProcess& process, const std::string& text, int timeoutMs) {
    return pollUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                     [&] { return withoutBuilderWaitLines(process.output()).find(text) != std::string::npos; });
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string sendWhenSpendable(const TestNode& from, const std::string& recipient, const std::string& amount,
                              std::chrono::seconds within) {
    std::string sent;
    pollUntil(std::chrono::steady_clock::now() + within, [&] {
        sent =
            nodeApi(from.port, "POST", "/api/wallet/send", "recipient=" + recipient + "&amount=" + amount + "&fee=0");
        return jsonField(sent, "status") == "ok";
    });
    return sent;
}

std::string nodeApi(unsigned short port, const std::string& method, const std::string& path, const std::string& body) {
    std::string request = method + " " + path + " HTTP/1.0\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    const std::string answer = exchange(port, request, 5000);
    const auto start = answer.find("\r\n\r\n");
    const bool good = answer.rfind("HTTP/1.0 200", 0) == 0 || answer.rfind("HTTP/1.0 202", 0) == 0;
    if (!good || start == std::string::npos) return std::string();
    return answer.substr(start + 4);
}

std::string jsonField(const std::string& json, const std::string& name) {
    const std::string opening = "\"" + name + "\":\"";
    const auto at = json.find(opening);
    if (at == std::string::npos) return std::string();
    const auto start = at + opening.size();
    const auto end = json.find('"', start);
    return end == std::string::npos ? std::string() : json.substr(start, end - start);
}

TestNode::TestNode(const std::string& prefix, const std::string& tag)
    : name(tag), dir(prefix + tag), port(freeLoopbackPort()), url("http://127.0.0.1:" + std::to_string(port)) {}

void TestNode::start() {
    process = std::make_unique<NodeProcess>(dir.path(), args, NodeProcess::input::none, env, wrapper);
}

std::string TestNode::log() const { return name + ":\n" + (process ? process->output() + process->errors() : ""); }

std::string TestNode::logFile() const { return slurp(dir.path() + "/" + CFileLogger::currentLogFileName()); }

std::string TestNode::publicKey() const {
    const std::string wallet = slurp(dir.path() + "/wallet.dat");
    const auto at = wallet.find("public:");
    return at == std::string::npos ? std::string() : wallet.substr(at + 7, 66);
}

std::string TestNode::privateKey() const {
    const std::string wallet = slurp(dir.path() + "/wallet.dat");
    const auto at = wallet.find("private:");
    return at == std::string::npos ? std::string() : wallet.substr(at + 8, 64);
}

void TestNode::stop() {
    if (!process) return;
    process->signal(SIGTERM);
    process->waitExit(15000);
}

bool startLeaderAndFollowers(TestNode& leader, const std::vector<TestNode*>& followers, const std::string& network,
                             std::string& why) {
    const long now = static_cast<long>(std::time(nullptr));
    leader.args = {"genesis",      network,    "--node-port", std::to_string(leader.port),
                   "--public-url", leader.url, "--headless"};
    leader.env = {{"HOME", leader.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", std::to_string(13 - now % 15)}};
    for (TestNode* n : followers) {
        n->args = {"--node-port", std::to_string(n->port), "--public-url", n->url, "--peer", leader.url, "--headless"};
        n->env = {{"HOME", n->dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    }
    leader.start();
    if (!leader.process->waitForOutput(" Headless mode.          [on] \n")) {
        why = leader.log();
        return false;
    }
    for (TestNode* n : followers) n->start();
    for (TestNode* n : followers)
        if (!n->process->waitForOutput(" Local peer sync.        1 peer(s)\n")) {
            why = n->log();
            return false;
        }
    return true;
}

std::int64_t latestBlockOf(unsigned short port) {
    const std::string id = jsonField(nodeApi(port, "GET", "/api/status"), "latest_block_id");
    return id.empty() ? -2 : std::stoll(id);
}

void inStoreOf(const std::string& dir, const std::function<void()>& fn) {
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    const char* home = std::getenv("HOME");
    const std::string oldHome = home == nullptr ? "" : home;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("HOME", dir.c_str(), 1);
    CBlockDB::closeDatabase();
    CUserDB::closeDatabase();
    fn();
    CBlockDB::closeDatabase();
    CUserDB::closeDatabase();
    setenv("HOME", oldHome.c_str(), 1);
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace testsupport
