#include <gtest/gtest.h>

#include <string>

#include "InstancesTestSupport.h"
#include "foundation/LogCapture.h"
#include "server/foundation/EventManager.h"
#include "server/instances/IdleRelease.h"
#include "server/instances/NuvikManager.h"
#include "server/instances/ReleasePolicy.h"
#include "support/NuvikFields.h"

namespace ostrel {
namespace {

struct PolicyCase {
    std::string text;
    std::string mode;
    int minutes;
    // When this is null, the log must stay completely empty.
    const char* warning;  // nullptr, "형식 오류" or "알 수 없는 값"
};

TEST(ReleasePolicyParse, Table) {
    // After "idle:" the leading number counts: a space or plus sign before it and text after it
    // are accepted, so "idle:5min" gives 5. Zero, negative, missing or too large numbers fall back
    // to keep with a format warning. The keywords must match exactly, so other capitals or a
    // leading space make the value unknown.
    const PolicyCase cases[] = {
        {"keep", "keep", 0, nullptr},
        {"after_generate", "after_generate", 0, nullptr},
        {"idle:15", "idle", 15, nullptr},
        {"idle:5min", "idle", 5, nullptr},
        {"idle: 7", "idle", 7, nullptr},
        {"idle:+3", "idle", 3, nullptr},
        {"idle:0", "keep", 0, "형식 오류"},
        {"idle:-3", "keep", 0, "형식 오류"},
        {"idle:x", "keep", 0, "형식 오류"},
        {"idle:", "keep", 0, "형식 오류"},
        {"idle:99999999999", "keep", 0, "형식 오류"},
        {"IDLE:5", "keep", 0, "알 수 없는 값"},
        {"KEEP", "keep", 0, "알 수 없는 값"},
        {"Keep", "keep", 0, "알 수 없는 값"},
        {"AFTER_GENERATE", "keep", 0, "알 수 없는 값"},
        {" idle:5", "keep", 0, "알 수 없는 값"},
        {"", "keep", 0, "알 수 없는 값"},
    };
    for (const PolicyCase& c : cases) {
        // A new capture for each row, so a warning from an earlier row cannot satisfy this one.
        test::LogCapture log(2);
        ReleasePolicy policy = parseReleasePolicy(c.text, "n1");
        EXPECT_EQ(policy.mode, c.mode) << '"' << c.text << '"';
        EXPECT_EQ(policy.minutes, c.minutes) << '"' << c.text << '"';
        if (c.warning) {
            std::string want = std::string("[Nuvik] n1 release_policy ") + c.warning + " \"" + c.text + "\" → keep";
            EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << '"' << c.text << '"';
        }
    }
}

TEST(ReleasePolicyText, InstanceThenModelThenFamily) {
    const Json model = {{"loadDefaults", {{"release_policy", "idle:3"}}}};
    EXPECT_EQ(releasePolicyText({{"release_policy", "keep"}}, model, "IMAGE"), "keep");
    EXPECT_EQ(releasePolicyText(Json::object(), model, "LLM"), "idle:3");
    // A member of another JSON type counts as absent.
    EXPECT_EQ(releasePolicyText({{"release_policy", 5}}, model, "LLM"), "idle:3");
    // The model's value is a boolean and counts as absent, so the family decides, and LLM gives
    // keep.
    EXPECT_EQ(releasePolicyText(Json::object(), {{"loadDefaults", {{"release_policy", true}}}}, "LLM"), "keep");
    // Here loadDefaults itself is not an object, so it is passed over as well, and VIDEO gives
    // idle:10.
    EXPECT_EQ(releasePolicyText(Json::object(), {{"loadDefaults", "idle:3"}}, "VIDEO"), "idle:10");
    EXPECT_EQ(releasePolicyText(nullptr, nullptr, "IMAGE"), "idle:10");
    EXPECT_EQ(releasePolicyText(Json::object(), Json::object(), "VIDEO"), "idle:10");
    EXPECT_EQ(releasePolicyText(Json::object(), Json::object(), "LLM"), "keep");
    // Family names are case-sensitive: "image" is not IMAGE and gets the general default.
    EXPECT_EQ(releasePolicyText(Json::object(), Json::object(), "image"), "keep");
}

// The idle-release pass over a registry of scripted instances, with an injected clock.
class IdleReleasePass : public ::testing::Test {
protected:
    // A fixed time in milliseconds, large enough that the offsets subtracted in the tests stay
    // positive.
    static constexpr int64_t kNow = 10'000'000'000;

    void SetUp() override {
        nuvikManager = std::make_unique<NuvikManager>();
        nuvikManager->setBaseDir((folders.root() / "nuvik").string());
        eventManager = std::make_unique<EventManager>((folders.root() / "events.jsonl").string(), 500);
    }
    void TearDown() override {
        // The instances go first, while the event log they may report to still exists.
        nuvikManager.reset();
        eventManager.reset();
    }

    // A loaded idle instance with the policy text (none when empty) and last activity.
    std::shared_ptr<Nuvik> loaded(const std::string& id, const std::string& policy, int64_t lastActiveAt,
                                  const std::string& family = "LLM") {
        NuvikConfig config;
        config.nuvikId = id;
        config.familyType = family;
        if (!policy.empty()) config.modelLoadConfig.nuvikProperties = {{"release_policy", policy}};
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(nuvikManager->add(std::move(config)));
        std::shared_ptr<Nuvik> nuvik = nuvikManager->find(id);
        EXPECT_TRUE(nuvik->installEngine(engines.make()));
        // Set last, since installEngine stamps the current time itself.
        fields(nuvik).lastActiveAt = lastActiveAt;
        return nuvik;
    }

    test::WorkingFolders folders;
    test::ScriptedEngines engines;
    test::LogCapture log{4};
};

TEST_F(IdleReleasePass, UnloadsOnlyExpiredIdlePolicies) {
    auto exact = loaded("a-exact", "idle:1", kNow - 60000);
    auto young = loaded("b-young", "idle:1", kNow - 59999);
    auto never = loaded("c-never", "idle:1", 0);
    auto kept = loaded("d-keep", "keep", 1);
    auto image = loaded("e-image", "", kNow - 10 * 60000 - 5, "IMAGE");  // idle:10 by default
    auto running = loaded("f-running", "idle:1", kNow - 600000);
    RunClaim run = running->claimRun();
    ASSERT_TRUE(run);
    fields(running).lastActiveAt = kNow - 600000;

    releaseIdleInstances(kNow);

    EXPECT_FALSE(exact->status().loaded);
    EXPECT_EQ(exact->status().lastActiveAt, 0);
    EXPECT_TRUE(young->status().loaded);
    EXPECT_TRUE(never->status().loaded);
    EXPECT_TRUE(kept->status().loaded);
    EXPECT_FALSE(image->status().loaded);
    EXPECT_TRUE(running->status().loaded);
    EXPECT_EQ(running->state(), kNuvikRunning);

    EXPECT_NE(log.text().find("[releaseWatcher] a-exact 유휴 1분 → 모델 해제 (release_policy=idle:1)"), std::string::npos);
    EXPECT_NE(log.text().find("[releaseWatcher] e-image 유휴 10분 → 모델 해제 (release_policy=idle:10)"),
              std::string::npos);
    const std::vector<Event> events = eventManager->list(0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].actor, "a-exact");
    EXPECT_EQ(events[1].text, "Nuvik unloaded");
    EXPECT_EQ(events[1].detail, "release_policy=idle:1");
    EXPECT_EQ(events[0].actor, "e-image");
    EXPECT_EQ(events[0].level, "info");
    EXPECT_EQ(events[0].category, "nuvik");
}

TEST_F(IdleReleasePass, WithoutRegistryDoesNothing) {
    // The pass must cope with an empty manager pointer, which TearDown may then reset again
    // without harm.
    nuvikManager.reset();
    EXPECT_NO_THROW(releaseIdleInstances(kNow));
}

TEST_F(IdleReleasePass, BadPolicyWarnsOnlyForLoadedIdleInstances) {
    auto bad = loaded("bad", "IDLE:1", kNow - 600000);
    NuvikConfig unloadedConfig;
    unloadedConfig.nuvikId = "unloaded";
    unloadedConfig.modelLoadConfig.nuvikProperties = {{"release_policy", "nonsense"}};
    ASSERT_TRUE(nuvikManager->add(std::move(unloadedConfig)));
    releaseIdleInstances(kNow);
    EXPECT_TRUE(bad->status().loaded);
    EXPECT_NE(log.text().find("[Nuvik] bad release_policy 알 수 없는 값 \"IDLE:1\" → keep"), std::string::npos);
    EXPECT_EQ(log.text().find("nonsense"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
