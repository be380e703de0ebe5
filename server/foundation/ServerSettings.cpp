#include "server/foundation/ServerSettings.h"

#include <mutex>

namespace ostrel {
namespace {

// The process ends with _exit once running, so these outlive every reader.
ServerSettings& live() {
    static ServerSettings settings;
    return settings;
}

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}

std::atomic<bool> gExport{false};

}  // namespace

std::atomic<bool> serverStarted{false};
std::atomic<int64_t> serverStartTime{0};

ServerSettings settingsSnapshot() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return live();
}

void updateSettings(const std::function<void(ServerSettings&)>& change) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    change(live());
    gExport.store(live().OSTREL_EXPORT);
}

bool exportEnabled() { return gExport.load(); }

}  // namespace ostrel
