// Shared pieces of the instance tests: a scripted engine installed through createEngine's
// seam, settings that point the working folders into a temporary folder, and small file
// helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/engines/EngineFactory.h"
#include "server/engines/NuvikEngine.h"
#include "server/foundation/Json.h"
#include "server/foundation/ServerSettings.h"
#include "support/TestEnv.h"
#include "support/WaitUntil.h"

namespace ostrel::test {

// What a scripted engine reports back to its test.
struct EngineProbe {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> aborts{0};
    std::atomic<bool> ignoreAbort{false};   // abortGeneration does nothing
    std::atomic<bool> failLoad{false};      // loadModel throws
    std::atomic<bool> aborted{false};       // set by abortGeneration unless ignored
    std::atomic<bool> holdLoad{false};      // loadModel waits while set (at most 20 s)
    std::atomic<int> loading{0};            // loadModel calls under way
    std::string lastFamily;
    std::string lastModelPath;
};

class ScriptedEngine : public NuvikEngine {
public:
    explicit ScriptedEngine(std::shared_ptr<EngineProbe> probe) : probe_(std::move(probe)) { ++probe_->created; }
    ~ScriptedEngine() override { ++probe_->destroyed; }

    void loadModel(const ModelLoadConfig& config) override {
        ++probe_->loading;
        waitUntil([this] { return !probe_->holdLoad.load(); });  // a failed test still lets the load end
        --probe_->loading;
        probe_->lastModelPath = config.modelPath;
        if (probe_->failLoad) throw NuvikException(NuvikException::kModelInvalid, "scripted load failure");
    }
    void unloadModel() override {}
    void initContext(const ContextConfig&) override {}
    void abortGeneration() override {
        ++probe_->aborts;
        if (!probe_->ignoreAbort) probe_->aborted = true;
    }
    ModelSpec modelSpec() override { return {}; }
    ContextStatus contextStatus() override { return {}; }

private:
    std::shared_ptr<EngineProbe> probe_;
};

// Makes createEngine return scripted engines for every family while alive.
class ScriptedEngines {
public:
    ScriptedEngines()
        : probe(std::make_shared<EngineProbe>()),
          scope_([p = probe](const std::string& family) -> std::unique_ptr<NuvikEngine> {
              p->lastFamily = family;
              return std::make_unique<ScriptedEngine>(p);
          }) {}

    std::unique_ptr<NuvikEngine> make() { return std::make_unique<ScriptedEngine>(probe); }

    std::shared_ptr<EngineProbe> probe;

private:
    ScopedEngineCreator scope_;
};

// Points DIR_NUVIK, DIR_MODELS and DIR_LOGS into a fresh temporary folder; restores them.
class WorkingFolders {
public:
    WorkingFolders() : saved_(settingsSnapshot()) {
        updateSettings([this](ServerSettings& s) {
            s.DIR_NUVIK = (dir_ / "nuvik").string();
            s.DIR_MODELS = (dir_ / "models").string();
            s.DIR_LOGS = (dir_ / "logs").string();
        });
    }
    ~WorkingFolders() {
        updateSettings([this](ServerSettings& s) {
            s.DIR_NUVIK = saved_.DIR_NUVIK;
            s.DIR_MODELS = saved_.DIR_MODELS;
            s.DIR_LOGS = saved_.DIR_LOGS;
        });
    }
    WorkingFolders(const WorkingFolders&) = delete;
    WorkingFolders& operator=(const WorkingFolders&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path nuvik() const { return dir_ / "nuvik"; }
    std::filesystem::path models() const { return dir_ / "models"; }

    void writeJson(const std::filesystem::path& path, const Json& value) const { writeFile(path, value.dump(2)); }
    Json readJson(const std::filesystem::path& path) const { return Json::parse(readFile(path)); }

    // A downloaded model in models/<id> with a main file and, when given, properties.
    void addModel(const std::string& modelId, const Json& properties = nullptr, const std::string& file = "m.gguf",
                  const Json& extra = Json::object()) const {
        Json registry = std::filesystem::exists(models() / "models.json") ? readJson(models() / "models.json")
                                                                            : Json{{"models", Json::array()}};
        Json entry = {{"modelId", modelId},       {"name", modelId + " name"}, {"filename", file},
                      {"storagePath", ""},        {"downloading", false},      {"downloadedAt", "2024-01-01T00:00:00Z"}};
        entry.update(extra);
        registry["models"].push_back(entry);
        writeJson(models() / "models.json", registry);
        writeFile(models() / modelId / file, "gguf");
        if (!properties.is_null()) writeJson(models() / modelId / "properties.json", properties);
    }

private:
    TempDir dir_;
    ServerSettings saved_;
};

}  // namespace ostrel::test
