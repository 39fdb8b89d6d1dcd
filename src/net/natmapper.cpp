#include "net/natmapper.h"

#include <mutex>

namespace {
CNatMapper::status g_status;
std::mutex g_statusMutex;
}  // namespace

CNatMapper::CNatMapper() = default;

CNatMapper::~CNatMapper() { stop(); }

bool CNatMapper::start(std::int32_t p, std::int32_t lease) {
    if (p < 1 || p > 65535) {
        updateStatus(true, false, p, p, "", "", "invalid node port");
        return false;
    }
    if (active.load()) return true;
    port = p;
    lease_seconds = lease <= 300 ? 3600 : lease;
    active.store(true);
    updateStatus(true, false, port, port, "", "", "starting");
    mapOnce();
    return true;
}

void CNatMapper::stop() {
    if (!active.exchange(false)) return;
    if (worker.joinable()) worker.join();
    clearMapping();
}

CNatMapper::status CNatMapper::currentStatus() {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    return g_status;
}

bool CNatMapper::mapOnce() {
    updateStatus(true, false, port, port, "", "", "automatic router mapping unavailable");
    return false;
}

void CNatMapper::run() {}

void CNatMapper::clearMapping() { updateStatus(false, false, port, port, "", "", "disabled"); }

void CNatMapper::updateStatus(bool enabled, bool mapped, std::int32_t internal_port, std::int32_t external_port,
                              const std::string& method, const std::string& external_address,
                              const std::string& message) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_status = status{enabled, mapped, internal_port, external_port, method, external_address, message};
}
