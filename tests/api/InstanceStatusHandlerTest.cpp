// Status and list replies from the instance fields and a scripted engine's context status;
// the creation id generator.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "InstanceApiTestSupport.h"
#include "server/api/ApiHandlerCall.h"
#include "server/api/InstanceCreateHandler.h"
#include "server/api/InstanceListHandler.h"
#include "server/api/InstanceStatusHandler.h"
#include "support/NuvikFields.h"

namespace ostrel::test {
namespace {

// Adds the list request to the fixture. It names no instance, so it cannot go through the id-based
// call() and builds its own connection over memory streams.
class InstanceStatusTest : public InstanceApiTest {
protected:
    HttpReply list() {
        // The input is empty because the request is filled in by hand below instead of being
        // parsed from bytes.
        MemoryInputStream in("");
        MemoryOutputStream out;
        HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
        Request request;
        request.method = "GET";
        request.path = "/v1/nuvikes";
        Response response;
        // Goes through runApiHandler so that the reply is written to the memory stream as a
        // complete HTTP reply, which parseReply then takes apart.
        runApiHandler(connection, response, [&] { handleListNuviks(connection, request, response); });
        return parseReply(out.bytes);
    }
};

TEST_F(InstanceStatusTest, UnloadedInstanceHasZeroContextNoSamplingAndNullIds) {
    addInstance("n1");
    HandlerCall result = call(handleStatus, "n1", "");
    EXPECT_EQ(result.reply.status, 200);
    EXPECT_EQ(result.reply.header("content-type"), "application/json");
    // Comparing the whole object also proves what is absent: there is no "sampling" member without
    // an engine. Empty ids are sent as null, not as "". In this notation {"text"} is an array of
    // one string, while a list of name and value pairs becomes an object.
    const Json expected = {
        {"capabilities", {{"api", "messages"}, {"inputs", Json::array()}, {"outputs", {"text"}}}},
        {"context_remain", 0},
        {"context_size", 0},
        {"context_used", 0},
        {"context_used_pct", 0},
        {"conversationId", nullptr},
        {"currentOutputTokens", 0},
        {"kv_cache_bytes", 0},
        {"lastOutputTokens", 0},
        {"last_response_id", nullptr},
        {"nuvikId", "n1"},
        {"sessionOutputTokens", 0},
        {"status", "idle"},
        {"totalOutputTokens", 0},
    };
    EXPECT_EQ(bodyOf(result), expected);
    // Sorted keys, indent 2.
    EXPECT_EQ(result.reply.body, expected.dump(2));
}

TEST_F(InstanceStatusTest, LoadedInstanceReportsItsContextUseSamplingAndCounters) {
    auto nuvik = addInstance("n1");
    load(*nuvik);
    nuvik->switchConversation("c1");
    nuvik->finishResponse("msg-9");
    // Counters that no sequence of runs gives plainly.
    fields(nuvik).totalOutputTokens = 100;
    fields(nuvik).sessionOutputTokens = 40;
    fields(nuvik).currentOutputTokens = 7;
    fields(nuvik).lastOutputTokens = 12;

    Json status = bodyOf(call(handleStatus, "n1", ""));
    // The size comes from the engine's own context status, not from the configuration, whose size
    // is 2048.
    EXPECT_EQ(status["context_size"], 4096);
    EXPECT_EQ(status["context_used"], 1000);
    EXPECT_EQ(status["context_remain"], 3096);
    // 1000 of 4096 cells are 24.4 percent; the fraction is dropped.
    EXPECT_EQ(status["context_used_pct"], 24);
    EXPECT_EQ(status["kv_cache_bytes"], 123456);
    EXPECT_EQ(status["sampling"], (Json{{"temperature", 0.5}}));
    EXPECT_EQ(status["conversationId"], "c1");
    EXPECT_EQ(status["last_response_id"], "msg-9");
    EXPECT_EQ(status["totalOutputTokens"], 100);
    EXPECT_EQ(status["sessionOutputTokens"], 40);
    EXPECT_EQ(status["currentOutputTokens"], 7);
    EXPECT_EQ(status["lastOutputTokens"], 12);
    EXPECT_EQ(status["status"], "idle");

    RunClaim run = claimWithoutLoad(*nuvik);
    // A run that is already stopping still reads as busy, since the instance cannot take a new
    // request yet.
    ASSERT_TRUE(nuvik->requestStop());
    EXPECT_EQ(bodyOf(call(handleStatus, "n1", ""))["status"], "busy");
    HandlerCall missing = call(handleStatus, "none", "");
    EXPECT_EQ(missing.reply.status, 404);
    EXPECT_EQ(errorMessage(missing), "Nuvik not found: none");
}

// The percentage is cells in use * 100 / size in whole numbers, so 1000 of 4096 gives 24. The two
// results treat overuse differently: 150 cells of 100 leave 0 and not -50, but the percentage is
// not capped and reads 150. A size of 0 has to give 0 percent without dividing by it.
TEST(ContextUse, RemainAndPercentFollowTheCellsInUse) {
    struct Case {
        ContextStatus status;
        int64_t remain;
        int64_t pct;
    } cases[] = {
        {{4096, 0, 1000, 5}, 3096, 24},
        {{4096, 0, 4096, 5}, 0, 100},
        {{100, 0, 150, 5}, 0, 150},  // more cells than the size reports: nothing remains
        {{0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        Json reply;
        addContextUse(reply, c.status);
        EXPECT_EQ(reply["context_remain"], c.remain);
        EXPECT_EQ(reply["context_used_pct"], c.pct);
        EXPECT_EQ(reply["context_size"], c.status.nCtx);
        EXPECT_EQ(reply["kv_cache_bytes"], c.status.stateBytes);
    }
}

// The instances are added as b, then a, and listed as a, then b. An empty store gives an empty
// array, not a missing member.
TEST_F(InstanceStatusTest, ListShowsEveryInstanceInIdOrderReadyOrBusy) {
    EXPECT_EQ(Json::parse(list().body), (Json{{"nuvikes", Json::array()}}));

    auto b = addInstance("b");
    auto a = addInstance("a", "DECISION");
    // The listed size is that of the file on disk, so the content does not matter, only its 1234
    // bytes.
    writeFile(dir_ / "model.gguf", std::string(1234, 'x'));
    editConfig(b, [&](NuvikConfig& c) {
        c.modelPath = (dir_ / "model.gguf").string();
        c.modelName = "Tiny";
        c.description = "second";
    });
    // This file is not created: a model that is gone is listed with size 0 and does not make the
    // list fail.
    editConfig(a, [&](NuvikConfig& c) { c.modelPath = (dir_ / "deleted.gguf").string(); });
    load(*b);

    Json entries = Json::parse(list().body)["nuvikes"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["nuvikId"], "a");
    EXPECT_EQ(entries[0]["modelSizeBytes"], 0);
    EXPECT_EQ(entries[0]["capabilities"]["api"], "choice");
    // The whole entry is compared, so an added or lost member fails the test. An idle instance
    // with an engine reads "ready".
    EXPECT_EQ(entries[1],
              (Json{{"capabilities", {{"api", "messages"}, {"inputs", Json::array()}, {"outputs", {"text"}}}},
                    {"contextSize", 2048},
                    {"description", "second"},
                    {"modelName", "Tiny"},
                    {"modelSizeBytes", 1234},
                    {"name", "b"},
                    {"nuvikId", "b"},
                    {"status", "ready"}}));

    // The claim has to stay alive until the list has been read again; letting go of it would make
    // b ready.
    RunClaim run = claimWithoutLoad(*b);
    ASSERT_TRUE(run);
    fields(a).state.store(kNuvikRunning);  // busy without an engine cannot happen; it still reads ready
    entries = Json::parse(list().body)["nuvikes"];
    EXPECT_EQ(entries[0]["status"], "ready");
    EXPECT_EQ(entries[1]["status"], "busy");
}

// An empty path, a missing file and a directory all give 0 instead of an error, so a caller needs
// no check of its own.
TEST(ModelFileSize, AnythingButARegularFileIsZero) {
    TempDir dir;
    writeFile(dir / "m.gguf", "12345");
    EXPECT_EQ(modelFileSize((dir / "m.gguf").string()), 5);
    EXPECT_EQ(modelFileSize(""), 0);
    EXPECT_EQ(modelFileSize((dir / "missing.gguf").string()), 0);
    EXPECT_EQ(modelFileSize(dir.path().string()), 0);
}

TEST(NuvikIdGenerator, TwelveHexDigitsOfTheLow48BitsRedrawnOnCollision) {
    // The first draw has its upper 16 bits set to show that they are dropped: the low 48 bits are
    // 0xABC, padded with zeros to 000000000abc. That id is taken, so the second draw is used and
    // the third is not needed.
    std::vector<uint64_t> draws = {0xFFFF000000000ABCull, 0x123456789ABCull, 0x1ull};
    size_t next = 0;
    auto draw = [&] { return draws[next++]; };
    std::set<std::string> taken = {"nuvik-000000000abc"};
    std::vector<std::string> asked;
    auto isTaken = [&](const std::string& id) {
        // Keeps a record of the candidates, which shows below that each was looked up once, in the
        // order drawn, and that the search ended at the first free one.
        asked.push_back(id);
        return taken.count(id) > 0;
    };
    EXPECT_EQ(newNuvikId(draw, isTaken), "nuvik-123456789abc");
    EXPECT_EQ(asked, (std::vector<std::string>{"nuvik-000000000abc", "nuvik-123456789abc"}));

    const std::regex form("nuvik-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // Here nothing counts as taken, so no redraw can hide a repeated value: the 50 distinct
        // ids come from the draws themselves. With 48 random bits a chance repeat among 50 is
        // negligible.
        std::string id = newNuvikId(drawNuvikIdBits, [](const std::string&) { return false; });
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace ostrel::test
