/*
 * Holds one engine and moves it through an atomic state (idle, loading, running, stopping,
 * stopped), while the mutex guards the engine pointer, the config snapshot and the conversation. A
 * generation begins in claimRun, which can load the engine first and returns a RunClaim; releasing
 * the claim ends in markIdle, which frees the instance or carries out a postponed unload. Loading
 * gives up the mutex meanwhile, so methods that need its result go through awaitLoad and look at
 * the state again afterwards. Methods ending in "Held" expect the caller to own the mutex.
 */
#include "server/instances/Nuvik.h"

#include <chrono>
#include <utility>

#include "server/engines/EngineFactory.h"
#include "server/engines/NuvikException.h"
#include "server/foundation/Clock.h"
#include "server/foundation/EventManager.h"
#include "server/foundation/Logger.h"

namespace ostrel {

namespace {

// Parsed anew on each call, so a config put in place by assignConfig counts from the next check
// on.
ReleasePolicy policyOf(const NuvikConfig& config) {
    const ModelLoadConfig& load = config.modelLoadConfig;
    return parseReleasePolicy(releasePolicyText(load.nuvikProperties, load.modelProperties, config.familyType),
                              config.nuvikId);
}

}  // namespace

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

// The engine holds a pointer to fileStore_ (set in loadEngine), so it is destroyed here, while the
// other members still exist.
Nuvik::~Nuvik() {
    MutexLock held(lock_);
    engine_.reset();
}

// The source is left with a null nuvik_, so only one of the two claims ever sets the instance
// idle.
RunClaim::RunClaim(RunClaim&& other) noexcept
    : nuvik_(std::exchange(other.nuvik_, nullptr)),
      outcome_(other.outcome_),
      loadedEngine_(other.loadedEngine_),
      switched_(other.switched_),
      otherConversation_(std::move(other.otherConversation_)) {}

RunClaim& RunClaim::operator=(RunClaim&& other) noexcept {
    if (this != &other) {
        // A run this claim already owns is ended first; overwriting nuvik_ would leave that
        // instance running for good.
        release();
        nuvik_ = std::exchange(other.nuvik_, nullptr);
        outcome_ = other.outcome_;
        loadedEngine_ = other.loadedEngine_;
        switched_ = other.switched_;
        otherConversation_ = std::move(other.otherConversation_);
    }
    return *this;
}

// The claim keeps the engine installed: it is read without the mutex.
OSTREL_NO_THREAD_SAFETY_ANALYSIS NuvikEngine& RunClaim::engine() const {
    // Needs a claim that owns a run: after release() or a move nuvik_ is null.
    return *nuvik_->engine_;
}

void RunClaim::release() {
    // Clearing nuvik_ before the call makes a second release() do nothing.
    if (Nuvik* nuvik = std::exchange(nuvik_, nullptr)) nuvik->markIdle();
}

void Nuvik::assignConfig(NuvikConfig&& newConfig) {
    // Declared before the lock, and so destroyed after it; this order is what keeps the old
    // config's destruction outside the mutex.
    std::shared_ptr<const NuvikConfig> snapshot = std::make_shared<const NuvikConfig>(std::move(newConfig));
    MutexLock held(lock_);
    config_.swap(snapshot);  // the old one is released after the mutex
}

// The caller shares ownership of the snapshot, which stays whole and unchanged even if
// assignConfig swaps in another one.
std::shared_ptr<const NuvikConfig> Nuvik::config() const {
    MutexLock held(lock_);
    return config_;
}

// Without the mutex the answer may be outdated at once. With it, "not busy" lasts until the mutex
// is given up, because beginRunHeld needs it too.
bool Nuvik::isBusy() const {
    int32_t s = state_.load();
    return s == kNuvikRunning || s == kNuvikStopping;
}

bool Nuvik::isLoading() const {
    return state_.load() == kNuvikLoading;
}

bool Nuvik::isDecision() const {
    return config()->familyType == "DECISION";
}

// A claim without a run has a null nuvik_, so releasing it changes nothing. With conversation "a"
// current, a request for "b" gives Occupied and reports "a"; with takeOver it claims the run,
// makes "b" current and still reports "a" as the other one.
RunClaim Nuvik::claimRun(const RunRequest& request) {
    RunClaim claim;
    MutexLock held(lock_);
    awaitLoad(held);
    if (!engine_) {
        if (!request.loadEngine) {
            claim.outcome_ = ClaimOutcome::NotLoaded;
            return claim;
        }
        claim.loadedEngine_ = loadIfAbsent(held);
        // A fresh engine takes the request's conversation directly, so the comparison below finds
        // no switch and no sampling options are reset.
        if (claim.loadedEngine_ && request.conversationId) conversationId_ = *request.conversationId;
    }
    bool switchConversation = false;
    if (request.conversationId && conversationId_ != *request.conversationId) {
        if (!conversationId_.empty() && !request.takeOver) {
            claim.outcome_ = ClaimOutcome::Occupied;
            claim.otherConversation_ = conversationId_;
            return claim;
        }
        switchConversation = true;
    }
    if (!beginRunHeld()) {
        // The engine can still be absent here: loadIfAbsent refuses to load a stopped instance.
        claim.outcome_ = engine_ ? ClaimOutcome::Busy : ClaimOutcome::NotLoaded;
        return claim;
    }
    claim.nuvik_ = this;
    claim.outcome_ = ClaimOutcome::Claimed;
    // The switch waits until the run is claimed, so a Busy outcome leaves the current conversation
    // and its sampling options alone.
    if (switchConversation) {
        claim.switched_ = true;
        claim.otherConversation_ = std::exchange(conversationId_, *request.conversationId);
        engine_->resetSamplingOptions();
    }
    return claim;
}

bool Nuvik::beginRunHeld() {
    if (!engine_) return false;
    int32_t expected = kNuvikIdle;
    // Only idle can become running; loading, stopping and stopped all refuse.
    if (!state_.compare_exchange_strong(expected, kNuvikRunning)) return false;
    // Clears what a stop of the previous run left behind. The mutex is held since before the state
    // change, so a requestStop for this run comes later and is not wiped out.
    stopRequested_.store(false);
    lastActiveAt_.store(nowMs());
    return true;
}

// The wait gives up the mutex, so whatever the caller read before is stale. A failed load ends the
// wait as well; callers must check engine_ themselves.
void Nuvik::awaitLoad(MutexLock& held) {
    // A load is in progress while the state is "loading" and no engine is installed yet.
    const auto loadOver = [this]() OSTREL_REQUIRES(lock_) { return state_.load() != kNuvikLoading || engine_; };
    if (loadOver()) return;
    ++loadWaiters_;
    loadEnded_.wait(held, loadOver);
    --loadWaiters_;
}

// True only when this very call loaded the engine. If another thread's load finished during the
// wait, the result is false although an engine is there.
bool Nuvik::loadIfAbsent(MutexLock& held) {
    awaitLoad(held);
    if (engine_ || state_.load() != kNuvikIdle) return false;
    return loadHeld(held);
}

StartOutcome Nuvik::startEngine() {
    MutexLock held(lock_);
    if (state_.load() == kNuvikLoading) return StartOutcome::AlreadyLoading;
    if (engine_ || state_.load() != kNuvikIdle) return StartOutcome::AlreadyRunning;
    return loadHeld(held) ? StartOutcome::Started : StartOutcome::AlreadyRunning;
}

// The loading state reserves the load while the mutex is open: a second loader fails at the
// exchange. The mutex is held again on return and also when the load's exception leaves.
bool Nuvik::loadHeld(MutexLock& held) {
    int32_t expected = kNuvikIdle;
    if (!state_.compare_exchange_strong(expected, kNuvikLoading)) return false;
    std::unique_ptr<NuvikEngine> loaded;
    held.unlock();
    try {
        loaded = loadEngine();
    } catch (...) {
        held.lock();
        expected = kNuvikLoading;
        // Changes the state only if it is still loading. An installEngine may have ended the load
        // and a run may have begun since; a plain store would turn that running state into idle.
        state_.compare_exchange_strong(expected, kNuvikIdle);
        loadEnded_.notify_all();
        throw;
    }
    held.lock();
    const bool installed = installHeld(loaded);
    if (!installed) {
        // Someone installed an engine meanwhile (installEngine): keep theirs.
        expected = kNuvikLoading;
        state_.compare_exchange_strong(expected, kNuvikIdle);
    }
    loadEnded_.notify_all();
    if (!installed) {
        held.unlock();
        loaded.reset();  // destroyed outside the mutex
        held.lock();
    }
    return installed;
}

// Moves from newEngine only on success, so a refused engine stays with the caller, who can destroy
// it after giving up the mutex. Setting the state to idle also ends a load in progress.
bool Nuvik::installHeld(std::unique_ptr<NuvikEngine>& newEngine) {
    if (isBusy() || engine_) return false;
    engine_ = std::move(newEngine);
    state_.store(kNuvikIdle);
    int64_t now = nowMs();
    startedAt_.store(now);
    lastActiveAt_.store(now);
    return true;
}

void Nuvik::markIdle() {
    // Set by releaseAfterGenerate while the run still used the engine; the exchange uses up the
    // request, so it unloads once.
    if (releaseAtRunEnd_.exchange(false)) {
        MutexLock held(lock_);
        engine_.reset();
        resetLoadFields();
        state_.store(kNuvikIdle);
        runEnded_.notify_all();
        return;
    }
    // lastActiveAt first, so that whoever sees the instance idle also sees the new time.
    lastActiveAt_.store(nowMs());
    // Under the mutex, so that a stopAndWait between its look and its wait is woken.
    MutexLock held(lock_);
    state_.exchange(kNuvikIdle);
    runEnded_.notify_all();
}

bool Nuvik::requestStop() {
    MutexLock held(lock_);
    awaitLoad(held);
    if (!isBusy()) return false;
    stopRequested_.store(true);
    int32_t expected = kNuvikRunning;
    // A run that is already stopping keeps its state, but its engine is told to abort again and
    // the result is still true.
    state_.compare_exchange_strong(expected, kNuvikStopping);
    if (engine_) engine_->abortGeneration();
    return true;
}

// Unlike requestStop, succeeds only on the change from running to stopping, so a repeated call for
// the same run returns false.
bool Nuvik::stopRunning(LoadWait wait) {
    MutexLock held(lock_);
    if (wait == LoadWait::Await) awaitLoad(held);
    int32_t expected = kNuvikRunning;
    if (!engine_ || !state_.compare_exchange_strong(expected, kNuvikStopping)) return false;
    stopRequested_.store(true);
    engine_->abortGeneration();
    return true;
}

bool Nuvik::installEngine(std::unique_ptr<NuvikEngine> newEngine) {
    {
        MutexLock held(lock_);
        if (installHeld(newEngine)) {
            // Threads waiting for a load can go on with this engine; the loader later finds it
            // installed and discards its own.
            loadEnded_.notify_all();
            return true;
        }
    }
    newEngine.reset();  // refused: destroyed outside the mutex
    return false;
}

std::unique_ptr<NuvikEngine> Nuvik::loadEngine() {
    // config() takes the mutex itself, so loadHeld gives it up before calling here. The snapshot
    // keeps one config for the whole load.
    const std::shared_ptr<const NuvikConfig> snapshot = config();
    const NuvikConfig& c = *snapshot;
    if (c.type != "fake" && c.modelLoadConfig.modelPath.empty() && c.modelLoadConfig.modelDir.empty()) {
        throw NuvikException(NuvikException::kModelInvalid,
                             "model not found: cannot find the model files in the model folder");
    }
    std::unique_ptr<NuvikEngine> created = createEngine(c.familyType);
    // Set before loadModel, so the engine has the file store from its first step.
    created->fileStore = &fileStore_;
    created->loadModel(c.modelLoadConfig);
    created->initContext(c.contextConfig);
    return created;
}

// Also sets the state to idle, so the caller must have ruled out a run or be the one ending it.
// The config stays.
void Nuvik::resetLoadFields() {
    state_.store(kNuvikIdle);
    startedAt_.store(0);
    lastActiveAt_.store(0);
    inTokens_.store(0);
    totalOutputTokens_.store(0);
    currentOutputTokens_.store(0);
    lastOutputTokens_.store(0);
    sessionOutputTokens_.store(0);
    stopRequested_.store(false);
    lastResponseId_.clear();
    generationIndex_ = 0;
    conversationId_.clear();
}

// True also when there was no engine. Callers exclude a load in progress first: isBusy does not
// cover it, and the reset would overwrite its loading state.
bool Nuvik::unloadHeld() {
    if (isBusy()) return false;
    engine_.reset();
    resetLoadFields();
    return true;
}

bool Nuvik::unload(LoadWait wait) {
    MutexLock held(lock_);
    if (wait == LoadWait::Await) {
        awaitLoad(held);
    } else if (isLoading() && !engine_) {
        return false;
    }
    return unloadHeld();
}

bool Nuvik::stopAndWait(int32_t timeoutMs) {
    if (!isBusy()) return true;
    // Called before the lock below because requestStop takes the mutex itself.
    requestStop();
    MutexLock held(lock_);
    // The predicate is checked before waiting, so a run that has already ended costs no wait.
    // After a timeout the run is left as it is, with its stop requested.
    return runEnded_.wait_for(held, std::chrono::milliseconds(timeoutMs), [this] { return !isBusy(); });
}

ReleasePolicy Nuvik::releasePolicy() const {
    return policyOf(*config());
}

void Nuvik::releaseAfterGenerate(const std::string& routeId) {
    if (releasePolicy().mode != "after_generate") return;
    {
        MutexLock held(lock_);
        if (isBusy()) {
            releaseAtRunEnd_.store(true);  // the owner's markIdle unloads
        } else {
            engine_.reset();
            resetLoadFields();
        }
    }
    logLine(LogLevel::Info, "[POST /v1/%s/imageGenerate] release_policy=after_generate → 모델 해제", routeId.c_str());
    if (eventManager) eventManager->add("info", "nuvik", routeId, "Nuvik unloaded", "release_policy=after_generate");
}

StopUnloadOutcome Nuvik::stopAndUnload(LoadWait wait, const StopUnloadNotes& notes) {
    {
        MutexLock held(lock_);
        if (wait == LoadWait::Await) awaitLoad(held);
        if (!engine_) return StopUnloadOutcome::NotLoaded;
        if (!isBusy()) {
            // Runs under the mutex, unlike the two notes below, so a slow one holds up other users
            // of the instance.
            if (notes.unloading) notes.unloading();
            unloadHeld();
            return StopUnloadOutcome::Unloaded;
        }
    }
    if (notes.stopping) notes.stopping();
    if (!stopAndWait(kStopWaitMs)) return StopUnloadOutcome::TimedOut;
    if (notes.unloading) notes.unloading();
    // The mutex was free after the wait, so a new run may have been claimed; unload then refuses
    // and the outcome is Reclaimed.
    return unload() ? StopUnloadOutcome::Unloaded : StopUnloadOutcome::Reclaimed;
}

ResetOutcome Nuvik::resetContext(const ContextReset& how) {
    MutexLock held(lock_);
    if (how.wait == LoadWait::Await) awaitLoad(held);
    if (!engine_) return ResetOutcome::NotLoaded;
    if (isBusy()) return ResetOutcome::Busy;
    // Reads config_ directly, as the mutex that config() would take is already held.
    engine_->resetContext(config_->contextConfig);
    generationIndex_ = 0;
    if (how.clearSessionTokens) sessionOutputTokens_.store(0);
    if (how.clearConversation) conversationId_.clear();
    return ResetOutcome::Reset;
}

ConversationSwitch Nuvik::switchConversation(const std::string& id) {
    ConversationSwitch result;
    MutexLock held(lock_);
    awaitLoad(held);
    result.busy = isBusy();
    if (result.busy) return result;
    // Stored even without an engine, but a claimRun that loads one replaces it with its request's
    // conversation, if it names one.
    conversationId_ = id;
    result.loaded = engine_ != nullptr;
    if (result.loaded) engine_->resetSamplingOptions();
    lastResponseId_.clear();
    return result;
}

const char* NuvikStatus::activity() const {
    // A retired instance has no engine and therefore reads "idle" here, although its state is
    // stopped.
    if (!loaded) return state == kNuvikLoading ? "loading" : "idle";
    return state == kNuvikRunning ? "running" : state == kNuvikStopping ? "stopping" : "idle";
}

NuvikStatus Nuvik::status(StatusReads reads) {
    NuvikStatus status;
    MutexLock held(lock_);
    status.config = *config_;
    status.state = state_.load();
    status.loaded = engine_ != nullptr;
    // Derived from the copied state, so the two fields cannot contradict each other.
    status.busy = status.state == kNuvikRunning || status.state == kNuvikStopping;
    status.conversationId = conversationId_;
    status.lastResponseId = lastResponseId_;
    status.generationIndex = generationIndex_;
    status.startedAt = startedAt_.load();
    status.lastActiveAt = lastActiveAt_.load();
    status.inTokens = inTokens_.load();
    status.totalOutputTokens = totalOutputTokens_.load();
    status.currentOutputTokens = currentOutputTokens_.load();
    status.lastOutputTokens = lastOutputTokens_.load();
    status.sessionOutputTokens = sessionOutputTokens_.load();
    // Without an engine the context, model spec and sampling keep their initial values, whatever
    // `reads` asks for.
    if (!engine_) return status;
    // A running generation owns the library context; report what it last published.
    if (reads.context) status.context = status.busy ? engine_->lastContextStatus() : engine_->contextStatus();
    if (reads.modelSpec) status.modelSpec = engine_->modelSpec();
    if (reads.sampling) status.sampling = engine_->samplingOptions();
    return status;
}

// The callback runs under the mutex, so the engine cannot be unloaded during it, but a generation
// may be running. With `load` set, a load in progress is awaited whatever `wait` says, because
// loadIfAbsent waits.
bool Nuvik::withEngine(LoadWait wait, bool load, const std::function<void(NuvikEngine&, bool)>& use) {
    MutexLock held(lock_);
    if (wait == LoadWait::Await) awaitLoad(held);
    const bool loadedNow = load && loadIfAbsent(held);
    if (!engine_) return false;
    use(*engine_, loadedNow);
    return true;
}

void Nuvik::addOutputTokens(int32_t n) {
    currentOutputTokens_.fetch_add(n);
    sessionOutputTokens_.fetch_add(n);
    totalOutputTokens_.fetch_add(n);
}

// After adding 3 and 4 tokens the current count is 7; this makes the last count 7 and the current
// one 0, while the session and total counts keep their 7.
void Nuvik::beginOutputCount() {
    lastOutputTokens_.exchange(currentOutputTokens_.load());
    currentOutputTokens_.store(0);
}

void Nuvik::finishResponse(const std::string& messageId) {
    lastOutputTokens_.store(currentOutputTokens_.load());
    MutexLock held(lock_);
    lastResponseId_ = messageId;
    generationIndex_ += 1;
}

bool Nuvik::stopRequested() const {
    return stopRequested_.load();
}

// The two output arguments are written only when the result is true.
bool Nuvik::releaseIfIdleExpired(int64_t now, long long& idleMinutes, int32_t& policyMinutes) {
    MutexLock held(lock_);
    if (!engine_ || state_.load() != kNuvikIdle) return false;
    const ReleasePolicy policy = policyOf(*config_);
    if (policy.mode != "idle") return false;
    const int64_t last = lastActiveAt_.load();
    if (last <= 0) return false;
    const int64_t idleMs = now - last;
    // The cast keeps the product in 64 bits: 40000 minutes are 2400000000 ms, more than an int32_t
    // holds. With a policy of 10 minutes, 599999 ms is too early, while 630000 ms releases and
    // reports 10 idle minutes, rounded down.
    if (idleMs < static_cast<int64_t>(policy.minutes) * 60000) return false;
    engine_.reset();
    resetLoadFields();
    idleMinutes = static_cast<long long>(idleMs / 60000);
    policyMinutes = policy.minutes;
    return true;
}

bool Nuvik::retire(const std::function<void()>& detach) {
    MutexLock held(lock_);
    if (state_.load() != kNuvikIdle) return false;
    // Runs before anything changes: if it throws, the instance is still idle and keeps its engine.
    // Once the state is stopped, loads and claims refuse, since both start from idle.
    detach();
    state_.store(kNuvikStopped);
    engine_.reset();  // destroyed under the instance mutex only
    return true;
}

bool Nuvik::replaceConfigWhenUnloaded(NuvikConfig&& newConfig) {
    std::shared_ptr<const NuvikConfig> snapshot = std::make_shared<const NuvikConfig>(std::move(newConfig));
    MutexLock held(lock_);
    // A load in progress refuses too, as it works from a snapshot of the old config and would
    // install an engine that does not match the new one.
    if (state_.load() != kNuvikIdle || engine_) return false;
    config_.swap(snapshot);  // the old one is released after the mutex
    return true;
}

}  // namespace ostrel
