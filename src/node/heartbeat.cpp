#include "node/heartbeat.h"

#include "ledger/wallet.h"

#include <mutex>
#include <utility>

std::atomic<bool> CHeartbeat::isRunning{true};

namespace {

CDailyCycle& cycle() {
    static CDailyCycle daily(CHeartbeat::isRunning);
    return daily;
}

std::mutex g_keyMutex;    // guards g_publicKey
std::string g_publicKey;  // what the thread last read

}  // namespace

void CHeartbeat::heartbeatThread(int, char**) {
    // Only the public key is kept across cycles: nothing here signs.
    cycle().run(
        [] {
            if (!CWallet::fileExists(CWallet::LEGACY_WALLET_FILE)) return;
            std::string privateKey, publicKey;
            if (!CWallet::readCreatorAccount(privateKey, publicKey)) return;
            std::lock_guard<std::mutex> lock(g_keyMutex);
            g_publicKey = publicKey;
        },
        [] {});
}

void CHeartbeat::stop() {
    if (isRunning.load()) cycle().stop();
}

std::string CHeartbeat::currentPublicKey() {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    return g_publicKey;
}

void CHeartbeat::setWait(CDailyCycle::wait_function wait) { cycle().setWait(std::move(wait)); }
