// Fixtures for the media engine tests: the stand-in library's behaviour switches, model
// folders with component files, and an engine with its file store.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/engines/FileStore.h"
#include "server/engines/GenerationInput.h"
#include "server/engines/NuvikMediaEngine.h"
#include "server/foundation/Json.h"
#include "support/TestEnv.h"

namespace ostrel::mediatest {

namespace fs = std::filesystem;

using test::EnvOverride;

// The stand-in's call log: one line per library call, in call order.
class StandInTrace {
public:
    StandInTrace() : file_(dir_ / "trace.txt"), env_("OSTREL_SD_STANDIN_TRACE", file_.string()) {}

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        if (!fs::exists(file_)) return result;
        std::string text = test::readFile(file_);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            result.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    // Lines that begin with `call` followed by a space or the end of the line.
    std::vector<std::string> calls(const std::string& call) const {
        std::vector<std::string> result;
        for (const std::string& line : lines()) {
            if (line == call || line.rfind(call + " ", 0) == 0) result.push_back(line);
        }
        return result;
    }
    // Waits (at most 10 s) until `call` has been logged `count` times.
    bool waitFor(const std::string& call, size_t count = 1) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (calls(call).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    test::TempDir dir_;
    fs::path file_;
    EnvOverride env_;
};

// The value of `key=` in a trace line, up to the next space.
inline std::string traceValue(const std::string& line, const std::string& key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "<absent>";
    at += key.size() + 2;
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A model folder: component files and the model's properties document.
struct MediaModel {
    MediaModel() { properties["files"] = Json::object(); }

    MediaModel& component(const std::string& role, const std::string& name, const std::string& bytes = "weights") {
        test::writeFile(dir / name, bytes);
        properties["files"][role] = name;
        return *this;
    }
    ModelLoadConfig config(const Json& nuvikProperties = Json::object()) const {
        ModelLoadConfig config;
        config.modelDir = dir.path().string();
        config.modelProperties = properties;
        config.nuvikProperties = nuvikProperties;
        return config;
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    test::TempDir dir;
    Json properties = Json::object();
};

// An engine with the file store of its instance.
struct MediaInstance {
    explicit MediaInstance(const std::string& family = "IMAGE")
        : engine(std::make_unique<NuvikMediaEngine>(family)) {
        store.setRoot((filesDir / "files").string());
        store.ensureFolder();
        engine->fileStore = &store;
    }

    // Parses and validates a request body against the engine's schema, as the endpoint does.
    GenerationInput input(const Json& body) const {
        GenerationInput parsed = parseGenerationInput(body, {"stream"});
        validateGenerationInput(parsed, engine->inputSchema());
        return parsed;
    }
    // Every event of the current job, up to its end.
    std::vector<MediaEvent> drain() const {
        std::vector<MediaEvent> events;
        MediaEvent event;
        while (engine->fetchNextEvent(event)) events.push_back(event);
        return events;
    }

    test::TempDir filesDir;
    FileStore store;
    std::unique_ptr<NuvikMediaEngine> engine;
};

// A model of one file, role "model".
struct SingleFileModel : MediaModel {
    SingleFileModel() { component("model", "model.gguf"); }
};

inline std::vector<std::string> typesOf(const std::vector<MediaEvent>& events) {
    std::vector<std::string> types;
    for (const MediaEvent& event : events) types.push_back(event.type);
    return types;
}

}  // namespace ostrel::mediatest
