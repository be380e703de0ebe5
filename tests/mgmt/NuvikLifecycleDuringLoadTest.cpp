// The instance lifecycle routes while the start route loads an engine that does not finish:
// every route answers from what is installed now, none waits for the load.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "instances/InstancesTestSupport.h"
#include "mgmt/MgmtTestSupport.h"
#include "server/instances/NuvikManager.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// How long a test waits for an answer before it lets the load end; an answer that only comes
// then came after the load.
constexpr auto kAnswerDeadline = 20s;

class LifecycleDuringLoad : public ::testing::Test {
protected:
    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir(folders_.nuvik().string());
        folders_.addModel("m1");
        folders_.writeJson(folders_.nuvik() / "n1" / "properties.json",
                           {{"nuvikId", "n1"}, {"name", "First"}, {"modelId", "m1"}, {"type", "fake"}});
        NuvikConfig config;
        config.nuvikId = "n1";
        config.name = "First";
        config.type = "fake";
        ASSERT_TRUE(nuvikManager->add(std::move(config)));
        nuvik_ = nuvikManager->find("n1");
    }
    void TearDown() override {
        engines_.probe->holdLoad = false;
        if (starter_.joinable()) starter_.join();
        nuvikManager.reset();
    }

    // Starts the instance on a thread of its own and returns once its engine's load is held.
    void startHeldLoad() {
        engines_.probe->holdLoad = true;
        starter_ = std::thread([this] { started_ = test::callMgmt("POST", "/mgmt-api/nuvik/n1/start"); });
        ASSERT_TRUE(test::waitUntil([this] { return engines_.probe->loading.load() == 1; }));
    }

    // The answer to one route, and whether the load was still held when it arrived.
    struct Answer {
        test::MgmtReply reply;
        bool duringLoad = false;
    };
    Answer callDuringLoad(const std::string& action) {
        std::future<Answer> answer = std::async(std::launch::async, [this, action] {
            Answer a;
            a.reply = test::callMgmt("POST", "/mgmt-api/nuvik/n1/" + action);
            a.duringLoad = engines_.probe->loading.load() == 1;
            return a;
        });
        if (answer.wait_for(kAnswerDeadline) != std::future_status::ready) engines_.probe->holdLoad = false;
        return answer.get();
    }

    test::WorkingFolders folders_;
    test::ScriptedEngines engines_;
    std::shared_ptr<Nuvik> nuvik_;
    std::thread starter_;
    test::MgmtReply started_;
};

TEST_F(LifecycleDuringLoad, EveryRouteAnswersWhileTheLoadIsHeld) {
    startHeldLoad();
    ASSERT_EQ(nuvik_->state(), kNuvikLoading);
    const struct {
        const char* action;
        int status;
        std::string body;
    } cases[] = {
        // Nothing generates during a load.
        {"stop", 409, R"({"error":{"code":"nuvik_not_running","message":"not generating: n1"}})"},
        // A load is a use of the instance: the configuration is not replaced under it.
        {"reload", 409, R"({"error":{"code":"nuvik_occupied","message":"Nuvik is currently in use."}})"},
        {"start", 200, R"({"actionTaken":false,"nuvikId":"n1","status":"already_loading"})"},
        {"unload", 200, R"({"actionTaken":false,"nuvikId":"n1","status":"unloaded"})"},
        {"reset", 409, R"({"error":{"code":"nuvik_not_running","message":"no running session: n1"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const Answer answer = callDuringLoad(c.action);
        EXPECT_TRUE(answer.duringLoad) << "answered only after the load ended";
        EXPECT_EQ(answer.reply.status, c.status);
        EXPECT_EQ(answer.reply.http.body, c.body);
    }
    EXPECT_EQ(nuvik_->state(), kNuvikLoading) << "no route changed the loading instance";

    engines_.probe->holdLoad = false;
    starter_.join();
    EXPECT_EQ(started_.http.body, R"({"actionTaken":true,"nuvikId":"n1","status":"started"})");
    EXPECT_EQ(engines_.probe->created.load(), 1);
    EXPECT_TRUE(nuvik_->status().loaded);
    EXPECT_EQ(nuvik_->state(), kNuvikIdle);
    // Once loaded and idle, reload goes ahead: it unloads the engine it finds.
    EXPECT_EQ(test::callMgmt("POST", "/mgmt-api/nuvik/n1/reload").http.body, R"({"nuvikId":"n1","status":"reloaded"})");
    EXPECT_FALSE(nuvik_->status().loaded);
}

}  // namespace
}  // namespace ostrel
