// Requests to the messages route that are refused before anything generates, and the options
// that shape the rendered prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChatTestSupport.h"

namespace ostrel::test::chat {
namespace {

// Checks on the messages route what the server refuses and how request options shape the prompt
// and the sampling, with one server shared by the suite. The tests on instance "chat" all use
// conversation "c", so they need no reset and can run in any order; a turn of another conversation
// there would have to take the instance over first. Prompt checks go through promptWith, which
// resets its own instance on each call, and "dec" exists to be refused for its family.
class ChatRequest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ChatServer();
        server_->addModel("hello", "qwen3-scripted.gguf");
        server_->addModel("decider", "qwen3-decision.gguf", {{"assembler", "default"}, {"familyType", "DECISION"}});
        server_->addInstance("chat", "hello");
        server_->addInstance("options", "hello");
        server_->addInstance("dec", "decider");
        ASSERT_TRUE(server_->start()) << server_->process().stderrText() << server_->process().log();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }

    // The rendered prompt of a non-streamed turn with these options.
    static std::string promptWith(const Json& options, const Json& tools = nullptr) {
        Json body = userTurn("conv-o", "Hi", options);
        // Makes the reply carry input_raw_prompt, the member that is read below.
        body["options"]["debug_prompt"] = true;
        // Starts each call from a cleared context, so a prompt does not depend on the calls made
        // before it.
        body["options"]["nuvik_reset"] = true;
        // Null stands for a request without a "tools" member; a value of another type is sent as
        // it is, which lets a test pass something that is not an array.
        if (!tools.is_null()) body["tools"] = tools;
        HttpReply reply = postMessages(port(), "options", body);
        // EXPECT and not ASSERT, because a function that returns a value cannot use the ASSERT
        // macros.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return replyJson(reply)["message"].value("input_raw_prompt", std::string());
    }

    static ChatServer* server_;
};

ChatServer* ChatRequest::server_ = nullptr;

// One refused request with its expected answer. The body is raw text and not a Json value, since
// some rows are not valid JSON at all.
struct Refusal {
    const char* name;
    std::string body;
    int status;
    std::string code;
    // Expected message; empty where the test leaves the wording open and checks the code and
    // status alone.
    std::string message;
};

TEST_F(ChatRequest, InvalidRequestsAreRefusedWithTheirErrors) {
    // A bare member without braces, spliced into the bodies below so that each row differs from a
    // valid request in the one thing it names.
    const std::string messages = R"("messages":[{"role":"user","content":"Hi"}])";
    const std::vector<Refusal> cases = {
        {"not JSON", "{\"conversationId\":", 400, "bad_request", "Invalid JSON"},
        {"empty body", "", 400, "bad_request", "Invalid JSON"},
        {"no conversation", "{" + messages + "}", 400, "bad_request", "conversationId is required"},
        {"empty conversation", R"({"conversationId":"",)" + messages + "}", 400, "bad_request",
         "conversationId is required"},
        {"no messages", R"({"conversationId":"c"})", 400, "bad_request", "messages array is required"},
        {"messages not an array", R"({"conversationId":"c","messages":{"role":"user"}})", 400, "bad_request",
         "messages array is required"},
        {"empty messages", R"({"conversationId":"c","messages":[]})", 400, "bad_request", "messages array is required"},
        {"apply_sampling not a boolean", R"({"conversationId":"c",)" + messages + R"(,"options":{"apply_sampling":1}})",
         400, "bad_request", "\"apply_sampling\" must be a boolean"},
        {"sampling option out of range",
         R"({"conversationId":"c",)" + messages + R"(,"options":{"apply_sampling":true,"top_k":-5}})", 400,
         "bad_request", ""},
        {"body not an object", "[1,2]", 500, "internal_error", ""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply = postJson(port(), messagesPath("chat"), c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        const Json error = errorOf(reply);
        EXPECT_EQ(error["code"], c.code) << reply.body;
        // The status is sent twice, in the status line and in the error body, and the two must
        // agree.
        EXPECT_EQ(error["httpStatus"], c.status);
        if (!c.message.empty()) {
            EXPECT_EQ(error["message"], c.message);
        }
    }
    // Comments are allowed in the body; the refusals above left the instance usable.
    HttpReply ok = postJson(port(), messagesPath("chat"),
                            "{/* block */ \"conversationId\": \"c\", // line\n" + messages + "}");
    // The line break after "// line" ends that comment; without it the messages would be part of
    // the comment and the request would be refused.
    EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(ChatRequest, UnknownInstanceIsNotFound) {
    HttpReply reply = postMessages(port(), "nobody", userTurn("c", "Hi"));
    EXPECT_EQ(reply.status, 404);
    // Compares the whole text, so the compact form and the member order are pinned as well as the
    // values.
    EXPECT_EQ(reply.body,
              R"({"error":{"code":"nuvik_not_found","httpStatus":404,"message":"Nuvik not found: nobody"}})");
}

TEST_F(ChatRequest, InstanceOfAnotherFamilyIsRefusedBeforeLoading) {
    HttpReply reply = postMessages(port(), "dec", userTurn("c", "Hi"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 400 OK");
    const Json error = errorOf(reply);
    EXPECT_EQ(error["code"], "unsupported_nuvik_type");
    EXPECT_EQ(error["message"], "messages is not supported by Nuvik 'dec' (familyType=DECISION, supported: LLM)");
    // The text searched for is the start of the log line written when a model is loaded, so its
    // absence shows that the refusal came before any loading.
    EXPECT_EQ(server_->process().log().find("[POST /v1/dec/messages] 모델 로드"), std::string::npos);
}

TEST_F(ChatRequest, ThinkOptionSetsTheThinkingTailOfThePrompt) {
    // An empty thought that is already closed, so the model goes straight on to its answer.
    const std::string off = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
    // Reaches back to the user's text, so the match also fails if anything is put between the user
    // turn and the assistant header.
    const std::string normal = "Hi\n<|im_end|>\n<|im_start|>assistant\n";
    // A thought left open, which the model has to continue.
    const std::string high = "<|im_start|>assistant\n<think>\n";
    // Whole numbers choose by range: 0 and below switch thinking off, 1 is normal, 2 and above is
    // high. Values of other types, such as "high" or 1.5, fall back to normal, as does true; false
    // is the same as 0.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(false), off}, {Json(0), off},      {Json(-3), off},   {Json(true), normal}, {Json(1), normal},
        {Json("high"), normal}, {Json(1.5), normal}, {Json(2), high}, {Json(5), high},
    };
    for (const auto& [think, tail] : cases) {
        SCOPED_TRACE(think.dump());
        const std::string prompt = promptWith({{"think", think}});
        // Sizes are unsigned, so a prompt shorter than the tail would wrap the subtraction below;
        // this check stops the test first.
        ASSERT_GE(prompt.size(), tail.size());
        EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
    }
    // Leaving the option out gives the same tail as true.
    const std::string absent = promptWith(Json::object());
    EXPECT_EQ(absent.substr(absent.size() - normal.size()), normal);
}

TEST_F(ChatRequest, ToolsReachThePromptOnlyAsAnArray) {
    const Json tools = Json::parse(R"([{"name":"lookup","description":"Finds a word"}])");
    EXPECT_NE(promptWith(Json::object(), tools).find("## Available Tools"), std::string::npos);
    EXPECT_NE(promptWith(Json::object(), tools).find("\"lookup\""), std::string::npos);
    // A single tool object outside an array is not an error: the turn still answers 200, and the
    // prompt simply has no tools section.
    EXPECT_EQ(promptWith(Json::object(), Json{{"name", "lookup"}}).find("Available Tools"), std::string::npos);
}

TEST_F(ChatRequest, OptionsThatAreNotAnObjectKeepTheDefaults) {
    Json body = userTurn("c", "Hi");
    // The array holds a valid looking "stream" option, so a server that searched inside it would
    // answer with an event stream.
    body["options"] = Json::array({Json{{"stream", true}}});
    HttpReply reply = postMessages(port(), "chat", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");  // not streamed
}

TEST_F(ChatRequest, SamplingOptionsApplyToTheTurn) {
    // 0.25 is exact in binary floating point, so the comparison below holds in single as well as
    // double precision.
    Json body = userTurn("c", "Hi", {{"apply_sampling", true}, {"temperature", 0.25}, {"max_tokens", 3}});
    HttpReply reply = postMessages(port(), "chat", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json usage = replyJson(reply)["message"]["usage"];
    EXPECT_EQ(usage["sampling"]["temperature"], 0.25);
    EXPECT_EQ(usage["sampling"]["max_tokens"], 3);
    // The scripted answer is longer than three tokens, so it is the limit that ends the turn and
    // not the model's own end of generation.
    EXPECT_EQ(usage["stop_reason"], "n_predict");
}

}  // namespace
}  // namespace ostrel::test::chat
