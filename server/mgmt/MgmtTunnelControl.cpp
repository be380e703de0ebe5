/*
 * Keeps the tunnel hooks behind a mutex and calls a copy of them outside the lock, so a stop that
 * waits does not hold up other callers; without a hook the tunnel counts as not running.
 */
#include "server/mgmt/MgmtTunnelControl.h"

#include <mutex>
#include <utility>

namespace ostrel {
namespace {

// Built on first use, so it does not depend on static initialisation order.
std::mutex& hooksMutex() {
    static std::mutex m;
    return m;
}

MgmtTunnelControl& hooks() {
    static MgmtTunnelControl control;
    return control;
}

MgmtTunnelControl currentHooks() {
    std::lock_guard<std::mutex> guard(hooksMutex());
    return hooks();
}

}  // namespace

void setMgmtTunnelControl(MgmtTunnelControl control) {
    std::lock_guard<std::mutex> guard(hooksMutex());
    hooks() = std::move(control);
}

void startMgmtTunnel() {
    MgmtTunnelControl control = currentHooks();
    if (control.start) control.start();
}

void stopMgmtTunnel(bool waitForStop) {
    MgmtTunnelControl control = currentHooks();
    if (control.stop) control.stop(waitForStop);
}

bool mgmtTunnelRunning() {
    MgmtTunnelControl control = currentHooks();
    return control.running ? control.running() : false;
}

}  // namespace ostrel
