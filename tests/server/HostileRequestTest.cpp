// Hostile request bodies through the real server: each is refused quickly and the server
// keeps answering.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/V1TestSupport.h"

namespace ostrel::test {
namespace {

// Sends the server bodies nested too deep, prompts too large, uploads broken off by a kill, and
// requests under names that are not its own. Each test starts its own server and creates a
// scripted instance. After a refusal the tests ask again, for the instance's status or a plain
// listing, because an error answer alone does not show that the process survived and the instance
// is free. The upload test goes further: it kills the process, starts it again on the same folder
// and inspects what is left there.
std::string deepArray(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string deepObject(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    // The innermost value is a number, so deepObject(2) is {"a":{"a":1}}. The text is valid JSON,
    // and depth is the sole ground for refusing it.
    return text + "1" + std::string(depth, '}');
}

TEST(HostileRequest, DeeplyNestedBodiesAreInvalidJson) {
    V1Server server;
    server.start();
    server.create("chat", "scripted");
    struct Case {
        std::string method;
        std::string path;
        std::string body;
    };
    // "nobody" is never created, yet its requests must get 400 as well: the body is judged before
    // the instance is looked up. The 129-level values sit inside the request object, which makes
    // 130 levels in all.
    const Case cases[] = {
        {"POST", "/v1/nuvik/nobody/messages", R"({"conversationId":"c","options":{"x":)" + deepArray(200000) + "}}"},
        {"POST", "/v1/nuvik/nobody/messages", R"({"conversationId":"c","options":)" + deepObject(70000) + "}"},
        {"POST", "/v1/nuvik/chat/messages",
         R"({"conversationId":"c","messages":[{"role":"user","content":"hi"}],"tools":)" + deepArray(100000) + "}"},
        {"POST", "/v1/nuvik/chat/choice", R"({"choices":["yes","no"],"query":)" + deepArray(50000) + "}"},
        {"POST", "/v1/nuvik/chat/choice", R"({"choices":["yes","no"],"query":)" + deepObject(129) + "}"},
        {"POST", "/v1/nuvik", R"({"nuvikId":"deep","modelId":"scripted","name":)" + deepArray(129) + "}"},
        {"PATCH", "/mgmt-api/runtime_properties", R"({"APP_ID":)" + deepObject(100000) + "}"},
        {"PATCH", "/mgmt-api/nuvik/chat/properties", R"({"name":)" + deepArray(100000) + "}"},
    };
    for (const Case& c : cases) {
        HttpReply reply = server.send(c.method, c.path, c.body);
        ASSERT_EQ(reply.status, 400) << c.path << " " << reply.raw.substr(0, 300);
        const Json error = Json::parse(reply.body)["error"];
        EXPECT_EQ(error["code"], "bad_request");
        // Leaves out the first letter so that "Invalid JSON" and "invalid JSON" both match.
        EXPECT_NE(error["message"].get<std::string>().find("nvalid JSON"), std::string::npos) << reply.body;
        // Asked after each body, so a crash is pinned to the case that caused it.
        EXPECT_EQ(server.get("/v1/nuvikes").status, 200);
    }
    EXPECT_EQ(server.status("chat")["status"], "idle");
}

// Bodies whose prompt would be far larger than the context: refused before any tokenizing,
// with the answer of a prompt that does not fit, and the instance stays idle.
TEST(HostileRequest, PromptsLargerThanTheContextAreRefusedBeforeTokenizing) {
    V1Server server;
    server.start();
    server.create("chat", "scripted");
    writeFile(server.dir() / "nuvik/chat/files/doc.txt", std::string(200000, 'd'));

    const Json tools = Json::array({Json{{"name", "t"}, {"description", std::string(110000, 'x')}}});
    Json systems = Json::array();
    for (int i = 0; i < 300; ++i) systems.push_back({{"role", "system"}, {"content", ""}});
    systems.push_back({{"role", "user"}, {"content", "hi"}});
    // The message refers to the 200000-byte file by name three times. The request stays small
    // while the prompt would hold 600000 bytes of text.
    const Json document = {{"type", "document"}, {"source", {{"type", "file"}, {"file", "doc.txt"}}}};
    // 10 << 20 is 10485760 blanks. Blank text must count towards the size like any other.
    const Json spaces = Json::array({Json{{"role", "user"}, {"content", std::string(10 << 20, ' ')}}});
    struct Case {
        std::string route;
        Json body;
    };
    const Case cases[] = {
        {"messages", {{"conversationId", "c"}, {"messages", systems}, {"tools", tools}}},
        {"messages", {{"conversationId", "c"}, {"messages", spaces}}},
        {"messages",
         {{"conversationId", "c"},
          {"messages", Json::array({Json{{"role", "user"}, {"content", Json::array({document, document, document})}}})}}},
        {"rawPromptStream", {{"rawPrompt", std::string(10 << 20, ' ')}}},
        {"choice", {{"query", std::string(10 << 20, ' ')}, {"choices", {"yes", "no"}}}},
    };
    for (const Case& c : cases) {
        HttpReply reply = server.post("/v1/nuvik/chat/" + c.route, c.body.dump());
        ASSERT_EQ(reply.status, 500) << c.route << " " << reply.raw.substr(0, 400);
        const Json error = Json::parse(reply.body)["error"];
        EXPECT_EQ(error["code"], "internal_error");
        EXPECT_NE(error["message"].get<std::string>().find("exceeds what n_ctx can hold"), std::string::npos)
            << error.dump();
        // A refused request must release the instance, or the next case would meet a busy one.
        EXPECT_EQ(server.status("chat")["status"], "idle");
    }
    // A prompt that fits still runs.
    HttpReply reply = server.post("/v1/nuvik/chat/messages",
                                  Json{{"conversationId", "c"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 400);
}

// A kill during uploads leaves only whole files under their names, and the next start removes
// what was being written.
TEST(HostileRequest, KillDuringUploadsLeavesNoPartialFile) {
    V1Server server;
    server.start();
    server.create("f1", "scripted");
    const fs::path files = server.dir() / "nuvik/f1/files";
    const std::string bytes(16 << 20, 'u');
    // Written by the test thread and read by four clients, hence atomic.
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!done) server.post("/v1/nuvik/f1/files", bytes, {{"Content-Type", "text/plain"}});
        });
    }
    auto count = [&] {
        size_t n = 0;
        // The error code covers a folder that does not exist before the first upload: the loop is
        // skipped and the count is 0.
        std::error_code ec;
        for (auto it = fs::directory_iterator(files, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    };
    // Four entries show that uploads are under way. After 20 seconds the test goes on anyway, and
    // the listing after the restart must then show at least one file.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         count() < 4 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const pid_t pid = serverPid(server.dir());
    // Must hold before the kill: a pid of 0 or -1 would signal a whole group of processes, the
    // test's own among them.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // Set after the kill, so that the clients are still uploading when it strikes.
    done = true;
    for (std::thread& client : clients) client.join();
    server.process().stop();
    // The kill may fall between two writes and leave nothing half done. This planted file gives
    // the next start something to remove in every run.
    writeFile(files / ".partial-upload-20240101-000000.txt", "half");

    ASSERT_TRUE(server.process().start()) << server.process().log();
    const Json listed = Json::parse(server.get("/v1/nuvik/f1/files").body);
    ASSERT_GE(listed["files"].size(), 1u) << listed.dump();
    // An upload that was cut off would be listed with fewer than 16777216 bytes.
    for (const Json& file : listed["files"]) EXPECT_EQ(file["size"], bytes.size()) << file.dump();
    for (const auto& entry : fs::directory_iterator(files)) {
        // The position is 0 exactly when the name starts with ".partial-", so the planted file
        // must be gone too.
        EXPECT_NE(entry.path().filename().string().rfind(".partial-", 0), 0u) << entry.path();
    }
}

// A rebinding page: a public name that resolves to 127.0.0.1 and merely begins like a loopback
// address is no name of this server, on either API; literal loopback addresses are.
TEST(HostileRequest, RebindingNamesThatBeginLikeLoopbackAddressesAreRefused) {
    V1Server server;
    server.start();
    server.create("f1", "scripted");
    // Gives the files route real content, so an accepted request has something to list.
    ASSERT_EQ(server.post("/v1/nuvik/f1/files", "secret notes", {{"Content-Type", "text/plain"}}).status, 200);
    const std::string p = ":" + std::to_string(server.port());
    const struct {
        std::string header;
        bool own;
    } cases[] = {
        {"Host: 127.0.0.1" + p, true},
        {"Host: 127.0.0.2" + p, true},
        {"Host: localhost" + p, true},
        {"Host: [::1]" + p, true},
        {"Host: 127.0.0.1.evil.example" + p, false},
        {"Host: 127.0.0.1.evil.example", false},
        {"Host: 127.1" + p, false},
        {"Host: 127.0.0.1x" + p, false},
        {"Host: 2130706433" + p, false},
        {"Origin: http://127.0.0.1.evil.example" + p, false},
        {"Origin: http://127.1" + p, false},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/mgmt-api/nuvikList", "/mgmt-api/runtime_properties", "/v1/nuvikList",
                                 "/v1/nuvik/f1/files"}) {
            SCOPED_TRACE(c.header + " " + path);
            // The request is written out by hand so that it carries exactly the header line of the
            // case.
            const HttpReply reply = rawExchange(
                server.port(), std::string("GET ") + path + " HTTP/1.1\r\n" + c.header + "\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(reply.ok) << reply.raw;
            if (c.own) {
                EXPECT_EQ(reply.status, 200) << reply.body;
            } else {
                EXPECT_EQ(reply.status, 403);
                EXPECT_EQ(Json::parse(reply.body)["error"]["code"], "forbidden") << reply.body;
            }
        }
    }
    EXPECT_EQ(server.get("/v1/nuvikes").status, 200);
}

}  // namespace
}  // namespace ostrel::test
