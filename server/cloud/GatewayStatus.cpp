#include "server/cloud/GatewayStatus.h"

namespace ostrel {

std::atomic<int32_t> gatewayStatus{kGatewayUnregistered};

const char* gatewayStatusName(int32_t status) {
    switch (status) {
        case kGatewayDown: return "down";
        case kGatewayConnecting: return "connecting";
        case kGatewayConnected: return "connected";
        case kGatewayDisconnected: return "disconnected";
        default: return "unregistered";
    }
}

}  // namespace ostrel
