#include "server/api/ImageGenerateHandler.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "server/api/ContentBlocks.h"
#include "server/api/InstanceApiSupport.h"
#include "server/engines/NuvikEngine.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Utf8.h"
#include "server/instances/Nuvik.h"
#include "server/net/EventStreamWriter.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/IOException.h"
#include "server/net/RequestKit.h"
#include "server/net/RouteHelpers.h"

namespace ostrel {
namespace {

const char* trueFalse(bool value) { return value ? "true" : "false"; }

bool isFinalEvent(const std::string& type) {
    return type == "result" || type == "error" || type == "cancelled";
}

// A number member of an event's data as a 64-bit integer; `absent` when missing or no number.
int64_t dataInteger(const Json& data, const char* key, int64_t absent) {
    if (!data.is_object()) return absent;
    auto it = data.find(key);
    if (it == data.end() || !it->is_number()) return absent;
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    return it->get<int64_t>();
}

std::string errorMessage(const MediaEvent& event) {
    if (event.data.is_object()) {
        auto it = event.data.find("message");
        if (it != event.data.end() && it->is_string()) return it->get<std::string>();
    }
    return "generation failed";
}

// One started job of the instance's engine, seen from the connection's thread. The run ends
// (release policy, then idle) exactly once: by finish() after the last event, or, when the
// request leaves early, after the job was aborted and its events drained, so that the job has
// ended before the instance is free again.
class ImageJob {
public:
    ImageJob(Nuvik& nuvik, NuvikEngine& engine, const std::string& routeId, RunClaim& run)
        : nuvik_(nuvik), engine_(&engine), routeId_(routeId), run_(run) {}
    ~ImageJob() {
        try {
            abandon();
        } catch (...) {
            run_.release();
        }
    }
    ImageJob(const ImageJob&) = delete;
    ImageJob& operator=(const ImageJob&) = delete;

    bool next(MediaEvent& event) { return engine_ && engine_->fetchNextEvent(event); }

    // After the last event: applies the release policy and returns the instance to idle. The
    // engine may be gone afterwards.
    void finish() {
        if (!engine_) return;
        engine_ = nullptr;
        nuvik_.releaseAfterGenerate(routeId_);
        run_.release();
    }

    // Aborts a job that still runs, drops its remaining events, then finishes.
    void abandon() {
        if (!engine_) return;
        engine_->abortGeneration();
        MediaEvent dropped;
        while (engine_->fetchNextEvent(dropped)) {
        }
        finish();
    }

private:
    Nuvik& nuvik_;
    NuvikEngine* engine_;  // null once the run has ended
    const std::string& routeId_;
    RunClaim& run_;
};

void writeEvent(EventStreamWriter& events, const std::string& nuvikId, const MediaEvent& event) {
    events.event("generation." + event.type, mediaEventJson(nuvikId, event));
}

void writeEvents(EventStreamWriter& events, Response& response, const std::string& nuvikId, ImageJob& job) {
    events.begin(response);
    std::optional<MediaEvent> held;
    MediaEvent event;
    while (!events.clientGone() && job.next(event)) {
        if (held) {
            writeEvent(events, nuvikId, *held);
            held.reset();
        }
        if (isFinalEvent(event.type)) {
            held = std::move(event);
        } else {
            writeEvent(events, nuvikId, event);
        }
        event = MediaEvent{};
    }
    if (events.clientGone()) events.raise();
    job.finish();
    if (held) writeEvent(events, nuvikId, *held);
    events.end();
    if (events.clientGone()) events.raise();
}

// The streamed reply: every event as one chunk. A final event is written after the run has
// ended, so that a client that reacts to it finds the instance idle (and released).
void streamEvents(HttpRequestHandler& connection, Response& response, const std::string& nuvikId, ImageJob& job) {
    EventStreamWriter events(connection);
    try {
        writeEvents(events, response, nuvikId, job);
    } catch (const IOException&) {
        logLine(LogLevel::Warn, "[POST /v1/%s/imageGenerate] 클라이언트 연결 끊김 → 생성 중단", nuvikId.c_str());
        job.abandon();
        throw;
    }
}

// The reply of a request that is not streamed: the job's final event.
void answerFinalEvent(HttpRequestHandler& connection, Response& response, const std::string& nuvikId,
                      ImageJob& job) {
    std::optional<MediaEvent> final;
    MediaEvent event;
    while (job.next(event)) {
        if (isFinalEvent(event.type)) final = std::move(event);
        event = MediaEvent{};
    }
    job.finish();
    if (!final || final->type == "error") {
        const std::string message = final ? errorMessage(*final) : std::string("generation failed");
        throw HttpError(500, "internal_error", toValidUtf8(message));
    }
    if (final->type == "cancelled") {
        OrderedJson reply = OrderedJson::object();
        reply["nuvikId"] = nuvikId;
        reply["status"] = "cancelled";
        sendJsonReply(connection, response, 200, reply);
        return;
    }
    OrderedJson reply = mediaEventJson(nuvikId, *final);
    reply["method"] = "sd.cpp";
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace

OrderedJson mediaEventJson(const std::string& nuvikId, const MediaEvent& event) {
    OrderedJson json = OrderedJson::object();
    json["nuvikId"] = nuvikId;
    if (event.type == "progress") {
        json["step"] = event.step;
        json["steps"] = event.steps;
        json["elapsed_ms"] = event.elapsedMs;
    } else if (event.type == "result") {
        OrderedJson files = OrderedJson::array();
        for (const std::string& name : event.files) files.push_back(toFileRef(name));
        json["files"] = std::move(files);
        json["seed"] = dataInteger(event.data, "seed", -1);
        json["width"] = dataInteger(event.data, "width", 0);
        json["height"] = dataInteger(event.data, "height", 0);
        json["steps"] = dataInteger(event.data, "steps", 0);
        json["elapsed_ms"] = event.elapsedMs;
    } else if (event.type == "error") {
        json["message"] = errorMessage(event);
    }
    return json;
}

void handleImageGenerate(HttpRequestHandler& connection, const Request& request, Response& response,
                         const std::string& nuvikId) {
    const char* id = nuvikId.c_str();
    const Json body = requireJsonBody(request.body, JsonComments::Skipped, "Invalid JSON");
    const bool stream = boolMember(body, "stream", "\"stream\" must be a boolean").value_or(false);
    GenerationInput input;
    try {
        input = parseGenerationInput(body, {"stream"});
    } catch (const GenerationInputError& e) {
        throw HttpError(400, "bad_request", e.what());
    } catch (const Json::exception& e) {
        throw HttpError(400, "bad_request", e.what());
    }
    for (InputPart& part : input.parts) {
        if (part.type != "text") part.file = stripFilesPrefix(part.file);
    }

    std::shared_ptr<Nuvik> nuvik = findNuvik(nuvikId);
    checkFamily(*nuvik, {"IMAGE"}, "imageGenerate");

    RunClaim run;
    try {
        run = nuvik->claimRun();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[POST /v1/%s/imageGenerate] 모델 로드 실패: %s", id, e.what());
        throw HttpError(500, "internal_error", toValidUtf8(e.what()));
    }
    if (run.loadedEngine()) logLine(LogLevel::Info, "[POST /v1/%s/imageGenerate] 모델 로드 완료", id);
    if (!run) {
        throw HttpError(409, "nuvik_inferring", "Generation in progress");
    }
    NuvikEngine* engine = &run.engine();

    try {
        validateGenerationInput(input, engine->inputSchema());
    } catch (const GenerationInputError& e) {
        throw HttpError(400, "bad_request", e.what());
    } catch (const Json::exception& e) {
        throw HttpError(400, "bad_request", e.what());
    }
    for (const InputPart& part : input.parts) {
        if (part.type == "text" || nuvik->fileStore().exists(part.file)) continue;
        throw HttpError(404, "file_not_found", "input file not found: " + toFileRef(part.file));
    }
    logLine(LogLevel::Info, "[POST /v1/%s/imageGenerate] stream=%s options=%s", id, trueFalse(stream),
            dumpCompact(input.options).c_str());

    try {
        engine->startGeneration(input);
    } catch (const GenerationInputError& e) {
        throw HttpError(400, "bad_request", e.what());
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[POST /v1/%s/imageGenerate] startGeneration 실패: %s", id, e.what());
        throw HttpError(500, "internal_error", toValidUtf8(e.what()));
    }
    ImageJob job(*nuvik, *engine, nuvikId, run);
    // A stop that came between the claim and the start asked an engine that had no job yet.
    if (nuvik->stopRequested()) engine->abortGeneration();

    if (stream) {
        streamEvents(connection, response, nuvikId, job);
    } else {
        answerFinalEvent(connection, response, nuvikId, job);
    }
}

}  // namespace ostrel
