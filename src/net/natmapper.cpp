/*
 * Keeps a TCP port mapped on the local router while the mapper is active, and publishes the
 * outcome as one process-wide status. A start makes the first attempt on the caller's thread, then
 * hands renewal to a worker that repeats the same attempt about halfway through each lease. An
 * attempt goes from native NAT-PMP to native UPnP, then to the command-line tools, and ends at the
 * first success. The atomic active flag ties it together: clearing it ends the worker's wait and a
 * running tool, after which the mapping is removed.
 */
#include "net/natmapper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "ledger/textutil.h"

extern char** environ;

namespace {

// Shared by all instances, so the last writer's status is the one readers see.
CNatMapper::status g_status;  // the published status, guarded by g_statusMutex
std::mutex g_statusMutex;

// A running tool's output and the flag are looked at this often.
constexpr int kToolPollMs = 100;

// Returned in place of tool output, so it must contain no success phrase; it can then serve
// directly as the status message.
const char* const kTimedOut = "router tool timed out";

// Closes a descriptor on every path.
struct fd_guard {
    // A value of -1 means already closed, so the destructor leaves it alone.
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

CNatMapper::CNatMapper() = default;

CNatMapper::CNatMapper(const options& s) : settings(s) {}

// Stopping here also joins the worker, since destroying a joinable std::thread would terminate the
// process.
CNatMapper::~CNatMapper() { stop(); }

// A request at or below the minimum, including zero or a negative value, gets the default lease
// rather than the minimum.
std::int32_t CNatMapper::leaseFor(std::int32_t requested) {
    return requested <= routerlimits::min_lease_seconds ? routerlimits::default_lease_seconds : requested;
}

// Half the lease leaves time to retry before expiry. For example, 3600 gives 1800 unless the
// minimum is larger.
std::int32_t CNatMapper::renewalWaitSeconds(std::int32_t lease) {
    return std::max(lease / 2, routerlimits::min_lease_seconds);
}

bool CNatMapper::start(std::int32_t p, std::int32_t lease) {
    if (p < 1 || p > 65535) {
        updateStatus(true, false, p, p, "", "", "invalid node port");
        return false;
    }
    // A second start while active succeeds without adopting the new port or lease.
    if (active.load()) return true;
    port = p;
    lease_seconds = leaseFor(lease);
    // Must be set before the first attempt, because the UPnP and tool steps give up when the flag
    // is false.
    active.store(true);
    updateStatus(true, false, port, port, "", "", "starting");
    mapOnce();
    worker = std::thread(&CNatMapper::run, this);
    return true;
}

void CNatMapper::stop() {
    // The exchange lets just one caller do the shutdown; a mapper that is not active has nothing
    // to undo.
    if (!active.exchange(false)) return;
    // Join before clearing, otherwise a renewal still in progress could recreate the mapping after
    // its removal.
    if (worker.joinable()) worker.join();
    clearMapping();
}

CNatMapper::status CNatMapper::currentStatus() {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    return g_status;
}

bool CNatMapper::mapOnce() {
    std::string address;
    std::string pmpMessage;
    if (natpmp::mapWithNativeNatPmp(settings.natpmp, port, lease_seconds, address, pmpMessage)) {
        updateStatus(true, true, port, port, "NAT-PMP", address, "mapped");
        return true;
    }
    std::string upnpMessage;
    if (upnp::mapWithNativeUpnp(settings.upnp, port, lease_seconds, address, upnpMessage, &active)) {
        updateStatus(true, true, port, port, "UPnP", address, "mapped");
        return true;
    }
    const std::string upnpc = findTool("upnpc");
    const std::string natpmpc = findTool("natpmpc");
    const std::string portText = std::to_string(port);
    std::string output;
    std::string toolMessage;
    // The flag is checked again because a stop may have arrived during the native attempts.
    if (!upnpc.empty() && active.load()) {
        output = runCommand({upnpc, "-r", portText, "TCP"}, settings.tool_timeout_ms, &active);
        if (outputLooksSuccessful(output)) {
            updateStatus(true, true, port, port, "UPnP", parseExternalIp(output), "mapped");
            return true;
        }
        // Saved because the next tool overwrites the output, and its own may turn out empty.
        toolMessage = lastLine(output);
    }
    if (!natpmpc.empty() && active.load()) {
        output = runCommand({natpmpc, "-a", portText, portText, "tcp", std::to_string(lease_seconds)},
                            settings.tool_timeout_ms, &active);
        if (outputLooksSuccessful(output)) {
            updateStatus(true, true, port, port, "NAT-PMP", parseExternalIp(output), "mapped");
            return true;
        }
    }
    // The last tool's final line is preferred, then the earlier tool's, then the native UPnP and
    // NAT-PMP messages. With no tool installed, only the native messages are considered.
    std::string text = lastLine(output);
    if (upnpc.empty() && natpmpc.empty()) {
        text = !upnpMessage.empty()  ? upnpMessage
               : !pmpMessage.empty() ? pmpMessage
                                     : "automatic router mapping unavailable";
    } else if (text.empty()) {
        text = !toolMessage.empty() ? toolMessage : !upnpMessage.empty() ? upnpMessage : pmpMessage;
        if (text.empty()) text = "router refused automatic port mapping";
    }
    updateStatus(true, false, port, port, "", "", text);
    return false;
}

void CNatMapper::run() {
    while (active.load()) {
        const std::int32_t steps = renewalWaitSeconds(lease_seconds);
        // Sleeping in short steps lets a stop be noticed within one step instead of after half a
        // lease.
        for (std::int32_t step = 0; step < steps && active.load(); ++step)
            std::this_thread::sleep_for(std::chrono::milliseconds(settings.wait_step_ms));
        if (active.load()) mapOnce();
    }
}

// Tries every removal route, since the method that made the mapping is not remembered; results are
// ignored.
void CNatMapper::clearMapping() {
    std::string address;
    std::string message;
    // A lifetime of zero is NAT-PMP's request to delete a mapping.
    natpmp::mapWithNativeNatPmp(settings.natpmp, port, 0, address, message);
    upnp::clearNativeUpnpMapping(settings.upnp, port);
    const std::string upnpc = findTool("upnpc");
    // No flag is passed: it is already false here and would abandon the tool at once.
    if (!upnpc.empty()) runCommand({upnpc, "-d", std::to_string(port), "TCP"}, settings.tool_timeout_ms);
    updateStatus(false, false, port, port, "", "", "disabled");
}

void CNatMapper::updateStatus(bool enabled, bool mapped, std::int32_t internal_port, std::int32_t external_port,
                              const std::string& method, const std::string& external_address,
                              const std::string& message) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_status = status{enabled, mapped, internal_port, external_port, method, external_address, message};
}

std::string CNatMapper::findTool(const std::string& name) const {
    return settings.tool_path_given ? findExecutable(name, settings.tool_path.c_str()) : findExecutable(name);
}

// Returns the first executable match, or an empty string. Directories in the given list come
// before the two added ones; a null or empty list selects the built-in set.
std::string CNatMapper::findExecutable(const std::string& name, const char* pathValue) {
    const std::string list = pathValue != nullptr && pathValue[0] != '\0'
                                 ? std::string(pathValue) + ":/usr/local/bin:/opt/homebrew/bin"
                                 : std::string("/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        // Empty entries are skipped, so "/a::/b" searches only /a and /b, not the current
        // directory.
        if (end > at) {
            const std::string candidate = list.substr(at, end - at) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        at = end + 1;
    }
    return std::string();
}

std::string CNatMapper::findExecutable(const std::string& name) { return findExecutable(name, std::getenv("PATH")); }

std::string CNatMapper::runCommand(const std::vector<std::string>& argv, int timeoutMs,
                                   const std::atomic<bool>* keepGoing) {
    if (argv.empty()) return std::string();
    int pipeFds[2];
    // Close-on-exec keeps the original descriptors out of the tool; the copies made by dup2 stay
    // open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string();
    fd_guard readEnd{pipeFds[0]};
    fd_guard writeEnd{pipeFds[1]};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::string();
    const bool ready = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                       posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO) == 0 &&
                       posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO) == 0;
    // These pointers borrow from argv, which must outlive the spawn call; the null ends the list.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const bool started = ready && posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return std::string();
    // While the parent holds a write end, reading can never reach end of file. The -1 prevents a
    // second close.
    close(writeEnd.fd);
    writeEnd.fd = -1;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string output;
    bool open = true;     // the output pipe has not reached its end
    bool reaped = false;  // the tool ended and was waited for
    bool expired = false;
    bool abandoned = false;
    while (open || !reaped) {
        if (keepGoing != nullptr && !keepGoing->load()) {
            abandoned = true;
            break;
        }
        const long left =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) {
            expired = true;
            break;
        }
        if (!reaped) {
            int waitStatus = 0;
            // Checked before polling: once the tool has ended, everything it wrote is already in
            // the pipe, so an empty poll means it is drained.
            reaped = waitpid(pid, &waitStatus, WNOHANG) == pid;
        }
        if (!open) {
            // The tool closed its output but has not ended yet.
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd wait{readEnd.fd, POLLIN, 0};
        // Once the tool has ended, only what is already in the pipe is read:
        // a child it left behind may hold the pipe open.
        const int polled = poll(&wait, 1, reaped ? 0 : static_cast<int>(std::min<long>(left, kToolPollMs)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            if (polled < 0 || reaped) open = false;
            continue;
        }
        char buffer[255];
        const ssize_t got = read(readEnd.fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open = false;
            continue;
        }
        // Output beyond the limit is still read but dropped, so the tool does not block on a full
        // pipe. With 10 bytes of room and 255 read, 10 are kept.
        const std::size_t room = routerlimits::tool_max_output_bytes - output.size();
        output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    // Only a tool not yet waited for is killed, as a reaped pid may belong to another process. The
    // blocking wait then leaves no zombie.
    if (!reaped) {
        kill(pid, SIGKILL);
        int waitStatus = 0;
        while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {}
    }
    if (expired) return kTimedOut;
    if (abandoned) return std::string();
    return output;
}

// Judges by text, as the exit status is not kept. A failure word anywhere, in any case, outweighs
// a success phrase, and unrecognized output counts as failure.
bool CNatMapper::outputLooksSuccessful(const std::string& output) {
    const std::string lower = upnp::lowerString(output);
    for (const char* failure : {"failed", "not found", "no igd", "error", "can't", "cannot"})
        if (lower.find(failure) != std::string::npos) return false;
    for (const char* success :
         {"is redirected to internal", "AddPortMapping() returned", "Mapped public port", "mapping successful"})
        if (output.find(success) != std::string::npos) return true;
    return false;
}

std::string CNatMapper::parseExternalIp(const std::string& output) {
    const std::string address = parseAfterToken(output, "ExternalIPAddress = ");
    return address.empty() ? parseAfterToken(output, "Public IP address : ") : address;
}

// Gives the trimmed rest of the line after the first occurrence of the token, or an empty string
// if it is absent.
std::string CNatMapper::parseAfterToken(const std::string& text, const std::string& token) {
    const std::size_t at = text.find(token);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + token.size();
    const std::size_t end = text.find_first_of("\r\n", from);
    return std::string(
        textutil::trim(std::string_view(text).substr(from, end == std::string::npos ? std::string::npos : end - from)));
}

// Walks back over empty lines. For "ok\ndone\n", the first pass finds nothing after the final
// break, and the second takes positions 3 to 6, "done". A line of only blanks ends the search.
std::string CNatMapper::lastLine(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = text.find_last_of("\r\n", end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        if (end > from) return std::string(textutil::trim(std::string_view(text).substr(from, end - from)));
        if (start == std::string::npos) break;
        end = start;
    }
    return std::string();
}
