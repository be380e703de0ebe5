// One configured instance ("Nuvik"): its configuration, files folder, engine, conversation,
// run state and counters.
//
// Lock model:
// - `lock_` (the instance mutex) guards the configuration, the engine, the conversation, the
//   last response id and generationIndex (OSTREL_GUARDED_BY). It is held only for short
//   steps: never across a model load, a generation or a wait.
// - The configuration is an immutable snapshot: a reload swaps in a new one under the mutex,
//   only while no engine is installed or loading (replaceConfigWhenUnloaded refuses
//   otherwise). config() hands out the current one under the mutex; its holder reads it
//   without any lock for as long as it keeps it.
// - A model loads with the state "loading" and without the mutex (loadIfAbsent, claimRun,
//   startEngine). Whoever needs the engine meanwhile (claimRun, loadIfAbsent, requestStop,
//   awaitLoad, and stopRunning and unload with LoadWait::Await) waits for that load to end and
//   then meets the ordinary rules; status and list readers never wait, nor do the management
//   routes (LoadWait::Skip). A load reads the snapshot that was current when it began.
// - A run begins only through claimRun: under the mutex, with an engine installed, idle ->
//   running by one compare-and-set. The RunClaim it returns owns the run: it uses the engine
//   without the mutex, and nobody removes or replaces the engine until the claim ends and
//   returns the instance to idle. releaseAfterGenerate defers its unload to that end.
// - Instances are shared (std::shared_ptr): a request that found one keeps it alive, also
//   when it is removed from the registry meanwhile.
// - Every reading and change goes through the operations below; the status routes format
//   one NuvikStatus.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Mutex.h"
#include "server/engines/FileStore.h"
#include "server/engines/NuvikEngine.h"
#include "server/foundation/Json.h"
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

// What status() reads from an installed engine besides the record's own figures.
struct StatusReads {
    bool context = false;    // contextStatus (while busy, what the generation last published)
    bool modelSpec = false;  // modelSpec
    bool sampling = false;   // samplingOptions
};

// One reading of an instance, taken under its mutex; every status route formats from it.
struct NuvikStatus {
    NuvikConfig config;
    int32_t state = kNuvikIdle;
    bool loaded = false;  // an engine is installed
    bool busy = false;    // running or stopping
    std::string conversationId;
    std::string lastResponseId;
    int32_t generationIndex = 0;
    int64_t startedAt = 0;
    int64_t lastActiveAt = 0;
    int64_t inTokens = 0;
    int64_t totalOutputTokens = 0;
    int32_t currentOutputTokens = 0;
    int32_t lastOutputTokens = 0;
    int32_t sessionOutputTokens = 0;
    // From the engine, when loaded and asked for by StatusReads.
    ContextStatus context;
    ModelSpec modelSpec;
    Json sampling;

    // "running", "stopping" or "idle" with an engine; "loading" or "idle" without.
    const char* activity() const;
};

// How stopAndUnload ended.
enum class StopUnloadOutcome {
    NotLoaded,  // no engine was installed
    Unloaded,   // the engine was destroyed (after stopping its generation, when one ran)
    TimedOut,   // the generation did not end within Nuvik::kStopWaitMs; the engine stays
    Reclaimed,  // a new run claimed the instance after the wait; the engine stays
};

// The caller's log lines around stopAndUnload; each is optional and called without the mutex
// while an unload waits for a generation, with it otherwise.
struct StopUnloadNotes {
    std::function<void()> stopping;   // the instance was busy: a stop was sent, the wait begins
    std::function<void()> unloading;  // the engine is about to be destroyed
};

// What a context reset does besides resetting the engine's context; the inference and the
// management routes differ.
struct ContextReset {
    LoadWait wait = LoadWait::Await;  // whether a load in progress is waited for first
    bool clearSessionTokens = false;  // sessionOutputTokens := 0
    bool clearConversation = false;   // the conversation ends with the context
};

enum class ResetOutcome {
    NotLoaded,  // no engine installed
    Busy,       // a run owns the instance
    Reset,      // context reset, generationIndex 0
};

// How switchConversation ended.
struct ConversationSwitch {
    bool busy = false;    // a run owns the instance; nothing changed
    bool loaded = false;  // an engine is installed (its sampling options were reset)
};

// How startEngine ended.
enum class StartOutcome {
    Started,         // this call loaded and installed an engine
    AlreadyRunning,  // an engine is installed, or a run is active
    AlreadyLoading,  // another request is loading one
};

class Nuvik {
public:
    // How long the stop-and-unload routes wait for a generation that they asked to stop.
    static constexpr int32_t kStopWaitMs = 5000;

    // A new idle record with a default configuration and no engine.
    static std::shared_ptr<Nuvik> create();

    Nuvik() = default;
    ~Nuvik();
    Nuvik(const Nuvik&) = delete;
    Nuvik& operator=(const Nuvik&) = delete;

    // Replaces the whole configuration; nothing else changes.
    void assignConfig(NuvikConfig&& newConfig) OSTREL_EXCLUDES(lock_);

    // Running or stopping.
    bool isBusy() const;
    // An engine is being loaded (the state is "loading").
    bool isLoading() const;
    // familyType is exactly "DECISION".
    bool isDecision() const OSTREL_EXCLUDES(lock_);

    // Begins a run (see RunRequest): waits out a load, loads an engine when none is installed
    // and the request allows it, applies the conversation rule, then idle -> running by one
    // compare-and-set (stop flag cleared, lastActiveAt now). A load failure propagates (the
    // instance stays idle without engine). Takes the mutex itself.
    RunClaim claimRun(const RunRequest& request = {}) OSTREL_EXCLUDES(lock_);

    // The management start: loads an engine unless one is installed or loading; does not
    // wait for another load. A load failure propagates as for loadIfAbsent.
    StartOutcome startEngine() OSTREL_EXCLUDES(lock_);

    // Asks the running generation to stop (after waiting out a load): stop flag, running ->
    // stopping, engine aborted. False (nothing changes) when the instance is not busy.
    bool requestStop() OSTREL_EXCLUDES(lock_);
    // The stop routes: as requestStop, but only for a running instance (one that is already
    // stopping is left alone). True when this call turned running into stopping. With
    // LoadWait::Skip a load in progress is not waited for: nothing generates during it.
    bool stopRunning(LoadWait wait) OSTREL_EXCLUDES(lock_);
    // Requests a stop and waits (steady clock) until the instance is no longer busy: the end of
    // the run wakes it. False when timeoutMs passed first. Nothing is undone on time-out.
    bool stopAndWait(int32_t timeoutMs = kStopWaitMs) OSTREL_EXCLUDES(lock_);
    // Stop, wait and unload: with an engine installed (after waiting out a load with
    // LoadWait::Await), an idle instance is unloaded at once; a busy one is asked to stop, and
    // unloaded once its generation ended within kStopWaitMs (waiting out a load then).
    StopUnloadOutcome stopAndUnload(LoadWait wait, const StopUnloadNotes& notes = {}) OSTREL_EXCLUDES(lock_);

    // Resets the installed engine's context and generationIndex, and what `how` adds, unless
    // the instance is busy. An engine failure propagates with nothing else changed.
    ResetOutcome resetContext(const ContextReset& how) OSTREL_EXCLUDES(lock_);
    // After waiting out a load: unless busy, the instance holds `id` as its conversation, has
    // no last response, and an installed engine's sampling options are reset.
    ConversationSwitch switchConversation(const std::string& id) OSTREL_EXCLUDES(lock_);

    // One reading of the record and, when loaded, of what `reads` names from the engine.
    // Never waits for a load.
    NuvikStatus status(StatusReads reads = {}) OSTREL_EXCLUDES(lock_);
    // Runs `use` with the installed engine under the mutex, so that no unload removes it
    // meanwhile; with LoadWait::Await after waiting out a load, and with `load` after loading
    // one when none is installed (`use` then learns that this call loaded it). False, without
    // calling `use`, when no engine is installed.
    bool withEngine(LoadWait wait, bool load, const std::function<void(NuvikEngine&, bool loadedNow)>& use)
        OSTREL_EXCLUDES(lock_);

    // The counters of a chat generation, moved by the request that owns the run.
    // Adds n output tokens to the current, session and total counts.
    void addOutputTokens(int32_t n);
    // A generation starts: the current count becomes the last one and starts at 0.
    void beginOutputCount();
    // A generation completed: the current count becomes the last one; messageId is the last
    // response and generationIndex counts one more.
    void finishResponse(const std::string& messageId) OSTREL_EXCLUDES(lock_);
    // The owner of the running generation was asked to stop.
    bool stopRequested() const;

    // Installs a freshly loaded engine when the instance is neither busy nor has one (idle,
    // startedAt and lastActiveAt now); the engine is consumed in every case (destroyed when
    // refused). Wakes requests that wait for a load.
    bool installEngine(std::unique_ptr<NuvikEngine> newEngine) OSTREL_EXCLUDES(lock_);
    // Creates and loads an engine from the current configuration, with the mutex taken only to
    // read it; the caller owns the engine and installs it. Throws NuvikException 5 when a
    // non-"fake" instance has neither model path nor model folder; other failures propagate
    // after the engine is destroyed.
    std::unique_ptr<NuvikEngine> loadEngine() OSTREL_EXCLUDES(lock_);
    // Destroys the engine and resets the per-load fields (idle, zero times and counters, no
    // conversation), after waiting out a load. False while busy, and with LoadWait::Skip also
    // while a load is in progress (which is then left to finish). Takes the mutex itself.
    bool unload(LoadWait wait = LoadWait::Await) OSTREL_EXCLUDES(lock_);

    // The resolved release policy (warnings for bad texts are logged).
    ReleasePolicy releasePolicy() const OSTREL_EXCLUDES(lock_);
    // Called by the request that owns a run after its image generation: with the policy
    // "after_generate" the engine is unloaded when the run ends. routeId names the instance
    // in the log line and the event.
    void releaseAfterGenerate(const std::string& routeId) OSTREL_EXCLUDES(lock_);

    // The idle release: with an engine installed, idle, and the policy "idle" expired at
    // `now` since lastActiveAt, unloads and gives the idle minutes and the policy's minutes.
    bool releaseIfIdleExpired(int64_t now, long long& idleMinutes, int32_t& policyMinutes) OSTREL_EXCLUDES(lock_);
    // The registry's removal: for an idle instance `detach` runs (under the mutex), then the
    // instance becomes "stopped" (neither a load nor a run can begin on it) and its engine is
    // destroyed; false (nothing runs or changes) otherwise.
    bool retire(const std::function<void()>& detach) OSTREL_EXCLUDES(lock_);
    // Replaces the configuration of an idle instance without engine; false otherwise.
    bool replaceConfigWhenUnloaded(NuvikConfig&& newConfig) OSTREL_EXCLUDES(lock_);

    // The current configuration, read under the mutex. A reload replaces it with a new
    // snapshot and leaves this one as it is: keep it for as long as its fields are used.
    std::shared_ptr<const NuvikConfig> config() const OSTREL_EXCLUDES(lock_);
    // The instance's files folder (locks for itself).
    FileStore& fileStore() { return fileStore_; }
    // The state word (NuvikState).
    int32_t state() const { return state_.load(); }

private:
    friend class RunClaim;
    friend struct NuvikTestAccess;  // tests only: sets up and reads the fields directly

    // With `held` on `lock`: waits while another request loads an engine (the state is
    // "loading" and no engine is installed yet).
    void awaitLoad(MutexLock& held) OSTREL_REQUIRES(lock_);
    // With `held` on `lock`: waits out a load; when no engine is installed and the instance
    // is idle, loads one with the mutex released (state "loading") and installs it. True
    // when this call installed it. A load failure propagates with the mutex held again and
    // the instance idle.
    bool loadIfAbsent(MutexLock& held) OSTREL_REQUIRES(lock_);
    // As unload, for a caller that holds `lock` (and has waited out a load).
    bool unloadHeld() OSTREL_REQUIRES(lock_);
    // Resets the per-load fields as an unload does; the caller has taken the engine out.
    void resetLoadFields() OSTREL_REQUIRES(lock_);

    mutable Mutex lock_;
    // Replaced whole, only while no engine is installed or loading.
    std::shared_ptr<const NuvikConfig> config_ OSTREL_GUARDED_BY(lock_) = std::make_shared<const NuvikConfig>();
    FileStore fileStore_;
    std::unique_ptr<NuvikEngine> engine_ OSTREL_GUARDED_BY(lock_);
    std::string conversationId_ OSTREL_GUARDED_BY(lock_);
    std::string lastResponseId_ OSTREL_GUARDED_BY(lock_);
    int32_t generationIndex_ OSTREL_GUARDED_BY(lock_) = 0;
    std::atomic<int32_t> state_{kNuvikIdle};
    std::atomic<int64_t> startedAt_{0};     // wall-clock ms when the engine was installed
    std::atomic<int64_t> lastActiveAt_{0};  // wall-clock ms of the last run start or end
    std::atomic<int64_t> inTokens_{0};
    std::atomic<int64_t> totalOutputTokens_{0};
    std::atomic<int32_t> currentOutputTokens_{0};
    std::atomic<int32_t> lastOutputTokens_{0};
    std::atomic<int32_t> sessionOutputTokens_{0};
    std::atomic<bool> stopRequested_{false};

    // Ends a run (RunClaim::release): idle, lastActiveAt := now; or the deferred unload.
    void markIdle() OSTREL_EXCLUDES(lock_);
    // idle -> running with an engine installed; under `lock`.
    bool beginRunHeld() OSTREL_REQUIRES(lock_);
    // Installs under `lock`; false (engine destroyed by the caller) when refused.
    bool installHeld(std::unique_ptr<NuvikEngine>& newEngine) OSTREL_REQUIRES(lock_);
    // The load of loadIfAbsent and startEngine, after the instance was found idle without
    // engine and not loading. It steps out of `held` for the load, which the analysis cannot
    // follow through a guard passed by reference.
    bool loadHeld(MutexLock& held) OSTREL_REQUIRES(lock_) OSTREL_NO_THREAD_SAFETY_ANALYSIS;

    std::atomic<bool> releaseAtRunEnd_{false};
    CondVar loadEnded_;
    std::atomic<int32_t> loadWaiters_{0};  // requests waiting in awaitLoad (tests wait on it)
    CondVar runEnded_;  // markIdle, under the mutex
};

}  // namespace ostrel
