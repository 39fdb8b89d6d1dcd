// The node program from its command line to its exit: the start-up sequence
// (banner, GUI request, block database, log, reset request, settings,
// wallet, status block, genesis check, networking, best-chain rebuild,
// worker threads), then the console or the wait for a termination signal,
// then the ordered stop.
#pragma once

#include <atomic>
#include <csignal>

// Set to 1 by requestShutdown; polled by the headless and service-mode wait
// loops. Nothing clears it. A lock-free atomic, so that the handler's write
// is safe in a signal handler and ordered for the thread that polls it,
// whichever thread the signal lands on.
extern std::atomic<int> g_shutdown_requested;
static_assert(std::atomic<int>::is_always_lock_free, "the shutdown flag is set from a signal handler");

// The handler of SIGINT and SIGTERM while the node waits without a console:
// sets g_shutdown_requested and nothing else.
extern "C" void requestShutdown(int signal);

class CNodeRuntime {
public:
    // Runs the node; the result is the process's exit status: 0 after a
    // normal stop or a requested GUI launch, 1 when the GUI could not be
    // launched, when the block database cannot be opened, and after "reset",
    // kUsageStatus when the command line holds a mistake.
    static int run(int argc, char** argv);

    // The exit status of a command line with a mistake: the mistakes and
    // the usage are written to standard error and nothing else is done.
    static constexpr int kUsageStatus = 2;

    // The environment variable through which tests shift the network clock:
    // whole seconds added to the network time offset at start-up, so that a
    // test can start a node just before a slot boundary instead of waiting
    // for real slots. Nothing else about time can be changed from outside.
    static constexpr const char* kTimeOffsetVariable = "VARNEL_NETWORK_TIME_OFFSET";
};
