// Shared pieces of the choice route tests: a registry of instances in a temporary folder and a
// call of the route handler over memory streams.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "server/api/ApiHandlerCall.h"
#include "server/api/ChoiceHandler.h"
#include "server/foundation/Json.h"
#include "server/instances/NuvikManager.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/MemoryStreams.h"
#include "support/TestEnv.h"

namespace ostrel::test {

class ChoiceRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir((dir_ / "nuvik").string());
    }
    void TearDown() override { nuvikManager.reset(); }

    // Registers an instance; `edit` adjusts its configuration first.
    template <class Edit>
    std::shared_ptr<Nuvik> addInstance(const std::string& id, Edit edit) {
        NuvikConfig config;
        config.nuvikId = id;
        edit(config);
        EXPECT_TRUE(nuvikManager->add(std::move(config)));
        return nuvikManager->find(id);
    }

    // Collects the reply and calls `onFirstWrite` as its first bytes are written, at the
    // moment a client could start to read it.
    class ReplyWriteHook : public MemoryOutputStream {
    public:
        explicit ReplyWriteHook(std::function<void()> onFirstWrite) : onFirstWrite_(std::move(onFirstWrite)) {}
        int write(const char* data, size_t length) override {
            if (onFirstWrite_) std::exchange(onFirstWrite_, nullptr)();
            return MemoryOutputStream::write(data, length);
        }

    private:
        std::function<void()> onFirstWrite_;
    };

    // POST /v1/nuvik/<id>/choice with the body, answered by handleChoice; `onFirstWrite`, when
    // given, runs as the reply begins to be written.
    HttpReply post(const std::string& id, const std::string& body, std::function<void()> onFirstWrite = nullptr) {
        MemoryInputStream in("");
        ReplyWriteHook out(std::move(onFirstWrite));
        HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
        Request request;
        request.method = "POST";
        request.path = "/v1/nuvik/" + id + "/choice";
        request.target = request.path;
        request.version = "HTTP/1.1";
        request.body = body;
        Response response;
        runApiHandler(connection, response, [&] { handleChoice(connection, request, response, id); });
        return parseReply(out.bytes);
    }

    static OrderedJson bodyOf(const HttpReply& reply) { return OrderedJson::parse(reply.body); }

    // The member names of an object in the order they were written.
    static std::string keysOf(const OrderedJson& object) {
        std::string keys;
        for (auto it = object.begin(); it != object.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
        return keys;
    }

    TempDir dir_;
};

}  // namespace ostrel::test
