/*
 * Keeps the creator account's public key up to date through one process-wide daily cycle whose
 * refresh step reads the wallet and whose action is empty; other threads get a copy of the key
 * under g_keyMutex.
 */
#include "node/heartbeat.h"

#include "ledger/threadsafety.h"
#include "ledger/wallet.h"

#include <utility>

std::atomic<bool> CHeartbeat::isRunning{true};

namespace {

CDailyCycle& cycle() {
    static CDailyCycle daily(CHeartbeat::isRunning);
    return daily;
}

CMutex g_keyMutex;
std::string g_publicKey GUARDED_BY(g_keyMutex);  // what the thread last read

}  // namespace

void CHeartbeat::heartbeatThread(int, char**) {
    // Only the public key is kept across cycles: nothing here signs.
    cycle().run(
        [] {
            if (!CWallet::fileExists(CWallet::LEGACY_WALLET_FILE)) return;
            std::string privateKey, publicKey;
            if (!CWallet::readCreatorAccount(privateKey, publicKey)) return;
            // Taken only after the wallet has been read, so file access does not hold up
            // currentPublicKey.
            CLockGuard lock(g_keyMutex);
            g_publicKey = publicKey;
        },
        [] {});
}

void CHeartbeat::stop() {
    if (isRunning.load()) cycle().stop();
}

std::string CHeartbeat::currentPublicKey() {
    CLockGuard lock(g_keyMutex);
    return g_publicKey;
}

void CHeartbeat::setWait(CDailyCycle::wait_function wait) { cycle().setWait(std::move(wait)); }
