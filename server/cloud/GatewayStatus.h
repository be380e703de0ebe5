// How the reverse tunnel stands: one process-wide value, written by the tunnel client and
// the thread that starts or stops it, read by the status routes. Plain atomic loads and
// stores; no read-modify-write.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel {

enum GatewayStatus : int32_t {
    kGatewayUnregistered = 0,
    kGatewayDown = 1,
    kGatewayConnecting = 2,
    kGatewayConnected = 3,
    kGatewayDisconnected = 4,
};

extern std::atomic<int32_t> gatewayStatus;

// "unregistered", "down", "connecting", "connected", "disconnected"; "unregistered" for any
// other value.
const char* gatewayStatusName(int32_t status);

}  // namespace ostrel
