// One configured instance ("Nuvik"): its configuration, files folder, engine, conversation,
// run state and counters.
//
// Lock model:
// - `lock` (the instance mutex) guards `engine`, `conversationId`, `lastResponseId` and
//   `generationIndex`, and the configuration while it is replaced. It is held only for short
//   steps: never across a model load, a generation or a wait.
// - A model loads with the state "loading" and without the mutex (loadIfAbsent, claimRun,
//   startEngine). Whoever needs the engine meanwhile (claimRun, loadIfAbsent, requestStop,
//   awaitLoad, and stopRunning and unload with LoadWait::Await) waits for that load to end and
//   then meets the ordinary rules; status and list readers never wait, nor do the management
//   routes (LoadWait::Skip). The configuration is not replaced while an engine is
//   installed or loading (NuvikManager::replaceConfig refuses), so a load reads it unlocked.
// - A run begins only through claimRun: under the mutex, with an engine installed, idle ->
//   running by one compare-and-set. The RunClaim it returns owns the run: it uses `engine`
//   without the mutex, and nobody removes or replaces the engine until the claim ends and
//   returns the instance to idle. releaseAfterGenerate defers its unload to that end.
// - Instances are shared (std::shared_ptr): a request that found one keeps it alive, also
//   when it is removed from the registry meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/engines/FileStore.h"
#include "server/engines/NuvikEngine.h"
#include "server/foundation/Mutex.h"
#include "server/instances/NuvikConfig.h"
#include "server/instances/ReleasePolicy.h"

namespace ostrel {

enum NuvikState : int32_t {
    kNuvikLoading = 0,   // an engine is being loaded for the instance
    kNuvikIdle = 1,      // no generation runs; an engine may or may not be installed
    kNuvikRunning = 2,   // one request owns the instance and generates
    kNuvikStopping = 3,  // a stop was requested; the owning request has not finished
    kNuvikStopped = 4,   // a status word only; no operation enters it
};

// "loading", "idle", "running", "stopping", "stopped", or "unknown".
const char* nuvikStateName(int32_t state);

class Nuvik;

// Whether stopRunning and unload wait out a load in progress before they look at the instance.
enum class LoadWait {
    Await,  // the inference API: a stop or unload sent while a request loads reaches what follows
    Skip,   // the management API: answers at once from what is installed now
};

// What a request asks of claimRun.
struct RunRequest {
    // Load an engine when none is installed; otherwise such an instance answers NotLoaded.
    bool loadEngine = true;
    // The conversation rule, when set: an instance that holds another (non-empty)
    // conversation answers Occupied unless `takeOver`; otherwise the claim switches the
    // instance to this conversation (and resets the engine's sampling options).
    std::optional<std::string> conversationId;
    bool takeOver = false;
};

enum class ClaimOutcome {
    Claimed,    // the claim owns the run
    NotLoaded,  // no engine installed and none was to be loaded
    Occupied,   // the instance holds another conversation
    Busy,       // another request owns a run
};

// The ownership of one run, returned by Nuvik::claimRun; move-only. While it is claimed the
// engine stays installed and may be used without the instance mutex. Destroying or releasing
// it returns the instance to idle (unloading it when releaseAfterGenerate asked for that).
// The caller keeps the instance alive for the claim's life.
class RunClaim {
public:
    RunClaim() = default;
    ~RunClaim() { release(); }
    RunClaim(RunClaim&& other) noexcept;
    RunClaim& operator=(RunClaim&& other) noexcept;
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;

    explicit operator bool() const { return nuvik_ != nullptr; }
    ClaimOutcome outcome() const { return outcome_; }
    // The installed engine; only while claimed.
    NuvikEngine& engine() const;
    // This claim loaded and installed the engine.
    bool loadedEngine() const { return loadedEngine_; }
    // The claim switched the instance to the requested conversation.
    bool switchedConversation() const { return switched_; }
    // After a switch, the conversation held before; after Occupied, the one holding it.
    const std::string& otherConversation() const { return otherConversation_; }

    // Ends the run now: idle, lastActiveAt := now. Nothing when not (or no longer) claimed.
    void release();

private:
    friend class Nuvik;
    Nuvik* nuvik_ = nullptr;
    ClaimOutcome outcome_ = ClaimOutcome::NotLoaded;
    bool loadedEngine_ = false;
    bool switched_ = false;
    std::string otherConversation_;
};

// How startEngine ended.
enum class StartOutcome {
    Started,         // this call loaded and installed an engine
    AlreadyRunning,  // an engine is installed, or a run is active
    AlreadyLoading,  // another request is loading one
};

class Nuvik {
public:
    // Polling period of stopAndWait.
    static constexpr int32_t kStopPollMs = 20;

    // A new idle record with a default configuration and no engine.
    static std::shared_ptr<Nuvik> create();

    Nuvik() = default;
    ~Nuvik();
    Nuvik(const Nuvik&) = delete;
    Nuvik& operator=(const Nuvik&) = delete;

    // Replaces the whole configuration; nothing else changes.
    void assignConfig(NuvikConfig&& newConfig);

    // Running or stopping.
    bool isBusy() const;
    // An engine is being loaded (the state is "loading").
    bool isLoading() const;
    // familyType is exactly "DECISION".
    bool isDecision() const;

    // Begins a run (see RunRequest): waits out a load, loads an engine when none is installed
    // and the request allows it, applies the conversation rule, then idle -> running by one
    // compare-and-set (stop flag cleared, lastActiveAt now). A load failure propagates (the
    // instance stays idle without engine). Takes the mutex itself.
    RunClaim claimRun(const RunRequest& request = {}) OSTREL_EXCLUDES(lock);

    // With `held` on `lock`: waits while another request loads an engine (the state is
    // "loading" and no engine is installed yet).
    void awaitLoad(MutexLock& held) OSTREL_REQUIRES(lock);
    // With `held` on `lock`: waits out a load; when no engine is installed and the instance
    // is idle, loads one with the mutex released (state "loading") and installs it. True
    // when this call installed it. A load failure propagates with the mutex held again and
    // the instance idle.
    bool loadIfAbsent(MutexLock& held) OSTREL_REQUIRES(lock);
    // The management start: loads an engine unless one is installed or loading; does not
    // wait for another load. A load failure propagates as for loadIfAbsent.
    StartOutcome startEngine() OSTREL_EXCLUDES(lock);

    // Asks the running generation to stop (after waiting out a load): stop flag, running ->
    // stopping, engine aborted. False (nothing changes) when the instance is not busy.
    bool requestStop() OSTREL_EXCLUDES(lock);
    // The stop routes: as requestStop, but only for a running instance (one that is already
    // stopping is left alone). True when this call turned running into stopping. With
    // LoadWait::Skip a load in progress is not waited for: nothing generates during it.
    bool stopRunning(LoadWait wait) OSTREL_EXCLUDES(lock);
    // Requests a stop and waits (polling every 20 ms, steady clock) until the instance is no
    // longer busy; false when timeoutMs passed first. Nothing is undone on time-out.
    bool stopAndWait(int32_t timeoutMs) OSTREL_EXCLUDES(lock);

    // Installs a freshly loaded engine when the instance is neither busy nor has one (idle,
    // startedAt and lastActiveAt now); the engine is consumed in every case (destroyed when
    // refused). Wakes requests that wait for a load.
    bool installEngine(std::unique_ptr<NuvikEngine> newEngine) OSTREL_EXCLUDES(lock);
    // Creates and loads an engine from the configuration without any lock; the caller owns it
    // and installs it. Throws NuvikException 5 when a non-"fake" instance has neither model
    // path nor model folder; other failures propagate after the engine is destroyed.
    std::unique_ptr<NuvikEngine> loadEngine();
    // Destroys the engine and resets the per-load fields (idle, zero times and counters, no
    // conversation), after waiting out a load. False while busy, and with LoadWait::Skip also
    // while a load is in progress (which is then left to finish). Takes the mutex itself.
    bool unload(LoadWait wait = LoadWait::Await) OSTREL_EXCLUDES(lock);
    // As unload, for a caller that holds `lock` (and has waited out a load).
    bool unloadHeld() OSTREL_REQUIRES(lock);

    // The resolved release policy (warnings for bad texts are logged).
    ReleasePolicy releasePolicy() const;
    // Called by the request that owns a run after its image generation: with the policy
    // "after_generate" the engine is unloaded when the run ends. routeId names the instance
    // in the log line and the event.
    void releaseAfterGenerate(const std::string& routeId) OSTREL_EXCLUDES(lock);

    // Resets the per-load fields as an unload does; the caller holds `lock` and has taken
    // the engine out.
    void resetLoadFields() OSTREL_REQUIRES(lock);

    NuvikConfig config;
    FileStore fileStore;
    std::unique_ptr<NuvikEngine> engine;
    std::string conversationId;
    std::atomic<int32_t> state{kNuvikIdle};
    std::atomic<int64_t> startedAt{0};      // wall-clock ms when the engine was installed
    std::atomic<int64_t> lastActiveAt{0};   // wall-clock ms of the last run start or end
    std::atomic<int64_t> inTokens{0};
    std::atomic<int64_t> totalOutputTokens{0};
    std::atomic<int32_t> currentOutputTokens{0};
    std::atomic<int32_t> lastOutputTokens{0};
    std::atomic<int32_t> sessionOutputTokens{0};
    std::atomic<bool> stopRequested{false};
    std::string lastResponseId;
    int32_t generationIndex = 0;
    Mutex lock;

private:
    friend class RunClaim;

    // Ends a run (RunClaim::release): idle, lastActiveAt := now; or the deferred unload.
    void markIdle() OSTREL_EXCLUDES(lock);
    // idle -> running with an engine installed; under `lock`.
    bool beginRunHeld() OSTREL_REQUIRES(lock);
    // Installs under `lock`; false (engine destroyed by the caller) when refused.
    bool installHeld(std::unique_ptr<NuvikEngine>& newEngine) OSTREL_REQUIRES(lock);
    // The load of loadIfAbsent and startEngine, after the instance was found idle without
    // engine and not loading. It steps out of `held` for the load, which the analysis cannot
    // follow through a guard passed by reference.
    bool loadHeld(MutexLock& held) OSTREL_REQUIRES(lock) OSTREL_NO_THREAD_SAFETY_ANALYSIS;

    std::atomic<bool> releaseAtRunEnd_{false};
    CondVar loadEnded_;
};

}  // namespace ostrel
