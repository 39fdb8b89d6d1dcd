// The heartbeat worker: the daily cycle over the wallet's block-creator
// account, for the whole life of the process. It reads the account's keys
// at the start of each cycle and submits nothing: the heartbeats that reach
// the chain are queued by the block builder when one is due and by the
// console's "heartbeat" command.
#pragma once

#include <atomic>
#include <string>

#include "node/dailycycle.h"

class CHeartbeat {
public:
    // The run flag: true at program start, cleared once by stop().
    static std::atomic<bool> isRunning;

    // The thread body; the arguments are not used. Each cycle reads the
    // creator account's keys when a wallet exists (without one the previous
    // cycle's keys stay in use). Returns once the run flag is cleared, at
    // once also in the middle of a wait.
    void heartbeatThread(int argc, char** argv);
    // Clears the run flag (when set) and ends the thread's wait.
    void stop();

    // The creator account's public key as the thread last read it; empty
    // before it found a wallet.
    static std::string currentPublicKey();

    // Replaces the thread's waits (tests); empty restores the real ones.
    static void setWait(CDailyCycle::wait_function wait);
};
