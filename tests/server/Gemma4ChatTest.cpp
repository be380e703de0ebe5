// Chat turns of Gemma 4 models through the real server: tiny models with the real Gemma 4
// vocabulary, whose model properties select the "gemma4" renderer and assembler, answer a
// streamed turn end to end: the rendered prompt, the thought and text deltas, the blocks and
// the usage of the completed message agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChatTestSupport.h"

namespace ostrel::test::chat {
namespace {

// The first turn loads the model; its 262144-entry vocabulary is slow to load and sample from
// on a loaded machine or under the sanitizers.
constexpr std::chrono::milliseconds kTurnTimeout = std::chrono::minutes(3);

Json gemma4Properties() { return Json{{"assembler", "gemma4"}, {"familyType", "LLM"}}; }

// The vocabulary's 262144 logits per output make the default batch sizes costly.
Json smallContext(int predict) {
    return Json{{"n_ctx", 512}, {"n_batch", 64}, {"n_ubatch", 64}, {"n_predict", predict}};
}

struct Delta {
    std::string type;
    std::string text;
};

// A streamed reply taken apart, with the checks that every well-formed stream passes.
struct StreamedTurn {
    std::vector<SseEvent> events;
    std::vector<Delta> deltas;
    std::vector<Json> blocks;  // the data of the message.block_done events
    Json message;              // the completed message
};

StreamedTurn readStream(const HttpReply& reply, const std::string& conversationId, const std::string& nuvikId) {
    StreamedTurn turn;
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    const std::vector<std::string> chunks = chunksOf(reply.raw);
    EXPECT_GE(chunks.size(), 4u) << reply.raw;
    if (chunks.size() < 4) return turn;
    EXPECT_EQ(chunks.back(), "");
    EXPECT_EQ(chunks[chunks.size() - 2], "data: [DONE]\n\n");

    turn.events = parseEvents(reply.body);
    const std::vector<std::string> names = eventNames(turn.events);
    EXPECT_EQ(names.size(), chunks.size() - 1) << "one event per chunk";
    EXPECT_EQ(names.front(), "message.created");
    EXPECT_EQ(names[names.size() - 2], "message.completed");
    EXPECT_EQ(names.back(), "[DONE]");
    const std::string messageId = turn.events.front().data.value("message_id", std::string());
    EXPECT_EQ(turn.events.front().data["conversationId"], conversationId);
    EXPECT_EQ(turn.events.front().data["nuvikId"], nuvikId);

    for (size_t i = 1; i + 2 < turn.events.size(); ++i) {
        const SseEvent& event = turn.events[i];
        EXPECT_TRUE(event.data.is_object()) << event.dataText;
        if (event.name == "message.delta") {
            EXPECT_EQ(event.data["delta_index"], static_cast<int>(turn.deltas.size()));
            EXPECT_TRUE(event.data["type"] == "text" || event.data["type"] == "thinking") << event.dataText;
            turn.deltas.push_back({event.data.value("type", std::string()), event.data.value("delta", std::string())});
        } else if (event.name == "message.block_done") {
            turn.blocks.push_back(event.data);
        } else {
            ADD_FAILURE() << "unexpected event " << event.name << ": " << event.dataText;
        }
    }

    const Json& completed = turn.events[turn.events.size() - 2].data;
    EXPECT_EQ(completed["conversationId"], conversationId);
    EXPECT_EQ(completed["nuvikId"], nuvikId);
    turn.message = completed["message"];
    EXPECT_EQ(turn.message["id"], messageId);
    EXPECT_EQ(turn.message["role"], "assistant");

    // One content block per block_done event, of the same kind, in the same order.
    const Json& content = turn.message["content"];
    EXPECT_EQ(content.size(), turn.blocks.size()) << content.dump();
    int tokenSum = 0;
    for (size_t i = 0; i < turn.blocks.size() && i < content.size(); ++i) {
        EXPECT_EQ(turn.blocks[i]["type"], content[i]["type"]) << i;
        EXPECT_GE(turn.blocks[i]["token_count"].get<int>(), 0);
        tokenSum += turn.blocks[i]["token_count"].get<int>();
    }
    const Json& usage = turn.message["usage"];
    EXPECT_EQ(usage["output_tokens"], tokenSum);
    EXPECT_GT(usage["input_tokens"].get<int>(), 0);
    EXPECT_EQ(usage["ctx_size"], 512);
    return turn;
}

std::string joined(const std::vector<Delta>& deltas, const std::string& type) {
    std::string text;
    for (const Delta& d : deltas) {
        if (d.type == type) text += d.text;
    }
    return text;
}

class Gemma4Chat : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ChatServer();
        server_->addModel("gemma-random", "gemma4-random.gguf", gemma4Properties());
        server_->addModel("gemma-script", "gemma4-scripted-think.gguf", gemma4Properties());
        server_->addInstance("gemma", "gemma-random", smallContext(24));
        server_->addInstance("scripted", "gemma-script", smallContext(64));
        ASSERT_TRUE(server_->start()) << server_->process().stderrText() << server_->process().log();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }

    static ChatServer* server_;
};

ChatServer* Gemma4Chat::server_ = nullptr;

TEST_F(Gemma4Chat, RandomModelAnswersAStreamedTurn) {
    const Json options = {{"stream", true}, {"debug_prompt", true}};
    const HttpReply reply = postMessages(port(), "gemma", userTurn("g-1", "Hi", options), kTurnTimeout);
    ASSERT_TRUE(reply.ok) << reply.raw;
    const StreamedTurn turn = readStream(reply, "g-1", "gemma");
    ASSERT_TRUE(turn.message.is_object());

    // The Gemma 4 renderer wrote the prompt; thinking is on by default.
    EXPECT_EQ(turn.message["input_raw_prompt"],
              "<|turn>system\n<|think|>\n<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n");
    const Json& usage = turn.message["usage"];
    // Output tokens count the assembler's pulls, the one that finds the end of generation
    // included: at most one more than the token limit.
    const int output = usage["output_tokens"];
    EXPECT_GE(output, 1);
    EXPECT_LE(output, 25);
    const std::string stop = usage["stop_reason"];
    EXPECT_TRUE(stop == "eot" || stop == "n_predict") << stop;
    if (stop == "n_predict") {
        EXPECT_EQ(output, 25);
    }
    const int used = usage["ctx_used"];
    EXPECT_GT(used, usage["input_tokens"].get<int>());
    EXPECT_LE(used, usage["input_tokens"].get<int>() + output);
    EXPECT_EQ(usage["sampling"]["max_tokens"], 24);
    EXPECT_FALSE(turn.blocks.empty());

    // What was streamed is what the blocks hold: thought pieces as thinking, the rest as text.
    std::string thinking;
    std::string text;
    for (const Json& block : turn.message["content"]) {
        if (block["type"] == "thinking") thinking += block["thinking"].get<std::string>();
        if (block["type"] == "text") text += block["text"].get<std::string>();
    }
    EXPECT_EQ(joined(turn.deltas, "thinking"), thinking);
    EXPECT_EQ(joined(turn.deltas, "text"), text);
    EXPECT_EQ(turn.message["output_raw_prompt"], thinking + text);
}

TEST_F(Gemma4Chat, ScriptedThoughtAndAnswerArriveAsTheirDeltasAndBlocks) {
    // Primed by the prompt's open thought channel, the assembler reads the answer's start as
    // thought until "<channel|>"; without thinking the prompt opens no channel, the same text
    // is streamed as message text, and the closing marker makes it a thought block afterwards.
    struct Case {
        bool think;
        std::string prompt;
        std::string firstType;
    };
    const Case cases[] = {
        {true, "<|turn>system\n<|think|>\n<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n", "thinking"},
        {false, "<|turn>user\nHi<turn|>\n<|turn>model\n", "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.think);
        const std::string conversation = c.think ? "s-think" : "s-plain";
        const Json options = {{"stream", true}, {"debug_prompt", true}, {"think", c.think}, {"nuvik_reset", true}};
        const HttpReply reply = postMessages(port(), "scripted", userTurn(conversation, "Hi", options), kTurnTimeout);
        ASSERT_TRUE(reply.ok) << reply.raw;
        const StreamedTurn turn = readStream(reply, conversation, "scripted");
        ASSERT_TRUE(turn.message.is_object());
        EXPECT_EQ(turn.message["input_raw_prompt"], c.prompt);
        EXPECT_EQ(turn.message["output_raw_prompt"], "Planning the reply.<channel|>The answer is ready!");

        const std::vector<std::string> pieces = {"Planning", " the", " reply", ".", "The", " answer", " is", " ready", "!"};
        ASSERT_EQ(turn.deltas.size(), pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(turn.deltas[i].text, pieces[i]) << i;
            EXPECT_EQ(turn.deltas[i].type, i < 4 ? c.firstType : "text") << i;
        }
        EXPECT_EQ(turn.message["content"],
                  Json::parse(R"([{"signature":"","thinking":"Planning the reply.","type":"thinking"},
                                  {"text":"The answer is ready!","type":"text"}])"));
        // Four words and "<channel|>" make the thought's pulls; five words and the end of
        // generation the answer's.
        ASSERT_EQ(turn.blocks.size(), 2u);
        EXPECT_EQ(turn.blocks[0]["token_count"], 5);
        EXPECT_EQ(turn.blocks[1]["token_count"], 6);
        const Json& usage = turn.message["usage"];
        EXPECT_EQ(usage["stop_reason"], "eot");
        EXPECT_EQ(usage["ctx_used"], usage["input_tokens"].get<int>() + usage["output_tokens"].get<int>());
    }
}

}  // namespace
}  // namespace ostrel::test::chat
