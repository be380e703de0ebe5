// Shared pieces of the image black-box tests: a server whose program file is a copy of
// ostrelsrv in a folder of its own, with the stand-in image library copied beside it (the
// binder looks only in the program's folder) or without it, image models and instances
// registered before start-up, and the inference service switched on.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChatTestSupport.h"
#include "support/TestEnv.h"

namespace ostrel::test::image {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A program folder: a copy of the server binary and, when asked, the stand-in library under
// the real library's file name.
class ProgramFolder {
public:
    explicit ProgramFolder(bool withLibrary) {
        fs::copy_file(serverBinary(), program(), fs::copy_options::overwrite_existing);
        // Adds read, write and execute for the owner to the bits the copy already has, so that the
        // program can be started.
        fs::permissions(program(), fs::perms::owner_all, fs::perm_options::add);
        if (withLibrary) fs::copy_file(OSTREL_SD_STANDIN, library(), fs::copy_options::overwrite_existing);
    }
    fs::path program() const { return dir_ / "ostrelsrv"; }
    fs::path library() const { return dir_ / "libstable-diffusion.so"; }

private:
    TempDir dir_;
};

// Order of use: construct, then addModel and addInstance, which write files under dir(), then
// start(). The request helpers need the port of a started server. Each test owns its folders and
// process, so nothing carries over between tests.
class ImageServer {
public:
    // `env` reaches the stand-in library inside the server (OSTREL_SD_STANDIN_* switches).
    explicit ImageServer(bool withLibrary = true, std::map<std::string, std::string> env = {})
        : program_(withLibrary), server_(optionsFor(program_, std::move(env), trace())) {
        // The folder has to exist before the file in it is written. Both are then closed to other
        // users: 0700 for the folder, 0600 for the file.
        fs::create_directories(dir() / "work");
        ::chmod((dir() / "work").c_str(), 0700);
        writeFile(dir() / "work/.runtime.properties", "APP_ID               = image-tests\nOSTREL_EXPORT        = true\n");
        ::chmod((dir() / "work/.runtime.properties").c_str(), 0600);
    }

    // A downloaded image model in models/<id> with its component files.
    void addModel(const std::string& modelId, const Json& properties, const std::vector<std::string>& absent = {}) {
        const fs::path folder = dir() / "models" / modelId;
        fs::create_directories(folder);
        const Json files = properties.value("files", Json::object());
        for (const auto& [role, name] : files.items()) {
            const std::string file = name.get<std::string>();
            // A name in `absent` stays listed in properties.json but gets no file, which is how a
            // test describes a model with a missing component.
            if (std::find(absent.begin(), absent.end(), file) == absent.end()) writeFile(folder / file, "weights");
        }
        writeFile(folder / "properties.json", properties.dump(2));
        // The registry's filename is the first entry of "files". Keys are sorted, so with the
        // roles "model" and "vae" it is the file of "model". This needs a "files" object with at
        // least one entry.
        models_.push_back(Json{{"modelId", modelId},
                               {"name", modelId},
                               {"filename", properties["files"].begin()->get<std::string>()},
                               {"storagePath", ""},
                               {"downloading", false},
                               {"downloadedAt", "2024-01-01T00:00:00Z"}});
        // The whole registry is written again from models_ on each call, so the file is complete
        // after each one and lists the models in the order they were added.
        writeFile(dir() / "models/models.json", Json{{"models", models_}}.dump(2));
    }

    // The model id is written as given and not compared with the models added so far.
    void addInstance(const std::string& nuvikId, const std::string& modelId, const Json& properties = Json::object()) {
        Json p = {{"nuvikId", nuvikId}, {"name", nuvikId}, {"modelId", modelId}, {"type", "local"}};
        // The caller's properties win: a key that is already set is replaced, a new one such as
        // release_policy is added.
        p.update(properties);
        fs::create_directories(dir() / "nuvik" / nuvikId);
        writeFile(dir() / "nuvik" / nuvikId / "properties.json", p.dump(2));
        instances_.push_back(Json{{"nuvikId", nuvikId}, {"createdAt", "2024-01-01T00:00:00Z"}});
        writeFile(dir() / "nuvik/nuvik.json", Json{{"nuvikList", instances_}}.dump(2));
    }

    bool start() { return server_.start(); }
    int port() const { return server_.port(); }
    const fs::path& dir() const { return server_.dir(); }
    ServerProcess& process() { return server_; }
    const fs::path& programFolder() const { return programPath_; }

    // Lines of the stand-in's call log that begin with `call`.
    std::vector<std::string> calls(const std::string& call) const {
        std::vector<std::string> found;
        const std::string text = readFile(trace());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // A last line without its newline is taken up to the end of the text.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            // Matches the bare name or the name followed by a space. "sd_cancel_generation" finds
            // "sd_cancel_generation mode=0", while a longer function name that merely starts the
            // same way is left out.
            if (line == call || line.rfind(call + " ", 0) == 0) found.push_back(line);
            start = end + 1;
        }
        return found;
    }
    // `count` is a total since the trace began, not since this call: waiting for a second call of
    // the same function needs count 2. False means the time ran out.
    bool waitForCall(const std::string& call, size_t count = 1, std::chrono::milliseconds timeout = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (calls(call).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    HttpReply generate(const std::string& nuvikId, const Json& body, std::chrono::milliseconds timeout = 60s) const {
        return chat::postJson(port(), "/v1/nuvik/" + nuvikId + "/imageGenerate", body.dump(), timeout);
    }
    Json status(const std::string& nuvikId) const {
        return chat::replyJson(httpRequest(port(), "GET", "/v1/nuvik/" + nuvikId + "/status"));
    }
    // Waits until the instance's status reads idle; its last status.
    Json waitUntilIdle(const std::string& nuvikId, std::chrono::milliseconds timeout = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Json last = status(nuvikId);
        // A timeout is not reported separately: the loop ends and the caller has to check the
        // returned status. A reply without the field counts as not idle.
        while (last.value("status", "") != "idle" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            last = status(nuvikId);
        }
        return last;
    }

private:
    // Static because it runs in the constructor's initialiser list, before server_ exists.
    static ServerProcess::Options optionsFor(const ProgramFolder& program, std::map<std::string, std::string> env,
                                             const fs::path& trace) {
        ServerProcess::Options options;
        options.args = {"--verbose"};
        options.binary = program.program();
        options.env = std::move(env);
        // Set after the caller's map has been moved in, so calls() always reads the file the
        // library was told to write, even if a test supplied this variable itself.
        options.env["OSTREL_SD_STANDIN_TRACE"] = trace.string();
        return options;
    }
    fs::path trace() const { return traceDir_ / "trace.txt"; }

    // The order of these members matters. server_ is built from paths inside traceDir_ and
    // program_, so both must come first; destruction runs the other way round, so the server goes
    // before the folders it uses.
    TempDir traceDir_;
    ProgramFolder program_;
    // Initialised from program_, so it has to stay below it. Storing the path lets programFolder()
    // return a reference that lives as long as the server object.
    fs::path programPath_ = program_.program().parent_path();
    ServerProcess server_;
    Json models_ = Json::array();
    Json instances_ = Json::array();
};

inline Json singleFileModel(const Json& extra = Json::object()) {
    Json properties = {{"familyType", "IMAGE"}, {"files", {{"model", "model.gguf"}}}};
    // update() replaces whole top-level values: an `extra` with its own "files" drops model.gguf
    // instead of adding to it.
    properties.update(extra);
    return properties;
}

// Small on purpose: 64 is the lowest width the server accepts, and four steps keep a job short.
// `extra` overrides or adds single fields, so {"width", 80} leaves the height at 64.
inline Json smallRequest(const Json& extra = Json::object()) {
    Json body = {{"prompt", "a-lighthouse"}, {"width", 64}, {"height", 64}, {"steps", 4}};
    body.update(extra);
    return body;
}

// Width and height from a PNG file's header; false when the bytes are no PNG.
inline bool pngSize(const std::string& bytes, uint32_t& width, uint32_t& height) {
    // 24 bytes cover the 8-byte signature, the chunk length, the type at 12, the width at 16 and
    // the height at 20. On failure the two outputs are left untouched.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
        return false;
    }
    auto be32 = [&](size_t at) {
        // Each byte goes through uint8_t first, because a plain char may be signed and 0x80 or
        // above would then fill the upper bits. The bytes 00 00 00 50 give 80.
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    width = be32(16);
    height = be32(20);
    return true;
}

}  // namespace ostrel::test::image
