// Shared pieces of the image route tests: image instances on the stand-in library (built
// beside this test binary, where the binder finds it), calls of the route handler over a
// watched in-memory stream, the stand-in's switches and call log, and the reply's chunks.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/api/ApiHandlerCall.h"
#include "server/api/ImageGenerateHandler.h"
#include "server/api/InstanceControlHandler.h"
#include "server/foundation/Json.h"
#include "server/instances/NuvikManager.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/IOException.h"
#include "server/net/MemoryStreams.h"
#include "support/TestEnv.h"

namespace ostrel::test::image {

using ostrel::test::chunksOf;

using namespace std::chrono_literals;

using ostrel::test::EnvOverride;

// The stand-in's call log: one line per library call, in call order.
class StandInTrace {
public:
    StandInTrace() : file_(dir_ / "trace.txt"), env_("OSTREL_SD_STANDIN_TRACE", file_.string()) {}

    // Lines that begin with `call` followed by a space or the end of the line.
    std::vector<std::string> calls(const std::string& call) const {
        std::vector<std::string> result;
        const std::string text = readFile(file_);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            if (line == call || line.rfind(call + " ", 0) == 0) result.push_back(line);
            start = end + 1;
        }
        return result;
    }
    // Waits (at most 10 s) until `call` has been logged `count` times.
    bool waitFor(const std::string& call, size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls(call).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

private:
    TempDir dir_;
    fs::path file_;
    EnvOverride env_;
};

// The value of `key=` in a trace line, up to the next space.
inline std::string traceValue(const std::string& line, const std::string& key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "<absent>";
    at += key.size() + 2;
    const size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Collects what the handler writes (from any thread) and lets the test wait for a text; after
// `failAfter` bytes every write throws as a socket to a vanished client does.
class WatchedOutputStream : public OutputStream {
public:
    explicit WatchedOutputStream(size_t failAfter = static_cast<size_t>(-1)) : failAfter_(failAfter) {}

    int write(const char* data, size_t length) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (bytes_.size() + length > failAfter_) {
            failed_ = true;
            changed_.notify_all();
            throw IOException("write failed: Broken pipe", 32);
        }
        bytes_.append(data, length);
        changed_.notify_all();
        return static_cast<int>(length);
    }
    void flush() override {}
    void close() override {}

    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, timeout, [&] { return bytes_.find(text) != std::string::npos; });
    }
    std::string bytes() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return bytes_;
    }
    bool failed() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return failed_;
    }

private:
    size_t failAfter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    bool failed_ = false;
};

// What one call of the route handler left behind.
struct Outcome {
    std::string raw;          // every byte written
    HttpReply reply;          // parsed from `raw`
    bool clientGone = false;  // the handler passed a write failure on
};

struct SseEvent {
    std::string name;
    std::string dataText;
};

// A chunk that holds exactly one server-sent event: "event: NAME\ndata: DATA\n\n".
inline std::optional<SseEvent> eventOf(const std::string& chunk) {
    const std::string head = "event: ";
    const size_t nameEnd = chunk.find('\n');
    if (chunk.rfind(head, 0) != 0 || nameEnd == std::string::npos) return std::nullopt;
    const std::string rest = chunk.substr(nameEnd + 1);
    if (rest.rfind("data: ", 0) != 0 || rest.size() < 8 || rest.substr(rest.size() - 2) != "\n\n") return std::nullopt;
    const std::string data = rest.substr(6, rest.size() - 8);
    if (data.find('\n') != std::string::npos) return std::nullopt;
    return SseEvent{chunk.substr(head.size(), nameEnd - head.size()), data};
}

class ImageRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir((dir_ / "nuvik").string());
    }
    void TearDown() override { nuvikManager.reset(); }

    // The properties of a one-file model.
    static Json singleFileModel() { return Json{{"files", {{"model", "model.gguf"}}}}; }

    // Registers an "IMAGE" instance whose model folder holds the files that `model` names
    // (each written unless listed in `absent`).
    std::shared_ptr<Nuvik> addImageInstance(const std::string& id, const Json& nuvikProperties = Json::object(),
                                            const Json& model = singleFileModel(),
                                            const std::vector<std::string>& absent = {},
                                            const std::string& familyType = "IMAGE") {
        const fs::path modelDir = dir_ / "models" / id;
        fs::create_directories(modelDir);
        if (model.contains("files") && model["files"].is_object()) {
            for (const auto& [role, name] : model["files"].items()) {
                if (!name.is_string()) continue;
                const std::string file = name.get<std::string>();
                if (std::find(absent.begin(), absent.end(), file) == absent.end()) writeFile(modelDir / file, "weights");
            }
        }
        NuvikConfig config;
        config.nuvikId = id;
        config.name = id;
        config.type = "local";
        config.familyType = familyType;
        config.modelLoadConfig.modelDir = modelDir.string();
        config.modelLoadConfig.modelProperties = model;
        config.modelLoadConfig.nuvikProperties = nuvikProperties;
        EXPECT_TRUE(nuvikManager->add(std::move(config)));
        return nuvikManager->find(id);
    }

    // POST /v1/nuvik/<id>/imageGenerate with the body, answered by handleImageGenerate.
    static Outcome post(const std::string& id, const std::string& body, WatchedOutputStream& out) {
        MemoryInputStream in("");
        HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
        Request request;
        request.method = "POST";
        request.path = "/v1/nuvik/" + id + "/imageGenerate";
        request.target = request.path;
        request.version = "HTTP/1.1";
        request.body = body;
        Response response;
        Outcome outcome;
        try {
            runApiHandler(connection, response, [&] { handleImageGenerate(connection, request, response, id); });
        } catch (const IOException&) {
            outcome.clientGone = true;
        }
        outcome.raw = out.bytes();
        outcome.reply = parseReply(outcome.raw);
        return outcome;
    }
    static Outcome post(const std::string& id, const Json& body) {
        WatchedOutputStream out;
        return post(id, body.dump(), out);
    }

    // POST /v1/nuvik/<id>/stop, answered by handleStop.
    static HttpReply stop(const std::string& id) {
        MemoryInputStream in("");
        MemoryOutputStream out;
        HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
        Request request;
        request.method = "POST";
        request.path = "/v1/nuvik/" + id + "/stop";
        request.target = request.path;
        request.version = "HTTP/1.1";
        request.body = "{}";
        Response response;
        runApiHandler(connection, response, [&] { handleStop(connection, request, response, id); });
        return parseReply(out.bytes);
    }

    // A small request: prompt, 64x64, 4 steps, plus `extra`.
    static Json smallRequest(const Json& extra = Json::object()) {
        Json body = {{"prompt", "a-lighthouse"}, {"width", 64}, {"height", 64}, {"steps", 4}};
        body.update(extra);
        return body;
    }

    static OrderedJson orderedBody(const HttpReply& reply) { return OrderedJson::parse(reply.body); }

    // The member names of an object in the order they were written.
    static std::string keysOf(const OrderedJson& object) {
        std::string keys;
        for (auto it = object.begin(); it != object.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
        return keys;
    }

    // The instance's stored files, by name.
    static std::vector<std::string> storedFiles(Nuvik& nuvik) {
        std::vector<std::string> names;
        for (const FileEntry& entry : nuvik.fileStore().list()) names.push_back(entry.name);
        return names;
    }

    TempDir dir_;
    StandInTrace trace_;
};

}  // namespace ostrel::test::image
