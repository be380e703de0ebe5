// The options of a chat turn and the ids of its replies.
#include "server/api/MessagesHandler.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/api/ReplyIds.h"

namespace ostrel {
namespace {

// Checks how the JSON body of a chat turn fills a MessageOptions, and that reply ids do not
// repeat. readMessageOptions writes into the options it is given and returns nothing on success or
// an error text on refusal. Integer think values are clamped to 0..2, so 5 gives 2 and -3 gives 0;
// false gives 0, and true or another type gives 1. The id test draws from several threads at once.
TEST(MessageOptions, ThinkLevelTable) {
    // The largest unsigned value would be -1 if read as signed and would give 0; the expected 2
    // shows that it is clamped as a large number.
    const std::vector<std::pair<Json, int>> cases = {
        {Json(5), 2},      {Json(2), 2},        {Json(1), 1},    {Json(0), 0},       {Json(-3), 0},
        {Json(false), 0},  {Json(true), 1},     {Json("high"), 1}, {Json(1.5), 1},   {Json(nullptr), 1},
        {Json(18446744073709551615ULL), 2},     {Json(-9223372036854775807LL - 1), 0},
    };
    for (const auto& [think, level] : cases) {
        MessageOptions options;
        EXPECT_FALSE(readMessageOptions(Json{{"think", think}}, options).has_value());
        EXPECT_EQ(options.think, level) << think.dump();
    }
}

TEST(MessageOptions, FlagsAndTheirDefaults) {
    MessageOptions options;
    EXPECT_FALSE(readMessageOptions(Json::parse(R"({"apply_sampling":true,"nuvik_reset":true,"stream":true,
                                                   "debug_prompt":true})"),
                                    options));
    EXPECT_TRUE(options.applySampling && options.nuvikReset && options.stream && options.debugPrompt);

    // A body that is not an object is accepted and leaves the defaults alone. The array is not
    // searched, so the "stream" inside it has no effect.
    for (const Json& notAnObject : {Json(), Json::array({Json{{"stream", true}}}), Json("stream")}) {
        MessageOptions defaults;
        EXPECT_FALSE(readMessageOptions(notAnObject, defaults));
        EXPECT_FALSE(defaults.stream || defaults.applySampling || defaults.nuvikReset || defaults.debugPrompt);
        EXPECT_EQ(defaults.think, 1);
    }

    // Null counts as an absent key here, although other values that are not booleans are refused.
    MessageOptions nullSampling;
    EXPECT_FALSE(readMessageOptions(Json{{"apply_sampling", nullptr}}, nullSampling));
    EXPECT_FALSE(nullSampling.applySampling);
}

TEST(MessageOptions, ApplySamplingMustBeABoolean) {
    for (const Json& value : {Json(1), Json("true"), Json::object()}) {
        MessageOptions options;
        EXPECT_EQ(readMessageOptions(Json{{"apply_sampling", value}}, options), "\"apply_sampling\" must be a boolean");
    }
    MessageOptions options;
    // A wrong type for "stream" throws the JSON library's error instead of returning a text, so a
    // caller has to be ready for both.
    EXPECT_THROW(readMessageOptions(Json{{"stream", "yes"}}, options), Json::type_error);
}

TEST(ReplyIds, UniqueWithinABurstAcrossThreads) {
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& ids : made) {
        // Each thread appends only to its own vector, so no lock is needed; the vectors are read
        // after the joins. 4 threads * 2000 rounds * 2 ids make the 16000 expected below.
        threads.emplace_back([&ids] {
            for (int i = 0; i < 2000; ++i) {
                ids.push_back(newMessageId());
                ids.push_back(newToolUseId());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& ids : made) {
        for (const std::string& id : ids) {
            EXPECT_TRUE(id.rfind("msg-", 0) == 0 || id.rfind("call_", 0) == 0) << id;
            all.insert(id);
        }
    }
    EXPECT_EQ(all.size(), 16000u);
}

}  // namespace
}  // namespace ostrel
