#include "server/cloud/RtcClient.h"

#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"

namespace ostrel {

void startRtcClient() {
    if (settingsSnapshot().RTS_HOST.empty()) {
        logLine(LogLevel::Warn, "[RTC] startRtcClient: rts_host 가 비어 있어 기동 불가");
        gatewayStatus.store(kGatewayUnregistered);
        return;
    }
    logLine(LogLevel::Warn, "[RTC] startRtcClient: the tunnel client is not available in this build");
    gatewayStatus.store(kGatewayDown);
}

void stopRtcClient(bool userRequested) {
    // No client runs in this build: only the status changes.
    if (userRequested) gatewayStatus.store(kGatewayDown);
    logLine(LogLevel::Summary, "[RTC] 클라이언트 중지 완료");
}

}  // namespace ostrel
