// The choice route on the generated models: label choice between two chat turns on the random
// chat model, and the decision answer on the decision model (reply, temperatures, truncation
// and the prompt length limit of the context's batch).
#include <gtest/gtest.h>
#include <llama.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ChoiceSupport.h"
#include "foundation/LogCapture.h"
#include "server/engines/DecisionModelInfo.h"
#include "server/prompts/DecisionPromptRenderer.h"
#include "support/NuvikFields.h"

namespace ostrel::test {
namespace {

// Small figures keep the runs short: 256 tokens of context, turns of at most 6 new tokens. The
// batch sizes are parameters because the length limit of a decision prompt follows from them; the
// default lets 64 tokens through.
ContextConfig smallContext(int32_t nBatch = 64, int32_t nUbatch = 64) {
    ContextConfig context;
    context.nCtx = 256;
    context.nBatch = nBatch;
    context.nUbatch = nUbatch;
    context.nThreads = 2;
    context.nThreadsBatch = 2;
    context.maxTokens = 6;
    return context;
}

// words(3) is "rain rain rain". There is at least one word even for 0, so the result is not empty.
std::string words(int count) {
    std::string text = "rain";
    for (int i = 1; i < count; ++i) text += " rain";
    return text;
}

double sumOf(const OrderedJson& probabilities) {
    double sum = 0;
    for (const auto& value : probabilities) sum += value.get<double>();
    return sum;
}

// Fixture for real engines on small model files. Its helpers claim the instance for themselves and
// let go on return, so they must not be called while another run is open.
class ChoiceOnModels : public ChoiceRouteTest {
protected:
    static void SetUpTestSuite() {
        // Silences the library's log. The setting holds for the whole process, so once per suite
        // is enough.
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    }

    std::shared_ptr<Nuvik> addModel(const std::string& id, const std::string& family, const std::string& file,
                                    const std::string& assembler, const ContextConfig& context, bool load) {
        auto instance = addInstance(id, [&](NuvikConfig& c) {
            c.type = "local";
            c.familyType = family;
            c.modelPath = testModel(file).string();
            c.modelLoadConfig.modelPath = c.modelPath;
            // No layers go to a GPU, so the tests do not depend on one being there.
            c.modelLoadConfig.nGpuLayers = 0;
            c.modelLoadConfig.assemblerConfig.assembler = assembler;
            c.contextConfig = context;
        });
        // Without `load` the instance is left empty and the first request has to load the model.
        // EXPECT is used because ASSERT returns no value and cannot stand in a function that does.
        if (load) {
            EXPECT_TRUE(instance->installEngine(instance->loadEngine()));
        }
        return instance;
    }

    std::shared_ptr<Nuvik> addChat(const std::string& id) {
        return addModel(id, "LLM", "qwen3-random.gguf", "qwen3", smallContext(), true);
    }
    std::shared_ptr<Nuvik> addJudge(const std::string& id, const ContextConfig& context = smallContext(),
                                    bool load = true) {
        return addModel(id, "DECISION", "qwen3-decision.gguf", "zelto", context, load);
    }

    // One chat turn on the instance's engine: the prompt decoded, then every piece.
    static std::string runTurn(Nuvik& instance, const std::string& prompt) {
        // The claim lasts until the function returns. If it lasted longer, the request that a test
        // posts next would be refused with 409.
        RunClaim run = claimWithoutLoad(instance);
        NuvikEngine& engine = run.engine();
        engine.startGeneration(engine.tokenizePrompt(prompt, {}));
        std::string text;
        for (std::string piece; engine.fetchNextToken(piece);) text += piece;
        return text;
    }

    static ContextStatus contextOf(Nuvik& instance) {
        StatusReads reads;
        reads.context = true;
        return instance.status(reads).context;
    }

    // The laid-out length of a decision question with the default instruction.
    static size_t layoutLength(Nuvik& instance, const std::string& context, const std::vector<std::string>& choices) {
        RunClaim run = claimWithoutLoad(instance);
        const DecisionModelInfo& info = *run.engine().decisionInfo();
        auto renderer = createDecisionPrompt(info);
        const DecisionQuestion question{"Choose the option that best fits the query.", context, choices};
        const std::vector<int32_t> tokens = run.engine().tokenizeText(renderer->render(question, info), false, true);
        return renderer->layout(tokens, choices.size(), info).tokens.size();
    }

    // The smallest number of context words whose question lays out to exactly `length` tokens.
    static int wordsForLength(Nuvik& instance, size_t length, const std::vector<std::string>& choices) {
        // Counts up from one word, so the first hit is the smallest. More words do not shorten the
        // prompt, so the search stops once the length is passed.
        for (int count = 1; count < 400; ++count) {
            const size_t got = layoutLength(instance, words(count), choices);
            if (got == length) return count;
            if (got > length) break;
        }
        ADD_FAILURE() << "no context lays out to " << length << " tokens";
        // 0 marks the failure, as a real result is at least 1; callers assert on that before they
        // build a question.
        return 0;
    }

    // `context` goes into the JSON unescaped, so it must hold no quotes or backslashes. `extra`
    // brings its own leading comma, as in ,"temperature":1.
    static std::string question(const std::string& context, const std::string& extra = "") {
        return "{\"query\":\"" + context + "\",\"choices\":[\"yes\",\"no\"]" + extra + "}";
    }
};

// Two instances with the same model and settings play the same two turns, and one of them answers
// a choice in between. The plain one shows what the second turn looks like undisturbed.
TEST_F(ChoiceOnModels, ALabelChoiceBetweenTwoTurnsLeavesTheConversationAsItWas) {
    const std::string first = "<|im_start|>user\nTell me a story.<|im_end|>\n<|im_start|>assistant\n";
    const std::string second = "<|im_start|>user\nAnd then?<|im_end|>\n<|im_start|>assistant\n";
    auto plain = addChat("plain");
    auto scored = addChat("scored");

    // Both must agree before the choice, or a later difference would say nothing about it.
    EXPECT_EQ(runTurn(*scored, first), runTurn(*plain, first));
    const ContextStatus held = contextOf(*scored);
    ASSERT_GT(held.nPast, 0);

    HttpReply reply = post("scored", R"({"query":"Is the sky blue?","choices":["yes","no","maybe"],"debias":true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const OrderedJson body = bodyOf(reply);
    EXPECT_EQ(body["method"], "llm_label");
    EXPECT_EQ(body["usage"]["passes"], 2);
    EXPECT_GT(body["usage"]["input_tokens"].get<int>(), 20);
    EXPECT_NEAR(sumOf(body["probabilities"]), 1.0, 1e-9);
    EXPECT_EQ(body["confidence"], body["probabilities"][body["best_choice"].get<std::string>()]);
    EXPECT_EQ(scored->state(), kNuvikIdle);

    EXPECT_EQ(contextOf(*scored).nPast, held.nPast);
    // An equal `nPast` shows that the length was restored; the equal text shows that the held
    // content still works as before.
    EXPECT_EQ(runTurn(*scored, second), runTurn(*plain, second));
    EXPECT_EQ(contextOf(*scored).nPast, contextOf(*plain).nPast);
}

TEST_F(ChoiceOnModels, ADecisionModelAnswersInOnePass) {
    auto judge = addJudge("judge", smallContext(), false);
    LogCapture log(9);
    // `debias` is sent on purpose: a decision model takes it without error and still answers in
    // one pass.
    HttpReply reply = post("judge", R"({"query":"Is it raining?","choices":["yes","no","maybe"],"debias":true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const OrderedJson body = bodyOf(reply);
    EXPECT_EQ(keysOf(body), "nuvikId,method,best_choice,confidence,probabilities,truncated,usage");
    EXPECT_EQ(keysOf(body["probabilities"]), "yes,no,maybe");
    EXPECT_EQ(keysOf(body["usage"]), "input_tokens,elapsed_ms,passes");
    EXPECT_EQ(body["nuvikId"], "judge");
    EXPECT_EQ(body["method"], "zelto");
    EXPECT_EQ(body["truncated"], false);
    EXPECT_EQ(body["usage"]["passes"], 1);
    EXPECT_NEAR(sumOf(body["probabilities"]), 1.0, 1e-9);
    const std::string best = body["best_choice"];
    for (const auto& [choice, p] : body["probabilities"].items()) EXPECT_LE(p.get<double>(), body["confidence"].get<double>()) << choice;
    EXPECT_EQ(body["confidence"], body["probabilities"][best]);
    // The engine was loaded on demand and stays; the instance is idle again.
    ASSERT_TRUE(judge->status().loaded);
    EXPECT_EQ(judge->state(), kNuvikIdle);
    // Called after the check that the engine is loaded, which `layoutLength` needs. The reported
    // tokens are those of the finished layout, not of the raw query.
    EXPECT_EQ(body["usage"]["input_tokens"], layoutLength(*judge, "Is it raining?", {"yes", "no", "maybe"}));

    const std::string text = log.text();
    EXPECT_NE(text.find("[POST /v1/judge/choice] 모델 로드 완료"), std::string::npos);
    EXPECT_NE(text.find("[POST /v1/judge/choice] zelto prompt:"), std::string::npos);
    // Three choices take the model's "choice" temperature.
    EXPECT_NE(text.find("[POST /v1/judge/choice] zelto best=" + best), std::string::npos) << text;
    EXPECT_NE(text.find(" T=0.8000 truncated=false"), std::string::npos) << text;
}

// A client may send its next request as soon as it has the reply: the run ends before the
// reply is written, for the label and the decision answer alike.
TEST_F(ChoiceOnModels, ARequestSentAsTheReplyIsWrittenFindsTheInstanceFree) {
    addChat("chat");
    addJudge("judge");
    for (const std::string id : {"chat", "judge"}) {
        SCOPED_TRACE(id);
        std::shared_ptr<Nuvik> instance = nuvikManager->find(id);
        int32_t stateAtWrite = -1;
        HttpReply next;
        // The callback runs while the first reply is being written and posts again from there. If
        // the run were still claimed at that moment, the inner request would get 409.
        HttpReply reply = post(id, question("Is it raining?"), [&] {
            stateAtWrite = instance->state();
            next = post(id, question("And now?"));
        });
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(stateAtWrite, kNuvikIdle);
        EXPECT_EQ(next.status, 200) << next.body;
        EXPECT_EQ(instance->state(), kNuvikIdle);
    }
}

TEST_F(ChoiceOnModels, TheTemperatureIsTheRequestsOrTheModelsForTheChoiceCount) {
    addJudge("judge");
    LogCapture log(9);
    // Two choices: the model's "choice.2" temperature, 0.5.
    const OrderedJson byModel = bodyOf(post("judge", question("Is it raining?")));
    EXPECT_NE(log.text().find(" T=0.5000 truncated=false"), std::string::npos);
    const OrderedJson byRequest = bodyOf(post("judge", question("Is it raining?", ",\"temperature\":1")));
    EXPECT_NE(log.text().find(" T=1.0000 truncated=false"), std::string::npos);

    // The same scores at half the temperature: twice the log-odds.
    auto logOdds = [](const OrderedJson& body) {
        // The ratio cancels the softmax sum and leaves (yes - no) / T. The same scores at 0.5
        // therefore give twice the value they give at 1.
        return std::log(body["probabilities"]["yes"].get<double>() / body["probabilities"]["no"].get<double>());
    };
    // The allowed error grows with the log-odds, and a small fixed part covers values near 0.
    EXPECT_NEAR(logOdds(byModel), 2 * logOdds(byRequest), 1e-9 + 1e-6 * std::fabs(logOdds(byRequest)));
}

TEST_F(ChoiceOnModels, ALongInstructionIsTruncatedAndSaysSo) {
    // The head budget is 64 tokens; the separators and the context come on top of it.
    addJudge("judge", smallContext(128, 128));
    std::string instruction;
    // 80 repeats are more than the head budget holds. The batch of 128 leaves room for what is
    // added to the head, so the request is answered as truncated and not refused as too long.
    for (int i = 0; i < 80; ++i) instruction += "very ";
    HttpReply reply = post("judge", question("rain", ",\"instruction\":\"" + instruction + "long\""));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(bodyOf(reply)["truncated"], true);
}

// Tests both sides of the limit: 64 tokens equal the batch and are scored, 65 are refused with 400
// before the engine has to fail. The word counts are measured with the same choices that
// `question` sends.
TEST_F(ChoiceOnModels, APromptOfTheBatchSizeIsScoredAndOneTokenMoreRefused) {
    auto judge = addJudge("judge");
    const std::vector<std::string> choices = {"yes", "no"};
    const int fits = wordsForLength(*judge, 64, choices);
    const int over = wordsForLength(*judge, 65, choices);
    ASSERT_GT(fits, 0);
    ASSERT_GT(over, 0);

    HttpReply reply = post("judge", question(words(fits)));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(bodyOf(reply)["usage"]["input_tokens"], 64);

    reply = post("judge", question(words(over)));
    EXPECT_EQ(reply.status, 400);
    const Json error = Json::parse(reply.body)["error"];
    EXPECT_EQ(error["code"], "bad_request");
    EXPECT_EQ(error["message"], "prompt is too long: 65 tokens > n_ubatch 64");
    EXPECT_EQ(judge->state(), kNuvikIdle);

    // 255 choices are taken for a decision model; their prompt is longer than the batch.
    Json many = Json::array();
    for (int i = 0; i < 255; ++i) many.push_back("c" + std::to_string(i));
    reply = post("judge", "{\"query\":\"q\",\"choices\":" + many.dump() + "}");
    EXPECT_EQ(reply.status, 400);
    // The exact token count is left open; the start of the message is enough to tell this refusal
    // from one about the number of choices.
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"].get<std::string>().rfind("prompt is too long: ", 0), 0u);
}

TEST_F(ChoiceOnModels, TheLimitIsTheBatchTheContextWasCreatedWith) {
    // A configured n_ubatch above n_batch: the library runs with n_ubatch = n_batch = 32, so
    // 33 tokens are refused as too long instead of failing in the engine.
    auto judge = addJudge("judge", smallContext(32, 64));
    const std::vector<std::string> choices = {"yes", "no"};
    const int fits = wordsForLength(*judge, 32, choices);
    // Measuring a question that is too long works here, because the helper tokenizes and lays out
    // but does not run the model.
    const int over = wordsForLength(*judge, 33, choices);
    ASSERT_GT(fits, 0);
    ASSERT_GT(over, 0);

    HttpReply reply = post("judge", question(words(fits)));
    EXPECT_EQ(reply.status, 200) << reply.body;
    reply = post("judge", question(words(over)));
    EXPECT_EQ(reply.status, 400);
    // The message names 32, the size in effect, and not the configured 64.
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"], "prompt is too long: 33 tokens > n_ubatch 32");
}

// The marker texts stand in a key, a value, a list and both choices. Taken as real markers they
// would add mask or separator positions to the layout, so the reply must still hold exactly the
// two choices, spelled as sent.
TEST_F(ChoiceOnModels, ClientMaskTextInAContextKeyCannotBreakTheLayout) {
    addJudge("judge");
    HttpReply reply =
        post("judge", R"({"query":{"[MASK] key":"[MASK]","list":["[SEP]"]},"choices":["a [MASK]","[SEP] b"]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(keysOf(bodyOf(reply)["probabilities"]), "a [MASK],[SEP] b");
}

}  // namespace
}  // namespace ostrel::test
