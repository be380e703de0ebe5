// The process-wide settings record and start-up state.
//
// Start-up fills the settings before other threads exist. Afterwards the runtime-properties
// fields change on request threads, so every reader takes a snapshot and every writer
// goes through updateSettings; both hold one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "server/foundation/HttpsTimeouts.h"

namespace ostrel {

inline constexpr const char* kAppVersion = "1.0.11";
inline constexpr const char* kProductName = "Ostrel";
inline constexpr const char* kPlatformName = "Quendra";

struct ServerSettings {
    std::string SERV_IP = "127.0.0.1";
    int32_t SERV_PORT = 9080;
    bool developer = false;
    int32_t logLevel = 2;
    std::string RTS_HOST;
    int32_t rtsPort = 10815;
    std::string OSTREL_ID;
    std::string OSTREL_API_KEY;
    std::string OSTREL_TOKEN;
    bool OSTREL_EXPORT = false;
    std::string DIR_NUVIK = "nuvik";
    std::string DIR_MODELS = "models";
    std::string DIR_LOGS = "logs";
    std::string WEBAPP_PUBLIC_PATH;
    std::string WEBAPP_FILE_PATH = "webapp";
    int32_t MAX_CONNECTIONS = 512;           // open HTTP connections at once
    int32_t REQUEST_HEAD_TIMEOUT_SEC = 30;   // time for a request's head
    int32_t REQUEST_BODY_WINDOW_SEC = 20;    // a body brings REQUEST_BODY_MIN_BYTES in every window
    int32_t REQUEST_BODY_MIN_BYTES = 65536;
    int32_t REQUEST_BODY_BUDGET_MB = 256;    // MiB of request bodies held at once, all connections
    std::string CLOUD_API_HOST;      // "host" or "host:port"; empty: no cloud calls
    std::string CATALOG_PROXY_HOST;  // the same form, for the catalog pass-through only
    std::string APP_ID;
    std::string API_BASE;
    std::string APP_VERSION;
    HttpsTimeouts httpsTimeouts;     // of every outgoing HTTPS exchange; not read from serv.conf
};

// A copy of the current settings, taken under the settings lock.
ServerSettings settingsSnapshot();
// Runs `change` on the live settings under the settings lock.
void updateSettings(const std::function<void(ServerSettings&)>& change);
// The export flag, readable without the lock (kept equal to OSTREL_EXPORT).
bool exportEnabled();

extern std::atomic<bool> serverStarted;
extern std::atomic<int64_t> serverStartTime;  // seconds since 1970

// Ends start-up with a process exit code.
class AppInitException : public std::runtime_error {
public:
    AppInitException(int32_t exitCode, const std::string& message) : std::runtime_error(message), code(exitCode) {}
    int32_t code;
};

}  // namespace ostrel
