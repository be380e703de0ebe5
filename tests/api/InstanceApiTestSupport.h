// Shared pieces of the instance route tests: a scripted text engine whose generation the test
// controls, a registry of instances in a temporary folder with that engine installed as the
// engine factory's replacement, and calls of the route handlers over memory streams.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/api/ApiHandlerCall.h"
#include "server/engines/EngineFactory.h"
#include "server/engines/NuvikEngine.h"
#include "server/engines/NuvikException.h"
#include "server/foundation/Json.h"
#include "server/instances/NuvikManager.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/MemoryStreams.h"
#include "support/TestEnv.h"

namespace ostrel::test {

// What the scripted engine does, and what it saw. Shared by the test and every engine made.
struct RawEngineScript {
    std::vector<RawToken> tokens;  // handed out by fetchNextRawToken, in order
    // After the tokens the generation goes on without tokens until it is aborted (or released).
    bool holdAfterTokens = false;
    // An abort does not end the hold; only release() does.
    bool ignoreAbort = false;
    // How long the generation takes to end once aborted.
    int abortDelayMs = 0;
    // fetchNextRawToken throws NuvikException 6 when this many tokens were handed out.
    int throwAfterTokens = -1;
    // startGeneration throws NuvikException 2.
    bool failStart = false;

    std::atomic<int> created{0};
    std::atomic<int> aborts{0};
    std::atomic<int> contextResets{0};
    std::atomic<int> samplingResets{0};
    std::atomic<bool> holding{false};  // a fetch waits in the hold
    ContextConfig lastResetConfig;
    std::vector<int32_t> lastPrompt;

    void release() {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        wake.notify_all();
    }
    // Waits until a fetch waits in the hold.
    bool waitHolding(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!holding.load()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool aborted = false;
    bool released = false;
};

class ScriptedRawEngine : public NuvikEngine {
public:
    explicit ScriptedRawEngine(std::shared_ptr<RawEngineScript> script) : script_(std::move(script)) {
        ++script_->created;
    }
    void loadModel(const ModelLoadConfig&) override {}
    void unloadModel() override {}
    void initContext(const ContextConfig&) override {}
    ModelSpec modelSpec() override { return {}; }
    ContextStatus contextStatus() override { return ContextStatus{4096, 1000, 1000, 123456}; }
    Json samplingOptions() override { return Json{{"temperature", 0.5}}; }
    void resetSamplingOptions() override { ++script_->samplingResets; }
    void resetContext(const ContextConfig& config) override {
        ++script_->contextResets;
        script_->lastResetConfig = config;
    }
    std::vector<int32_t> tokenizePrompt(const std::string& text, const TokenCallback&) override {
        std::vector<int32_t> ids;
        for (unsigned char c : text) ids.push_back(c);
        return ids;
    }
    using NuvikEngine::startGeneration;
    bool startGeneration(const std::vector<int32_t>& promptTokens) override {
        if (script_->failStart) throw NuvikException(NuvikException::kInputTooLong, "prompt too long for the test");
        script_->lastPrompt = promptTokens;
        std::lock_guard<std::mutex> guard(script_->mutex);
        script_->aborted = false;
        script_->released = false;
        next_ = 0;
        return true;
    }
    void abortGeneration() override {
        ++script_->aborts;
        std::lock_guard<std::mutex> guard(script_->mutex);
        script_->aborted = true;
        script_->wake.notify_all();
    }
    bool fetchNextRawToken(RawToken& token) override {
        RawEngineScript& s = *script_;
        if (s.throwAfterTokens >= 0 && next_ == static_cast<size_t>(s.throwAfterTokens)) {
            throw NuvikException(NuvikException::kRuntimeFailure, "decode failed in the test");
        }
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            if (s.aborted && !s.ignoreAbort) return false;
        }
        if (next_ < s.tokens.size()) {
            token = s.tokens[next_++];
            return true;
        }
        if (!s.holdAfterTokens) return false;
        std::unique_lock<std::mutex> guard(s.mutex);
        s.holding.store(true);
        s.wake.wait(guard, [&] { return s.released || (s.aborted && !s.ignoreAbort); });
        s.holding.store(false);
        const bool byAbort = !s.released;
        guard.unlock();
        if (byAbort && s.abortDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.abortDelayMs));
        return false;
    }

private:
    std::shared_ptr<RawEngineScript> script_;
    size_t next_ = 0;
};

inline RawToken rawToken(int32_t id, std::string piece, bool isControl = false, bool isEog = false) {
    RawToken token;
    token.id = id;
    token.piece = std::move(piece);
    token.isControl = isControl;
    token.isEog = isEog;
    return token;
}

// One handler call's wire output.
struct HandlerCall {
    HttpReply reply;
    std::string bytes;
};

class InstanceApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir((dir_ / "nuvik").string());
    }
    void TearDown() override { nuvikManager.reset(); }

    // Registers an instance of the family; its engines are ScriptedRawEngines.
    std::shared_ptr<Nuvik> addInstance(const std::string& id, const std::string& familyType = "LLM") {
        NuvikConfig config;
        config.nuvikId = id;
        config.name = id;
        config.familyType = familyType;
        config.contextConfig.nCtx = 2048;
        EXPECT_TRUE(nuvikManager->add(std::move(config)));
        return nuvikManager->find(id);
    }
    // Installs an engine as a first request would.
    void load(Nuvik& nuvik) { EXPECT_TRUE(nuvik.installEngine(nuvik.loadEngine())); }

    using IdHandler = void (*)(HttpRequestHandler&, const Request&, Response&, const std::string&);

    // Calls the handler as the router does, over memory streams. An exception that leaves the
    // handler is passed on.
    HandlerCall call(IdHandler handler, const std::string& id, const std::string& body,
                     size_t failAfter = static_cast<size_t>(-1)) {
        MemoryInputStream in("");
        MemoryOutputStream out(failAfter);
        HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
        Request request;
        request.method = "POST";
        request.path = "/v1/nuvik/" + id;
        request.target = request.path;
        request.version = "HTTP/1.1";
        request.body = body;
        Response response;
        HandlerCall result;
        try {
            runApiHandler(connection, response, [&] { handler(connection, request, response, id); });
        } catch (...) {
            result.bytes = out.bytes;
            lastBytes_ = out.bytes;
            throw;
        }
        result.bytes = out.bytes;
        result.reply = parseReply(out.bytes);
        return result;
    }

    static Json bodyOf(const HandlerCall& call) { return Json::parse(call.reply.body); }
    static std::string errorCode(const HandlerCall& call) { return bodyOf(call)["error"]["code"]; }
    static std::string errorMessage(const HandlerCall& call) { return bodyOf(call)["error"]["message"]; }

    std::shared_ptr<RawEngineScript> script_ = std::make_shared<RawEngineScript>();
    ScopedEngineCreator creator_{[script = script_](const std::string&) -> std::unique_ptr<NuvikEngine> {
        return std::make_unique<ScriptedRawEngine>(script);
    }};
    TempDir dir_;
    std::string lastBytes_;
};

}  // namespace ostrel::test
