// Who may use an instance: the conversation rule, one generation at a time, a stop during a
// stream, and a client that goes away in the middle of one.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ChatTestSupport.h"

namespace ostrel::test::chat {
namespace {

// Long enough to still run while a test looks at it; every test stops it or lets it end.
const Json kLongRun = {{"n_predict", 4000}};

// Runs one real server for the whole suite and plays competing clients against it, over plain
// replies and open streams. Each test has an instance or a pair of turns on an instance id of its
// own, so the owner left behind by one test does not decide the replies in another. The "noise"
// instances carry the long token limit and keep generating until they are stopped, dropped or
// capped by a smaller max_tokens, while the "hello" ones end by themselves.
class ChatOccupancy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ChatServer();
        server_->addModel("hello", "qwen3-scripted.gguf");
        server_->addModel("noise", "qwen3-random.gguf");
        for (const char* id : {"idle-a", "idle-b"}) server_->addInstance(id, "hello");
        for (const char* id : {"busy", "pair", "stopper", "dropper"}) server_->addInstance(id, "noise", kLongRun);
        ASSERT_TRUE(server_->start()) << server_->process().stderrText() << server_->process().log();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }

    // Starts a streamed turn and waits for its first delta.
    static void startStream(StreamClient& client, const std::string& nuvikId, const std::string& conversationId) {
        // The ASSERT macros return from the function they stand in, so they need a void helper;
        // that is why the client is passed in instead of returned.
        ASSERT_TRUE(client.connect(port()));
        const Json body = userTurn(conversationId, "Tell me a long story", {{"stream", true}});
        ASSERT_TRUE(client.send(postRequestText(port(), messagesPath(nuvikId), body.dump())));
        // Once a delta has arrived the turn owns the instance and is generating, so what a test
        // does next meets a busy instance and not one that is still loading.
        ASSERT_TRUE(client.waitFor("event: message.delta")) << client.received();
    }

    static HttpReply stop(const std::string& nuvikId) {
        return postJson(port(), "/v1/nuvik/" + nuvikId + "/stop", "{}");
    }

    // Static because the suite's setup and teardown are static; the fixture object is new for each
    // test, the server is not.
    static ChatServer* server_;
};

ChatServer* ChatOccupancy::server_ = nullptr;

// One row of a turn table: the request to send and the answer expected for it.
struct Turn {
    const char* name;
    std::string conversationId;
    bool reset;
    int status;
    // Expected error code; empty for a turn that succeeds, and then the error body is not looked
    // at.
    std::string code;
};

// Sends the turn unstreamed and waits for its reply, so the rows of a table run strictly one after
// another. The checks are EXPECT, so a wrong row is reported under its name and the later rows
// still run.
void expectTurn(int port, const std::string& nuvikId, const Turn& turn) {
    SCOPED_TRACE(turn.name);
    HttpReply reply = postMessages(port, nuvikId, userTurn(turn.conversationId, "Hi", {{"nuvik_reset", turn.reset}}));
    EXPECT_EQ(reply.status, turn.status) << reply.body;
    if (!turn.code.empty()) {
        EXPECT_EQ(errorOf(reply)["code"], turn.code) << reply.body;
    }
}

TEST_F(ChatOccupancy, IdleInstanceFollowsTheConversationRule) {
    // The order of the rows matters, since each one meets the owner left by those before it: alice
    // takes the idle instance, bob's plain turn is refused and changes nothing, bob's reset makes
    // him the owner, and from then on alice is the one refused.
    const std::vector<Turn> turns = {
        {"first use takes the instance", "alice", false, 200, ""},
        {"its own conversation goes on", "alice", false, 200, ""},
        {"another conversation is refused", "bob", false, 409, "nuvik_occupied"},
        {"another conversation takes it over with a reset", "bob", true, 200, ""},
        {"the old one is now refused", "alice", false, 409, "nuvik_occupied"},
        {"a reset of the own conversation keeps it", "bob", true, 200, ""},
        {"and the conversation goes on", "bob", false, 200, ""},
    };
    for (const Turn& turn : turns) expectTurn(port(), "idle-a", turn);

    // Bob owns the instance after the table, so the message has to name him and not the
    // conversation that asked.
    HttpReply refused = postMessages(port(), "idle-a", userTurn("alice", "Hi"));
    EXPECT_EQ(errorOf(refused)["message"], "Nuvik is currently in use by conversation: bob");
}

TEST_F(ChatOccupancy, ResetClearsTheContextAndSwitchRestoresDefaultSampling) {
    Json first = replyJson(postMessages(port(), "idle-b", userTurn("one", "Hi", {{"apply_sampling", true}, {"top_k", 7}})));
    EXPECT_EQ(first["message"]["usage"]["sampling"]["top_k"], 7);
    // This turn sends no sampling options, so a top_k of 7 can only come from the turn before it.
    Json same = replyJson(postMessages(port(), "idle-b", userTurn("one", "Hi")));
    EXPECT_EQ(same["message"]["usage"]["sampling"]["top_k"], 7) << "options last for the conversation";
    EXPECT_GT(same["message"]["usage"]["ctx_used"].get<int>(), first["message"]["usage"]["ctx_used"].get<int>());

    Json switched = replyJson(postMessages(port(), "idle-b", userTurn("two", "Hi", {{"nuvik_reset", true}})));
    EXPECT_EQ(switched["message"]["usage"]["sampling"]["top_k"], 30);
    // The same text to the same scripted model costs the same number of tokens, so equality with
    // the very first turn shows that nothing of conversation "one" is left in the context.
    EXPECT_EQ(switched["message"]["usage"]["ctx_used"], first["message"]["usage"]["ctx_used"]) << "context cleared";
}

// The rows pin which refusal wins. Without a reset, a foreign conversation is told that the
// instance is occupied even while it generates; with a reset, ownership is no obstacle and the
// running generation is the reason given.
TEST_F(ChatOccupancy, BusyInstanceRefusesEveryOtherTurn) {
    StreamClient running;
    startStream(running, "busy", "owner");
    const std::vector<Turn> turns = {
        {"another conversation while busy", "other", false, 409, "nuvik_occupied"},
        {"another conversation with a reset while busy", "other", true, 409, "nuvik_inferring"},
        {"the own conversation while busy", "owner", false, 409, "nuvik_inferring"},
        {"the own conversation with a reset while busy", "owner", true, 409, "nuvik_inferring"},
    };
    for (const Turn& turn : turns) expectTurn(port(), "busy", turn);
    HttpReply inferring = postMessages(port(), "busy", userTurn("owner", "Hi"));
    EXPECT_EQ(errorOf(inferring)["message"], "Inference in progress");

    // The last check needs an idle instance: the stop ends the run, and reading the stream to its
    // end waits until the server has finished with it.
    ASSERT_EQ(stop("busy").status, 200);
    ASSERT_TRUE(running.readToEnd());
    // The refused reset did not take the instance over.
    expectTurn(port(), "busy", {"after the run, the other conversation is still refused", "other", false, 409,
                                "nuvik_occupied"});
}

TEST_F(ChatOccupancy, OfTwoConcurrentTurnsExactlyOneGenerates) {
    // The instance is loaded and idle before the two requests race for it; both take it over
    // from the warm-up conversation, which also brings back the default token limit.
    ASSERT_EQ(postMessages(port(), "pair", userTurn("warm-up", "Hi", {{"apply_sampling", true}, {"max_tokens", 1}})).status,
              200);

    // Both clients send identical bytes, with a reset, so whichever comes second is refused for
    // the running generation and not for its conversation.
    StreamClient a, b;
    const std::string request =
        postRequestText(port(), messagesPath("pair"), userTurn("duo", "Hi", {{"stream", true}, {"nuvik_reset", true}}).dump());
    // Both connections are open before the threads start, which leaves just the two sends to race.
    ASSERT_TRUE(a.connect(port()) && b.connect(port()));
    std::thread sendA([&] { a.send(request); });
    std::thread sendB([&] { b.send(request); });
    sendA.join();
    sendB.join();

    // One of them is answered 409 at once; the other streams until it is stopped.
    const auto refusedOrStreaming = [](StreamClient& c) {
        c.waitFor("\r\n\r\n");
        return c.received().find("\r\n\r\n") != std::string::npos;
    };
    ASSERT_TRUE(refusedOrStreaming(a) && refusedOrStreaming(b));
    // rfind with position 0 is a starts-with test. If neither reply is a 200, b is picked by
    // default and the assertion on the winner below fails with its text.
    StreamClient& winner = a.received().rfind("HTTP/1.1 200", 0) == 0 ? a : b;
    StreamClient& loser = &winner == &a ? b : a;
    ASSERT_EQ(winner.received().rfind("HTTP/1.1 200", 0), 0u) << winner.received();
    ASSERT_TRUE(loser.readToEnd());
    HttpReply refused = parseReply(loser.received());
    EXPECT_EQ(refused.status, 409) << loser.received();
    EXPECT_EQ(errorOf(refused)["code"], "nuvik_inferring");

    // So far perhaps no more than the headers have been read; waiting for a delta makes sure that
    // the stop meets a running generation.
    ASSERT_TRUE(winner.waitFor("event: message.delta"));
    ASSERT_EQ(stop("pair").status, 200);
    ASSERT_TRUE(winner.readToEnd());
    EXPECT_NE(winner.received().find("event: message.completed"), std::string::npos);
}

TEST_F(ChatOccupancy, StopDuringAStreamCompletesTheMessageWithAbort) {
    StreamClient client;
    startStream(client, "stopper", "s");
    HttpReply stopped = stop("stopper");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(replyJson(stopped)["message"], "inference stopped");
    ASSERT_TRUE(client.readToEnd());

    HttpReply reply = parseReply(client.received());
    ASSERT_TRUE(reply.ok) << client.received();
    const std::vector<SseEvent> events = parseEvents(reply.body);
    // Created, at least one delta, completed and [DONE] make four; the check also keeps the index
    // from the end in range.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[events.size() - 2].name, "message.completed");
    EXPECT_EQ(events.back().dataText, "[DONE]");
    // The empty last chunk shows that the chunked body was closed properly and not cut off by the
    // stop.
    EXPECT_EQ(chunksOf(reply.raw).back(), "");
    const Json usage = events[events.size() - 2].data["message"]["usage"];
    EXPECT_EQ(usage["stop_reason"], "abort");
    EXPECT_LT(usage["output_tokens"].get<int>(), 4000);

    // Nothing runs any more.
    EXPECT_EQ(replyJson(stop("stopper"))["message"], "already stopped");
}

TEST_F(ChatOccupancy, ClientThatDropsMidStreamEndsTheGenerationAndFreesTheInstance) {
    StreamClient client;
    startStream(client, "dropper", "d");
    client.drop();
    // Waiting for this log line matters: a turn sent before the server has noticed the lost client
    // could still be refused with 409.
    ASSERT_TRUE(server_->process().waitForLog("[POST /v1/dropper/messages] 클라이언트 연결 끊김", 10s))
        << server_->process().log();

    // The instance is idle again at once (a generation of 4000 tokens would still be running),
    // and the server goes on answering.
    HttpReply next = postMessages(port(), "dropper", userTurn("d", "Hi", {{"apply_sampling", true}, {"max_tokens", 2}}));
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_LE(replyJson(next)["message"]["usage"]["output_tokens"].get<int>(), 3);
    EXPECT_EQ(replyJson(stop("dropper"))["message"], "already stopped");
}

}  // namespace
}  // namespace ostrel::test::chat
