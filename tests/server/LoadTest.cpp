// A short load: eight loopback clients run chats, tokenize and status calls against one server
// for a bounded number of rounds. Every request gets a whole, well-formed reply; none hangs;
// afterwards the server is back to the threads it had when idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "V1TestSupport.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 8;
constexpr int kRounds = 6;
constexpr auto kRequestTimeout = 60s;

// The thread count once it has not changed for a while (connection threads of earlier
// requests have ended), or -1 when it does not settle in time.
int settledThreadCount(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int last = threadCount(pid);
    int same = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        int now = threadCount(pid);
        same = now == last ? same + 1 : 0;
        last = now;
        if (same >= 5) return now;
    }
    return -1;
}

std::string chatBody(int client, bool stream) {
    Json body = {{"conversationId", "load"},
                 {"messages", {{{"role", "user"}, {"content", "hello from client " + std::to_string(client)}}}},
                 {"options", {{"stream", stream}}}};
    return body.dump();
}

// What is wrong with a reply, or empty when it is whole and well-formed for its route.
std::string checkReply(const std::string& what, const HttpReply& reply, std::initializer_list<int> statuses) {
    if (!reply.ok) return what + ": no whole reply (" + std::to_string(reply.raw.size()) + " bytes)";
    bool expected = false;
    for (int status : statuses) expected = expected || reply.status == status;
    if (!expected) return what + ": status " + std::to_string(reply.status) + " " + reply.body;
    if (reply.header("content-type") == "text/event-stream") {
        auto blocks = eventBlocks(reply.body);
        if (blocks.empty() || blocks.back().second != "[DONE]") return what + ": stream without its end: " + reply.body;
        for (size_t i = 0; i + 1 < blocks.size(); ++i) {
            if (Json::parse(blocks[i].second, nullptr, false).is_discarded()) return what + ": bad event " + blocks[i].second;
        }
        return {};
    }
    Json body = Json::parse(reply.body, nullptr, false);
    if (body.is_discarded()) return what + ": body is not JSON: " + reply.body;
    if (reply.status >= 400 && !body.contains("error")) return what + ": error without error body: " + reply.body;
    return {};
}

TEST(LoadTest, EightClientsChatTokenizeAndAskForStatus) {
    V1Server server;
    server.start();
    server.create("s1", "scripted");
    server.create("s2", "scripted");
    const pid_t pid = serverPid(server.dir());
    ASSERT_GT(pid, 0);

    // Warm up each route once, so that what the first use creates counts as the idle level.
    for (const char* id : {"s1", "s2"}) {
        const std::string base = std::string("/v1/nuvik/") + id;
        ASSERT_EQ(server.post(base + "/messages", chatBody(0, false)).status, 200);
        ASSERT_EQ(server.post(base + "/tokenize", R"({"text":"warm"})").status, 200);
        ASSERT_EQ(server.get(base + "/status").status, 200);
    }
    const int idleThreads = settledThreadCount(pid, 10s);
    ASSERT_GT(idleThreads, 0);

    std::mutex problemsMutex;
    std::vector<std::string> problems;
    std::atomic<int> chats{0}, answeredChats{0};
    auto note = [&](const std::string& problem) {
        if (problem.empty()) return;
        std::lock_guard<std::mutex> guard(problemsMutex);
        problems.push_back(problem);
    };

    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            const std::string base = std::string("/v1/nuvik/") + (client % 2 ? "s2" : "s1");
            for (int round = 0; round < kRounds; ++round) {
                const bool stream = (client + round) % 2 == 0;
                HttpReply chat = httpRequest(server.port(), "POST", base + "/messages", chatBody(client, stream), {},
                                             kRequestTimeout);
                ++chats;
                if (chat.status == 200) ++answeredChats;
                // A busy instance refuses with 409 "nuvik_inferring"; that is a well-formed answer too.
                note(checkReply("chat", chat, {200, 409}));
                note(checkReply("tokenize",
                                httpRequest(server.port(), "POST", base + "/tokenize", R"({"text":"load test"})", {},
                                            kRequestTimeout),
                                {200}));
                note(checkReply("status", httpRequest(server.port(), "GET", base + "/status", "", {}, kRequestTimeout),
                                {200}));
                note(checkReply("list", httpRequest(server.port(), "GET", "/v1/nuvikes", "", {}, kRequestTimeout), {200}));
            }
        });
    }
    for (std::thread& t : clients) t.join();

    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    EXPECT_EQ(chats.load(), kClients * kRounds);
    EXPECT_GT(answeredChats.load(), 0);
    EXPECT_TRUE(server.process().running());

    // Every connection thread ends once its client has closed.
    const auto end = std::chrono::steady_clock::now() + 15s;
    int threads = threadCount(pid);
    while (threads > idleThreads && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        threads = threadCount(pid);
    }
    EXPECT_LE(threads, idleThreads);
    for (const char* id : {"s1", "s2"}) EXPECT_EQ(server.status(id)["status"], "idle");
}

}  // namespace
}  // namespace ostrel::test
