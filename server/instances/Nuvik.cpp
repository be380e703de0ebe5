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
    MutexLock held(lock);
    engine.reset();
}

RunClaim::RunClaim(RunClaim&& other) noexcept
    : nuvik_(std::exchange(other.nuvik_, nullptr)),
      outcome_(other.outcome_),
      loadedEngine_(other.loadedEngine_),
      switched_(other.switched_),
      otherConversation_(std::move(other.otherConversation_)) {}

RunClaim& RunClaim::operator=(RunClaim&& other) noexcept {
    if (this != &other) {
        release();
        nuvik_ = std::exchange(other.nuvik_, nullptr);
        outcome_ = other.outcome_;
        loadedEngine_ = other.loadedEngine_;
        switched_ = other.switched_;
        otherConversation_ = std::move(other.otherConversation_);
    }
    return *this;
}

NuvikEngine& RunClaim::engine() const {
    return *nuvik_->engine;
}

void RunClaim::release() {
    if (Nuvik* nuvik = std::exchange(nuvik_, nullptr)) nuvik->markIdle();
}

void Nuvik::assignConfig(NuvikConfig&& newConfig) {
    config = std::move(newConfig);
}

bool Nuvik::isBusy() const {
    int32_t s = state.load();
    return s == kNuvikRunning || s == kNuvikStopping;
}

bool Nuvik::isLoading() const {
    return state.load() == kNuvikLoading;
}

bool Nuvik::isDecision() const {
    return config.familyType == "DECISION";
}

RunClaim Nuvik::claimRun(const RunRequest& request) {
    RunClaim claim;
    MutexLock held(lock);
    awaitLoad(held);
    if (!engine) {
        if (!request.loadEngine) {
            claim.outcome_ = ClaimOutcome::NotLoaded;
            return claim;
        }
        claim.loadedEngine_ = loadIfAbsent(held);
        if (claim.loadedEngine_ && request.conversationId) conversationId = *request.conversationId;
    }
    bool switchConversation = false;
    if (request.conversationId && conversationId != *request.conversationId) {
        if (!conversationId.empty() && !request.takeOver) {
            claim.outcome_ = ClaimOutcome::Occupied;
            claim.otherConversation_ = conversationId;
            return claim;
        }
        switchConversation = true;
    }
    if (!beginRunHeld()) {
        claim.outcome_ = engine ? ClaimOutcome::Busy : ClaimOutcome::NotLoaded;
        return claim;
    }
    claim.nuvik_ = this;
    claim.outcome_ = ClaimOutcome::Claimed;
    if (switchConversation) {
        claim.switched_ = true;
        claim.otherConversation_ = std::exchange(conversationId, *request.conversationId);
        engine->resetSamplingOptions();
    }
    return claim;
}

bool Nuvik::beginRunHeld() {
    if (!engine) return false;
    int32_t expected = kNuvikIdle;
    if (!state.compare_exchange_strong(expected, kNuvikRunning)) return false;
    stopRequested.store(false);
    lastActiveAt.store(nowMs());
    return true;
}

void Nuvik::awaitLoad(MutexLock& held) {
    // A load is in progress while the state is "loading" and no engine is installed yet.
    loadEnded_.wait(held, [this]() OSTREL_REQUIRES(lock) { return state.load() != kNuvikLoading || engine; });
}

bool Nuvik::loadIfAbsent(MutexLock& held) {
    awaitLoad(held);
    if (engine || state.load() != kNuvikIdle) return false;
    return loadHeld(held);
}

StartOutcome Nuvik::startEngine() {
    MutexLock held(lock);
    if (state.load() == kNuvikLoading) return StartOutcome::AlreadyLoading;
    if (engine || state.load() != kNuvikIdle) return StartOutcome::AlreadyRunning;
    return loadHeld(held) ? StartOutcome::Started : StartOutcome::AlreadyRunning;
}

bool Nuvik::loadHeld(MutexLock& held) {
    int32_t expected = kNuvikIdle;
    if (!state.compare_exchange_strong(expected, kNuvikLoading)) return false;
    std::unique_ptr<NuvikEngine> loaded;
    held.unlock();
    try {
        loaded = loadEngine();
    } catch (...) {
        held.lock();
        expected = kNuvikLoading;
        state.compare_exchange_strong(expected, kNuvikIdle);
        loadEnded_.notify_all();
        throw;
    }
    held.lock();
    const bool installed = installHeld(loaded);
    if (!installed) {
        // Someone installed an engine meanwhile (installEngine): keep theirs.
        expected = kNuvikLoading;
        state.compare_exchange_strong(expected, kNuvikIdle);
    }
    loadEnded_.notify_all();
    if (!installed) {
        held.unlock();
        loaded.reset();  // destroyed outside the mutex
        held.lock();
    }
    return installed;
}

bool Nuvik::installHeld(std::unique_ptr<NuvikEngine>& newEngine) {
    if (isBusy() || engine) return false;
    engine = std::move(newEngine);
    state.store(kNuvikIdle);
    int64_t now = nowMs();
    startedAt.store(now);
    lastActiveAt.store(now);
    return true;
}

void Nuvik::markIdle() {
    if (releaseAtRunEnd_.exchange(false)) {
        MutexLock held(lock);
        engine.reset();
        resetLoadFields();
        state.store(kNuvikIdle);
        return;
    }
    // lastActiveAt first, so that whoever sees the instance idle also sees the new time.
    lastActiveAt.store(nowMs());
    state.exchange(kNuvikIdle);
}

bool Nuvik::requestStop() {
    MutexLock held(lock);
    awaitLoad(held);
    if (!isBusy()) return false;
    stopRequested.store(true);
    int32_t expected = kNuvikRunning;
    state.compare_exchange_strong(expected, kNuvikStopping);
    if (engine) engine->abortGeneration();
    return true;
}

bool Nuvik::stopRunning(LoadWait wait) {
    MutexLock held(lock);
    if (wait == LoadWait::Await) awaitLoad(held);
    int32_t expected = kNuvikRunning;
    if (!engine || !state.compare_exchange_strong(expected, kNuvikStopping)) return false;
    stopRequested.store(true);
    engine->abortGeneration();
    return true;
}

bool Nuvik::installEngine(std::unique_ptr<NuvikEngine> newEngine) {
    {
        MutexLock held(lock);
        if (installHeld(newEngine)) {
            loadEnded_.notify_all();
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

bool Nuvik::unload(LoadWait wait) {
    MutexLock held(lock);
    if (wait == LoadWait::Await) {
        awaitLoad(held);
    } else if (isLoading() && !engine) {
        return false;
    }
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
        MutexLock held(lock);
        if (isBusy()) {
            releaseAtRunEnd_.store(true);  // the owner's markIdle unloads
        } else {
            engine.reset();
            resetLoadFields();
        }
    }
    logLine(LogLevel::Info, "[POST /v1/%s/imageGenerate] release_policy=after_generate → 모델 해제", routeId.c_str());
    if (eventManager) eventManager->add("info", "nuvik", routeId, "Nuvik unloaded", "release_policy=after_generate");
}

}  // namespace ostrel
