#include "server/instances/Nuvik.h"

#include <chrono>
#include <thread>
#include <utility>

#include "server/engines/EngineFactory.h"
#include "server/engines/NuvikException.h"
#include "server/foundation/Clock.h"
#include "server/foundation/EventManager.h"
#include "server/foundation/Logger.h"

namespace ostrel {

const char* nuvikStateName(int32_t state) {
    switch (state) {
        case kNuvikLoading: return "loading";
        case kNuvikIdle: return "idle";
        case kNuvikRunning: return "running";
        case kNuvikStopping: return "stopping";
        case kNuvikStopped: return "stopped";
        default: return "unknown";
    }
}

std::shared_ptr<Nuvik> Nuvik::create() {
    return std::make_shared<Nuvik>();
}

Nuvik::~Nuvik() {
    std::lock_guard<std::mutex> guard(lock);
    engine.reset();
}

void Nuvik::assignConfig(NuvikConfig&& newConfig) {
    config = std::move(newConfig);
}

bool Nuvik::isBusy() const {
    int32_t s = state.load();
    return s == kNuvikRunning || s == kNuvikStopping;
}

bool Nuvik::isDecision() const {
    return config.familyType == "DECISION";
}

bool Nuvik::tryMarkRunning() {
    std::lock_guard<std::mutex> guard(lock);
    if (!engine) return false;
    int32_t expected = kNuvikIdle;
    if (!state.compare_exchange_strong(expected, kNuvikRunning)) return false;
    stopRequested.store(false);
    lastActiveAt.store(nowMs());
    return true;
}

void Nuvik::markIdle() {
    if (releaseAtRunEnd_.exchange(false)) {
        std::lock_guard<std::mutex> guard(lock);
        engine.reset();
        resetLoadFields();
        state.store(kNuvikIdle);
        return;
    }
    // lastActiveAt first, so that whoever sees the instance idle also sees the new time.
    lastActiveAt.store(nowMs());
    state.exchange(kNuvikIdle);
}

void Nuvik::markIdle(Nuvik* nuvik) {
    if (nuvik) nuvik->markIdle();
}

bool Nuvik::requestStop() {
    std::lock_guard<std::mutex> guard(lock);
    if (!isBusy()) return false;
    stopRequested.store(true);
    int32_t expected = kNuvikRunning;
    state.compare_exchange_strong(expected, kNuvikStopping);
    if (engine) engine->abortGeneration();
    return true;
}

bool Nuvik::installEngine(std::unique_ptr<NuvikEngine> newEngine) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!isBusy() && !engine) {
            engine = std::move(newEngine);
            state.store(kNuvikIdle);
            int64_t now = nowMs();
            startedAt.store(now);
            lastActiveAt.store(now);
            return true;
        }
    }
    newEngine.reset();  // refused: destroyed outside the mutex
    return false;
}

std::unique_ptr<NuvikEngine> Nuvik::loadEngine() {
    if (config.type != "fake" && config.modelLoadConfig.modelPath.empty() && config.modelLoadConfig.modelDir.empty()) {
        throw NuvikException(NuvikException::kModelInvalid,
                             "model not found: cannot find the model files in the model folder");
    }
    std::unique_ptr<NuvikEngine> created = createEngine(config.familyType);
    created->fileStore = &fileStore;
    created->loadModel(config.modelLoadConfig);
    created->initContext(config.contextConfig);
    return created;
}

void Nuvik::resetLoadFields() {
    state.store(kNuvikIdle);
    startedAt.store(0);
    lastActiveAt.store(0);
    inTokens.store(0);
    totalOutputTokens.store(0);
    currentOutputTokens.store(0);
    lastOutputTokens.store(0);
    sessionOutputTokens.store(0);
    stopRequested.store(false);
    lastResponseId.clear();
    generationIndex = 0;
    conversationId.clear();
}

bool Nuvik::unloadHeld() {
    if (isBusy()) return false;
    engine.reset();
    resetLoadFields();
    return true;
}

bool Nuvik::unload() {
    std::lock_guard<std::mutex> guard(lock);
    return unloadHeld();
}

bool Nuvik::stopAndWait(int32_t timeoutMs) {
    if (!isBusy()) return true;
    requestStop();
    const auto start = std::chrono::steady_clock::now();
    while (isBusy()) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited.count() >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
    return true;
}

ReleasePolicy Nuvik::releasePolicy() const {
    const ModelLoadConfig& load = config.modelLoadConfig;
    return parseReleasePolicy(releasePolicyText(load.nuvikProperties, load.modelProperties, config.familyType),
                              config.nuvikId);
}

void Nuvik::releaseAfterGenerate(const std::string& routeId) {
    if (releasePolicy().mode != "after_generate") return;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (isBusy()) {
            releaseAtRunEnd_.store(true);  // the owner's markIdle unloads
        } else {
            engine.reset();
            resetLoadFields();
        }
    }
    logLine(4, "[POST /v1/%s/imageGenerate] release_policy=after_generate → 모델 해제", routeId.c_str());
    if (eventManager) eventManager->add("info", "nuvik", routeId, "Nuvik unloaded", "release_policy=after_generate");
}

}  // namespace ostrel
