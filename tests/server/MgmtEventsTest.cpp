// The event log over the management API: the count rule of the list, deletion, clearing, and
// a file that cannot be rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ChatTestSupport.h"
#include "MgmtTestSupport.h"

namespace ostrel::test::mgmt {
namespace {

std::string eventLine(int number) {
    char id[16];
    std::snprintf(id, sizeof id, "ev-%05d", number);
    return Json{{"actor", "t"}, {"category", "system"}, {"detail", ""}, {"eventId", id},
                {"level", "info"}, {"text", "old " + std::to_string(number)}, {"time", "2024-01-01T00:00:00Z"}}
               .dump();
}

class MgmtEvents : public ::testing::Test {
protected:
    // Five events from an earlier run (ev-00001 to ev-00005), then those of the start-up.
    void SetUp() override {
        std::string lines;
        for (int n = 1; n <= 5; ++n) lines += eventLine(n) + "\n";
        fs::create_directories(server_.dir() / "logs");
        writeFile(server_.dir() / "logs/events.jsonl", lines);
        ASSERT_TRUE(server_.start()) << server_.process().log();
    }
    std::vector<std::string> ids(const std::string& target) {
        HttpReply reply = call(server_.port(), "GET", target);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        const Json body = bodyOf(reply);
        std::vector<std::string> out;
        for (const Json& e : body["events"]) out.push_back(e["eventId"]);
        return out;
    }
    std::string eventFile() { return readFile(server_.dir() / "logs/events.jsonl"); }

    chat::ChatServer server_;
};

TEST_F(MgmtEvents, TheLimitIsReadAsA32BitStrtoul) {
    const std::vector<std::string> all = ids("/mgmt-api/events");
    ASSERT_GE(all.size(), 6u);
    ASSERT_LT(all.size(), 20u);
    EXPECT_EQ(all.back(), "ev-00001");
    EXPECT_EQ(all[all.size() - 5], "ev-00005");
    const size_t everything = all.size();
    struct Case {
        const char* query;
        size_t count;
    };
    const Case cases[] = {
        {"?limit=2", 2},           {"?limit=20&x=1", everything}, {"?limit=0", everything},
        {"?limit=100000", everything}, {"?limit=-1", everything}, {"?limit=abc", everything},
        {"?limit=", everything},   {"?xlimit=3", 3},              {"?limit=+2", 2},
        {"?limit=2x&limit=5", 2},  {"?limit=-4294967295", 1},     {"?limit=4294967296", everything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ids(std::string("/mgmt-api/events") + c.query),
                  std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.count)));
    }
    // A stored event on the wire: its seven members in byte order of their names.
    EXPECT_NE(call(server_.port(), "GET", "/mgmt-api/events").body.find(eventLine(5)), std::string::npos);
}

TEST_F(MgmtEvents, DeleteAndClearReachTheFile) {
    const size_t before = ids("/mgmt-api/events").size();
    HttpReply first = call(server_.port(), "POST", "/mgmt-api/events/ev-00003/delete");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"ok":true})");
    EXPECT_EQ(eventFile().find("ev-00003"), std::string::npos);
    EXPECT_NE(eventFile().find("ev-00002"), std::string::npos);

    HttpReply again = call(server_.port(), "POST", "/mgmt-api/events/ev-00003/delete");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, errorBody("event_not_found", "event not found: ev-00003"));
    EXPECT_EQ(ids("/mgmt-api/events").size(), before - 1);

    for (int round = 0; round < 2; ++round) {  // the second clears an empty log
        HttpReply cleared = call(server_.port(), "POST", "/mgmt-api/events/clear");
        EXPECT_EQ(cleared.body, R"({"ok":true})");
    }
    EXPECT_EQ(call(server_.port(), "GET", "/mgmt-api/events").body, R"({"events":[]})");
    EXPECT_EQ(eventFile(), "");
}

TEST_F(MgmtEvents, AFileThatCannotBeRewrittenIsAnError) {
    // The log folder is replaced by a plain file: the event file can no longer be rewritten.
    fs::rename(server_.dir() / "logs", server_.dir() / "logs.moved");
    writeFile(server_.dir() / "logs", "not a folder");

    HttpReply removed = call(server_.port(), "POST", "/mgmt-api/events/ev-00002/delete");
    EXPECT_EQ(removed.status, 500) << removed.body;
    EXPECT_EQ(bodyOf(removed)["error"]["code"], "internal_error");
    HttpReply cleared = call(server_.port(), "POST", "/mgmt-api/events/clear");
    EXPECT_EQ(cleared.status, 500) << cleared.body;
}

// A last line cut short by a crash is dropped on load, and the next event begins a line of its
// own, so that it is still there at the next start.
TEST(MgmtEventLog, TornLastLineLosesNoLaterEvent) {
    chat::ChatServer server;
    fs::create_directories(server.dir() / "logs");
    writeFile(server.dir() / "logs/events.jsonl", eventLine(1) + "\n" + eventLine(2).substr(0, 30));
    auto ids = [&] {
        HttpReply reply = call(server.port(), "GET", "/mgmt-api/events");
        EXPECT_EQ(reply.status, 200) << reply.raw;
        const Json body = bodyOf(reply);
        std::vector<std::string> out;
        for (const Json& e : body["events"]) out.push_back(e["eventId"]);
        return out;
    };
    ASSERT_TRUE(server.start()) << server.process().log();
    const std::vector<std::string> first = ids();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first.back(), "ev-00001");
    EXPECT_TRUE(server.process().waitForLog("torn last line dropped"));
    server.process().stop();

    ASSERT_TRUE(server.start()) << server.process().log();
    const std::vector<std::string> second = ids();
    for (const std::string& id : first) {
        EXPECT_NE(std::find(second.begin(), second.end(), id), second.end()) << id << " was lost";
    }
    EXPECT_GT(second.size(), first.size());
}

}  // namespace
}  // namespace ostrel::test::mgmt
