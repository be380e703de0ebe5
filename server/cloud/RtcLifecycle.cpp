#include "server/cloud/RtcLifecycle.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "platform/CudaRuntime.h"
#include "platform/Mutex.h"
#include "platform/SystemProbe.h"
#include "server/cloud/GatewayStatus.h"
#include "server/cloud/Registration.h"
#include "server/cloud/RtcText.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ServerSettings.h"
#include "server/outbound/CloudHosts.h"

namespace ostrel {
namespace {

constexpr int32_t kTunnelTimeoutMs = 5000;

// The thread works on a raw pointer to client, so client must stay alive until thread has been
// joined.
struct Lifecycle {
    Mutex mu;
    std::unique_ptr<rtc::RtcClient> client OSTREL_GUARDED_BY(mu);
    std::thread thread OSTREL_GUARDED_BY(mu);
};

Lifecycle& lifecycle() {
    static Lifecycle* state = new Lifecycle;  // never destroyed: the client thread may outlive main
    return *state;
}

// Kept outside Lifecycle so that rtcClientRunning can answer without waiting for a stop that holds
// the mutex during its join.
std::atomic<bool> rtcRunning{false};
std::atomic<bool> rtcStopRequested{false};

// Must not lock Lifecycle::mu: endClient holds it while joining, so a callback waiting for it
// would block the join.
void onRtcState(rtc::RtcState state) {
    switch (state) {
        case rtc::RtcState::Connecting: gatewayStatus.store(kGatewayConnecting); break;
        case rtc::RtcState::Connected: gatewayStatus.store(kGatewayConnected); break;
        case rtc::RtcState::Disconnected: gatewayStatus.store(kGatewayDisconnected); break;
    }
}

void rtcClientThread(rtc::RtcClient* client) {
    logLine(LogLevel::Summary, "[RTC] 클라이언트 스레드 시작");
    logLine(LogLevel::Summary, "[RTC] run() 진입");
    // An exception that left the thread function would end the process through std::terminate, so
    // each kind is logged and swallowed here.
    try {
        client->run();
        logLine(LogLevel::Summary, "[RTC] run() 정상 종료");
    } catch (const std::bad_alloc& e) {
        logLine(LogLevel::Error, "[RTC] bad_alloc 예외: %s", e.what());
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[RTC] 예외 발생: %s", e.what());
    } catch (...) {
        logLine(LogLevel::Error, "[RTC] 알 수 없는 예외 발생");
    }
    rtcRunning.store(false);
    // After a stop the user asked for, the status is left to stopRtcClient, which sets "down" once
    // the join returns.
    if (!rtcStopRequested.load()) gatewayStatus.store(kGatewayDisconnected);
    logLine(LogLevel::Summary, "[RTC] 클라이언트 스레드 종료");
}

// The order matters: stop makes run() return, join waits until the thread no longer uses the
// pointer, and only then is the client freed. Does nothing without a client.
void endClient(Lifecycle& l) OSTREL_REQUIRES(l.mu) {
    if (!l.client) return;
    l.client->stop();
    if (l.thread.joinable()) l.thread.join();
    l.client.reset();
}

// Sysname "Linux", release "6.1" and pretty name "Distro 12" give "Linux 6.1 (Distro 12)"; empty
// parts are left out together with their space or brackets.
std::string osText() {
    const platform::OsRelease os = platform::systemProbe().osRelease();
    std::string text = os.sysname.empty() ? "Linux" : os.sysname;
    if (!os.release.empty()) text += " " + os.release;
    const std::string distribution = os.prettyName.empty() ? os.name : os.prettyName;
    if (!distribution.empty()) text += " (" + distribution + ")";
    return text;
}

}  // namespace

std::string deviceDescriptionJson() {
    OrderedJson devices = OrderedJson::array();
    for (const platform::CudaDevice& d : platform::cudaDevices(platform::cudaRuntime())) {
        if (!d.info) continue;
        const long long gib = std::llround(static_cast<double>(d.info->totalMemory) / (1ull << 30));
        devices.push_back(d.info->name + " " + std::to_string(gib) + "GB");
    }
    double ramGb = 0;
    if (std::optional<platform::MemoryFigures> memory = platform::systemProbe().memory())
        ramGb = std::round(static_cast<double>(memory->totalBytes) / (1ull << 30) * 10.0) / 10.0;
    OrderedJson description;
    description["devices"] = devices;
    description["os"] = osText();
    description["ram_gb"] = ramGb;
    return dumpCompact(description);
}

rtc::RtcConfig rtcConfigFromSettings() {
    const ServerSettings s = settingsSnapshot();
    rtc::RtcConfig config;
    config.rtsHost = s.RTS_HOST;
    config.rtsPort = s.rtsPort;
    // A colon means the setting carries its own port, which then replaces rtsPort.
    if (s.RTS_HOST.find(':') != std::string::npos) {
        HostPort hostPort = parseHostSetting(s.RTS_HOST, "RTS_HOST");
        config.rtsHost = hostPort.host;
        config.rtsPort = hostPort.port;
    }
    config.uuid = s.OSTREL_ID;
    config.key = rtc::sha256Bytes(s.OSTREL_TOKEN);
    config.localPort = s.SERV_PORT;
    config.timeoutMs = kTunnelTimeoutMs;
    config.localAccessToken = s.OSTREL_TOKEN;
    config.localHostname = machineHostName();
    config.deviceSpecs = rtc::base64Encode(deviceDescriptionJson());
    config.onState = onRtcState;
    return config;
}

void startRtcClient() {
    Lifecycle& l = lifecycle();
    MutexLock lock(l.mu);
    // Done before the settings are checked, so a host that has since been cleared still ends the
    // old client.
    endClient(l);
    if (settingsSnapshot().RTS_HOST.empty()) {
        logLine(LogLevel::Warn, "[RTC] startRtcClient: rts_host 가 비어 있어 기동 불가");
        rtcRunning.store(false);
        gatewayStatus.store(kGatewayUnregistered);
        return;
    }
    rtcStopRequested.store(false);
    rtc::RtcConfig config;
    try {
        config = rtcConfigFromSettings();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[RTC] startRtcClient: %s", e.what());
        rtcRunning.store(false);
        gatewayStatus.store(kGatewayUnregistered);
        return;
    }
    // Copied for the log line below, because config is moved into the client.
    const std::string host = config.rtsHost;
    const int32_t port = config.rtsPort;
    const std::string uuid = config.uuid;
    l.client = std::make_unique<rtc::RtcClient>(std::move(config));
    // Both values are set before the thread exists; set afterwards, they could overwrite what a
    // quickly ending thread has stored.
    rtcRunning.store(true);
    gatewayStatus.store(kGatewayConnecting);
    l.thread = std::thread(rtcClientThread, l.client.get());
    logLine(LogLevel::Summary, "[RTC] 클라이언트 기동: %s:%d uuid=%s", host.c_str(), port, uuid.c_str());
}

void stopRtcClient(bool userRequested) {
    Lifecycle& l = lifecycle();
    MutexLock lock(l.mu);
    // Set before the join so that the ending thread already sees it and doesn't report
    // "disconnected".
    if (userRequested) rtcStopRequested.store(true);
    if (l.client) {
        logLine(LogLevel::Summary, "[RTC] 클라이언트 중지 요청");
        endClient(l);
    }
    rtcRunning.store(false);
    if (userRequested) gatewayStatus.store(kGatewayDown);
    logLine(LogLevel::Summary, "[RTC] 클라이언트 중지 완료");
}

bool rtcClientRunning() { return rtcRunning.load(); }

}  // namespace ostrel
