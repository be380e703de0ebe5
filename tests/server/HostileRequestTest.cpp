// Hostile request bodies through the real server: each is refused quickly and the server
// keeps answering.
#include <gtest/gtest.h>

#include <string>

#include "server/V1TestSupport.h"

namespace ostrel::test {
namespace {

std::string deepArray(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string deepObject(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

TEST(HostileRequest, DeeplyNestedBodiesAreInvalidJson) {
    V1Server server;
    server.start();
    server.create("chat", "scripted");
    struct Case {
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {"/v1/nuvik/nobody/messages", R"({"conversationId":"c","options":{"x":)" + deepArray(200000) + "}}"},
        {"/v1/nuvik/nobody/messages", R"({"conversationId":"c","options":)" + deepObject(70000) + "}"},
        {"/v1/nuvik/chat/messages",
         R"({"conversationId":"c","messages":[{"role":"user","content":"hi"}],"tools":)" + deepArray(100000) + "}"},
        {"/v1/nuvik/chat/choice", R"({"choices":["yes","no"],"query":)" + deepArray(50000) + "}"},
        {"/v1/nuvik/chat/choice", R"({"choices":["yes","no"],"query":)" + deepObject(129) + "}"},
        {"/v1/nuvik", R"({"nuvikId":"deep","modelId":"scripted","name":)" + deepArray(129) + "}"},
    };
    for (const Case& c : cases) {
        HttpReply reply = server.post(c.path, c.body);
        ASSERT_EQ(reply.status, 400) << c.path << " " << reply.raw.substr(0, 300);
        const Json error = Json::parse(reply.body)["error"];
        EXPECT_EQ(error["code"], "bad_request");
        EXPECT_NE(error["message"].get<std::string>().find("nvalid JSON"), std::string::npos) << reply.body;
        EXPECT_EQ(server.get("/v1/nuvikes").status, 200);
    }
    EXPECT_EQ(server.status("chat")["status"], "idle");
}

}  // namespace
}  // namespace ostrel::test
