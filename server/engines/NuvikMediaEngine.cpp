/*
 * Turns a map of component files into a stable-diffusion.cpp context and runs image jobs on it,
 * each on a worker thread that talks to its caller through an event queue. Loading checks the
 * properties and files, fills the library's parameters, creates the context and installs it last.
 * A job then waits for the process-wide lock, registers itself as active, calls the library,
 * stores the images and queues one closing event. Where workerMutex_ and mutex_ are both needed,
 * workerMutex_ is taken first. cancelMutex_ guards the context and the moments when a job enters
 * or leaves the library. Unloading must cancel, join and release in that order.
 */
#include "server/engines/NuvikMediaEngine.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "server/engines/FileStore.h"
#include "server/engines/MediaGenerationLock.h"
#include "server/engines/MediaImageCodec.h"
#include "server/engines/MediaParams.h"
#include "server/engines/MediaSchema.h"
#include "server/engines/ModelCapabilities.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Json.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The engine whose job is inside the library's generation call; the progress hook reports to it.
std::atomic<NuvikMediaEngine*> activeMediaEngine{nullptr};
// The step count of the job that last entered the library.
std::atomic<int32_t> expectedSteps{0};

// Gives null for a missing name and also when `object` is not an object, so callers need one test.
// A member whose value is JSON null still gives a pointer. The pointer leads into `object` and is
// good as long as that is alive and unchanged.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

// These are the roles that loadComponents leaves out when the instance is not multimodal.
bool isVisionRole(const std::string& role) {
    return role == "llm_vision" || role == "clip_vision";
}

bool isComponentRole(const std::string& role) {
    for (const std::string& known : mediaComponentRoles()) {
        if (role == known) return true;
    }
    return false;
}

const char* trueFalse(bool value) {
    return value ? "true" : "false";
}

// The image array of one generate_image call, released with free_sd_images.
struct LibraryImages {
    explicit LibraryImages(const SdLibrary& sd) : library(sd) {}
    ~LibraryImages() {
        if (images != nullptr) library.free_sd_images(images, count);
    }
    // A copy would hold the same array, and both destructors would free it.
    LibraryImages(const LibraryImages&) = delete;
    LibraryImages& operator=(const LibraryImages&) = delete;

    // A reference, so the binding must outlive this object.
    const SdLibrary& library;
    sd_image_t* images = nullptr;
    int count = 0;
};

MediaEvent eventOfType(const char* type) {
    MediaEvent event;
    event.type = type;
    return event;
}

}  // namespace

NuvikMediaEngine::NuvikMediaEngine(std::string familyType) : familyType_(std::move(familyType)) {}

NuvikMediaEngine::NuvikMediaEngine(std::string familyType, const SdLibrary& library)
    : library_(&library), familyType_(std::move(familyType)) {}

// The join has to happen before the members go, because destroying a std::thread that is still
// joinable ends the process. An exception leaving a destructor would do the same, so it is logged
// instead.
NuvikMediaEngine::~NuvikMediaEngine() {
    try {
        unloadModel();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[MediaEngine] 해제 실패: %s", e.what());
    }
}

// Looked up at each use, so constructing an engine does not bind the library. The first lookup may
// throw a file-system error, which loadComponents turns into its own message.
const SdLibrary& NuvikMediaEngine::library() const {
    return library_ != nullptr ? *library_ : getSdLibrary();
}

void NuvikMediaEngine::loadModel(const ModelLoadConfig& config) {
    if (currentContext()) {
        logLine(LogLevel::Warn, "[MediaEngine] 이미 모델이 로드되어 있습니다");
        return;
    }
    // The context is installed as the last step, so a failure leaves the engine unloaded.
    try {
        // File-system and JSON exceptions from any step are turned into kModelInvalid here, so
        // callers handle one type. A NuvikException thrown inside passes through with its more
        // exact text.
        loadComponents(config);
    } catch (const fs::filesystem_error& e) {
        throw NuvikException(NuvikException::kModelInvalid, "cannot access model files (%s): %s",
                             config.modelDir.c_str(), e.what());
    } catch (const Json::exception& e) {
        throw NuvikException(NuvikException::kModelInvalid, "invalid model properties (%s): %s",
                             config.modelDir.c_str(), e.what());
    }
}

void NuvikMediaEngine::loadComponents(const ModelLoadConfig& config) {
    const SdLibrary* bound = nullptr;
    try {
        bound = &library();
    } catch (const fs::filesystem_error& e) {
        throw NuvikException(NuvikException::kModelInvalid, "media engine (stable-diffusion.cpp) is not available: %s",
                             e.what());
    }
    const SdLibrary& lib = *bound;
    if (!lib.loaded) {
        throw NuvikException(NuvikException::kModelInvalid, "media engine (stable-diffusion.cpp) is not available: %s",
                             lib.error.c_str());
    }

    // Copied first, because the references below, and inputSchema later, read the engine's own
    // copy and not the caller's object.
    loadConfig_ = config;
    const std::string& modelDir = loadConfig_.modelDir;
    const Json& model = loadConfig_.modelProperties;
    const Json& nuvik = loadConfig_.nuvikProperties;
    // Null counts as an instance without properties of its own; any other non-object is refused.
    if (!nuvik.is_null() && !nuvik.is_object()) {
        throw NuvikException(NuvikException::kModelInvalid, "instance properties.json is not a JSON object (%s)",
                             modelDir.c_str());
    }
    const Json* files = member(model, "files");
    if (files == nullptr || !files->is_object() || files->empty()) {
        throw NuvikException(NuvikException::kModelInvalid, "model properties.json has no files map (%s)",
                             modelDir.c_str());
    }

    roleFiles_.clear();
    const bool multimodal = isMultimodal(nuvik);
    for (const auto& [role, value] : files->items()) {
        // This test comes before the checks of role, name and file, so a text-only instance loads
        // even when its vision file is absent. With multimodal=false, a files.clip_vision entry is
        // logged and skipped; with multimodal=true the same entry must name an existing file.
        if (!multimodal && isVisionRole(role)) {
            logLine(LogLevel::Info, "[MediaEngine] multimodal=false — 비전 인코더를 로드하지 않음 (files.%s)", role.c_str());
            continue;
        }
        if (!isComponentRole(role)) {
            throw NuvikException(NuvikException::kModelInvalid, "unknown role in files map: %s", role.c_str());
        }
        // A value that is not a string becomes an empty name, so the name checks judge it rather
        // than get() throwing a JSON type error.
        const std::string name = value.is_string() ? value.get<std::string>() : std::string();
        // Both checks must pass before the name is joined to modelDir: for an absolute right-hand
        // side, the path operator / discards the left one.
        if (!isValidFileName(name) || !isPlainComponent(name)) {
            throw NuvikException(NuvikException::kModelInvalid, "invalid file name in files.%s", role.c_str());
        }
        const std::string path = (fs::path(modelDir) / name).string();
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        // The two "not there" errors fall through to the next test, which reports the file as not
        // found. Others, such as a denied permission, are reported here with the system's message,
        // so the log tells the two cases apart.
        if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
            throw NuvikException(NuvikException::kModelInvalid, "cannot access model file (files.%s): %s (%s)",
                                 role.c_str(), path.c_str(), error.message().c_str());
        }
        // Symbolic links have been followed by fs::status, so a link to a regular file passes,
        // while a directory is reported as not found.
        if (!fs::is_regular_file(status)) {
            throw NuvikException(NuvikException::kModelInvalid, "model file not found (files.%s): %s", role.c_str(),
                                 path.c_str());
        }
        roleFiles_[role] = path;
    }

    // The options are read before the context is created, so bad properties fail before the costly
    // load. The merged defaults stay in a local until the load has succeeded.
    supportsRefImages_ = supportsReferenceImages(model, nuvik);
    const MediaLoadOptions options = readMediaLoadOptions(model, nuvik);
    Json genDefaults = mergeGenDefaults(model, nuvik);

    sd_ctx_params_t params{};
    lib.sd_ctx_params_init(&params);
    // The parameter record holds bare C strings, so their text must be owned by members and not by
    // locals. roleFiles_ must not be changed while the context lives; the same goes for
    // maxVramText_ below.
    for (const auto& [role, path] : roleFiles_) roleToParamField(params, role, path.c_str());
    maxVramText_ = options.maxVram.value_or(std::string());
    applyMediaLoadOptions(params, options, maxVramText_);

    // Installed before new_sd_ctx, so that the library's messages about a failing load reach the
    // log that the error text points to. No user data is passed: the hooks serve the whole
    // process, and the progress hook finds its engine through activeMediaEngine.
    lib.sd_set_log_callback(&NuvikMediaEngine::sdLogCallback, nullptr);
    lib.sd_set_progress_callback(&NuvikMediaEngine::sdProgressCallback, nullptr);

    logLine(LogLevel::Info, "[MediaEngine] 모델 로드 시작 (%s): %s, files=%zu, offload=%s", familyType_.c_str(), modelDir.c_str(),
            roleFiles_.size(), trueFalse(options.offloadToCpu));
    // Owned from the start, so a throw further down frees the context.
    ContextPtr context(lib.new_sd_ctx(&params), ContextFree{&lib});
    if (!context) {
        throw NuvikException(NuvikException::kModelInvalid, "new_sd_ctx failed (see sd.cpp log): %s", modelDir.c_str());
    }
    const bool image = lib.sd_ctx_supports_image_generation(context.get());
    const bool video = lib.sd_ctx_supports_video_generation(context.get());
    // Checked before anything is installed, so a model of the wrong kind leaves no context behind.
    // An "IMAGE" instance given a video-only model fails with "image=0 video=1".
    if ((familyType_ == "IMAGE" && !image) || (familyType_ == "VIDEO" && !video)) {
        context.reset();
        throw NuvikException(NuvikException::kModelInvalid, "model does not support %s generation (image=%d video=%d)",
                             familyType_.c_str(), image ? 1 : 0, video ? 1 : 0);
    }

    genDefaults_ = std::move(genDefaults);
    // The raw pointer is kept for the log line below, since `context` is empty after the move.
    sd_ctx_t* const installed = context.get();
    {
        MutexLock guard(cancelMutex_);
        context_ = std::move(context);
    }
    logLine(LogLevel::Info, "[MediaEngine] 모델 로드 완료: %s (version=%s, vision=%s)", modelDir.c_str(),
            sdModelVersionName(lib, installed).c_str(), trueFalse(supportsRefImages_));
}

// The cancel comes first to keep the wait short, and the release comes last: a job uses the raw
// context pointer inside generate_image without holding cancelMutex_, so freeing the context
// before the join would pull it from under the library.
void NuvikMediaEngine::unloadModel() {
    abortGeneration();
    joinWorker();
    releaseContext();
}

// Does nothing without a context, so the destructor may follow an explicit unload without a second
// log line.
void NuvikMediaEngine::releaseContext() {
    MutexLock guard(cancelMutex_);
    if (!context_) return;
    context_.reset();
    logLine(LogLevel::Info, "[MediaEngine] 모델 해제: %s", loadConfig_.modelDir.c_str());
}

sd_ctx_t* NuvikMediaEngine::currentContext() const {
    MutexLock guard(cancelMutex_);
    return context_.get();
}

void NuvikMediaEngine::initContext(const ContextConfig&) {}

ModelSpec NuvikMediaEngine::modelSpec() {
    ModelSpec spec;
    sd_ctx_t* const context = currentContext();
    spec.isLoaded = context != nullptr;
    if (!spec.isLoaded) return spec;
    std::string roles;
    for (const auto& [role, path] : roleFiles_) {
        // On failure file_size returns the largest uintmax_t, so the size may be added only after
        // the error test.
        std::error_code error;
        const uintmax_t size = fs::file_size(path, error);
        if (!error) spec.modelSizeBytes += size;  // a file gone since loading counts as 0 bytes
        if (!roles.empty()) roles += ", ";
        roles += role;
    }
    // The roles follow the map's ascending order, for example "(clip_vision, llm_vision)".
    spec.desc = "sd.cpp " + sdModelVersionName(library(), context) + " (" + roles + ")";
    return spec;
}

ContextStatus NuvikMediaEngine::contextStatus() {
    return ContextStatus{};
}

InputSchema NuvikMediaEngine::inputSchema() {
    return buildMediaInputSchema(genDefaults_, loadConfig_.nuvikProperties, supportsRefImages_);
}

// ---- jobs ----

bool NuvikMediaEngine::startGeneration(const GenerationInput& input) {
    if (!currentContext()) throw NuvikException(NuvikException::kModelNotLoaded, "model is not loaded");
    if (familyType_ == "VIDEO") {
        throw NuvikException(NuvikException::kInvalidArgument, "VIDEO generation is not supported yet");
    }
    {
        // An early refusal that spares the other checks; the state is tested again below, under
        // workerMutex_, before it is changed.
        MutexLock guard(mutex_);
        if (!finished_) throw NuvikException(NuvikException::kInvalidArgument, "generation already in progress");
    }
    const SdLibrary& lib = library();
    const MediaJobSettings settings = readMediaJobSettings(input);
    // The library answers an unknown name with the enum's COUNT value.
    if (lib.str_to_sample_method(settings.sampler.c_str()) == SAMPLE_METHOD_COUNT) {
        throw GenerationInputError("unknown sampler: " + settings.sampler);
    }
    if (settings.scheduler && lib.str_to_scheduler(settings.scheduler->c_str()) == SCHEDULER_COUNT) {
        throw GenerationInputError("unknown scheduler: " + *settings.scheduler);
    }

    MutexLock workerGuard(workerMutex_);
    // A finished thread stays joinable until joined, and assigning a new std::thread over a
    // joinable one ends the process.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    {
        MutexLock guard(mutex_);
        if (!finished_) throw NuvikException(NuvikException::kInvalidArgument, "generation already in progress");
        // Cleared in the same locked step as finished_, so fetchNextEvent cannot find an emptied
        // queue that still counts as finished and report the new job as over.
        events_.clear();
        finished_ = false;
    }
    // Reset before the thread exists, so a cancel meant for an earlier job does not end this one.
    // The worker itself does not clear the flag, so a cancel that comes after this line is kept.
    cancelRequested_ = false;
    try {
        worker_ = std::thread(&NuvikMediaEngine::runMediaJob, this, input);
    } catch (...) {
        // No worker will set finished_ when the thread could not be started; left false, it would
        // make fetchNextEvent wait forever and later starts be refused.
        MutexLock guard(mutex_);
        finished_ = true;
        throw;
    }
    return true;
}

// Body of the worker thread. Each outcome is gathered in `final` and queued at one place at the
// end, which is what gives a job exactly one closing event.
void NuvikMediaEngine::runMediaJob(GenerationInput input) {
    MediaEvent final;
    MediaGenerationHold hold;
    auto fail = [&](const char* text) {
        NuvikMediaEngine* self = this;
        {
            MutexLock guard(cancelMutex_);
            // Clears the active engine only if it is this one: a failure before registration may
            // happen while another engine's job is in the library. The exchange overwrites its
            // expected value on a mismatch, hence the local `self`.
            activeMediaEngine.compare_exchange_strong(self, nullptr);
        }
        final.type = "error";
        final.data = Json::object();
        final.data["message"] = text;
        logLine(LogLevel::Error, "[MediaEngine] 생성 실패: %s", text);
    };
    // An exception leaving a thread function ends the process, so everything is caught and becomes
    // an "error" event.
    try {
        // Tried without waiting first, so "queued" is reported only by a job that really has to
        // wait. The wait gives up once cancelRequested_ is set; abortGeneration wakes it for that.
        if (!hold.tryTake()) {
            pushEvent(eventOfType("queued"));
            hold.takeUnless([this] { return cancelRequested_.load(); });
        }
        if (cancelRequested_ || !hold.held()) {
            final.type = "cancelled";
        } else {
            runLibraryCall(input, final);
        }
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown failure");
    }
    // Released before the closing event, so a caller who sees that event no longer finds this job
    // holding the process-wide lock.
    hold.release();
    // Queued before finished_ is set; in the other order fetchNextEvent could see an empty queue
    // of a finished job and return false, losing this event.
    pushEvent(std::move(final));
    {
        MutexLock guard(mutex_);
        finished_ = true;
    }
    // Wakes a fetcher that has already taken the closing event and now waits to learn that the job
    // is over.
    eventsChanged_.notify_all();
}

void NuvikMediaEngine::runLibraryCall(const GenerationInput& input, MediaEvent& final) {
    const SdLibrary& lib = library();
    const MediaJobSettings settings = readMediaJobSettings(input);
    // A negative seed asks for a random one. The number drawn goes into the result's "seed", so
    // the image can be made again.
    const int64_t seed = settings.seed < 0 ? drawRandomSeed() : settings.seed;
    const enum sample_method_t sampleMethod = lib.str_to_sample_method(settings.sampler.c_str());
    std::optional<enum scheduler_t> scheduler;
    if (settings.scheduler) scheduler = lib.str_to_scheduler(settings.scheduler->c_str());

    // Reference pictures; their pixels stay alive until the library call is over.
    std::vector<DecodedImage> decoded;
    std::vector<sd_image_t> refs;
    for (const std::string& name : input.filesFor("image", "reference")) {
        FileStore& store = requireFileStore();
        DecodedImage picture;
        if (!decodeRgbImage(store.read(name), picture)) throw GenerationInputError("cannot read image: " + name);
        // The pixel pointer is taken before the move. Moving `picture`, or growing `decoded`,
        // hands over the smart pointer but leaves the buffer where it is, so `refs` stays valid.
        refs.push_back(sd_image_t{static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height), 3,
                                  picture.pixels.get()});
        decoded.push_back(std::move(picture));
    }

    sd_img_gen_params_t params{};
    lib.sd_img_gen_params_init(&params);
    fillImageParams(params, settings, seed, sampleMethod, scheduler, refs);
    logLine(LogLevel::Info, "[MediaEngine] 생성 시작: %dx%d steps=%d cfg=%.1f seed=%lld count=%d refs=%zu vae_tiling=%s",
            settings.width, settings.height, settings.steps, static_cast<double>(settings.cfgScale),
            static_cast<long long>(seed), settings.count, refs.size(), settings.vaeTiling ? "on" : "off");

    // Declared ahead of the call, so the array is freed on every way out, including a throw while
    // encoding or saving.
    LibraryImages output(lib);
    jobStartMs_ = steadyMs();
    // Lets the progress hook tell this job's sampling from other counts: with 20 steps, a report
    // of 3 of 20 is queued and one of 3 of 9 is dropped.
    expectedSteps = settings.steps;
    sd_ctx_t* context = nullptr;
    {
        // A cancel that came before this point is seen here; one that comes later finds the
        // job active and reaches the library.
        MutexLock guard(cancelMutex_);
        if (cancelRequested_) {
            final.type = "cancelled";
            return;
        }
        activeMediaEngine = this;
        context = context_.get();
    }
    // Runs without cancelMutex_, which abortGeneration needs in order to reach the library during
    // the call.
    const bool ok = lib.generate_image(context, &params, &output.images, &output.count);
    {
        MutexLock guard(cancelMutex_);
        // From here a cancel no longer reaches the library and only sets the flag, which the test
        // below still sees.
        activeMediaEngine = nullptr;
    }
    const int64_t elapsed = steadyMs() - jobStartMs_;
    final.elapsedMs = elapsed;

    if (cancelRequested_) {
        final.type = "cancelled";  // whatever the library returned; nothing is stored
    } else if (ok && output.images != nullptr && output.count > 0) {
        FileStore& store = requireFileStore();
        for (int i = 0; i < output.count; ++i) {
            const sd_image_t& image = output.images[i];
            // An image without data is skipped, not fatal: two images of which one is null give a
            // "result" with one file. When all are null, the job ends as an "error" that still
            // carries the seed, size and steps.
            if (image.data == nullptr) continue;
            const std::vector<uint8_t> png = encodePng(image.data, image.width, image.height, image.channel);
            if (png.empty()) {
                throw NuvikException(NuvikException::kRuntimeFailure,
                                     "cannot encode generated image %d as PNG (%ux%u, %u channels)", i + 1,
                                     image.width, image.height, image.channel);
            }
            final.files.push_back(store.save("gen", "png", png));
        }
        if (!final.files.empty()) {
            final.type = "result";
        } else {
            final.type = "error";
            final.data["message"] = "generation result is empty";
        }
        final.data["seed"] = seed;
        final.data["width"] = settings.width;
        final.data["height"] = settings.height;
        final.data["steps"] = settings.steps;
    } else {
        final.type = "error";
        final.data["message"] = "generate_image failed (see sd.cpp log)";
    }
    logLine(LogLevel::Info, "[MediaEngine] 생성 끝: %s (%lld ms) files=%zu", final.type.c_str(), static_cast<long long>(elapsed),
            final.files.size());
}

void NuvikMediaEngine::pushEvent(MediaEvent event) {
    {
        // The lock ends before the notify, so a woken fetcher can take the mutex at once.
        MutexLock guard(mutex_);
        events_.push_back(std::move(event));
    }
    eventsChanged_.notify_all();
}

// Queued events are handed out before finished_ is looked at, so a finished job is still drained
// to its last event.
bool NuvikMediaEngine::fetchNextEvent(MediaEvent& event) {
    MutexLock lock(mutex_);
    while (events_.empty()) {
        if (finished_) {
            // Unlocked before joining, because startGeneration takes workerMutex_ and then mutex_;
            // holding them in the opposite order here could deadlock.
            lock.unlock();
            joinWorker();
            return false;
        }
        eventsChanged_.wait(lock);
    }
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

void NuvikMediaEngine::abortGeneration() {
    // Set before cancelMutex_ is taken. A job that gets the mutex first has registered itself and
    // is cancelled through the library below; one that gets it later sees the flag and does not
    // enter the library.
    cancelRequested_ = true;
    MediaGenerationLock::instance().wakeWaiters();
    MutexLock guard(cancelMutex_);
    if (context_ && activeMediaEngine.load() == this) {
        library().sd_cancel_generation(context_.get(), SD_CANCEL_ALL);
        logLine(LogLevel::Info, "[MediaEngine] 생성 취소 요청");
    }
}

FileStore& NuvikMediaEngine::requireFileStore() {
    if (fileStore == nullptr) throw NuvikException(NuvikException::kRuntimeFailure, "file store is not attached");
    return *fileStore;
}

void NuvikMediaEngine::joinWorker() {
    MutexLock guard(workerMutex_);
    // A thread that joins itself gets an exception from std::thread, so a call from the worker
    // skips the join. The mutex keeps two callers from joining the same thread.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void NuvikMediaEngine::sdLogCallback(enum sd_log_level_t level, const char* text, void*) {
    if (text == nullptr) return;
    // Library messages are logged one step lower than their own level: errors as warnings,
    // warnings as debug lines. Anything below a warning is dropped.
    if (level > SD_LOG_WARN) {
        logLine(LogLevel::Warn, "[sd.cpp] %s", text);
    } else if (level == SD_LOG_WARN) {
        logLine(LogLevel::Debug, "[sd.cpp] %s", text);
    }
}

// Called by the library during a job. Reports are dropped when no job is registered or when the
// step count is not the job's own.
void NuvikMediaEngine::sdProgressCallback(int step, int steps, float, void*) {
    NuvikMediaEngine* engine = activeMediaEngine.load();
    if (engine == nullptr || steps != expectedSteps.load()) return;
    try {
        MediaEvent event = eventOfType("progress");
        event.step = step;
        event.steps = steps;
        event.elapsedMs = steadyMs() - engine->jobStartMs_;
        engine->pushEvent(std::move(event));
    } catch (...) {
        // Nothing may unwind into the library; a lost progress report is harmless.
    }
}

}  // namespace ostrel
