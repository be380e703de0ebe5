// One configured instance ("Nuvik"): its configuration, files folder, engine, conversation,
// run state and counters.
//
// Concurrency:
// - `lock` (the instance mutex) guards `engine`, `conversationId` and `lastResponseId`.
//   Installing, removing and destroying the engine, beginning a run, and every use of the
//   engine by a thread that does not own the current run happen under it. Nobody holds it
//   across an engine load or a generation.
// - The request whose tryMarkRunning succeeded owns the run: it uses `engine` without the
//   mutex until its markIdle, and nobody removes or replaces the engine meanwhile.
// - A running instance always has its engine: releaseAfterGenerate defers the unload to the
//   end of the run (markIdle), which destroys the engine and returns to idle in one hold.
// - Instances are shared (std::shared_ptr): a request that found one keeps it alive, also
//   when it is removed from the registry meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/engines/FileStore.h"
#include "server/engines/NuvikEngine.h"
#include "server/instances/NuvikConfig.h"
#include "server/instances/ReleasePolicy.h"

namespace ostrel {

enum NuvikState : int32_t {
    kNuvikLoading = 0,   // the management start route is loading an engine
    kNuvikIdle = 1,      // no generation runs; an engine may or may not be installed
    kNuvikRunning = 2,   // one request owns the instance and generates
    kNuvikStopping = 3,  // a stop was requested; the owning request has not finished
    kNuvikStopped = 4,   // a status word only; no operation enters it
};

// "loading", "idle", "running", "stopping", "stopped", or "unknown".
const char* nuvikStateName(int32_t state);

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
    // familyType is exactly "DECISION".
    bool isDecision() const;

    // Begins a run: under the mutex, with an engine installed, idle -> running by one
    // compare-and-set; clears the stop flag and sets lastActiveAt. False otherwise.
    bool tryMarkRunning();
    // Ends a run: idle, lastActiveAt := now. When releaseAfterGenerate asked for it, the
    // engine is unloaded instead (as unload does), in the same hold of the mutex.
    void markIdle();
    // The exit-guard form: markIdle on the instance; nothing for none.
    static void markIdle(Nuvik* nuvik);
    // Asks the running generation to stop: stop flag, running -> stopping, engine aborted.
    // False (nothing changes) when the instance is not busy.
    bool requestStop();
    // Installs a freshly loaded engine when the instance is neither busy nor has one; the
    // engine is consumed in every case (destroyed when refused).
    bool installEngine(std::unique_ptr<NuvikEngine> newEngine);

    // Creates and loads an engine from the configuration without any lock; the caller owns it
    // and installs it. Throws NuvikException 5 when a non-"fake" instance has neither model
    // path nor model folder; other failures propagate after the engine is destroyed.
    std::unique_ptr<NuvikEngine> loadEngine();
    // Destroys the engine and resets the per-load fields (idle, zero times and counters, no
    // conversation). False while busy. Takes the mutex itself.
    bool unload();
    // As unload, for a caller that already holds `lock`.
    bool unloadHeld();
    // Requests a stop and waits (polling every 20 ms, steady clock) until the instance is no
    // longer busy; false when timeoutMs passed first. Nothing is undone on time-out.
    bool stopAndWait(int32_t timeoutMs);

    // The resolved release policy (warnings for bad texts are logged).
    ReleasePolicy releasePolicy() const;
    // Called by the request that owns a run after its image generation: with the policy
    // "after_generate" the engine is unloaded when the run ends. routeId names the instance
    // in the log line and the event.
    void releaseAfterGenerate(const std::string& routeId);

    // Resets the per-load fields as an unload does; the caller holds `lock` and has taken
    // the engine out.
    void resetLoadFields();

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
    std::mutex lock;

private:
    std::atomic<bool> releaseAtRunEnd_{false};
};

}  // namespace ostrel
