// The choice route with a scripted engine: request checks, the option prompt, softmax and
// debias figures, query forms and the claim of the instance.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChoiceSupport.h"
#include "foundation/LogCapture.h"
#include "server/engines/DecisionModelInfo.h"
#include "server/engines/EngineFactory.h"
#include "server/prompts/LLMChatPromptRenderer.h"
#include "support/NuvikFields.h"

namespace ostrel::test {
namespace {

using ScoreFn = std::function<LabelScores(const std::string& prompt, const std::vector<std::string>& labels)>;

// Shared record between a test and the engines built for it: the test sets `failLoad`, `score` and
// `info`, and the engine writes back what it was asked. It stays with the test, so the counts and
// prompts can still be read after a load has failed and when the engine itself belongs to an
// instance.
struct ScriptProbe {
    int created = 0;
    bool failLoad = false;
    std::vector<std::string> prompts;
    // One entry per scoring pass, pushed right after its prompt, so `labels[i]` belongs to
    // `prompts[i]`.
    std::vector<std::vector<std::string>> labels;
    ScoreFn score;
    std::unique_ptr<DecisionModelInfo> info;  // what decisionInfo answers
};

// Engine without a model behind it. It keeps a reference to the probe, not a copy, so a test may
// swap `score` or `info` between two requests and an engine that is already installed follows the
// change.
class ScriptedChoiceEngine : public NuvikEngine {
public:
    // Counting in the constructor makes `created` include engines whose load fails afterwards.
    // Zero therefore means that no engine was even tried, and an unchanged count means that an
    // installed one was reused.
    explicit ScriptedChoiceEngine(ScriptProbe& probe) : probe_(probe) { ++probe_.created; }
    void loadModel(const ModelLoadConfig&) override {
        if (probe_.failLoad) throw NuvikException(NuvikException::kModelInvalid, "broken model file");
    }
    void unloadModel() override {}
    void initContext(const ContextConfig&) override {}
    void abortGeneration() override {}
    ModelSpec modelSpec() override { return {}; }
    ContextStatus contextStatus() override { return {}; }
    LabelScores scoreLabels(const std::string& prompt, const std::vector<std::string>& labels) override {
        // Recorded before the scores are computed, so a pass whose `score` throws still leaves its
        // prompt behind. The failure test counts on this: one prompt after a throw proves that the
        // second debias pass was not started.
        probe_.prompts.push_back(prompt);
        probe_.labels.push_back(labels);
        return probe_.score(prompt, labels);
    }
    // Null until a test fills `info`; the decision test uses both states. The pointer stays owned
    // by the probe, so replacing `info` ends the life of what was handed out before.
    const DecisionModelInfo* decisionInfo() override { return probe_.info.get(); }

private:
    ScriptProbe& probe_;
};

// The choices of an option prompt, in letter order.
std::vector<std::string> optionsOf(const std::string& prompt) {
    std::vector<std::string> options;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string head = std::string("\n") + letter + ". ";
        size_t at = prompt.find(head);
        // Letters are given out without gaps, so the first one missing ends the list.
        if (at == std::string::npos) break;
        at += head.size();
        // The option ends at its line break. Without one, `npos - at` is still a huge count and
        // `substr` cuts it to the rest of the prompt.
        options.push_back(prompt.substr(at, prompt.find('\n', at) - at));
    }
    return options;
}

// Scores that depend only on the letter position.
ScoreFn byPosition(std::vector<float> scores) {
    // The scores are captured by value, as the function outlives this call. There must be at least
    // as many scores as labels, or the range runs past the end of the vector; extra scores are
    // ignored. The fixed 17 prompt tokens let tests check sums: one pass reports 17, two report
    // 34.
    return [scores](const std::string&, const std::vector<std::string>& labels) {
        LabelScores out;
        out.scores.assign(scores.begin(), scores.begin() + static_cast<long>(labels.size()));
        out.promptTokens = 17;
        return out;
    };
}

// The names differ by their number, as in ["c0","c1"] for 2, so a list of any length passes the
// duplicate check and a refusal can be put down to its size.
std::string choicesJson(size_t n) {
    Json choices = Json::array();
    for (size_t i = 0; i < n; ++i) choices.push_back("c" + std::to_string(i));
    return choices.dump();
}

// Fixture that joins the route's test support to the scripted engine. Instances are added without
// an engine, so a test's first accepted request goes through the load path unless the test
// installs an engine itself.
class ChoiceHandler : public ChoiceRouteTest {
protected:
    void SetUp() override {
        ChoiceRouteTest::SetUp();
        // Equal scores for up to 26 labels, the most a letter prompt can have. Tests that set no
        // score get a uniform answer: with two choices each has 0.5 and the earlier one is best.
        probe.score = byPosition(std::vector<float>(26, 0.0f));
    }

    // The assembler is fixed to "qwen3" because the prompt test renders its expected text with the
    // renderer of the same name; changing one without the other breaks that comparison.
    std::shared_ptr<Nuvik> add(const std::string& id, const std::string& family = "LLM") {
        return addInstance(id, [&](NuvikConfig& c) {
            c.familyType = family;
            c.modelLoadConfig.assemblerConfig.assembler = "qwen3";
        });
    }

    ScriptProbe probe;
    // Declared after `probe` because its lambda refers to it: members are destroyed in reverse
    // order, so the creator goes first. The name it is passed is ignored, which gives every family
    // the same scripted engine.
    ScopedEngineCreator creator{[this](const std::string&) { return std::make_unique<ScriptedChoiceEngine>(probe); }};
};

// Each row must be turned down by the checks alone. All rows run against the same two instances,
// so one row that loaded an engine or left a claim behind would show in the checks after the loop.
TEST_F(ChoiceHandler, RefusesBadRequestsInOrderWithoutLoadingAnEngine) {
    auto chat = add("chat");
    add("pic", "IMAGE");
    struct Case {
        const char* id;
        std::string body;
        int status;
        const char* code;
        std::string message;
    };
    const std::string two = R"("choices":["x","y"])";
    // Rows with two faults fix the order of the checks: a numeric instruction is reported before
    // choices of the wrong type. "a" and "A" get as far as the temperature error, so duplicates
    // are compared by case. 256 choices hit the general limit of 255, while 27 hit the limit of 26
    // letters that applies to a chat instance.
    const Case cases[] = {
        {"chat", "{\"query\":", 400, "bad_request", "Invalid JSON"},
        {"chat", "[1,2]", 400, "bad_request", "\"query\" is required"},
        {"chat", "{" + two + "}", 400, "bad_request", "\"query\" is required"},
        {"chat", "{\"query\":null," + two + "}", 400, "bad_request", "\"query\" is required"},
        {"chat", "{\"query\":\"q\",\"instruction\":5,\"choices\":7}", 400, "bad_request",
         "\"instruction\" must be a string"},
        {"chat", R"({"query":"q"})", 400, "bad_request", "\"choices\" must be an array of strings"},
        {"chat", R"({"query":"q","choices":"x,y"})", 400, "bad_request", "\"choices\" must be an array of strings"},
        {"chat", R"({"query":"q","choices":["x",1]})", 400, "bad_request", "\"choices\" must contain non-empty strings"},
        {"chat", R"({"query":"q","choices":["x",""]})", 400, "bad_request", "\"choices\" must contain non-empty strings"},
        {"chat", R"({"query":"q","choices":["a","a"]})", 400, "bad_request", "duplicate choice: a"},
        // The first offending element decides.
        {"chat", R"({"query":"q","choices":["a","a",""]})", 400, "bad_request", "duplicate choice: a"},
        {"chat", R"({"query":"q","choices":["a","","a"]})", 400, "bad_request",
         "\"choices\" must contain non-empty strings"},
        {"chat", R"({"query":"q","choices":["a","A"],"temperature":0})", 400, "bad_request",
         "\"temperature\" must be a number > 0"},
        {"chat", R"({"query":"q","choices":["x"]})", 400, "bad_request", "\"choices\" must have 2 to 255 items"},
        {"chat", R"({"query":"q","choices":[]})", 400, "bad_request", "\"choices\" must have 2 to 255 items"},
        {"chat", "{\"query\":\"q\",\"choices\":" + choicesJson(256) + "}", 400, "bad_request",
         "\"choices\" must have 2 to 255 items"},
        {"chat", "{\"query\":\"q\"," + two + ",\"temperature\":0}", 400, "bad_request",
         "\"temperature\" must be a number > 0"},
        {"chat", "{\"query\":\"q\"," + two + ",\"temperature\":-0.5}", 400, "bad_request",
         "\"temperature\" must be a number > 0"},
        {"chat", "{\"query\":\"q\"," + two + ",\"temperature\":\"1\"}", 400, "bad_request",
         "\"temperature\" must be a number > 0"},
        {"chat", "{\"query\":\"q\"," + two + ",\"debias\":\"yes\"}", 400, "bad_request",
         "\"debias\" must be a boolean"},
        {"nobody", "{\"query\":\"q\"," + two + "}", 404, "nuvik_not_found", "Nuvik not found: nobody"},
        {"pic", "{\"query\":\"q\"," + two + "}", 400, "unsupported_nuvik_type",
         "choice is not supported by Nuvik 'pic' (familyType=IMAGE, supported: LLM/DECISION)"},
        {"chat", "{\"query\":\"q\",\"choices\":" + choicesJson(27) + "}", 400, "bad_request",
         "\"choices\" must have 2 to 26 items"},
        {"chat", "{\"query\":{\"type\":\"document\",\"source\":{\"type\":\"file\",\"file\":\"files/none.txt\"}}," + two + "}",
         404, "file_not_found", "file not found: files/none.txt"},
        {"chat", "{\"query\":{\"type\":\"image\",\"source\":{\"type\":\"file\",\"file\":\"p.png\"}}," + two + "}", 400,
         "bad_request", "image blocks are not supported here (use them in /messages with a vision model): p.png"},
    };
    for (const Case& c : cases) {
        // The bodies with 256 and 27 choices are long, so the trace is cut to 120 characters.
        SCOPED_TRACE(c.body.substr(0, 120));
        HttpReply reply = post(c.id, c.body);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        const Json error = Json::parse(reply.body)["error"];
        EXPECT_EQ(error["code"], c.code);
        EXPECT_EQ(error["message"], c.message);
        EXPECT_EQ(error["httpStatus"], c.status);
    }
    // This also covers the last rows, the missing document and the image block: the query is
    // resolved before an engine is created, so a bad attachment does not cost a model load.
    EXPECT_EQ(probe.created, 0);
    EXPECT_FALSE(chat->status().loaded);
    EXPECT_EQ(chat->state(), kNuvikIdle);
}

TEST_F(ChoiceHandler, ListsTheChoicesUnderLettersInTheUserMessage) {
    const std::vector<std::string> choices = {"x", "y"};
    // The last argument is the order of display, as indexes into `choices`. Letters belong to the
    // position and not to the choice: with {1, 0} letter A stands for choices[1], so the scores of
    // such a pass have to be mapped back through the same order.
    EXPECT_EQ(buildChoicePrompt("I", "Q", choices, {0, 1}),
              "I\n\nQ\n\nOptions:\nA. x\nB. y\n\nAnswer with the letter of the best option only.");
    EXPECT_EQ(buildChoicePrompt("I", "Q", choices, {1, 0}),
              "I\n\nQ\n\nOptions:\nA. y\nB. x\n\nAnswer with the letter of the best option only.");

    add("chat");
    HttpReply reply = post("chat", R"({"query":"Which?","choices":["x","y"],"instruction":"Pick one."})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(probe.prompts.size(), 1u);
    RenderOptions options;
    options.thinkLevel = 0;
    options.noThinking = true;
    const std::string user = buildChoicePrompt("Pick one.", "Which?", choices, {0, 1});
    // The whole rendered prompt is compared, not a part of it. The route must therefore render one
    // user message with thinking switched off, exactly as these options say; a system message or
    // another think level would fail here.
    EXPECT_EQ(probe.prompts[0], createChatPromptRenderer("qwen3")->renderMessages({Json{{"role", "user"}, {"content", user}}},
                                                                                 options));
    EXPECT_EQ(probe.labels[0], (std::vector<std::string>{"A", "B"}));
}

TEST_F(ChoiceHandler, AcceptsTheEdgesOfTheRules) {
    add("chat");
    // 26 choices, the letters A to Z; comments in the body; null members mean "not given".
    HttpReply reply = post("chat", "/* all */ {\"query\":\"q\", // the query\n \"choices\":" + choicesJson(26) +
                                       ",\"instruction\":null,\"temperature\":null,\"debias\":null}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(probe.labels.size(), 1u);
    EXPECT_EQ(probe.labels[0].front(), "A");
    EXPECT_EQ(probe.labels[0].back(), "Z");
    EXPECT_EQ(probe.labels[0].size(), 26u);
    // A null `debias` counts as false, hence one pass. A true value would have given two.
    EXPECT_EQ(bodyOf(reply)["usage"]["passes"], 1);
    EXPECT_NE(probe.prompts[0].find("Choose the option that best fits the query.\n\nq\n\nOptions:\nA. c0\n"),
              std::string::npos);
    // An empty instruction keeps the default too.
    ASSERT_EQ(post("chat", R"({"query":"q","choices":["x","y"],"instruction":""})").status, 200);
    // Index 1 because the probe keeps the prompt of the request before; the list is not cleared
    // between requests.
    EXPECT_NE(probe.prompts[1].find("Choose the option that best fits the query.\n\nq"), std::string::npos);
}

TEST_F(ChoiceHandler, SoftmaxAtTheTemperatureInRequestOrder) {
    add("chat");
    probe.score = byPosition({2.0f, 0.0f, -1.0f});
    HttpReply reply = post("chat", R"({"query":"q","choices":["first","second","third"],"temperature":0.5})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const OrderedJson body = bodyOf(reply);
    // The order of the keys is part of what is checked, so the body is parsed into an ordered
    // type; a plain `Json` would sort them by name.
    EXPECT_EQ(keysOf(body), "nuvikId,method,best_choice,confidence,probabilities,usage");
    EXPECT_EQ(keysOf(body["probabilities"]), "first,second,third");
    EXPECT_EQ(keysOf(body["usage"]), "input_tokens,elapsed_ms,passes");
    EXPECT_EQ(body["nuvikId"], "chat");
    EXPECT_EQ(body["method"], "llm_label");
    EXPECT_EQ(body["best_choice"], "first");
    EXPECT_NEAR(body["confidence"].get<double>(), 0.9796292071670796, 1e-12);
    EXPECT_NEAR(body["probabilities"]["second"].get<double>(), 0.017942534803329194, 1e-12);
    EXPECT_NEAR(body["probabilities"]["third"].get<double>(), 0.0024282580295913376, 1e-12);
    EXPECT_EQ(body["usage"]["input_tokens"], 17);
    EXPECT_EQ(body["usage"]["passes"], 1);
    // The value depends on the machine, so its type is checked and not its size.
    EXPECT_TRUE(body["usage"]["elapsed_ms"].is_number_integer());
    // Written with an indent of 2.
    EXPECT_EQ(reply.body.rfind("{\n  \"nuvikId\": \"chat\",\n  \"method\": \"llm_label\",", 0), 0u) << reply.body;

    // Without a temperature, 1.0; the two probabilities sum to 1.
    probe.score = byPosition({1.0f, 0.0f});
    const OrderedJson plain = bodyOf(post("chat", R"({"query":"q","choices":["x","y"]})"));
    // At temperature 1 the scores 1 and 0 give 1 / (1 + e^-1) = 0.7311. Any other default would
    // move this figure.
    EXPECT_NEAR(plain["probabilities"]["x"].get<double>(), 0.7310585786300049, 1e-12);
    EXPECT_NEAR(plain["probabilities"]["x"].get<double>() + plain["probabilities"]["y"].get<double>(), 1.0, 1e-12);
}

TEST_F(ChoiceHandler, DebiasAveragesTheForwardAndReversedOrders) {
    add("chat");
    // A model that always answers with the first letter: each choice wins the pass in which
    // it stands first, and the earlier choice wins the tie.
    probe.score = byPosition({5.0f, 0.0f});
    HttpReply reply = post("chat", R"({"query":"q","choices":["x","y"],"debias":true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    OrderedJson body = bodyOf(reply);
    // Pass 1 gives x about 0.9933 and y 0.0067; in pass 2 y stands under A and the figures change
    // places. The mean is 0.5 for both. Had pass 2 not been mapped back to the request order, x
    // would keep 0.9933.
    EXPECT_DOUBLE_EQ(body["probabilities"]["x"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(body["probabilities"]["y"].get<double>(), 0.5);
    EXPECT_EQ(body["best_choice"], "x");
    EXPECT_EQ(body["usage"]["passes"], 2);
    // The tokens of both passes are added: 2 * 17.
    EXPECT_EQ(body["usage"]["input_tokens"], 34);
    ASSERT_EQ(probe.prompts.size(), 2u);
    EXPECT_EQ(optionsOf(probe.prompts[0]), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(optionsOf(probe.prompts[1]), (std::vector<std::string>{"y", "x"}));

    // Content preference plus a bonus for the first letter: pass 1 gives "right" sigma(1),
    // pass 2 sigma(3); the reply holds their mean.
    probe.score = [](const std::string& prompt, const std::vector<std::string>& labels) {
        const std::vector<std::string> options = optionsOf(prompt);
        LabelScores out;
        for (size_t k = 0; k < labels.size(); ++k) out.scores.push_back((options[k] == "right" ? 2.0f : 0.0f) + (k == 0 ? 1.0f : 0.0f));
        out.promptTokens = 20;
        return out;
    };
    body = bodyOf(post("chat", R"({"query":"q","choices":["wrong","right"],"debias":true})"));
    EXPECT_EQ(body["best_choice"], "right");
    EXPECT_NEAR(body["confidence"].get<double>(), 0.8418163527262191, 1e-12);
    EXPECT_NEAR(body["probabilities"]["wrong"].get<double>(), 1.0 - 0.8418163527262191, 1e-12);
    body = bodyOf(post("chat", R"({"query":"q","choices":["wrong","right"],"debias":false})"));
    // One forward pass, so the figure is that of pass 1, sigma(1), without the second order to
    // even out the letter bonus.
    EXPECT_NEAR(body["confidence"].get<double>(), 0.7310585786300049, 1e-12);
    EXPECT_EQ(body["usage"]["passes"], 1);
}

// The tied pair stands behind a weaker choice, so neither "take the first" nor "take the last"
// passes by chance. tie1 and tie2 each get e^3 / (1 + 2e^3), about 0.488; a search that replaced
// its best on an equal value would name tie2.
TEST_F(ChoiceHandler, EqualProbabilitiesGoToTheEarlierChoice) {
    add("chat");
    probe.score = byPosition({0.0f, 3.0f, 3.0f});
    OrderedJson body = bodyOf(post("chat", R"({"query":"q","choices":["low","tie1","tie2"]})"));
    EXPECT_EQ(body["best_choice"], "tie1");
    EXPECT_DOUBLE_EQ(body["probabilities"]["tie1"].get<double>(), body["probabilities"]["tie2"].get<double>());
}

TEST_F(ChoiceHandler, QueryFormsBecomeTheQueryText) {
    auto chat = add("chat");
    // Placed in the instance's own files folder. The rows below reach it both as "files/notes.txt"
    // and as the bare "notes.txt".
    writeFile(dir_ / "nuvik/chat/files/notes.txt", "line one\nline two");
    struct Case {
        std::string query;
        std::string text;
    };
    // A string is used as it is, and other JSON is written back as compact text. Document blocks
    // are the exception: they are replaced by the file's content between two marker lines, with
    // the text blocks around them joined by a blank line. An array that holds text blocks alone
    // stays JSON.
    const Case cases[] = {
        {R"("plain")", "plain"},
        // Objects keep the order in which their members were sent.
        {R"({"z":1,"a":[true,null],"m":"é"})", R"({"z":1,"a":[true,null],"m":"é"})"},
        {R"(["q1","q2"])", R"(["q1","q2"])"},
        {R"([{"type":"text","text":"only text"}])", R"([{"type":"text","text":"only text"}])"},
        {R"([{"type":"text","text":"Read this."},{"type":"document","source":{"type":"file","file":"files/notes.txt"}}])",
         "Read this.\n\n[첨부 파일: notes.txt]\nline one\nline two\n[첨부 끝]"},
        {R"({"type":"document","source":{"type":"file","file":"notes.txt"}})",
         "[첨부 파일: notes.txt]\nline one\nline two\n[첨부 끝]"},
        {"42", "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Cleared so that index 0 is the prompt of this row.
        probe.prompts.clear();
        HttpReply reply = post("chat", "{\"query\":" + c.query + ",\"choices\":[\"x\",\"y\"],\"instruction\":\"I\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_EQ(probe.prompts.size(), 1u);
        // The text is searched together with what stands before and after it, so stray quotes or
        // extra blank lines around the query would fail the row.
        EXPECT_NE(probe.prompts[0].find("I\n\n" + c.text + "\n\nOptions:\n"), std::string::npos) << probe.prompts[0];
    }
}

// Loading on demand is part of the request, but the engine is not given back with the run: the
// instance ends idle and still loaded.
TEST_F(ChoiceHandler, AutoloadedEngineStaysAndTheInstanceReturnsToIdle) {
    auto chat = add("chat");
    LogCapture log(9);
    HttpReply reply = post("chat", R"({"query":"q","choices":["x","y"]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(probe.created, 1);
    EXPECT_TRUE(chat->status().loaded);
    EXPECT_EQ(chat->state(), kNuvikIdle);
    EXPECT_GT(chat->status().startedAt, 0);
    EXPECT_GE(chat->status().lastActiveAt, chat->status().startedAt);
    const std::string text = log.text();
    EXPECT_NE(text.find("[POST /v1/chat/choice] 웹 요청 body:"), std::string::npos);
    EXPECT_NE(text.find("[POST /v1/chat/choice] 모델 로드 완료"), std::string::npos);
    EXPECT_NE(text.find("[POST /v1/chat/choice] pass 1 rawPrompt:"), std::string::npos);
    // The default scores are equal, so x wins the tie with 0.5, logged with four decimals.
    EXPECT_NE(text.find("[POST /v1/chat/choice] best=x confidence=0.5000 passes=1"), std::string::npos) << text;

    // The next request uses the installed engine.
    ASSERT_EQ(post("chat", R"({"query":"q","choices":["x","y"]})").status, 200);
    EXPECT_EQ(probe.created, 1);
}

TEST_F(ChoiceHandler, ABusyInstanceIsRefusedBeforeAnyScoringAndStaysBusy) {
    auto chat = add("chat");
    // Installed up front so that a refusal can come from the state alone and not from a missing
    // engine.
    chat->installEngine(std::make_unique<ScriptedChoiceEngine>(probe));
    // Held to the end of the test; it is this claim that the requests must neither share nor end.
    RunClaim run = claimWithoutLoad(*chat);
    // The order matters: the claim has just made the instance running, and `requestStop` needs
    // that run to act on. The loading state is written last, straight into the field, because it
    // overwrites the state of the real run.
    for (int32_t busy : {kNuvikRunning, kNuvikStopping, kNuvikLoading}) {
        if (busy == kNuvikStopping) ASSERT_TRUE(chat->requestStop());
        if (busy == kNuvikLoading) fields(chat).state.store(busy);  // no operation keeps a load open
        HttpReply reply = post("chat", R"({"query":"q","choices":["x","y"]})");
        EXPECT_EQ(reply.status, 409);
        const Json error = Json::parse(reply.body)["error"];
        EXPECT_EQ(error["code"], "nuvik_inferring");
        EXPECT_EQ(error["message"], "Inference in progress");
        EXPECT_EQ(chat->state(), busy) << "the refused request does not end the other one's run";
    }
    EXPECT_TRUE(probe.prompts.empty());
}

// Two promises set the timing without sleeps. The first request signals from inside its scoring
// and waits there, so the second one surely arrives while the run is open.
TEST_F(ChoiceHandler, OfTwoConcurrentRequestsOnlyOneScores) {
    auto chat = add("chat");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    probe.score = [&](const std::string& prompt, const std::vector<std::string>& labels) {
        // A promise can be set once. If the second request got this far, this call would throw
        // `std::future_error` instead of letting both requests pass.
        entered.set_value();
        released.wait();
        return byPosition({1.0f, 0.0f})(prompt, labels);
    };
    const std::string body = R"({"query":"q","choices":["x","y"]})";
    HttpReply first;
    std::thread scoring([&] { first = post("chat", body); });
    entered.get_future().wait();
    // EXPECT and not ASSERT while the thread runs: an early return would destroy a joinable
    // `std::thread`, which ends the whole process.
    EXPECT_EQ(chat->state(), kNuvikRunning);
    HttpReply second = post("chat", body);
    // Must come before the join, as the scoring thread is blocked until the promise is set.
    // `first` and the probe are read after the join, when that thread no longer writes to them.
    release.set_value();
    scoring.join();
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(probe.prompts.size(), 1u);
    EXPECT_EQ(probe.created, 1);
    EXPECT_EQ(chat->state(), kNuvikIdle);
}

// Three failures in a row on one instance: in the load, in the scoring, and with an exception of
// another type. Each part relies on the one before having left the instance idle, or it would be
// answered with 409.
TEST_F(ChoiceHandler, FailuresAnswerAndReturnTheInstanceToIdle) {
    auto chat = add("chat");
    LogCapture log(9);

    probe.failLoad = true;
    HttpReply reply = post("chat", R"({"query":"q","choices":["x","y"]})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Json::parse(reply.body)["error"]["code"], "internal_error");
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"], "broken model file");
    EXPECT_FALSE(chat->status().loaded);
    EXPECT_EQ(chat->state(), kNuvikIdle);
    EXPECT_NE(log.text().find("[POST /v1/chat/choice] 모델 로드 실패: broken model file"), std::string::npos);

    probe.failLoad = false;
    probe.score = [](const std::string&, const std::vector<std::string>&) -> LabelScores {
        // The message is formatted in the printf manner, so the argument for %zu has to be a real
        // `size_t`; a plain 300 would be an int.
        throw NuvikException(NuvikException::kInputTooLong,
                             "decision prompt token count (%zu) exceeds n_ctx (%d) or is empty", size_t{300}, 256);
    };
    reply = post("chat", R"({"query":"q","choices":["x","y"],"debias":true})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"],
              "decision prompt token count (300) exceeds n_ctx (256) or is empty");
    // Debias asked for two passes. The failed load before recorded no prompt, so the single entry
    // is the pass that threw.
    EXPECT_EQ(probe.prompts.size(), 1u) << "no second pass after a failed one";
    EXPECT_EQ(chat->state(), kNuvikIdle);
    EXPECT_NE(log.text().find("[POST /v1/chat/choice] 판정 실패: decision prompt token count (300)"), std::string::npos);

    // Other exceptions leave the handler for the connection layer; the guard still runs.
    probe.score = [](const std::string&, const std::vector<std::string>&) -> LabelScores {
        throw std::runtime_error("unexpected");
    };
    EXPECT_THROW(post("chat", R"({"query":"q","choices":["x","y"]})"), std::runtime_error);
    EXPECT_EQ(chat->state(), kNuvikIdle);
    // A failed scoring ends the run but does not throw away the engine.
    EXPECT_TRUE(chat->status().loaded);
}

TEST_F(ChoiceHandler, DecisionInstancesWithoutUsableMetadataAnswer500) {
    auto judge = add("judge", "DECISION");
    // 255 choices pass the checks for a decision instance.
    HttpReply reply = post("judge", "{\"query\":\"q\",\"choices\":" + choicesJson(255) + "}");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"], "Decision model info is not loaded");
    EXPECT_EQ(judge->state(), kNuvikIdle);

    // The engine asks the probe on each call, so the metadata shows up without another load. The
    // error now moves from missing info to an unknown `type`.
    probe.info = std::make_unique<DecisionModelInfo>();
    probe.info->type = "other";
    reply = post("judge", R"({"query":"q","choices":["x","y"]})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Json::parse(reply.body)["error"]["code"], "internal_error");
    EXPECT_EQ(Json::parse(reply.body)["error"]["message"], "Unsupported decision type: other");
    EXPECT_EQ(judge->state(), kNuvikIdle);
    EXPECT_TRUE(probe.prompts.empty()) << "decision instances never use label scoring";
}

}  // namespace
}  // namespace ostrel::test
