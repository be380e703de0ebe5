/*
 * Walks the registered instances once, lets each decide whether its idle policy has expired, and
 * reports each release to the log and, when there is one, the event manager.
 */
#include "server/instances/IdleRelease.h"

#include <string>

#include "server/foundation/Clock.h"
#include "server/foundation/EventManager.h"
#include "server/foundation/Logger.h"
#include "server/instances/NuvikManager.h"

namespace ostrel {

void releaseIdleInstances() {
    releaseIdleInstances(nowMs());
}

void releaseIdleInstances(int64_t now) {
    if (!nuvikManager) return;
    for (const std::shared_ptr<Nuvik>& nuvik : nuvikManager->list()) {
        long long idleMinutes = 0;
        int32_t policyMinutes = 0;
        // Both minute values are passed in to be filled by this call and are used only after it
        // returns true.
        if (!nuvik->releaseIfIdleExpired(now, idleMinutes, policyMinutes)) continue;
        const std::string id = nuvik->config()->nuvikId;
        logLine(LogLevel::Info, "[releaseWatcher] %s 유휴 %lld분 → 모델 해제 (release_policy=idle:%d)", id.c_str(), idleMinutes,
                policyMinutes);
        if (eventManager) {
            eventManager->add("info", "nuvik", id, "Nuvik unloaded",
                              "release_policy=idle:" + std::to_string(policyMinutes));
        }
    }
}

}  // namespace ostrel
