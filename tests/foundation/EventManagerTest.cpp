/*
 * Exercises the event log through a real file in a temporary folder and checks each result in the
 * list, in the file or in both. The list is a bounded window of the newest events, newest first,
 * while the file keeps its lines oldest first, including those outside the window. Tests that
 * prepare a file write it before they construct EventManager, because construction loads it and
 * sets the counter for the next id.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "LogCapture.h"
#include "server/foundation/EventManager.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> fileLines(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Builds a stored line with its members in the ascending order that add uses. Both arguments go in
// unescaped, so they must hold no quote, backslash or control character unless a broken line is
// wanted.
std::string line(const std::string& id, const std::string& text = "t") {
    return R"({"actor":"server","category":"system","detail":"d","eventId":")" + id +
           R"(","level":"info","text":")" + text + R"(","time":"2024-01-02T03:04:05Z"})";
}

std::vector<std::string> ids(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.eventId);
    return out;
}

class EventLog : public ::testing::Test {
protected:
    fs::path path() const { return dir_ / "events.jsonl"; }
    test::TempDir dir_;
    // Threshold 2 lets errors and warnings through and keeps informational lines out of the
    // captured text.
    test::LogCapture log_{2};
};

TEST_F(EventLog, AddWritesOneSortedCompactLine) {
    EventManager events(path().string(), 500);
    events.add("info", "system", "server", "Server started", "bind=127.0.0.1:9080");
    const auto lines = fileLines(path());
    ASSERT_EQ(lines.size(), 1u);
    // The pattern fixes the member order and the absence of spaces. The dots of the address are
    // escaped so that they match only dots.
    const std::regex want(R"(\{"actor":"server","category":"system","detail":"bind=127\.0\.0\.1:9080","eventId":"ev-00001",)"
                          R"("level":"info","text":"Server started","time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z"\})");
    EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
    const auto listed = events.list(0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].text, "Server started");
    EXPECT_EQ(listed[0].eventId, "ev-00001");
}

TEST_F(EventLog, TextIsWrittenAsUtf8WithStandardEscapes) {
    EventManager events(path().string(), 500);
    events.add("info", "nuvik", "n-1", "모델 \"q\"\\ 로드", "tab\there\nline");
    // The raw string looks for a backslash followed by a letter, as stored in the file, not for a
    // real tab or line feed. The Korean text must stay as plain UTF-8 bytes.
    EXPECT_NE(fileLines(path())[0].find(R"("detail":"tab\there\nline")"), std::string::npos);
    EXPECT_NE(fileLines(path())[0].find(R"("text":"모델 \"q\"\\ 로드")"), std::string::npos);
}

TEST_F(EventLog, InvalidUtf8IsReplacedAndNeverFailsTheCaller) {
    EventManager events(path().string(), 500);
    // The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that is cut off here.
    // Each becomes one replacement character, the bytes EF BF BD.
    events.add("info", "system", "bad\xFF", "ok", "\xC3");
    events.add("info", "system", "next", "ok", "fine");
    const auto lines = fileLines(path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"actor\":\"bad\xEF\xBF\xBD\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"detail\":\"\xEF\xBF\xBD\""), std::string::npos);
    // Index 1 is the older of the two events, because the list starts with the newest. The copy in
    // memory carries the same replacement as the file.
    EXPECT_EQ(events.list(0)[1].actor, "bad\xEF\xBF\xBD");
    // A later rewrite still writes every event.
    ASSERT_TRUE(events.remove("ev-00002"));
    EXPECT_EQ(fileLines(path()).size(), 1u);
}

TEST_F(EventLog, IdsContinueAcrossARestart) {
    // The highest id stands in the middle, so the counter has to come from the maximum of all
    // loaded ids: 41 gives 42, while the last line would give 4.
    test::writeFile(path(), line("ev-00007") + "\n" + line("ev-00041") + "\n" + line("ev-00003") + "\n");
    EventManager events(path().string(), 500);
    // The list is the file order reversed; ids play no part in sorting.
    EXPECT_EQ(ids(events.list(0)), (std::vector<std::string>{"ev-00003", "ev-00041", "ev-00007"}));
    events.add("info", "system", "server", "x", "");
    EXPECT_EQ(events.list(1)[0].eventId, "ev-00042");
    EXPECT_EQ(fileLines(path()).size(), 4u) << "loading never rewrites; new events are appended";
}

TEST_F(EventLog, IdFormat) {
    // Five digits are a minimum width, not a limit: smaller numbers are padded with zeros, and
    // 100000 simply takes a sixth digit.
    EXPECT_EQ(formatEventId(1), "ev-00001");
    EXPECT_EQ(formatEventId(99999), "ev-99999");
    EXPECT_EQ(formatEventId(100000), "ev-100000");
    test::writeFile(path(), line("ev-99999") + "\n");
    EventManager events(path().string(), 500);
    events.add("info", "system", "server", "x", "");
    EXPECT_EQ(events.list(1)[0].eventId, "ev-100000");
}

TEST_F(EventLog, BadLinesAreSkipped) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Several of these lines carry ids from 9 to 14, higher than the two good ones, so counting a
    // skipped line would show up in the next id.
    const Case skipped[] = {
        {"not JSON", "{not json"},
        {"not an object", "[1,2]"},
        {"a string", "\"ev-00009\""},
        {"empty eventId", R"({"eventId":"","text":"x"})"},
        {"no eventId", R"({"text":"x"})"},
        {"eventId not a string", R"({"eventId":5})"},
        {"text not a string", R"({"eventId":"ev-00010","text":5})"},
        {"level not a string", R"({"eventId":"ev-00011","level":null})"},
        {"invalid UTF-8", "{\"eventId\":\"ev-00012\",\"text\":\"\xFF\"}"},
        {"two objects on one line", line("ev-00013") + line("ev-00014")},
    };
    // The extra line feed leaves an empty line, which is passed over like the bad ones.
    std::string text = line("ev-00001") + "\n\n";
    for (const auto& c : skipped) text += c.text + "\n";
    text += line("ev-00002");  // no final line end
    test::writeFile(path(), text);
    EventManager events(path().string(), 500);
    EXPECT_EQ(ids(events.list(0)), (std::vector<std::string>{"ev-00002", "ev-00001"}));
    events.add("info", "system", "server", "x", "");
    EXPECT_EQ(events.list(1)[0].eventId, "ev-00003") << "skipped lines do not count";
}

TEST_F(EventLog, MissingMembersTakeDefaults) {
    // Only eventId is required. A missing level or category gets a usable value, while a missing
    // time or actor stays empty.
    test::writeFile(path(), R"({"eventId":"ev-00005"})" "\n");
    EventManager events(path().string(), 500);
    const auto e = events.list(0).at(0);
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.category, "system");
    EXPECT_EQ(e.time, "");
    EXPECT_EQ(e.actor, "");
}

TEST_F(EventLog, IdsWithoutADigitAfterThePrefixKeepTheCounter) {
    // All four lines load as events, but only the first one has a digit right after the prefix.
    // The counter therefore stands at 4 and the next event gets 5.
    test::writeFile(path(), line("ev-00004") + "\n" + line("custom") + "\n" + line("ev-x9") + "\n" + line("abc") + "\n");
    EventManager events(path().string(), 500);
    EXPECT_EQ(events.list(0).size(), 4u);
    events.add("info", "system", "server", "x", "");
    EXPECT_EQ(events.list(1)[0].eventId, "ev-00005");
}

TEST_F(EventLog, KeepsTheNewest500InMemoryAndEveryLineInTheFile) {
    {
        EventManager events(path().string(), 500);
        // One event more than the window holds: ev-00001 leaves memory but stays in the file,
        // giving 500 listed events and 501 lines.
        for (int i = 0; i < 501; ++i) events.add("info", "system", "server", "e" + std::to_string(i + 1), "");
        const auto listed = events.list(0);
        ASSERT_EQ(listed.size(), 500u);
        EXPECT_EQ(listed.front().eventId, "ev-00501");
        EXPECT_EQ(listed.back().eventId, "ev-00002");
        EXPECT_EQ(fileLines(path()).size(), 501u);
    }
    // The first manager is gone by now, so this one knows only the file. It must arrive at the
    // same window and go on from 501, not from the number of events kept.
    EventManager again(path().string(), 500);
    const auto listed = again.list(0);
    ASSERT_EQ(listed.size(), 500u);
    EXPECT_EQ(listed.front().eventId, "ev-00501");
    EXPECT_EQ(listed.back().eventId, "ev-00002");
    again.add("info", "system", "server", "after", "");
    EXPECT_EQ(again.list(1)[0].eventId, "ev-00502");
}

TEST_F(EventLog, ListCounts) {
    EventManager events(path().string(), 500);
    for (int i = 0; i < 5; ++i) events.add("info", "system", "server", "x", "");
    EXPECT_EQ(ids(events.list(3)), (std::vector<std::string>{"ev-00005", "ev-00004", "ev-00003"}));
    // Zero asks for every kept event, and a count above the number kept returns what there is. The
    // largest 64-bit value guards against arithmetic on the count that would wrap.
    EXPECT_EQ(events.list(0).size(), 5u);
    EXPECT_EQ(events.list(5).size(), 5u);
    EXPECT_EQ(events.list(100000).size(), 5u);
    EXPECT_EQ(events.list(UINT64_MAX).size(), 5u);
}

TEST_F(EventLog, RemoveOfAnUnknownIdLeavesTheFile) {
    test::writeFile(path(), line("ev-00001") + "\n" + "garbage\n");
    EventManager events(path().string(), 500);
    const std::string before = test::readFile(path());
    EXPECT_FALSE(events.remove("ev-00002"));
    // This is a prefix of the stored ev-00001; an id has to match as a whole.
    EXPECT_FALSE(events.remove("ev-0000"));
    EXPECT_FALSE(events.remove(""));
    EXPECT_EQ(test::readFile(path()), before);
}

TEST_F(EventLog, RemoveDropsOnlyThatLineAndKeepsOlderOnes) {
    // Three lines beyond the window of 2, a line that does not parse, and two kept events.
    const std::string older = line("ev-00001") + "\n" + line("ev-00002") + "\nnot json\n" + line("ev-00003") + "\n";
    test::writeFile(path(), older + line("ev-00004") + "\n" + line("ev-00005") + "\n");
    EventManager events(path().string(), 2);
    EXPECT_EQ(ids(events.list(0)), (std::vector<std::string>{"ev-00005", "ev-00004"}));
    // The rewrite has to start from the lines of the file. Writing out the window of two instead
    // would lose the four older lines, one of which does not even parse.
    ASSERT_TRUE(events.remove("ev-00004"));
    EXPECT_EQ(ids(events.list(0)), (std::vector<std::string>{"ev-00005"}));
    EXPECT_EQ(test::readFile(path()), older + line("ev-00005") + "\n");
    EXPECT_FALSE(events.remove("ev-00001")) << "only kept events can be removed";
    // The append stream follows the rewritten file.
    events.add("info", "system", "server", "x", "");
    // Four older lines, ev-00005 and the new event make six.
    EXPECT_EQ(fileLines(path()).size(), 6u);
    EXPECT_NE(fileLines(path()).back().find("\"eventId\":\"ev-00006\""), std::string::npos);
}

TEST_F(EventLog, RemoveTakesTheNewestOfTwoEqualIds) {
    test::writeFile(path(), line("ev-00001", "old") + "\n" + line("ev-00001", "new") + "\n");
    EventManager events(path().string(), 500);
    // Both lines match, but a single call removes just one of them, in the list and in the file
    // alike.
    ASSERT_TRUE(events.remove("ev-00001"));
    ASSERT_EQ(events.list(0).size(), 1u);
    EXPECT_EQ(events.list(0)[0].text, "old");
    EXPECT_EQ(test::readFile(path()), line("ev-00001", "old") + "\n");
}

TEST_F(EventLog, RemoveAfterTheFileWasDeletedWritesWhatIsKept) {
    EventManager events(path().string(), 500);
    for (int i = 0; i < 3; ++i) events.add("info", "system", "server", "x", "");
    fs::remove(path());
    // With the file gone there are no lines to filter, so the new file is made from the events in
    // memory, oldest first.
    ASSERT_TRUE(events.remove("ev-00002"));
    const auto lines = fileLines(path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ev-00001"), std::string::npos);
    EXPECT_NE(lines[1].find("ev-00003"), std::string::npos);
}

TEST_F(EventLog, ClearEmptiesListAndFileAndNumberingGoesOn) {
    test::writeFile(path(), line("ev-00001") + "\n" + line("ev-00002") + "\n");
    // With a window of 1, the two loaded lines and the added one leave only ev-00003 in the list.
    // Clearing must also drop the lines that the list no longer shows.
    EventManager events(path().string(), 1);
    events.add("info", "system", "server", "x", "");
    events.clear();
    EXPECT_TRUE(events.list(0).empty());
    EXPECT_EQ(test::readFile(path()), "");
    // The file is emptied, not deleted.
    EXPECT_TRUE(fs::exists(path()));
    events.add("info", "system", "server", "after clear", "");
    // Neither list nor file holds an id any more, so the number 4 can come only from the counter
    // in the running manager.
    EXPECT_EQ(events.list(0).at(0).eventId, "ev-00004");
    EXPECT_EQ(fileLines(path()).size(), 1u);
}

TEST_F(EventLog, WithoutAFileEventsStayInMemoryAndTheFailureIsLogged) {
    // The parent folder does not exist and is not created, so opening fails. Neither the
    // constructor nor add reports this to the caller; the log does.
    const fs::path nowhere = dir_ / "missing-folder/events.jsonl";
    EventManager events(nowhere.string(), 500);
    events.add("info", "system", "server", "x", "");
    EXPECT_EQ(events.list(0).size(), 1u);
    EXPECT_NE(log_.text().find("\33[1;31m[EventManager] cannot open " + nowhere.string()), std::string::npos);
    events.clear();
    EXPECT_NE(log_.text().find("[EventManager] failed to rewrite"), std::string::npos);
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(EventLog, ConcurrentAddsKeepEveryEvent) {
    // The window is far above the 800 events added, so nothing drops out and the list can be
    // compared with the file.
    EventManager events(path().string(), 10000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&events] {
            for (int i = 0; i < 100; ++i) events.add("info", "system", "server", "x", "");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(events.list(0).size(), 800u);
    const auto lines = fileLines(path());
    ASSERT_EQ(lines.size(), 800u);
    std::set<std::string> seen;
    for (const auto& l : lines) {
        // Parsing throws when two threads have mixed their output within a line.
        Json j = Json::parse(l);
        seen.insert(j["eventId"].get<std::string>());
    }
    // 800 distinct ids that include ev-00800 show that no number was given out twice.
    EXPECT_EQ(seen.size(), 800u);
    EXPECT_TRUE(seen.count("ev-00800"));
}

// Nothing in these tests assigns the global pointer; each test builds its own manager.
TEST(EventManagerHolder, IsEmptyUntilStartUpFillsIt) { EXPECT_EQ(eventManager, nullptr); }

}  // namespace
}  // namespace ostrel
