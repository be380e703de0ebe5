// The engine of "IMAGE" and "VIDEO" instances: a diffusion model on stable-diffusion.cpp,
// loaded from the component files that the model's properties name, through the run-time
// binding of SdLibrary.h.
//
// Each generation runs as a job on a worker thread of the engine and reports its course as
// MediaEvents: "queued" (it waits for another engine's job), "progress", then exactly one of
// "result", "error" or "cancelled". Jobs of all engines in the process run the library one at
// a time (MediaGenerationLock.h). Generated images are stored as PNG files in the engine's
// fileStore. The worker is joined before the next job, at unload and at destruction, so a
// job never outlives its engine.
//
// Threads: the request's thread loads, asks for the schema, starts a job and fetches its
// events; abortGeneration may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/Mutex.h"
#include "server/engines/NuvikEngine.h"
#include "server/engines/SdLibrary.h"

namespace ostrel {

class NuvikMediaEngine : public NuvikEngine {
public:
    // `familyType` is "IMAGE" or "VIDEO". The library is taken from getSdLibrary().
    explicit NuvikMediaEngine(std::string familyType);
    // As above with a given binding of the library (which must outlive the engine).
    NuvikMediaEngine(std::string familyType, const SdLibrary& library);
    // Stops and joins a running job, then releases the context.
    ~NuvikMediaEngine() override;

    // Loads the model's components and creates the library context. A loaded engine only logs
    // a warning. Throws NuvikException 5 on every failure and leaves the engine unloaded.
    void loadModel(const ModelLoadConfig& config) override;
    // Stops a running job, waits for it, and releases the context.
    void unloadModel() override;
    // Nothing to do: the context is made by loadModel.
    void initContext(const ContextConfig& config) override;
    // Asks the current job to stop and returns at once: a job waiting for the process-wide
    // lock or still preparing ends "cancelled" without calling the library; a job inside the
    // library is cancelled there.
    void abortGeneration() override;
    ModelSpec modelSpec() override;
    // Every field 0.
    ContextStatus contextStatus() override;

    using NuvikEngine::startGeneration;
    // Starts a job for a validated input (file names without "files/") and returns true at
    // once. Throws NuvikException 1 without a model, 3 for a "VIDEO" instance or while a job
    // runs, GenerationInputError for a sampler or scheduler the library does not know.
    bool startGeneration(const GenerationInput& input) override;
    // Waits for the current job's next event; false once the job has ended and all its events
    // were fetched (at once when no job ever ran).
    bool fetchNextEvent(MediaEvent& event) override;
    // Built anew on each call from the defaults, the limits and the reference-image support.
    InputSchema inputSchema() override;

    const std::string& familyType() const { return familyType_; }
    bool isLoaded() const { return currentContext() != nullptr; }
    // Component role to full file path, in ascending role order.
    const std::map<std::string, std::string>& roleFiles() const { return roleFiles_; }
    bool supportsRefImages() const { return supportsRefImages_; }

private:
    struct ContextFree {
        const SdLibrary* library;
        void operator()(sd_ctx_t* context) const noexcept { library->free_sd_ctx(context); }
    };
    using ContextPtr = std::unique_ptr<sd_ctx_t, ContextFree>;

    // The library hooks, installed by loadModel for the whole process.
    static void sdLogCallback(enum sd_log_level_t level, const char* text, void* data);
    static void sdProgressCallback(int step, int steps, float time, void* data);

    const SdLibrary& library() const;
    void loadComponents(const ModelLoadConfig& config);
    void runMediaJob(GenerationInput input);
    // The part of a job inside the process-wide lock; fills `final`.
    void runLibraryCall(const GenerationInput& input, MediaEvent& final);
    void pushEvent(MediaEvent event);
    FileStore& requireFileStore();
    void joinWorker();
    void releaseContext();
    // The context, read under cancelMutex_. It stays valid until the engine's own thread
    // releases it (after joining the job).
    sd_ctx_t* currentContext() const;

    const SdLibrary* library_ = nullptr;  // null: getSdLibrary()
    std::string familyType_;
    ModelLoadConfig loadConfig_;
    // Held while the library is asked to cancel, while a job enters or leaves the library call
    // and while the context is installed, read or released, so that a cancel never reaches a
    // freed context.
    mutable Mutex cancelMutex_;
    ContextPtr context_ OSTREL_GUARDED_BY(cancelMutex_);
    std::map<std::string, std::string> roleFiles_;  // its texts live as long as the context
    std::string maxVramText_;                       // lives as long as the context
    bool supportsRefImages_ = false;
    Json genDefaults_ = Json::object();  // the instance's limits are read from loadConfig_

    // Jobs.
    Mutex workerMutex_;  // serialises starting, joining and replacing `worker_`
    std::thread worker_ OSTREL_GUARDED_BY(workerMutex_);
    Mutex mutex_;
    CondVar eventsChanged_;
    std::deque<MediaEvent> events_ OSTREL_GUARDED_BY(mutex_);
    bool finished_ OSTREL_GUARDED_BY(mutex_) = true;
    std::atomic<bool> cancelRequested_{false};
    std::atomic<int64_t> jobStartMs_{0};
};

}  // namespace ostrel
