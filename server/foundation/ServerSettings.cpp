#include "server/foundation/ServerSettings.h"

#include "platform/Mutex.h"

namespace ostrel {
namespace {

Mutex gSettingsMutex;

// The process ends with _exit once running, so these outlive every reader.
ServerSettings& live() OSTREL_REQUIRES(gSettingsMutex) {
    static ServerSettings settings;
    return settings;
}

std::atomic<bool> gExport{false};

}  // namespace

std::atomic<bool> serverStarted{false};
std::atomic<int64_t> serverStartTime{0};

ServerSettings settingsSnapshot() {
    MutexLock lock(gSettingsMutex);
    return live();
}

void updateSettings(const std::function<void(ServerSettings&)>& change) {
    MutexLock lock(gSettingsMutex);
    change(live());
    gExport.store(live().OSTREL_EXPORT);
}

bool exportEnabled() { return gExport.load(); }

}  // namespace ostrel
