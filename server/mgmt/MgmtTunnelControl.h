// How management routes start and stop the reverse tunnel. The tunnel client lives in a
// folder of the same rank, so start-up fills these hooks; until then they do nothing.
#pragma once

#include <functional>

namespace ostrel {

struct MgmtTunnelControl {
    std::function<void()> start;
    std::function<void(bool waitForStop)> stop;
    std::function<bool()> running;  // the tunnel client runs
};

// Replaces the hooks; called once at start-up before the server accepts connections.
void setMgmtTunnelControl(MgmtTunnelControl control);

void startMgmtTunnel();
void stopMgmtTunnel(bool waitForStop);
bool mgmtTunnelRunning();

}  // namespace ostrel
