// The image route on the stand-in library: event JSON, streamed and whole replies, stored
// images, cancellation (running and queued), the claim, input files, the schema's checks,
// load refusals, the release policy and a client that goes away mid-stream.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ImageTestSupport.h"
#include "foundation/LogCapture.h"
#include "server/engines/MediaGenerationLock.h"
#include "server/engines/MediaImageCodec.h"

namespace ostrel::test::image {
namespace {

const char* kStreamHead =
    "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/event-stream\r\nX-Accel-Buffering: no\r\n"
    "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";

// The events of a streamed reply, each checked to fill exactly one chunk, and whether the
// reply ended with the terminating chunk.
struct StreamedEvents {
    std::vector<SseEvent> events;
    bool terminated = false;
};

StreamedEvents eventsOf(const std::string& raw) {
    StreamedEvents out;
    for (const std::string& chunk : chunksOf(raw)) {
        // The terminating chunk has no content and shows up here as an empty string. A reply cut
        // off before it leaves terminated false.
        if (chunk.empty()) {
            out.terminated = true;
            break;
        }
        std::optional<SseEvent> event = eventOf(chunk);
        EXPECT_TRUE(event) << "not one event per chunk: " << chunk;
        // A chunk that is not exactly one event is reported above and skipped, so the remaining
        // events can still be compared.
        if (event) out.events.push_back(*event);
    }
    return out;
}

std::vector<std::string> namesOf(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (const SseEvent& event : events) names.push_back(event.name);
    return names;
}

// Dumped without indentation, as error replies are sent; the whole reply of a successful job is
// indented by 2 instead.
std::string errorBody(const std::string& code, int status, const std::string& message) {
    return Json{{"error", {{"code", code}, {"httpStatus", status}, {"message", message}}}}.dump();
}

// Takes the process-wide generation lock as another instance's job would, for the lifetime of
// the object (or until release()).
class GenerationLockHeld {
public:
    // tryLock does not wait. If the lock is already taken, held_ stays false and the destructor
    // leaves it alone, so tests assert held() before they rely on the job being queued.
    GenerationLockHeld() { held_ = MediaGenerationLock::instance().tryLock(); }
    ~GenerationLockHeld() { release(); }
    void release() {
        if (held_) MediaGenerationLock::instance().unlock();
        // Clearing the flag makes a second release() do nothing, including the one from the
        // destructor after an early release.
        held_ = false;
    }
    bool held() const { return held_; }

private:
    bool held_ = false;
};

TEST(MediaEventJson, MembersAndOrderByEventType) {
    auto event = [](const std::string& type) {
        MediaEvent e;
        e.type = type;
        return e;
    };
    MediaEvent progress = event("progress");
    progress.step = 3;
    progress.steps = 4;
    progress.elapsedMs = 120;
    // Filled in although progress events carry no files: the expected JSON shows that members
    // foreign to the event type are dropped. The elapsed time of the cancelled event below plays
    // the same part.
    progress.files = {"ignored.png"};
    MediaEvent result = event("result");
    result.files = {"a.png", "b.png"};
    // The seed is larger than 32 bits can hold and must come out unrounded.
    result.data = Json{{"seed", 5000000000LL}, {"width", 64}, {"height", 32}, {"steps", 4}};
    result.elapsedMs = 900;
    // A result without data still has every member, with -1 for the seed, 0 for the numbers and an
    // empty list of files. An error without data gets a general message in the same way.
    MediaEvent bareResult = event("result");
    MediaEvent error = event("error");
    error.data = Json{{"message", "boom"}};
    MediaEvent cancelled = event("cancelled");
    cancelled.elapsedMs = 40;

    const std::vector<std::pair<MediaEvent, std::string>> cases = {
        {progress, R"({"nuvikId":"img","step":3,"steps":4,"elapsed_ms":120})"},
        {result,
         R"({"nuvikId":"img","files":["files/a.png","files/b.png"],"seed":5000000000,"width":64,"height":32,"steps":4,"elapsed_ms":900})"},
        {bareResult, R"({"nuvikId":"img","files":[],"seed":-1,"width":0,"height":0,"steps":0,"elapsed_ms":0})"},
        {error, R"({"nuvikId":"img","message":"boom"})"},
        {event("error"), R"({"nuvikId":"img","message":"generation failed"})"},
        {event("queued"), R"({"nuvikId":"img"})"},
        {cancelled, R"({"nuvikId":"img"})"},
        {event("something"), R"({"nuvikId":"img"})"},
    };
    for (const auto& [input, expected] : cases) {
        // Compared as text and not as JSON values, because the order of the members is part of
        // what is checked.
        EXPECT_EQ(mediaEventJson("img", input).dump(), expected) << input.type;
    }
}

TEST_F(ImageRouteTest, StreamedJobSendsFourProgressEventsThenOneResultWithTwoStoredPngs) {
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img");
    WatchedOutputStream out;
    // The width of 72 differs from the height of 64, so swapped sides would be noticed in the
    // result and in the decoded pictures.
    const Outcome o = post("img", smallRequest({{"count", 2}, {"seed", 42}, {"width", 72}, {"stream", true}}).dump(), out);

    ASSERT_FALSE(o.clientGone);
    // rfind with position 0 looks only at the start, so this asks whether the reply begins with
    // exactly these headers.
    EXPECT_EQ(o.raw.rfind(kStreamHead, 0), 0u) << o.raw;
    EXPECT_EQ(o.raw.find("[DONE]"), std::string::npos);
    EXPECT_EQ(o.raw.substr(o.raw.size() - 5), "0\r\n\r\n");
    const StreamedEvents streamed = eventsOf(o.raw);
    EXPECT_TRUE(streamed.terminated);
    ASSERT_EQ(namesOf(streamed.events),
              (std::vector<std::string>{"generation.progress", "generation.progress", "generation.progress",
                                        "generation.progress", "generation.result"}));
    // The assertion on the names above ends the test unless there are exactly five events, so the
    // indices 0 to 3 exist. Steps are reported from 1, so event 0 carries step 1 of 4.
    for (int i = 0; i < 4; ++i) {
        const OrderedJson data = OrderedJson::parse(streamed.events[i].dataText);
        EXPECT_EQ(keysOf(data), "nuvikId,step,steps,elapsed_ms");
        EXPECT_EQ(data["nuvikId"], "img");
        EXPECT_EQ(data["step"], i + 1);
        EXPECT_EQ(data["steps"], 4);
    }
    const OrderedJson result = OrderedJson::parse(streamed.events.back().dataText);
    EXPECT_EQ(keysOf(result), "nuvikId,files,seed,width,height,steps,elapsed_ms");
    EXPECT_EQ(result["seed"], 42);
    EXPECT_EQ(result["width"], 72);
    EXPECT_EQ(result["height"], 64);
    EXPECT_EQ(result["steps"], 4);
    ASSERT_EQ(result["files"].size(), 2u);
    for (const auto& ref : result["files"]) {
        const std::string text = ref.get<std::string>();
        ASSERT_EQ(text.rfind("files/gen-", 0), 0u) << text;
        DecodedImage picture;
        // The store takes bare names, so the six characters of "files/" are cut off. Decoding
        // shows that the stored bytes are a real picture of the requested size.
        ASSERT_TRUE(decodeRgbImage(nuvik->fileStore().read(text.substr(6)), picture)) << text;
        EXPECT_EQ(picture.width, 72);
        EXPECT_EQ(picture.height, 64);
    }
    EXPECT_EQ(storedFiles(*nuvik).size(), 2u);
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
    EXPECT_TRUE(nuvik->status().loaded);  // the default policy of an image instance is "idle:10"
}

TEST_F(ImageRouteTest, WholeReplyIsTheResultWithMethodLast) {
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img");
    // A null stream counts as not given, so both values must lead to the whole reply.
    for (const Json& stream : {Json(nullptr), Json(false)}) {
        const Outcome o = post("img", smallRequest({{"seed", 7}, {"stream", stream}}));
        ASSERT_EQ(o.reply.status, 200) << o.raw;
        EXPECT_EQ(o.reply.header("content-type"), "application/json");
        EXPECT_EQ(o.reply.header("transfer-encoding"), "");
        const OrderedJson body = orderedBody(o.reply);
        EXPECT_EQ(keysOf(body), "nuvikId,files,seed,width,height,steps,elapsed_ms,method");
        EXPECT_EQ(body["method"], "sd.cpp");
        EXPECT_EQ(body["seed"], 7);
        ASSERT_EQ(body["files"].size(), 1u);
        EXPECT_TRUE(nuvik->fileStore().exists(body["files"][0].get<std::string>().substr(6)));
        // OrderedJson keeps the order it parsed, so dumping it again gives the same bytes only if
        // the reply was indented by 2.
        EXPECT_EQ(o.reply.body, body.dump(2));  // indent 2
    }
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

TEST_F(ImageRouteTest, CommentsInTheBodyAreAllowed) {
    addImageInstance("img");
    WatchedOutputStream out;
    // Passed as raw text because a Json value cannot hold comments. The newline ends the //
    // comment; without it the rest of the body would belong to the comment.
    const Outcome o = post("img", "/* request */ {\"prompt\": \"x\", // the size\n \"width\": 64, \"height\": 64, \"steps\": 1}", out);
    EXPECT_EQ(o.reply.status, 200) << o.raw;
}

TEST_F(ImageRouteTest, RandomSeedIsTheOneTheLibraryReceived) {
    addImageInstance("img");
    // -1 asks for a random seed. The reply must name the seed that was really used, otherwise a
    // client could not repeat the picture.
    const Outcome o = post("img", smallRequest({{"seed", -1}}));
    ASSERT_EQ(o.reply.status, 200) << o.raw;
    const std::vector<std::string> calls = trace_.calls("generate_image");
    ASSERT_EQ(calls.size(), 1u);
    const int64_t seed = orderedBody(o.reply)["seed"].get<int64_t>();
    EXPECT_EQ(traceValue(calls[0], "seed"), std::to_string(seed));
    // The chosen seed lies between 0 and 2147483647, the largest signed 32-bit value, and so
    // cannot be mistaken for the -1 of the request.
    EXPECT_GE(seed, 0);
    EXPECT_LE(seed, 2147483647);
}

TEST_F(ImageRouteTest, StopDuringTheLibraryCallEndsCancelledWithoutFiles) {
    EnvOverride wait("OSTREL_SD_STANDIN_WAIT_CANCEL", "1");
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img");
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        // The trace keeps growing over both passes, so the wait is for one call more than before:
        // the first call in the whole pass, the second in the streamed one.
        const size_t before = trace_.calls("generate_image").size();
        WatchedOutputStream out;
        Outcome o;
        std::thread request([&] { o = post("img", smallRequest({{"stream", stream}}).dump(), out); });
        ASSERT_TRUE(trace_.waitFor("generate_image", before + 1));
        const HttpReply stopped = stop("img");
        // The thread writes o and out, so they may be read only after the join.
        request.join();

        EXPECT_NE(stopped.body.find("inference stopped"), std::string::npos) << stopped.body;
        // A cancelled job is not an error: the whole reply has status 200 and tells the outcome in
        // its body, the stream in its last event.
        EXPECT_EQ(o.reply.status, 200) << o.raw;
        if (stream) {
            const StreamedEvents streamed = eventsOf(o.raw);
            ASSERT_FALSE(streamed.events.empty());
            EXPECT_EQ(streamed.events.back().name, "generation.cancelled");
            EXPECT_EQ(streamed.events.back().dataText, R"({"nuvikId":"img"})");
            EXPECT_TRUE(streamed.terminated);
        } else {
            EXPECT_EQ(o.reply.body, "{\n  \"nuvikId\": \"img\",\n  \"status\": \"cancelled\"\n}");
        }
        EXPECT_TRUE(storedFiles(*nuvik).empty());
        EXPECT_EQ(nuvik->state(), kNuvikIdle);
    }
    const std::vector<std::string> cancels = trace_.calls("sd_cancel_generation");
    // One cancel per pass: each stop reaches the library exactly once.
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0], "sd_cancel_generation mode=0");
}

TEST_F(ImageRouteTest, StopWhileQueuedNeverCallsTheLibrary) {
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img");
    GenerationLockHeld otherJob;
    ASSERT_TRUE(otherJob.held());
    WatchedOutputStream out;
    Outcome o;
    std::thread request([&] { o = post("img", smallRequest({{"stream", true}}).dump(), out); });
    // Once this event is written the job is waiting for the lock, so the stop below falls into the
    // queue and not into the start of the request.
    ASSERT_TRUE(out.waitFor("event: generation.queued"));
    stop("img");
    request.join();
    // Released only after the request has ended. The job therefore never got the lock, and the
    // stop alone must have ended its wait.
    otherJob.release();

    const StreamedEvents streamed = eventsOf(o.raw);
    EXPECT_EQ(namesOf(streamed.events), (std::vector<std::string>{"generation.queued", "generation.cancelled"}));
    EXPECT_EQ(streamed.events.front().dataText, R"({"nuvikId":"img"})");
    EXPECT_TRUE(trace_.calls("generate_image").empty());
    EXPECT_TRUE(storedFiles(*nuvik).empty());
    EXPECT_EQ(nuvik->state(), kNuvikIdle);
}

TEST_F(ImageRouteTest, QueuedJobRunsOnceTheOtherJobIsDone) {
    addImageInstance("img");
    GenerationLockHeld otherJob;
    ASSERT_TRUE(otherJob.held());
    WatchedOutputStream out;
    Outcome o;
    std::thread request([&] { o = post("img", smallRequest({{"stream", true}}).dump(), out); });
    ASSERT_TRUE(out.waitFor("event: generation.queued"));
    EXPECT_TRUE(trace_.calls("generate_image").empty());
    otherJob.release();
    request.join();

    // The queued event comes first and once. A job that finds the lock free sends none, as the
    // plain streamed test shows.
    EXPECT_EQ(namesOf(eventsOf(o.raw).events),
              (std::vector<std::string>{"generation.queued", "generation.progress", "generation.progress",
                                        "generation.progress", "generation.progress", "generation.result"}));
}

TEST_F(ImageRouteTest, SecondRequestWhileGeneratingIsRefused) {
    EnvOverride wait("OSTREL_SD_STANDIN_WAIT_CANCEL", "1");
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img");
    WatchedOutputStream out;
    Outcome first;
    std::thread request([&] { first = post("img", smallRequest().dump(), out); });
    ASSERT_TRUE(trace_.waitFor("generate_image"));

    const Outcome second = post("img", smallRequest());
    // The refusal is immediate: this post runs on the test's own thread while the first job still
    // waits for its cancel, so a second request that queued up would never return here.
    EXPECT_EQ(second.reply.status, 409);
    EXPECT_EQ(second.reply.body, errorBody("nuvik_inferring", 409, "Generation in progress"));
    EXPECT_EQ(nuvik->state(), kNuvikRunning);  // the refusal left the first run alone

    stop("img");
    request.join();
    // The first job ends by the stop and still answers 200; the single library call shows that the
    // refused request never got that far.
    EXPECT_EQ(first.reply.status, 200);
    EXPECT_EQ(trace_.calls("generate_image").size(), 1u);
}

TEST_F(ImageRouteTest, ReferenceFilesMustBeInTheFileStore) {
    Json model = singleFileModel();
    // Without this flag the instance would refuse any reference image with 400 before looking for
    // the file.
    model["supportsRefImages"] = true;
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img", Json::object(), model);

    // The message names the file in its "files/" form whichever way it was sent: "bare.png"
    // becomes "files/bare.png", and a file block is treated alike. A path that climbs out of the
    // folder gets the same 404 as a missing file.
    const std::vector<std::pair<Json, std::string>> missing = {
        {Json::array({"files/nope.png"}), "input file not found: files/nope.png"},
        {Json::array({"bare.png"}), "input file not found: files/bare.png"},
        {Json::array({Json{{"source", {{"type", "file"}, {"file", "gone.png"}}}}}), "input file not found: files/gone.png"},
        {Json::array({"files/../escape.png"}), "input file not found: files/../escape.png"},
    };
    for (const auto& [refs, message] : missing) {
        const Outcome o = post("img", smallRequest({{"ref_images", refs}}));
        EXPECT_EQ(o.reply.status, 404) << refs.dump();
        EXPECT_EQ(o.reply.body, errorBody("file_not_found", 404, message));
        EXPECT_EQ(nuvik->state(), kNuvikIdle);
    }
    EXPECT_TRUE(trace_.calls("generate_image").empty());

    // 8 by 6 pixels with 3 channels, 144 bytes in all. The trace must show the same 8x6x3, so the
    // library received the decoded picture and not the PNG bytes.
    const std::vector<uint8_t> pixels(8 * 6 * 3, 200);
    const std::vector<uint8_t> png = encodePng(pixels.data(), 8, 6, 3);
    writeFile(fs::path(nuvik->fileStore().root()) / "ref.png", std::string(png.begin(), png.end()));
    const Outcome o = post("img", smallRequest({{"ref_images", Json::array({"files/ref.png"})}}));
    ASSERT_EQ(o.reply.status, 200) << o.raw;
    const std::vector<std::string> calls = trace_.calls("generate_image");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(traceValue(calls[0], "refs"), "1");
    EXPECT_EQ(trace_.calls("ref_image"), (std::vector<std::string>{"ref_image 0 8x6x3"}));
}

// Every check of the schema and of the start answers 400 with its text; the instance stays
// idle, the library is not asked to generate, and the release policy is not applied.
TEST_F(ImageRouteTest, SchemaChecksAreAnsweredWithTheirTexts) {
    Json model = singleFileModel();
    model["supportsRefImages"] = true;
    // This instance has tighter limits and takes reference images; "plain" has neither. The same
    // check therefore gives different bounds: 1024 is too wide for "img" with its 512, while
    // "plain" refuses 4096 against 2048.
    std::shared_ptr<Nuvik> nuvik = addImageInstance(
        "img", Json{{"release_policy", "after_generate"}, {"limits", {{"maxWidth", 512}, {"maxRefImages", 2}}}}, model);
    std::shared_ptr<Nuvik> plain = addImageInstance("plain");

    struct Case {
        std::string id;
        Json body;
        std::string message;
    };
    // A body mostly breaks one rule, so the message shows which check answered. 1004 lies within
    // the range but is 125.5 times 8. A value inside "options" is checked like one at the top
    // level. None of the three reference files exists, yet the answer is the limit of 2 and not a
    // 404, so the count is checked before the files.
    const std::vector<Case> cases = {
        {"img", {{"prompt", "x"}, {"width", 32}}, "\"width\" must be >= 64.0"},
        {"plain", {{"prompt", "x"}, {"width", 1004}}, "\"width\" must be a multiple of 8"},
        {"img", {{"prompt", "x"}, {"width", 1024}}, "\"width\" must be <= 512.0"},
        {"plain", {{"prompt", "x"}, {"width", 4096}}, "\"width\" must be <= 2048.0"},
        {"img", {{"prompt", "x"}, {"width", "512"}}, "\"width\" must be a number"},
        {"img", {{"prompt", "x"}, {"height", 60}}, "\"height\" must be >= 64.0"},
        {"img", {{"prompt", "x"}, {"steps", 20.5}}, "\"steps\" must be an integer"},
        {"img", {{"prompt", "x"}, {"steps", 101}}, "\"steps\" must be <= 100.0"},
        {"img", {{"prompt", "x"}, {"options", {{"steps", 0}}}}, "\"steps\" must be >= 1.0"},
        {"img", {{"prompt", "x"}, {"cfg_scale", 31}}, "\"cfg_scale\" must be <= 30.0"},
        {"img", {{"prompt", "x"}, {"seed", -2}}, "\"seed\" must be >= -1.0"},
        {"img", {{"prompt", "x"}, {"count", 5}}, "\"count\" must be <= 4.0"},
        {"img", {{"prompt", "x"}, {"sampler", 3}}, "\"sampler\" must be a string"},
        {"img", {{"prompt", "x"}, {"vae_tiling", "on"}}, "\"vae_tiling\" must be a boolean"},
        {"img", {{"prompt", "x"}, {"foo", 1}}, "unknown option: \"foo\""},
        {"img", Json::object(), "text/prompt input is required (\"prompt\")"},
        {"img", {{"prompt", ""}}, "text/prompt is empty"},
        {"img", {{"prompt", "x"}, {"init_image", "files/a.png"}}, "this Nuvik does not accept image/init input"},
        {"plain", {{"prompt", "x"}, {"ref_images", {"files/a.png"}}}, "this Nuvik does not accept image/reference input"},
        {"img", {{"prompt", "x"}, {"ref_images", {"a.png", "b.png", "c.png"}}}, "image/reference input allows at most 2"},
        {"img", {{"prompt", "x"}, {"sampler", "foo"}}, "unknown sampler: foo"},
        {"img", {{"prompt", "x"}, {"scheduler", "bar"}}, "unknown scheduler: bar"},
    };
    for (const Case& c : cases) {
        const Outcome o = post(c.id, c.body);
        EXPECT_EQ(o.reply.status, 400) << c.body.dump();
        EXPECT_EQ(o.reply.body, errorBody("bad_request", 400, c.message)) << c.body.dump();
    }
    EXPECT_TRUE(trace_.calls("generate_image").empty());
    for (Nuvik* instance : {nuvik.get(), plain.get()}) {
        EXPECT_EQ(instance->state(), kNuvikIdle);
        // With "after_generate" a job that had started would have dropped the engine of "img", so
        // finding it loaded shows that the refusals did not count as jobs.
        EXPECT_TRUE(instance->status().loaded);
    }
    // The schema's defaults fill what the request leaves out.
    const Outcome o = post("img", Json{{"prompt", "x"}, {"width", 64}, {"height", 64}, {"steps", 1}});
    ASSERT_EQ(o.reply.status, 200) << o.raw;
    const std::vector<std::string> calls = trace_.calls("generate_image");
    // Also confirms that none of the refused requests left a job behind: this is the only call in
    // the trace.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(traceValue(calls[0], "batch"), "1");
    EXPECT_EQ(traceValue(calls[0], "txt_cfg"), "6.00");
    EXPECT_EQ(traceValue(calls[0], "vae_tiling"), "0");
}

TEST_F(ImageRouteTest, RequestFaultsBeforeTheInstanceIsLookedUp) {
    // Posted to an id that is not registered. A 400 instead of a 404 shows that the body is judged
    // first. An empty "parts" array still counts as given, and "stream" takes neither a string nor
    // a number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "Invalid JSON"},
        {"", "Invalid JSON"},
        {R"({"prompt":"x","stream":"yes"})", "\"stream\" must be a boolean"},
        {R"({"prompt":"x","stream":1})", "\"stream\" must be a boolean"},
        {"[1]", "request body must be a JSON object"},
        {R"({"parts":[],"prompt":"x"})", "\"parts\" cannot be combined with simple key (\"prompt\")"},
        {R"({"prompt":5})", "\"prompt\" must be a string"},
        {R"({"prompt":"x","ref_images":"files/a.png"})", "\"ref_images\" must be an array of file names"},
        {R"({"prompt":"x","ref_images":[{"source":{"type":"url"}}]})",
         "\"ref_images\" must be a file reference (\"files/<name>\" or a file block)"},
    };
    for (const auto& [body, message] : cases) {
        WatchedOutputStream out;
        const Outcome o = post("nobody", body, out);
        EXPECT_EQ(o.reply.status, 400) << body;
        EXPECT_EQ(o.reply.body, errorBody("bad_request", 400, message)) << body;
    }
}

TEST_F(ImageRouteTest, UnknownInstanceAndOtherFamiliesAreRefused) {
    // Both instances get the same model as an image instance, so the family alone is the reason
    // for the refusal.
    addImageInstance("video", Json::object(), singleFileModel(), {}, "VIDEO");
    addImageInstance("chat", Json::object(), singleFileModel(), {}, "LLM");
    const Outcome unknown = post("nobody", smallRequest());
    EXPECT_EQ(unknown.reply.status, 404);
    EXPECT_EQ(unknown.reply.body, errorBody("nuvik_not_found", 404, "Nuvik not found: nobody"));
    for (const char* id : {"video", "chat"}) {
        const Outcome o = post(id, smallRequest());
        EXPECT_EQ(o.reply.status, 400) << id;
        EXPECT_NE(o.reply.body.find("\"code\":\"unsupported_nuvik_type\""), std::string::npos) << o.reply.body;
        EXPECT_FALSE(nuvikManager->find(id)->status().loaded);
    }
    // The refusal has to come before loading: no context was ever created for the wrong family.
    EXPECT_TRUE(trace_.calls("new_sd_ctx").empty());
}

TEST_F(ImageRouteTest, LoadRefusalsAreInternalErrorsAndLeaveNoEngine) {
    LogCapture log(4);
    // The message for a missing file names both its key in the files map, here files.vae, and the
    // full path, so the faulty entry can be found from the reply.
    Json twoFiles = Json{{"files", {{"model", "model.gguf"}, {"vae", "vae.safetensors"}}}};
    std::shared_ptr<Nuvik> missing = addImageInstance("missing", Json::object(), twoFiles, {"vae.safetensors"});
    std::shared_ptr<Nuvik> noFiles = addImageInstance("nofiles", Json::object(), Json{{"genDefaults", Json::object()}});
    std::shared_ptr<Nuvik> videoOnly = addImageInstance("videoonly");
    const std::string dir = (dir_ / "models").string();

    const Outcome a = post("missing", smallRequest());
    EXPECT_EQ(a.reply.status, 500);
    EXPECT_EQ(a.reply.body, errorBody("internal_error", 500,
                                      "model file not found (files.vae): " + dir + "/missing/vae.safetensors"));
    const Outcome b = post("nofiles", smallRequest());
    EXPECT_EQ(b.reply.body,
              errorBody("internal_error", 500, "model properties.json has no files map (" + dir + "/nofiles)"));
    {
        // The override ends with this block. Here the model reports video only and the load is
        // refused; the later request to the same instance runs without it and succeeds.
        EnvOverride caps("OSTREL_SD_STANDIN_CAPS", "video");
        const Outcome c = post("videoonly", smallRequest());
        EXPECT_EQ(c.reply.body,
                  errorBody("internal_error", 500, "model does not support IMAGE generation (image=0 video=1)"));
    }
    for (Nuvik* instance : {missing.get(), noFiles.get(), videoOnly.get()}) {
        // A refused load must leave neither an engine nor a busy state, otherwise the next request
        // could not try again.
        EXPECT_FALSE(instance->status().loaded);
        EXPECT_EQ(instance->state(), kNuvikIdle);
    }
    EXPECT_NE(log.text().find("[POST /v1/missing/imageGenerate] 모델 로드 실패: model file not found (files.vae): "),
              std::string::npos)
        << log.text();

    // The same instance loads once its model can do images.
    const Outcome d = post("videoonly", smallRequest());
    EXPECT_EQ(d.reply.status, 200) << d.raw;
    EXPECT_NE(log.text().find("[POST /v1/videoonly/imageGenerate] 모델 로드 완료"), std::string::npos);
    // The logged options are the ones in effect after the defaults were filled in, such as
    // cfg_scale 6.0 and count 1, in alphabetical order and without the prompt.
    EXPECT_NE(log.text().find("[POST /v1/videoonly/imageGenerate] stream=false options={\"cfg_scale\":6.0,\"count\":1,"
                              "\"height\":64,\"sampler\":\"euler\",\"seed\":-1,\"steps\":4,\"vae_tiling\":false,"
                              "\"width\":64}"),
              std::string::npos)
        << log.text();
}

TEST_F(ImageRouteTest, FailedJobIsAnErrorReplyOrAnErrorEvent) {
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img");
    // A failed call and an empty result share one message; a result whose image has no data is
    // told apart.
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"fail", "generate_image failed (see sd.cpp log)"},
        {"empty", "generate_image failed (see sd.cpp log)"},
        {"nodata", "generation result is empty"},
    };
    for (const auto& [mode, message] : modes) {
        EnvOverride generate("OSTREL_SD_STANDIN_GENERATE", mode);
        const Outcome whole = post("img", smallRequest());
        EXPECT_EQ(whole.reply.status, 500);
        EXPECT_EQ(whole.reply.body, errorBody("internal_error", 500, message));

        WatchedOutputStream out;
        const Outcome streamed = post("img", smallRequest({{"stream", true}}).dump(), out);
        // The stream has already begun with status 200 when the job fails, so the failure can only
        // be told by the last event. The whole reply is not yet sent and can still carry 500.
        EXPECT_EQ(streamed.reply.status, 200);
        const StreamedEvents events = eventsOf(streamed.raw);
        ASSERT_FALSE(events.events.empty());
        // Only the last event is checked, as progress events may come before the error.
        EXPECT_EQ(events.events.back().name, "generation.error");
        EXPECT_EQ(events.events.back().dataText, OrderedJson({{"nuvikId", "img"}, {"message", message}}).dump());
        EXPECT_TRUE(events.terminated);
        EXPECT_EQ(nuvik->state(), kNuvikIdle);
    }
    EXPECT_TRUE(storedFiles(*nuvik).empty());
}

TEST_F(ImageRouteTest, AfterGenerateReleasesTheEngineAfterEveryStartedJob) {
    LogCapture log(4);
    std::shared_ptr<Nuvik> released = addImageInstance("released", Json{{"release_policy", "after_generate"}});
    std::shared_ptr<Nuvik> kept = addImageInstance("kept", Json{{"release_policy", "keep"}});

    EXPECT_EQ(post("released", smallRequest()).reply.status, 200);
    EXPECT_FALSE(released->status().loaded);
    EXPECT_EQ(released->state(), kNuvikIdle);
    // Releasing resets the start time along with the engine, so the status no longer looks like
    // that of a loaded instance.
    EXPECT_EQ(released->status().startedAt, 0);
    EXPECT_EQ(storedFiles(*released).size(), 1u);
    EXPECT_NE(log.text().find("[POST /v1/released/imageGenerate] release_policy=after_generate → 모델 해제"),
              std::string::npos);
    {
        // A failed job has started too, so the policy applies to it just as to a successful one.
        EnvOverride generate("OSTREL_SD_STANDIN_GENERATE", "fail");
        EXPECT_EQ(post("released", smallRequest()).reply.status, 500);
        EXPECT_FALSE(released->status().loaded);
    }
    EXPECT_EQ(trace_.calls("new_sd_ctx").size(), 2u);  // the second request loaded it again
    // Contexts created and freed balance: one pair for the successful job and one for the failed
    // job.
    EXPECT_EQ(trace_.calls("free_sd_ctx").size(), 2u);

    EXPECT_EQ(post("kept", smallRequest()).reply.status, 200);
    EXPECT_TRUE(kept->status().loaded);
    EXPECT_EQ(kept->state(), kNuvikIdle);
}

// The run ends before the client sees the final event: a client that goes on at once finds
// the instance idle and, with "after_generate", released.
TEST_F(ImageRouteTest, FinalEventIsWrittenAfterTheRunHasEnded) {
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img", Json{{"release_policy", "after_generate"}});
    // Reads the instance's status inside write, before the bytes are passed on, which is the
    // earliest moment a client could learn of the result. Checking after post() returns would come
    // too late to notice a wrong order.
    struct Seen : WatchedOutputStream {
        Nuvik* nuvik = nullptr;
        bool sawResult = false;
        // Starts with values that fail the checks below, so they pass only if write really saw the
        // result event and replaced them.
        bool engineAtResult = true;
        int32_t stateAtResult = -1;
        int write(const char* data, size_t length) override {
            if (std::string_view(data, length).find("event: generation.result") != std::string_view::npos) {
                const NuvikStatus now = nuvik->status();
                sawResult = true;
                engineAtResult = now.loaded;
                stateAtResult = now.state;
            }
            return WatchedOutputStream::write(data, length);
        }
    } out;
    out.nuvik = nuvik.get();
    const Outcome o = post("img", smallRequest({{"stream", true}}).dump(), out);
    ASSERT_EQ(o.reply.status, 200);
    ASSERT_TRUE(out.sawResult);
    EXPECT_FALSE(out.engineAtResult);
    EXPECT_EQ(out.stateAtResult, kNuvikIdle);
}

TEST_F(ImageRouteTest, ClientThatGoesAwayAbortsTheJobAndLeavesTheInstanceIdle) {
    // 50 steps of 20 ms make a job of about a second, long enough for a failed write to be noticed
    // while the library is still working.
    EnvOverride slow("OSTREL_SD_STANDIN_STEP_MS", "20");
    std::shared_ptr<Nuvik> nuvik = addImageInstance("img", Json{{"release_policy", "after_generate"}});
    const size_t head = std::string(kStreamHead).size();
    // Three points of failure: before any byte is out, right after the headers so that the first
    // event cannot be written, and ten bytes into that event.
    for (size_t failAfter : {size_t{0}, head, head + 10}) {
        SCOPED_TRACE(failAfter);
        WatchedOutputStream out(failAfter);
        const Outcome o = post("img", smallRequest({{"steps", 50}, {"stream", true}}).dump(), out);
        EXPECT_TRUE(o.clientGone);
        EXPECT_TRUE(out.failed());
        EXPECT_EQ(nuvik->state(), kNuvikIdle);
        EXPECT_FALSE(nuvik->status().loaded);  // the release policy was applied
        EXPECT_TRUE(storedFiles(*nuvik).empty());
    }
    // Each job that reached the library was cancelled there.
    EXPECT_EQ(trace_.calls("sd_cancel_generation").size(), trace_.calls("generate_image").size());
    EXPECT_GE(trace_.calls("generate_image").size(), 1u);

    // The same instance must take a new job after the aborted ones, loading its released engine
    // again.
    const Outcome again = post("img", smallRequest({{"steps", 2}}));
    EXPECT_EQ(again.reply.status, 200) << again.raw;
}

}  // namespace
}  // namespace ostrel::test::image
