// Requests of the inference API that read an instance's configuration before they claim it,
// run while the management reload of the same idle instance replaces that configuration.
// Every reply stays the one the request gets on its own; under ThreadSanitizer the run also
// shows that no read meets the replacement unsynchronised.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "InstanceApiTestSupport.h"
#include "server/api/ChoiceHandler.h"
#include "server/api/ImageGenerateHandler.h"
#include "server/api/InstanceControlHandler.h"
#include "server/api/MessagesHandler.h"
#include "server/api/TokenizeHandler.h"
#include "server/foundation/ServerSettings.h"
#include "server/mgmt/NuvikLifecycleRoutes.h"

namespace ostrel::test {
namespace {

// Enough rounds for the reloads to overlap the requests at many different points.
constexpr int kReloads = 200;
constexpr int kDocuments = 20;  // each document block reads the configuration once more

Json documentBlocks() {
    Json blocks = Json::array();
    for (int i = 0; i < kDocuments; ++i) {
        // The path is relative and names the notes file that SetUp writes under the instance's
        // directory.
        blocks.push_back({{"type", "document"}, {"source", {{"type", "file"}, {"file", "files/notes.txt"}}}});
    }
    return blocks;
}

// 27 choices: one more than label choice takes, refused after the query was resolved.
Json tooManyChoices() {
    Json choices = Json::array();
    for (int i = 0; i < 27; ++i) choices.push_back("c" + std::to_string(i));
    return choices;
}

// One unloaded instance whose directory lies in the fixture's temporary directory. DIR_NUVIK is a
// server-wide setting, so its old value is kept and put back for the tests that follow in the same
// process.
class ReloadDuringRequests : public InstanceApiTest {
protected:
    void SetUp() override {
        InstanceApiTest::SetUp();
        savedNuvikDir_ = settingsSnapshot().DIR_NUVIK;
        // The setting is changed before the instance is added, so no step works with the old
        // directory.
        updateSettings([this](ServerSettings& s) { s.DIR_NUVIK = (dir_ / "nuvik").string(); });
        addInstance("chat");
        writeFile(dir_ / "nuvik" / "chat" / "properties.json", R"({"name":"chat","type":"fake","n_ctx":2048})");
        writeFile(dir_ / "nuvik" / "chat" / "files" / "notes.txt", "plain notes");
    }
    void TearDown() override {
        updateSettings([this](ServerSettings& s) { s.DIR_NUVIK = savedNuvikDir_; });
        InstanceApiTest::TearDown();
    }

    std::string savedNuvikDir_;
};

// No case needs an engine, which keeps the instance idle so that the reload is not refused. Five
// requests end in an error and the switch changes fields only, so the right answer is the same
// before, during and after a reload.
TEST_F(ReloadDuringRequests, RequestsThatReadTheConfigurationGetTheirOwnAnswer) {
    struct Case {
        const char* route;
        IdHandler handler;
        std::string body;
        int status;
        std::string code;  // empty for a success
    };
    Json messages = Json::array();
    Json content = documentBlocks();
    // The image comes after the twenty documents, so the blocks that read the configuration stand
    // before it.
    content.push_back({{"type", "image"}, {"source", {{"type", "file"}, {"file", "files/pic.png"}}}});
    messages.push_back({{"role", "user"}, {"content", content}});
    const std::vector<Case> cases = {
        {"tokenize", handleTokenize, R"({"text":"hi"})", 409, "nuvik_not_running"},
        {"reset", handleReset, "", 409, "nuvik_not_running"},
        {"switch-conversation", handleSwitchConversation, R"({"conversationId":"c2"})", 200, ""},
        {"imageGenerate", handleImageGenerate, R"({"prompt":"a-lighthouse"})", 400, "unsupported_nuvik_type"},
        {"choice", handleChoice, Json{{"query", documentBlocks()}, {"choices", tooManyChoices()}}.dump(), 400,
         "bad_request"},
        {"messages", handleMessages, Json{{"conversationId", "c1"}, {"messages", messages}}.dump(), 400,
         "bad_request"},
    };

    std::atomic<bool> reloading{true};
    // Sized before the threads start and not resized afterwards. Each thread writes its own
    // element only, so no lock is needed, and the test reads them after the joins.
    std::vector<std::string> failures(cases.size());
    std::vector<std::thread> requests;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The index is captured by value because the loop changes it while the thread runs; the
        // rest is shared by reference and outlives the threads, which are joined below.
        requests.emplace_back([&, i] {
            const Case& c = cases[i];
            // The loop tests its condition last, so every route is called at least once even if
            // all reloads are over before its thread gets going.
            do {
                const HandlerCall reply = call(c.handler, "chat", c.body);
                // A success has no error code to read, so it is compared as an empty one.
                const std::string code = c.code.empty() ? "" : errorCode(reply);
                if (reply.reply.status != c.status || code != c.code) {
                    // The first wrong reply is recorded with its route, status and body, and ends
                    // this thread; the other routes go on.
                    failures[i] = std::string(c.route) + ": " + std::to_string(reply.reply.status) + " " + reply.reply.body;
                    return;
                }
            } while (reloading.load());
        });
    }
    int reloaded = 0;
    for (int i = 0; i < kReloads; ++i) {
        const HandlerCall reply = call(handleMgmtNuvikReload, "chat", "");
        if (reply.reply.body == R"({"nuvikId":"chat","status":"reloaded"})") ++reloaded;
    }
    // The flag has to be cleared before the joins, since the request threads loop until they see
    // it.
    reloading.store(false);
    for (std::thread& request : requests) request.join();

    EXPECT_EQ(reloaded, kReloads) << "nothing loads an engine, so every reload finds the instance idle";
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    // Neither the reloads nor the successful switches loaded an engine as a side effect.
    EXPECT_FALSE(nuvikManager->find("chat")->status().loaded);
    EXPECT_EQ(script_->created.load(), 0);
}

}  // namespace
}  // namespace ostrel::test
