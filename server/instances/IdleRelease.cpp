#include "server/instances/IdleRelease.h"

#include <string>

#include "server/foundation/Clock.h"
#include "server/foundation/EventManager.h"
#include "server/foundation/Logger.h"
#include "server/instances/NuvikManager.h"

namespace ostrel {

namespace {

// Unloads the instance when its idle policy has expired; returns the idle minutes and the
// policy's minutes through the arguments.
bool releaseIfExpired(Nuvik& nuvik, int64_t now, long long& idleMinutes, int32_t& policyMinutes) {
    MutexLock guard(nuvik.lock);
    if (!nuvik.engine || nuvik.state.load() != kNuvikIdle) return false;
    ReleasePolicy policy = nuvik.releasePolicy();
    if (policy.mode != "idle") return false;
    const int64_t last = nuvik.lastActiveAt.load();
    if (last <= 0) return false;
    const int64_t idleMs = now - last;
    if (idleMs < static_cast<int64_t>(policy.minutes) * 60000) return false;
    nuvik.engine.reset();
    nuvik.resetLoadFields();
    idleMinutes = static_cast<long long>(idleMs / 60000);
    policyMinutes = policy.minutes;
    return true;
}

}  // namespace

void releaseIdleInstances() {
    releaseIdleInstances(nowMs());
}

void releaseIdleInstances(int64_t now) {
    if (!nuvikManager) return;
    for (const std::shared_ptr<Nuvik>& nuvik : nuvikManager->list()) {
        long long idleMinutes = 0;
        int32_t policyMinutes = 0;
        if (!releaseIfExpired(*nuvik, now, idleMinutes, policyMinutes)) continue;
        const std::string& id = nuvik->config.nuvikId;
        logLine(LogLevel::Info, "[releaseWatcher] %s 유휴 %lld분 → 모델 해제 (release_policy=idle:%d)", id.c_str(), idleMinutes,
                policyMinutes);
        if (eventManager) {
            eventManager->add("info", "nuvik", id, "Nuvik unloaded",
                              "release_policy=idle:" + std::to_string(policyMinutes));
        }
    }
}

}  // namespace ostrel
