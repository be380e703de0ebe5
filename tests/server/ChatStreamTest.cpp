// Chat turns through the real server on scripted tiny models: the event stream with its exact
// members and framing, the single JSON reply, loading on first use, and a conversation whose
// turns build on one KV cache.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ChatTestSupport.h"

namespace ostrel::test::chat {
namespace {

// Starts one server process for the whole suite, posts chat turns to it over HTTP, and checks the
// replies at three levels: raw chunks, parsed events and JSON members. Each instance name stands
// for its own engine state, and an instance that has served one conversation turns another away,
// so the tests keep apart by using different instances or by sending nuvik_reset. The scripted
// models give fixed answers, which is why exact pieces and token counts can be expected. The two
// small helpers below split the event log into lines and reduce an object to its member names.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    // Empty lines in the middle are kept, but a final line feed adds no empty last entry:
    // "a\n\nb\n" gives "a", "" and "b", then at is 5, the text's size, and the loop ends.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a line feed still counts. The end moves to the text's size, so at
        // becomes size + 1 and the loop stops.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Comparing whole sets makes a test fail on an extra member as well as on a missing one, whatever
// order the members were written in.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// The server is static because starting it for each test would be slow and would lose the state
// that some tests build on. A test that adds turns to an instance therefore changes what later
// tests on that instance find.
class ChatStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ChatServer();
        server_->addModel("think", "qwen3-scripted-think.gguf");
        server_->addModel("hello", "qwen3-scripted.gguf");
        server_->addModel("tool", "qwen3-scripted-tool.gguf");
        server_->addInstance("thinker", "think");
        server_->addInstance("caller", "tool");
        server_->addInstance("plain", "hello");
        server_->addInstance("turns", "hello");
        // Reserved for the first-use test: a request from any other test would load the engine
        // early and make that test's conversation the owner.
        server_->addInstance("lazy", "hello");
        ASSERT_TRUE(server_->start()) << server_->process().stderrText() << server_->process().log();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }

    static ChatServer* server_;
};

ChatServer* ChatStream::server_ = nullptr;

TEST_F(ChatStream, StreamedTurnSendsItsEventsInOrderWithExactMembers) {
    HttpReply reply = postMessages(port(), "thinker", userTurn("conv-1", "Hi", {{"stream", true}}));
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    EXPECT_EQ(reply.header("x-accel-buffering"), "no");
    EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
    // A chunked reply has no length known in advance, so this header has to be absent.
    EXPECT_EQ(reply.header("content-length"), "");

    // Every event is one chunk of its own; "data: [DONE]" is a chunk, then the empty last chunk.
    const std::vector<std::string> chunks = chunksOf(reply.raw);
    // Guards the size() - 2 index below, and asks for at least one event besides the two closing
    // chunks.
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.back(), "");
    EXPECT_EQ(chunks[chunks.size() - 2], "data: [DONE]\n\n");
    // Adding 2 to i, rather than subtracting from the unsigned size, leaves out the "[DONE]" chunk
    // and the empty one without a risk of wrapping round.
    for (size_t i = 0; i + 2 < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].rfind("event: ", 0), 0u) << chunks[i];
        // The first blank line must be the chunk's last two characters. Two events sharing a chunk
        // would put a blank line earlier, and an event cut in half would have none at its end.
        EXPECT_EQ(chunks[i].find("\n\n"), chunks[i].size() - 2) << chunks[i];
    }

    const std::vector<SseEvent> events = parseEvents(reply.body);
    const std::vector<std::string> expected = {
        "message.created", "message.delta",      "message.delta",      "message.delta",     "message.delta",
        "message.delta",   "message.delta",      "message.delta",      "message.delta",     "message.delta",
        "message.delta",   "message.block_done", "message.block_done", "message.completed", "[DONE]"};
    // Fatal, because the checks below use fixed positions: 0 is the created event, 1 to 10 the
    // deltas, 11 and 12 the finished blocks, 13 the completed message.
    ASSERT_EQ(eventNames(events), expected) << reply.body;

    const Json& created = events[0].data;
    EXPECT_EQ(keysOf(created), (std::set<std::string>{"conversationId", "message_id", "nuvikId"}));
    EXPECT_EQ(created["conversationId"], "conv-1");
    EXPECT_EQ(created["nuvikId"], "thinker");
    const std::string messageId = created["message_id"];
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(messageId.rfind("msg-", 0), 0u);

    // The scripted answer, piece by piece: the thought first, then the visible text.
    const std::vector<std::pair<std::string, std::string>> deltas = {
        {"thinking", "Planning"}, {"thinking", " the"}, {"thinking", " reply"}, {"thinking", "."},
        {"text", "\n\n"},         {"text", "The"},      {"text", " answer"},    {"text", " is"},
        {"text", " ready"},       {"text", "!"}};
    for (size_t i = 0; i < deltas.size(); ++i) {
        const Json& d = events[1 + i].data;
        EXPECT_EQ(keysOf(d), (std::set<std::string>{"delta", "delta_index", "type"}));
        // The index runs on across the change of type: the thought takes 0 to 3 and the first text
        // delta, "\n\n", has 4, not 0.
        EXPECT_EQ(d["delta_index"], static_cast<int>(i));
        EXPECT_EQ(d["type"], deltas[i].first) << i;
        EXPECT_EQ(d["delta"], deltas[i].second) << i;
    }

    // Blocks: "<think>", four words and "</think>" make six pulls; the text five pieces, its
    // leading "\n\n" and the end of generation make seven.
    const Json& thought = events[11].data;
    const Json& text = events[12].data;
    EXPECT_EQ(keysOf(thought), (std::set<std::string>{"elapsed_ms", "token_count", "type"}));
    EXPECT_EQ(thought["type"], "thinking");
    EXPECT_EQ(thought["token_count"], 6);
    EXPECT_EQ(text["type"], "text");
    EXPECT_EQ(text["token_count"], 7);
    EXPECT_GE(thought["elapsed_ms"].get<int>(), text["elapsed_ms"].get<int>());

    const Json& completed = events[13].data;
    // Each block counts from the end of the one before it, so together they fit in the turn.
    EXPECT_LE(thought["elapsed_ms"].get<int>() + text["elapsed_ms"].get<int>(),
              completed["message"]["usage"]["elapsed_ms"].get<int>())
        << reply.body;
    EXPECT_EQ(keysOf(completed), (std::set<std::string>{"conversationId", "message", "nuvikId"}));
    EXPECT_EQ(completed["conversationId"], "conv-1");
    EXPECT_EQ(completed["nuvikId"], "thinker");
    const Json& message = completed["message"];
    EXPECT_EQ(keysOf(message), (std::set<std::string>{"content", "id", "role", "usage"}));
    // The id announced in message.created has to come back here, so that a client can tie the
    // final message to the stream it followed.
    EXPECT_EQ(message["id"], messageId);
    EXPECT_EQ(message["role"], "assistant");
    // The blocks equal the joined deltas of their type, with the leading "\n\n" of the text kept.
    EXPECT_EQ(message["content"],
              Json::parse(R"([{"signature":"","thinking":"Planning the reply.","type":"thinking"},
                              {"text":"\n\nThe answer is ready!","type":"text"}])"));
    const Json& usage = message["usage"];
    EXPECT_EQ(keysOf(usage), (std::set<std::string>{"ctx_size", "ctx_used", "elapsed_ms", "input_tokens", "output_tokens",
                                                    "prefill_ms", "sampling", "stop_reason"}));
    EXPECT_EQ(usage["output_tokens"], 13);
    EXPECT_EQ(usage["output_tokens"].get<int>(), thought["token_count"].get<int>() + text["token_count"].get<int>());
    EXPECT_EQ(usage["stop_reason"], "eot");
    EXPECT_EQ(usage["ctx_size"], 4096);
    EXPECT_GT(usage["input_tokens"].get<int>(), 0);
    // Holds for the first turn of a conversation, when nothing from earlier turns is in the
    // context yet.
    EXPECT_EQ(usage["ctx_used"], usage["input_tokens"].get<int>() + usage["output_tokens"].get<int>());
    EXPECT_EQ(usage["sampling"]["temperature"], 0.8);
    EXPECT_EQ(usage["sampling"]["max_tokens"], 256);
}

TEST_F(ChatStream, UnstreamedTurnIsOneIndentedJsonDocument) {
    HttpReply reply = postMessages(port(), "plain", userTurn("conv-p", "Hi"));
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    // The literal start fixes the two-space indentation and the order of the first members, which
    // a comparison of parsed JSON would not notice.
    EXPECT_EQ(reply.body.rfind("{\n  \"conversationId\": \"conv-p\",\n  \"message\": {", 0), 0u) << reply.body;

    const Json body = replyJson(reply);
    EXPECT_EQ(keysOf(body), (std::set<std::string>{"conversationId", "message", "nuvikId"}));
    EXPECT_EQ(body["nuvikId"], "plain");
    const Json& message = body["message"];
    EXPECT_EQ(message["content"], Json::parse(R"([{"text":"Hello from the scripted model.","type":"text"}])"));
    EXPECT_EQ(message["role"], "assistant");
    EXPECT_EQ(message["id"].get<std::string>().rfind("msg-", 0), 0u);
    EXPECT_FALSE(message.contains("input_raw_prompt"));
    EXPECT_EQ(message["usage"]["output_tokens"], 7);
    EXPECT_EQ(message["usage"]["stop_reason"], "eot");
}

TEST_F(ChatStream, DebugPromptAddsTheRenderedPromptAndTheRawOutput) {
    // The streaming test uses this instance under conv-1, so the reset is needed for another
    // conversation to take it over.
    HttpReply reply =
        postMessages(port(), "thinker", userTurn("conv-d", "Hi", {{"debug_prompt", true}, {"nuvik_reset", true}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json message = replyJson(reply)["message"];
    EXPECT_EQ(message["input_raw_prompt"],
              "<|im_start|>system\nYou are a helpful assistant.\n<|im_end|>\n<|im_start|>user\nHi\n<|im_end|>\n"
              "<|im_start|>assistant\n");
    // The raw output keeps the marker pieces that no delta carries.
    EXPECT_EQ(message["output_raw_prompt"], "<think>Planning the reply.</think>\n\nThe answer is ready!");
}

TEST_F(ChatStream, FirstUseLoadsTheEngineRecordsTheEventAndTakesTheConversation) {
    HttpReply first = postMessages(port(), "lazy", userTurn("owner", "Hi"));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(server_->process().waitForLog("[POST /v1/lazy/messages] 모델 로드 완료: conversationId=owner"));

    bool found = false;
    for (const std::string& line : lines(readFile(server_->dir() / "logs/events.jsonl"))) {
        // Parsing without exceptions turns a malformed line into a discarded value, which
        // is_object() then filters out instead of ending the test.
        Json event = Json::parse(line, nullptr, false);
        if (event.is_object() && event["actor"] == "lazy") {
            EXPECT_EQ(event["text"], "Nuvik started");
            EXPECT_EQ(event["category"], "nuvik");
            EXPECT_EQ(event["level"], "info");
            EXPECT_EQ(event["detail"], "model=models/hello/qwen3-scripted.gguf");
            // Checked before the flag is set, so a second start event of this instance fails here.
            EXPECT_FALSE(found) << "one start event only";
            found = true;
        }
    }
    EXPECT_TRUE(found);

    // The loaded instance now belongs to the first request's conversation.
    HttpReply other = postMessages(port(), "lazy", userTurn("intruder", "Hi"));
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(errorOf(other)["code"], "nuvik_occupied");
}

TEST_F(ChatStream, SecondTurnIsDecodedAfterTheFirst) {
    const Json first = replyJson(postMessages(port(), "turns", userTurn("talk", "Hi")))["message"]["usage"];
    const Json second = replyJson(postMessages(port(), "turns", userTurn("talk", "And how are you today?")))["message"]["usage"];
    // Stops before the number reads below, which would throw if an error reply had left no usage
    // object.
    ASSERT_TRUE(first.is_object() && second.is_object());
    const int firstUsed = first["ctx_used"];
    const int secondInput = second["input_tokens"];
    // The input count covers the new turn alone, so it grows here because the question is longer.
    // For example, 20 tokens in and 7 out leave 27 used; a second turn with 26 in and 7 out must
    // then report 27 + 26 + 7 = 60.
    EXPECT_GT(secondInput, first["input_tokens"].get<int>());
    // The answer has the same length each turn; only the new prompt and answer are added.
    EXPECT_EQ(second["ctx_used"].get<int>(), firstUsed + secondInput + second["output_tokens"].get<int>());
    EXPECT_EQ(second["output_tokens"], first["output_tokens"]);
}

TEST_F(ChatStream, ToolCallBecomesAToolUseBlockWithAUniqueId) {
    HttpReply streamed = postMessages(port(), "caller", userTurn("tools", "Look it up", {{"stream", true}}));
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    const std::vector<SseEvent> events = parseEvents(streamed.body);
    ASSERT_GE(events.size(), 4u);
    // Counted from the end, since the number of events before it is not fixed here: the last three
    // are the finished block, the completed message and "[DONE]".
    const SseEvent& done = events[events.size() - 3];
    ASSERT_EQ(done.name, "message.block_done") << streamed.body;
    EXPECT_EQ(keysOf(done.data), (std::set<std::string>{"elapsed_ms", "id", "raw", "token_count", "type"}));
    EXPECT_EQ(done.data["type"], "tool_use");
    EXPECT_EQ(done.data["raw"], "{\"name\": \"lookup\"}");
    const std::string id = done.data["id"];
    EXPECT_EQ(id.rfind("call_", 0), 0u) << id;
    const Json content = events[events.size() - 2].data["message"]["content"];
    // The id must be the one sent with the finished block. A new id made for the final message
    // would leave a client with two names for one call.
    EXPECT_EQ(content, Json::array({Json{{"id", id}, {"raw", "{\"name\": \"lookup\"}"}, {"type", "tool_use"}}}));
    EXPECT_TRUE(server_->process().waitForLog("[POST /v1/caller/messages] tool_call 수신됨"));

    // Calls in quick succession still get ids of their own.
    std::set<std::string> ids{id};
    for (int i = 0; i < 4; ++i) {
        const Json body = replyJson(postMessages(port(), "caller", userTurn("tools", "Again", {{"nuvik_reset", true}})));
        ASSERT_EQ(body["message"]["content"][0]["type"], "tool_use") << body.dump();
        ids.insert(body["message"]["content"][0]["id"].get<std::string>());
    }
    // One id from the streamed turn and four from the loop; a repeated id would merge in the set
    // and lower the count.
    EXPECT_EQ(ids.size(), 5u);
}

}  // namespace
}  // namespace ostrel::test::chat
