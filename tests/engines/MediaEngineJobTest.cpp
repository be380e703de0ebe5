// Generation jobs of the media engine on the stand-in library: events, stored images,
// failures, cancellation and the process-wide serialisation of jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MediaTestSupport.h"
#include "server/engines/MediaImageCodec.h"
#include "server/engines/NuvikException.h"

namespace ostrel {
namespace {

using namespace mediatest;

// The stand-in's picture: byte b of image i is (b * 7 + seed * 13 + i * 31) mod 256.
bool isStandInPicture(const DecodedImage& picture, int64_t seed, int32_t index) {
    // The cast comes before the multiplications, so the byte count is computed in size_t. Three
    // bytes per pixel are expected: 72x64 gives 13824 bytes.
    const size_t bytes = static_cast<size_t>(picture.width) * picture.height * 3;
    for (size_t b = 0; b < bytes; ++b) {
        // Unsigned arithmetic makes the mask equal to mod 256. For seed 42, image 1 and byte 10
        // the sum is 70 + 546 + 31 = 647, and 647 & 0xff is 135.
        const uint8_t expected = static_cast<uint8_t>((b * 7u + static_cast<uint64_t>(seed) * 13u + index * 31u) & 0xffu);
        if (picture.pixels.get()[b] != expected) return false;
    }
    // A picture with no pixels also ends up here, so the caller compares width and height as well.
    return true;
}

// Fixture with one loaded engine, its own store and a trace of the library calls. Tests start a
// job, drain its events, then compare events, stored files and trace. The trace keeps growing
// through a test, so call counts cover all jobs run so far.
class MediaJob : public ::testing::Test {
protected:
    void SetUp() override { instance.engine->loadModel(model.config()); }

    // Fills in just the keys the test left out, on its own copy of the body. The default of 4
    // steps is why tests that name no step count expect four progress events. The seed gets no
    // default here.
    GenerationInput input(Json body) const {
        if (!body.contains("prompt")) body["prompt"] = "a lighthouse";
        if (!body.contains("width")) body["width"] = 64;
        if (!body.contains("height")) body["height"] = 64;
        if (!body.contains("steps")) body["steps"] = 4;
        return instance.input(body);
    }
    std::vector<FileEntry> storedFiles() { return instance.store.list(); }

    // Members are destroyed in reverse order, so the engine inside the instance goes first, while
    // the trace and the model still exist. Engine teardown still makes library calls that are
    // traced.
    StandInTrace trace;
    SingleFileModel model;
    MediaInstance instance;
};

TEST_F(MediaJob, ProgressThenOneResultWithStoredPngs) {
    // Width and height differ so that swapping them anywhere on the way to the PNG would show.
    ASSERT_TRUE(instance.engine->startGeneration(input({{"count", 2}, {"seed", 42}, {"width", 72}, {"height", 64}})));
    std::vector<MediaEvent> events = instance.drain();

    // Two images still give four progress events: they count steps, not steps times images. The
    // check is fatal because the loop below indexes the first four events.
    ASSERT_EQ(typesOf(events),
              (std::vector<std::string>{"progress", "progress", "progress", "progress", "result"}));
    int64_t lastElapsed = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].step, i + 1);
        EXPECT_EQ(events[i].steps, 4);
        // Equal values are allowed, since quick steps can fall within the same millisecond.
        EXPECT_GE(events[i].elapsedMs, lastElapsed);
        lastElapsed = events[i].elapsedMs;
    }
    const MediaEvent& result = events.back();
    EXPECT_GE(result.elapsedMs, lastElapsed);
    // Comparing the dumped text also catches additional fields, which lookups by key would miss.
    EXPECT_EQ(result.data.dump(), R"({"height":64,"seed":42,"steps":4,"width":72})");
    ASSERT_EQ(result.files.size(), 2u);
    EXPECT_NE(result.files[0], result.files[1]);
    for (size_t i = 0; i < result.files.size(); ++i) {
        const std::string& name = result.files[i];
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        EXPECT_EQ(name.rfind("gen-", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".png");
        std::string bytes = instance.store.read(name);
        ASSERT_GE(bytes.size(), 8u);
        // A PNG file starts with a non-text byte followed by these three letters, hence offset 1.
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        DecodedImage picture;
        ASSERT_TRUE(decodeRgbImage(bytes, picture)) << name;
        EXPECT_EQ(picture.width, 72);
        EXPECT_EQ(picture.height, 64);
        // Passing the position in the file list as the image index also proves that the names are
        // listed in the order the images were generated.
        EXPECT_TRUE(isStandInPicture(picture, 42, static_cast<int32_t>(i))) << name;
    }
    EXPECT_EQ(storedFiles().size(), 2u);

    MediaEvent after;
    EXPECT_FALSE(instance.engine->fetchNextEvent(after));
    // One release covers the whole batch of two images.
    EXPECT_EQ(trace.calls("free_sd_images").size(), 1u);
}

TEST_F(MediaJob, RequestValuesReachTheLibrary) {
    // The height is deliberately a floating-point JSON number: 96.0 has to be accepted and arrive
    // as the integer 96. No count is given, which must arrive as a batch of 1.
    ASSERT_TRUE(instance.engine->startGeneration(input({{"negative_prompt", "fog"},
                                                        {"seed", 7},
                                                        {"steps", 3},
                                                        {"sampler", "euler_a"},
                                                        {"scheduler", "karras"},
                                                        {"cfg_scale", 4.5},
                                                        {"vae_tiling", true},
                                                        {"width", 128},
                                                        {"height", 96.0}})));
    instance.drain();
    std::vector<std::string> calls = trace.calls("generate_image");
    ASSERT_EQ(calls.size(), 1u);
    const std::string& call = calls[0];
    EXPECT_EQ(traceValue(call, "prompt"), "a");  // the trace ends each value at a space
    // Searching for the whole fragment checks the part of the prompt after the space, which
    // traceValue cuts off.
    EXPECT_NE(call.find("prompt=a lighthouse negative=fog "), std::string::npos) << call;
    EXPECT_EQ(traceValue(call, "width"), "128");
    EXPECT_EQ(traceValue(call, "height"), "96");
    EXPECT_EQ(traceValue(call, "seed"), "7");
    EXPECT_EQ(traceValue(call, "batch"), "1");
    EXPECT_EQ(traceValue(call, "steps"), "3");
    // Names from the request arrive as the library's enum numbers. The next test shows method 0
    // when no sampler is named, so 1 here really comes from the request.
    EXPECT_EQ(traceValue(call, "method"), "1");
    EXPECT_EQ(traceValue(call, "scheduler"), "1");
    EXPECT_EQ(traceValue(call, "txt_cfg"), "4.50");
    // The single cfg_scale of the request sets both guidance values.
    EXPECT_EQ(traceValue(call, "img_cfg"), "4.50");
    EXPECT_EQ(traceValue(call, "vae_tiling"), "1");
    EXPECT_EQ(traceValue(call, "refs"), "0");
    // Fields that only the library's init sets, among and after those the engine sets, read
    // back as it set them: the record is read at the offsets it was written at.
    for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"clip_skip", "-1"}, {"strength", "0.75"}, {"distilled_guidance", "3.50"}, {"flow_shift", "3.00"},
             {"control_strength", "0.90"}, {"style_strength", "20.00"}, {"tile", "32x48"}, {"tile_overlap", "0.50"},
             {"hires_scale", "2.00"}, {"qwen_image_layers", "4"}, {"circular", "0,1"}}) {
        EXPECT_EQ(traceValue(call, field), value) << field;
    }
}

TEST_F(MediaJob, WithoutASchedulerTheLibraryDefaultStays) {
    ASSERT_TRUE(instance.engine->startGeneration(input(Json::object())));
    instance.drain();
    // SCHEDULER_COUNT is one past the real schedulers and here means that none was chosen. Using
    // at(0) turns a missing call into an exception instead of an invalid access.
    EXPECT_EQ(traceValue(trace.calls("generate_image").at(0), "scheduler"), std::to_string(SCHEDULER_COUNT));
    EXPECT_EQ(traceValue(trace.calls("generate_image").at(0), "method"), "0");
}

TEST_F(MediaJob, NegativeSeedIsDrawnAndReported) {
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(instance.engine->startGeneration(input({{"seed", -1}})));
        std::vector<MediaEvent> events = instance.drain();
        ASSERT_EQ(events.back().type, "result");
        const int64_t seed = events.back().data.at("seed").get<int64_t>();
        EXPECT_GE(seed, 0);
        EXPECT_LE(seed, 2147483647);
        // The reported seed must be the one the library received, otherwise a user could not
        // repeat the picture. The trace holds the calls of both rounds, so the round number
        // selects the matching one.
        EXPECT_EQ(traceValue(trace.calls("generate_image").at(round), "seed"), std::to_string(seed));
    }
}

// Bad requests are refused by an exception on the calling thread, before a job exists. That
// differs from failures inside a job, which arrive as an error event.
TEST_F(MediaJob, RefusedStartsProduceNoEvents) {
    struct Case {
        Json body;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{{{{"sampler", "foo"}}, "unknown sampler: foo"},
                                           {{{"scheduler", "sometimes"}}, "unknown scheduler: sometimes"}}) {
        try {
            // ADD_FAILURE is reached if nothing was thrown; an exception of another type escapes
            // the handler and fails the test too.
            instance.engine->startGeneration(input(c.body));
            ADD_FAILURE() << "started with " << c.body.dump();
        } catch (const GenerationInputError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        MediaEvent event;
        EXPECT_FALSE(instance.engine->fetchNextEvent(event));
    }
    EXPECT_TRUE(trace.calls("generate_image").empty());

    // This instance skips loadModel, while the input itself is valid, so the refusal can come from
    // the missing model alone.
    MediaInstance unloaded;
    try {
        unloaded.engine->startGeneration(input(Json::object()));
        ADD_FAILURE();
    } catch (const NuvikException& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message, "model is not loaded");
    }
}

TEST_F(MediaJob, OneJobAtATimePerEngine) {
    // With this setting the library stays in generate_image until it is cancelled. Together with
    // waitFor it guarantees that the first job is still running when the second start is tried.
    EnvOverride wait("OSTREL_SD_STANDIN_WAIT_CANCEL", "1");
    ASSERT_TRUE(instance.engine->startGeneration(input(Json::object())));
    ASSERT_TRUE(trace.waitFor("generate_image"));
    try {
        instance.engine->startGeneration(input(Json::object()));
        ADD_FAILURE() << "a second job started";
    } catch (const NuvikException& e) {
        EXPECT_EQ(e.code, 3);
        EXPECT_EQ(e.message, "generation already in progress");
    }
    // The refused start must not have disturbed the running job, which can still be cancelled and
    // still reports its end.
    instance.engine->abortGeneration();
    EXPECT_EQ(typesOf(instance.drain()).back(), "cancelled");
}

TEST_F(MediaJob, FailuresEndInOneErrorEvent) {
    struct Case {
        const char* name;
        const char* generate;
        bool detachStore;
        std::string message;
        bool sizeData;  // data also carries seed, width, height and steps
    };
    const std::vector<Case> cases = {
        {"library failure", "fail", false, "generate_image failed (see sd.cpp log)", false},
        {"success without an image array", "empty", false, "generate_image failed (see sd.cpp log)", false},
        {"images without pixels", "nodata", false, "generation result is empty", true},
        {"no file store", "ok", true, "file store is not attached", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride mode("OSTREL_SD_STANDIN_GENERATE", c.generate);
        // The store pointer is put back after the drain, when the job has reported its end, so the
        // job sees a null store throughout and the next case starts with the store attached.
        FileStore* store = instance.engine->fileStore;
        if (c.detachStore) instance.engine->fileStore = nullptr;
        ASSERT_TRUE(instance.engine->startGeneration(input({{"seed", 5}})));
        std::vector<MediaEvent> events = instance.drain();
        instance.engine->fileStore = store;

        ASSERT_FALSE(events.empty());
        const MediaEvent& last = events.back();
        EXPECT_EQ(last.type, "error");
        // Progress events may come before the failure, but exactly one other event is allowed, and
        // the check above shows it is the last one.
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const MediaEvent& e) { return e.type != "progress"; }),
                  1);
        EXPECT_EQ(last.data.at("message"), c.message);
        EXPECT_TRUE(last.files.empty());
        if (c.sizeData) {
            EXPECT_EQ(last.data.dump(),
                      R"({"height":64,"message":"generation result is empty","seed":5,"steps":4,"width":64})");
        }
        // The cases share one engine and store, so a file left behind by an earlier case would
        // show here as well.
        EXPECT_TRUE(storedFiles().empty());
    }
}

TEST_F(MediaJob, ImageThatCannotBeEncodedStoresNothing) {
    EnvOverride channels("OSTREL_SD_STANDIN_CHANNELS", "7");
    ASSERT_TRUE(instance.engine->startGeneration(input(Json::object())));
    // The event is copied because drain() returns a temporary vector; a reference to its last
    // element would dangle after this statement.
    const MediaEvent last = instance.drain().back();
    EXPECT_EQ(last.type, "error");
    // Messages number images from 1, so the first image of the batch is image 1.
    EXPECT_EQ(last.data.at("message"), "cannot encode generated image 1 as PNG (64x64, 7 channels)");
    EXPECT_TRUE(last.files.empty());
    EXPECT_TRUE(storedFiles().empty());
    // The library's images are released even when encoding them fails.
    EXPECT_EQ(trace.calls("free_sd_images").size(), 1u);
}

TEST_F(MediaJob, EncodingFailurePartWayKeepsTheStoredImages) {
    // The list gives channel counts per image: the first image has 3 and can be encoded, the
    // second has 5 and cannot. The third is not stored either, so one file remains out of three
    // requested.
    EnvOverride channels("OSTREL_SD_STANDIN_CHANNELS", "3,5");
    ASSERT_TRUE(instance.engine->startGeneration(input({{"count", 3}})));
    const MediaEvent last = instance.drain().back();
    EXPECT_EQ(last.type, "error");
    EXPECT_EQ(last.data.at("message"), "cannot encode generated image 2 as PNG (64x64, 5 channels)");
    ASSERT_EQ(last.files.size(), 1u);
    std::vector<FileEntry> files = storedFiles();
    ASSERT_EQ(files.size(), 1u);
    // The error event names the file that was kept, so a client can still find it.
    EXPECT_EQ(files[0].name, last.files[0]);
    EXPECT_GT(files[0].size, 0);
    EXPECT_GT(last.elapsedMs, -1);
}

TEST_F(MediaJob, OtherPhasesOfProgressAreDropped) {
    EnvOverride extra("OSTREL_SD_STANDIN_EXTRA_PROGRESS", "1");
    ASSERT_TRUE(instance.engine->startGeneration(input({{"steps", 3}})));
    // Three steps give exactly three progress events although the library reports additional
    // progress.
    EXPECT_EQ(typesOf(instance.drain()), (std::vector<std::string>{"progress", "progress", "progress", "result"}));
}

TEST_F(MediaJob, CancelInsideTheLibraryDropsItsImages) {
    EnvOverride wait("OSTREL_SD_STANDIN_WAIT_CANCEL", "1");
    ASSERT_TRUE(instance.engine->startGeneration(input({{"count", 2}})));
    ASSERT_TRUE(trace.waitFor("generate_image"));  // the library waits for the cancel
    const auto inLibrary = std::chrono::steady_clock::now();
    // Time spent inside the library, which the elapsed time must cover (a span, not an ordering).
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The measured span starts after the job was seen in the library and ends before the cancel,
    // so it lies wholly inside the job. That makes it a lower bound for the elapsed time, however
    // slow the machine is.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inLibrary);
    instance.engine->abortGeneration();
    std::vector<MediaEvent> events = instance.drain();

    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "cancelled");
    EXPECT_GE(events.back().elapsedMs, spent.count());
    EXPECT_TRUE(events.back().files.empty());
    EXPECT_EQ(trace.calls("sd_cancel_generation"), (std::vector<std::string>{"sd_cancel_generation mode=0"}));
    // The library still returned its images: they were released, not stored.
    EXPECT_EQ(trace.calls("free_sd_images"), (std::vector<std::string>{"free_sd_images count=2"}));
    EXPECT_TRUE(storedFiles().empty());
}

TEST_F(MediaJob, CancelMidwayThroughTheSteps) {
    EnvOverride slow("OSTREL_SD_STANDIN_STEP_MS", "20");
    // The library is set to report failure once cancelled. The job must still end as "cancelled"
    // and not as "error".
    EnvOverride result("OSTREL_SD_STANDIN_CANCEL_RESULT", "fail");
    ASSERT_TRUE(instance.engine->startGeneration(input({{"steps", 100}})));
    MediaEvent event;
    ASSERT_TRUE(instance.engine->fetchNextEvent(event));
    EXPECT_EQ(event.type, "progress");
    instance.engine->abortGeneration();
    std::vector<MediaEvent> rest = instance.drain();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().type, "cancelled");
    // An uncancelled run would leave 99 progress events and a result, 100 in all, after the one
    // already fetched. Staying below 90 shows that the steps were cut short, with room for some
    // that ran before the cancel took effect.
    EXPECT_LT(rest.size(), 90u);
}

TEST_F(MediaJob, LaterJobStartsWithAnEmptyQueue) {
    MediaEvent event;
    EXPECT_FALSE(instance.engine->fetchNextEvent(event)) << "no job ran yet";
    ASSERT_TRUE(instance.engine->startGeneration(input({{"seed", 1}, {"steps", 2}})));
    // Its events are never fetched; the next job joins its worker and drops them.
    ASSERT_TRUE(trace.waitFor("free_sd_images"));
    bool started = false;
    // The release of the images is traced shortly before the job is over, so a start can still be
    // refused for a moment. The loop retries up to 1000 times with 2 ms pauses, about two seconds;
    // any other refusal message ends the test.
    for (int attempt = 0; attempt < 1000 && !started; ++attempt) {
        try {
            started = instance.engine->startGeneration(input({{"seed", 2}, {"steps", 3}}));
        } catch (const NuvikException& e) {
            ASSERT_EQ(e.message, "generation already in progress");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ASSERT_TRUE(started);
    std::vector<MediaEvent> events = instance.drain();
    // The first job had 2 steps and this one has 3, so leftover events would change the list.
    EXPECT_EQ(typesOf(events), (std::vector<std::string>{"progress", "progress", "progress", "result"}));
    EXPECT_EQ(events.back().data.at("seed"), 2);
}

TEST_F(MediaJob, UnloadStopsAndJoinsTheJobBeforeReleasingTheContext) {
    EnvOverride wait("OSTREL_SD_STANDIN_WAIT_CANCEL", "1");
    ASSERT_TRUE(instance.engine->startGeneration(input(Json::object())));
    ASSERT_TRUE(trace.waitFor("generate_image"));
    // No abortGeneration call comes first: unloading has to cancel the job itself, because the
    // library waits for a cancel and joining the worker would otherwise never finish.
    instance.engine->unloadModel();
    EXPECT_FALSE(instance.engine->isLoaded());
    std::vector<std::string> lines = trace.lines();
    // The job had ended (its images released) before the context was freed.
    auto images = std::find(lines.begin(), lines.end(), "free_sd_images count=1");
    auto context = std::find(lines.begin(), lines.end(), "free_sd_ctx");
    // Both entries must exist before their positions are compared, since a missing one would yield
    // the end iterator and a meaningless order.
    ASSERT_NE(images, lines.end());
    ASSERT_NE(context, lines.end());
    EXPECT_LT(images - lines.begin(), context - lines.begin());
    // Its events are still there to be read, ending in "cancelled".
    EXPECT_EQ(typesOf(instance.drain()).back(), "cancelled");
}

TEST_F(MediaJob, DestroyingARunningEngineJoinsItsJob) {
    EnvOverride wait("OSTREL_SD_STANDIN_WAIT_CANCEL", "1");
    ASSERT_TRUE(instance.engine->startGeneration(input(Json::object())));
    ASSERT_TRUE(trace.waitFor("generate_image"));
    // Destruction must cancel and join just as unloading does. The store belongs to the instance,
    // not the engine, so it can still be listed afterwards.
    instance.engine.reset();
    std::vector<std::string> lines = trace.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "free_sd_images count=1");
    EXPECT_EQ(lines.back(), "free_sd_ctx");
    EXPECT_TRUE(storedFiles().empty());
}

// Two instances: the second job waits for the process-wide lock.
class TwoMediaJobs : public MediaJob {
protected:
    // The base fixture loads the first engine, then the second one gets a model and store of its
    // own. Both engines share the process and therefore the lock.
    void SetUp() override {
        MediaJob::SetUp();
        other.engine->loadModel(otherModel.config());
    }

    SingleFileModel otherModel;
    MediaInstance other;
};

TEST_F(TwoMediaJobs, QueuedJobRunsAfterTheRunningOneHasStoredItsImages) {
    // Four steps at 5 ms keep the first job busy for about 20 ms, enough for the second to start
    // and find the lock taken.
    EnvOverride slow("OSTREL_SD_STANDIN_STEP_MS", "5");
    ASSERT_TRUE(instance.engine->startGeneration(input({{"seed", 1}})));
    ASSERT_TRUE(trace.waitFor("generate_image"));
    // The input is built through the first instance but the job belongs to the other engine, so
    // its picture lands in the other store.
    ASSERT_TRUE(other.engine->startGeneration(input({{"seed", 2}})));

    // The second job is drained first, which takes until both are done. The first job's events
    // wait in that engine's own queue and are not lost.
    std::vector<MediaEvent> second = other.drain();
    std::vector<MediaEvent> first = instance.drain();
    EXPECT_EQ(typesOf(first), (std::vector<std::string>{"progress", "progress", "progress", "progress", "result"}));
    EXPECT_EQ(typesOf(second),
              (std::vector<std::string>{"queued", "progress", "progress", "progress", "progress", "result"}));
    EXPECT_EQ(first.back().files.size(), 1u);
    EXPECT_EQ(second.back().files.size(), 1u);
    EXPECT_EQ(other.store.list().size(), 1u);

    // The library ran the jobs one after the other.
    std::vector<std::string> lines = trace.lines();
    std::vector<std::string> order;
    for (const std::string& line : lines) {
        if (line.rfind("generate_image", 0) == 0) order.push_back("gen seed=" + traceValue(line, "seed"));
        if (line.rfind("free_sd_images", 0) == 0) order.push_back("free");
    }
    // The first "free" standing before the second "gen" shows that the lock is held until the
    // images are released, not just until generate_image returns.
    EXPECT_EQ(order, (std::vector<std::string>{"gen seed=1", "free", "gen seed=2", "free"}));
}

TEST_F(TwoMediaJobs, QueuedJobCancelsWithoutWaitingForTheRunningOne) {
    EnvOverride wait("OSTREL_SD_STANDIN_WAIT_CANCEL", "1");
    ASSERT_TRUE(instance.engine->startGeneration(input(Json::object())));
    ASSERT_TRUE(trace.waitFor("generate_image"));

    ASSERT_TRUE(other.engine->startGeneration(input(Json::object())));
    MediaEvent event;
    ASSERT_TRUE(other.engine->fetchNextEvent(event));
    EXPECT_EQ(event.type, "queued");
    other.engine->abortGeneration();
    std::vector<MediaEvent> rest = other.drain();
    ASSERT_EQ(typesOf(rest), (std::vector<std::string>{"cancelled"}));
    // Time spent waiting for the lock does not count as elapsed time.
    EXPECT_EQ(rest[0].elapsedMs, 0);
    EXPECT_TRUE(rest[0].files.empty());

    // A queued job also ends when its engine is unloaded or destroyed.
    ASSERT_TRUE(other.engine->startGeneration(input(Json::object())));
    ASSERT_TRUE(other.engine->fetchNextEvent(event));
    EXPECT_EQ(event.type, "queued");
    other.engine->unloadModel();
    EXPECT_FALSE(other.engine->isLoaded());

    MediaInstance third;
    // The third engine loads the same model file as the second, which is still unloaded at this
    // point. Its job queues behind the first one.
    third.engine->loadModel(otherModel.config());
    ASSERT_TRUE(third.engine->startGeneration(input(Json::object())));
    ASSERT_TRUE(third.engine->fetchNextEvent(event));
    EXPECT_EQ(event.type, "queued");
    // The running job ends only at the abort further down, so a destructor that waited for the
    // lock would hang here.
    third.engine.reset();

    // All that happened while the first job was still inside the library, and none of the
    // queued jobs reached it.
    EXPECT_EQ(trace.calls("generate_image").size(), 1u);
    EXPECT_TRUE(trace.calls("sd_cancel_generation").empty());
    EXPECT_TRUE(trace.calls("free_sd_images").empty());

    instance.engine->abortGeneration();
    EXPECT_EQ(typesOf(instance.drain()).back(), "cancelled");
    // With the lock free again, the count is still 1: a cancelled waiter does not run late.
    EXPECT_EQ(trace.calls("generate_image").size(), 1u);
}

// Reference images come from the instance's file store.
class ReferenceJob : public MediaJob {
protected:
    void SetUp() override {
        // The property has to be set before the base SetUp, which loads the model from this
        // configuration. If support is not reported, the fatal check below keeps the test body
        // from running.
        model.properties["supportsRefImages"] = true;
        MediaJob::SetUp();
        ASSERT_TRUE(instance.engine->supportsRefImages());
    }
    // Saves a uniformly grey PNG with the given channel count and returns its stored name, which a
    // request can use as a reference.
    std::string storePicture(uint32_t width, uint32_t height, uint32_t channels) {
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels, 0x80);
        return instance.store.save("upload", "png", encodePng(pixels.data(), width, height, channels));
    }
};

TEST_F(ReferenceJob, DecodedReferencesReachTheLibraryAsRgb) {
    const std::string first = storePicture(32, 16, 4);
    const std::string second = storePicture(8, 8, 1);
    ASSERT_TRUE(instance.engine->startGeneration(input({{"ref_images", {first, second}}})));
    EXPECT_EQ(instance.drain().back().type, "result");
    EXPECT_EQ(traceValue(trace.calls("generate_image").at(0), "refs"), "2");
    // A 4-channel and a 1-channel picture both arrive with 3 channels, at their own sizes and in
    // request order.
    EXPECT_EQ(trace.calls("ref_image"), (std::vector<std::string>{"ref_image 0 32x16x3", "ref_image 1 8x8x3"}));
}

TEST_F(ReferenceJob, UnreadableReferencesEndInASingleError) {
    instance.store.save("upload", "png", std::string("not a picture"));
    // The store starts empty for each test, so the first entry is the file just saved.
    const std::string bad = instance.store.list().at(0).name;
    struct Case {
        std::string file;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{{bad, "cannot read image: " + bad},
                                           {"absent.png", "file not found: absent.png"}}) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(instance.engine->startGeneration(input({{"ref_images", {c.file}}})));
        std::vector<MediaEvent> events = instance.drain();
        // The start itself succeeds because references are read inside the job. The first case is
        // a stored file that does not decode, the second a name the store lacks; both end before
        // any progress.
        ASSERT_EQ(typesOf(events), (std::vector<std::string>{"error"}));
        EXPECT_EQ(events[0].data, (Json{{"message", c.message}}));
    }
    EXPECT_TRUE(trace.calls("generate_image").empty());
}

}  // namespace
}  // namespace ostrel
