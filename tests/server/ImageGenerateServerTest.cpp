// Image generation through the real server: with the stand-in library beside the program
// (streamed events, stored images served by the files route, the claim and stop, the release
// policy, input checks, a client that drops mid-stream) and without any library.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ImageServerSupport.h"

namespace ostrel::test::image {
namespace {

using chat::SseEvent;

// Keeps the order of the input, so one vector comparison checks the number of events, their names
// and their sequence together.
std::vector<std::string> namesOf(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (const SseEvent& event : events) names.push_back(event.name);
    return names;
}

// Returns the compact dump() text, so callers compare a reply byte for byte. The JSON library
// sorts object keys, which fixes the order as code, httpStatus, message however the object is
// written here.
std::string errorBody(const std::string& code, int status, const std::string& message) {
    return Json{{"error", {{"code", code}, {"httpStatus", status}, {"message", message}}}}.dump();
}

// The server must start normally without the library; the lack of it shows up when an image is
// requested.
TEST(ImageServer, WithoutTheLibraryImageGenerationIsUnavailable) {
    ImageServer server(/*withLibrary=*/false);
    server.addModel("sd", singleFileModel());
    server.addInstance("img", "sd");
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();

    const HttpReply reply = server.generate("img", smallRequest());
    EXPECT_EQ(reply.status, 500);
    // The message carries the path that was looked for, and that path depends on where this run's
    // copy of the program lives, so it is built at run time.
    const std::string library = (server.programFolder() / "libstable-diffusion.so").string();
    EXPECT_EQ(reply.body, errorBody("internal_error", 500,
                                    "media engine (stable-diffusion.cpp) is not available: media engine library not "
                                    "found: " + library));
    // The failed request must also give the instance back: it has to read idle, not stay claimed.
    const Json status = server.status("img");
    EXPECT_EQ(status.value("status", ""), "idle");
    EXPECT_FALSE(status.contains("sampling")) << status.dump();  // no engine installed
    // Everything else still answers.
    EXPECT_EQ(httpRequest(server.port(), "GET", "/v1/nuvikes").status, 200);
}

// The product report's "sd_cpp" component.
Json sdComponent(const ImageServer& server) {
    // Searches by id, not by position, so adding or reordering components in the report does not
    // disturb the tests.
    const Json report = chat::replyJson(httpRequest(server.port(), "GET", "/mgmt-api/productInfo"));
    for (const Json& component : report.at("components")) {
        if (component.value("id", "") == "sd_cpp") return component;
    }
    // Null when no component matches. An equality check against it simply fails, while value() on
    // a null throws and fails the test that way.
    return Json();
}

TEST(ImageServer, LibraryOfAnotherRevisionIsRefusedAndShown) {
    // The variable sets the revision the library reports; it must differ from the pinned one named
    // in the expected message below.
    ImageServer server(true, {{"OSTREL_SD_STANDIN_COMMIT", "3f8527a"}});
    server.addModel("sd", singleFileModel());
    server.addInstance("img", "sd");
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();

    // One text serves four checks: the reply, two log lines and the component's error field must
    // all give the same reason.
    const std::string reason = "media engine library is stable-diffusion.cpp revision 3f8527a, but this program is "
                               "built for revision 97d2990807fe6d558e395f8764198d7c7e7b411c (its parameter records "
                               "differ and would corrupt memory)";
    const HttpReply reply = server.generate("img", smallRequest());
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body,
              errorBody("internal_error", 500, "media engine (stable-diffusion.cpp) is not available: " + reason));
    EXPECT_TRUE(server.process().waitForLog("[SdLibrary] " + reason)) << server.process().log();
    EXPECT_TRUE(server.process().waitForLog("image generation is unavailable: " + reason)) << server.process().log();
    // The whole object is compared, so an extra or renamed field fails as well. The version is the
    // one the refused library reported, not the one the program was built for.
    EXPECT_EQ(sdComponent(server),
              (Json{{"id", "sd_cpp"}, {"name", "stable-diffusion.cpp"}, {"version", "3f8527a"}, {"status", "error"},
                    {"error", reason}}));
    // The library was asked for its revision and nothing else.
    EXPECT_EQ(server.calls("sd_commit").size(), 1u);
    EXPECT_TRUE(server.calls("sd_get_system_info").empty());
    EXPECT_TRUE(server.calls("new_sd_ctx").empty());
}

// Covers the two cases that bind: a library naming the pinned revision, and one without sd_commit,
// which cannot be checked and is accepted with a warning.
TEST(ImageServer, PinnedRevisionAndUncheckableLibrariesBind) {
    // The environment is fixed when the server is constructed, so each pass needs a server of its
    // own.
    for (const bool withCommit : {true, false}) {
        SCOPED_TRACE(withCommit ? "sd_commit names the pinned revision" : "no sd_commit");
        std::map<std::string, std::string> env;
        if (!withCommit) env["OSTREL_SD_STANDIN_MISSING"] = "sd_commit";
        ImageServer server(true, env);
        ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();
        const Json component = sdComponent(server);
        EXPECT_EQ(component.value("status", ""), "ok") << component.dump();
        // With sd_commit the report shows the library's full revision. Without it the report falls
        // back to 97d2990, the first seven characters of the pinned one.
        EXPECT_EQ(component.value("version", ""), withCommit ? "97d2990807fe6d558e395f8764198d7c7e7b411c" : "97d2990");
        EXPECT_FALSE(component.contains("error"));
        // Searched once instead of waited for, because in one of the two passes the line has to be
        // absent. The flag then checks presence and absence with a single comparison.
        const bool warned = server.process().log().find("[SdLibrary] media engine library does not name its "
                                                        "revision (sd_commit)") != std::string::npos;
        EXPECT_EQ(warned, !withCommit) << server.process().log();
    }
}

TEST(ImageServer, StreamedJobOverTheWireAndItsImagesThroughTheFilesRoute) {
    ImageServer server;
    server.addModel("sd", singleFileModel());
    server.addInstance("img", "sd");
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();

    // Width 80 differs from the height of 64 that smallRequest supplies, so swapped dimensions
    // would show in the stored files.
    const HttpReply reply =
        server.generate("img", smallRequest({{"count", 2}, {"width", 80}, {"seed", 9}, {"stream", true}}));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The header block is pinned in full, order and closing blank line included.
    EXPECT_EQ(reply.raw.rfind("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/event-stream\r\n"
                              "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
                              0),
              0u)
        << reply.raw;
    const std::vector<std::string> chunks = chat::chunksOf(reply.raw);
    // Four steps give four progress events, then come one result and the empty closing chunk: 4 +
    // 1 + 1 = 6. Asking for two images adds no further progress events here.
    ASSERT_EQ(chunks.size(), 6u) << reply.raw;  // one event per chunk, then the last chunk
    EXPECT_EQ(chunks.back(), "");
    // The stream ends with generation.result; no [DONE] marker follows it.
    EXPECT_EQ(reply.body.find("[DONE]"), std::string::npos);
    const std::vector<SseEvent> events = chat::parseEvents(reply.body);
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{"generation.progress", "generation.progress",
                                                         "generation.progress", "generation.progress",
                                                         "generation.result"}));
    // The prefix stops just before the elapsed time, whose value changes from run to run.
    // Comparing the raw text also pins the order of the keys, which a parsed object would hide.
    EXPECT_EQ(events[0].dataText.rfind(R"({"nuvikId":"img","step":1,"steps":4,"elapsed_ms":)", 0), 0u)
        << events[0].dataText;
    const Json& result = events.back().data;
    EXPECT_EQ(result["seed"], 9);
    ASSERT_EQ(result["files"].size(), 2u);
    for (const Json& ref : result["files"]) {
        // Dropping six characters turns "files/a.png" into "a.png", the form the route expects.
        // substr throws if the reference is shorter than that.
        const std::string name = ref.get<std::string>().substr(6);  // after "files/"
        const HttpReply file = httpRequest(server.port(), "GET", "/v1/nuvik/img/files/" + name);
        ASSERT_EQ(file.status, 200) << name;
        uint32_t width = 0, height = 0;
        ASSERT_TRUE(pngSize(file.body, width, height)) << name;
        EXPECT_EQ(width, 80u);
        EXPECT_EQ(height, 64u);
    }
    EXPECT_EQ(server.status("img").value("status", ""), "idle");
}

TEST(ImageServer, BusyInstanceIsRefusedAndStopCancelsTheJob) {
    // The first job must still be running when the second request and the stop arrive; this switch
    // keeps it from finishing by itself.
    ImageServer server(true, {{"OSTREL_SD_STANDIN_WAIT_CANCEL", "1"}});
    server.addModel("sd", singleFileModel());
    server.addInstance("img", "sd");
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();

    HttpReply first;
    // generate() blocks until its reply is read, so the job needs its own thread. That thread
    // writes `first`, which may be read only after join().
    std::thread request([&] { first = server.generate("img", smallRequest()); });
    // The trace line proves that the first job has reached the library. Without this wait the
    // second request could win the claim and the two replies would change places.
    ASSERT_TRUE(server.waitForCall("generate_image"));
    const HttpReply second = server.generate("img", smallRequest());
    const HttpReply stopped = chat::postJson(server.port(), "/v1/nuvik/img/stop", "{}");
    request.join();

    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, errorBody("nuvik_inferring", 409, "Generation in progress"));
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(first.status, 200) << first.raw;
    // A cancelled job is a normal outcome for its caller: status 200 with a small indented body,
    // not an error object.
    EXPECT_EQ(first.body, "{\n  \"nuvikId\": \"img\",\n  \"status\": \"cancelled\"\n}");
    // Comparing the whole list pins both the argument and the count: one stop request leads to
    // exactly one cancel call.
    EXPECT_EQ(server.calls("sd_cancel_generation"), (std::vector<std::string>{"sd_cancel_generation mode=0"}));
    const HttpReply files = httpRequest(server.port(), "GET", "/v1/nuvik/img/files");
    EXPECT_EQ(files.status, 200);
    EXPECT_EQ(files.body.find("gen-"), std::string::npos) << files.body;  // nothing stored
}

TEST(ImageServer, ReleasePolicyAfterGenerateLeavesNoEngineOnceTheReplyIsRead) {
    ImageServer server;
    server.addModel("sd", singleFileModel());
    // Both instances use the same model and differ in their policy, so "kept" is the control that
    // shows an engine would otherwise remain.
    server.addInstance("released", "sd", {{"release_policy", "after_generate"}});
    server.addInstance("kept", "sd", {{"release_policy", "keep"}});
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();

    // Plain and streamed replies are both tried. The status is asked for right after the reply
    // without polling, so the release has to be finished by the time the client has read the reply
    // to its end.
    for (bool stream : {false, true}) {
        ASSERT_EQ(server.generate("released", smallRequest({{"stream", stream}})).status, 200);
        const Json status = server.status("released");
        EXPECT_EQ(status.value("status", ""), "idle");
        EXPECT_FALSE(status.contains("sampling")) << status.dump();
    }
    ASSERT_EQ(server.generate("kept", smallRequest()).status, 200);
    // The "sampling" field serves as the sign of an installed engine; its presence here gives its
    // absence above a meaning.
    EXPECT_TRUE(server.status("kept").contains("sampling"));
    EXPECT_TRUE(server.process().waitForLog("[POST /v1/released/imageGenerate] release_policy=after_generate → 모델 해제"));
    const std::string events = readFile(server.dir() / "logs/events.jsonl");
    EXPECT_NE(events.find("release_policy=after_generate"), std::string::npos) << events;
}

TEST(ImageServer, RequestRefusalsOverTheWire) {
    ImageServer server(true, {{"OSTREL_SD_STANDIN_CAPS", "image"}});
    server.addModel("sd", singleFileModel({{"supportsRefImages", true}}));
    // vae.bin is listed in the model's files but is never written to disk, so the request is valid
    // and the load is what fails.
    server.addModel("broken", Json{{"familyType", "IMAGE"}, {"files", {{"model", "model.gguf"}, {"vae", "vae.bin"}}}},
                    {"vae.bin"});
    server.addInstance("img", "sd");
    server.addInstance("broken", "broken");
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();

    // 32 lies below the lower limit of 64. The limit is expected in the message as a decimal,
    // 64.0.
    const HttpReply narrow = server.generate("img", smallRequest({{"width", 32}}));
    EXPECT_EQ(narrow.status, 400);
    EXPECT_EQ(narrow.body, errorBody("bad_request", 400, "\"width\" must be >= 64.0"));
    // The text "yes" is not converted to true. The refusal comes as a plain error body even though
    // the request tried to ask for a stream.
    const HttpReply stream = server.generate("img", smallRequest({{"stream", "yes"}}));
    EXPECT_EQ(stream.body, errorBody("bad_request", 400, "\"stream\" must be a boolean"));
    const HttpReply missing = server.generate("img", smallRequest({{"ref_images", {"files/absent.png"}}}));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, errorBody("file_not_found", 404, "input file not found: files/absent.png"));
    const HttpReply load = server.generate("broken", smallRequest());
    EXPECT_EQ(load.status, 500);
    // The message names the role, files.vae, ahead of the path. The path depends on the run, so
    // the check stops before it.
    EXPECT_NE(load.body.find("model file not found (files.vae): "), std::string::npos) << load.body;
    // Checked once after all four requests: none of them may have got as far as generating.
    EXPECT_TRUE(server.calls("generate_image").empty());
    EXPECT_EQ(server.status("img").value("status", ""), "idle");
}

TEST(ImageServer, ClientThatDropsMidStreamAbortsTheJob) {
    // At 50 ms a step, the 100 steps requested below take about 5 seconds, which leaves ample time
    // to drop the connection while the job is running.
    ImageServer server(true, {{"OSTREL_SD_STANDIN_STEP_MS", "50"}});
    server.addModel("sd", singleFileModel());
    server.addInstance("img", "sd", {{"release_policy", "after_generate"}});
    ASSERT_TRUE(server.start()) << server.process().stderrText() << server.process().log();

    // A raw client is needed because generate() reads the reply to its end and could not leave in
    // the middle.
    chat::StreamClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send(chat::postRequestText(server.port(), "/v1/nuvik/img/imageGenerate",
                                                  smallRequest({{"steps", 100}, {"stream", true}}).dump())));
    // Waiting for a progress event makes sure the stream has begun, so the drop hits a running job
    // and not a request still being read.
    ASSERT_TRUE(client.waitFor("event: generation.progress")) << client.received();
    client.drop();

    ASSERT_TRUE(server.waitForCall("sd_cancel_generation"));
    // The cancel call is recorded before the job has unwound, so the status is polled until idle
    // instead of being read once.
    const Json status = server.waitUntilIdle("img");
    EXPECT_EQ(status.value("status", ""), "idle") << status.dump();
    EXPECT_FALSE(status.contains("sampling")) << status.dump();  // released by its policy
    EXPECT_TRUE(server.process().waitForLog("[POST /v1/img/imageGenerate] 클라이언트 연결 끊김 → 생성 중단"));
    const HttpReply files = httpRequest(server.port(), "GET", "/v1/nuvik/img/files");
    EXPECT_EQ(files.status, 200);
    EXPECT_EQ(files.body.find("gen-"), std::string::npos) << files.body;  // nothing stored

    // The instance serves the next request.
    const HttpReply again = server.generate("img", smallRequest({{"steps", 2}}));
    EXPECT_EQ(again.status, 200) << again.raw;
}

}  // namespace
}  // namespace ostrel::test::image
