/*
 * Checks the exact bytes the logger writes and the counts it returns, with LogCapture sending the
 * process-wide output to a temporary file. A message passes the on/off switch and the threshold
 * first, then goes out as colour escape, text, reset and, for logLine, a line feed. Lines can also
 * be held back until a release.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

using test::LogCapture;

struct ColourCase {
    int level;
    const char* escape;
};

class LoggerColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(LoggerColour, LineIsEscapeTextResetAndLineFeed) {
    LogCapture log(9);
    // The count covers the formatted text alone: "x=42" gives 4, without escapes and line feed.
    EXPECT_EQ(logLine(LogLevel{GetParam().level}, "x=%d", 42), 4);
    EXPECT_EQ(log.text(), std::string(GetParam().escape) + "x=42\33[0m\n");
}

// Levels 0 and -3 lie outside the named range and fall back to the same grey as levels 4 and 5.
INSTANTIATE_TEST_SUITE_P(Levels, LoggerColour,
                         ::testing::Values(ColourCase{1, "\33[1;31m"}, ColourCase{2, "\33[1;33m"},
                                           ColourCase{3, "\33[1;32m"}, ColourCase{4, "\33[0;37m"},
                                           ColourCase{5, "\33[0;37m"}, ColourCase{6, "\33[1;35m"},
                                           ColourCase{7, "\33[1;36m"}, ColourCase{8, "\33[38;5;205m"},
                                           ColourCase{9, "\33[0;36m"}, ColourCase{0, "\33[0;37m"},
                                           ColourCase{-3, "\33[0;37m"}));

TEST(Logger, LevelAboveThresholdWritesNothingAndReturnsZero) {
    LogCapture log(2);
    EXPECT_EQ(logLine(LogLevel::Info, "hidden %s", "text"), 0);
    EXPECT_EQ(logText(LogLevel::Summary, "hidden"), 0);
    // The bare colour escape obeys the threshold too; otherwise a hidden message would still leave
    // colour behind.
    writeLevelColour(LogLevel::Summary);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(logLine(LogLevel::Warn, "shown"), 5);
    EXPECT_EQ(log.text(), "\33[1;33mshown\33[0m\n");
}

TEST(Logger, NegativeAndZeroLevelsAreAlwaysWritten) {
    LogCapture log(1);
    // A message is written when its level is not above the threshold, so 0 and -1 pass even the
    // threshold of 1. Only the switch can silence them.
    EXPECT_EQ(logLine(LogLevel{0}, "a"), 1);
    EXPECT_EQ(logLine(LogLevel{-1}, "b"), 1);
    EXPECT_EQ(log.text(), "\33[0;37ma\33[0m\n\33[0;37mb\33[0m\n");
}

TEST(Logger, DisabledWritesNothingAtAnyLevel) {
    LogCapture log(9);
    setLogEnabled(false);
    EXPECT_EQ(logLine(LogLevel::Error, "error"), 0);
    EXPECT_EQ(logLine(LogLevel{-5}, "negative"), 0);
    EXPECT_EQ(logText(LogLevel::Error, "piece"), 0);
    logFlush();
    setLogEnabled(true);
    EXPECT_EQ(log.text(), "");
}

TEST(Logger, TextHasNoLineEndAndKeepsItsOwn) {
    LogCapture log(9);
    // "[GGML_WARN] line" has 16 characters and its own line feed makes 17. The reset follows that
    // line feed, and no second one is added.
    EXPECT_EQ(logText(LogLevel::Library, "[%s] %s", "GGML_WARN", "line\n"), 17);
    EXPECT_EQ(log.text(), "\33[1;36m[GGML_WARN] line\n\33[0m");
}

TEST(Logger, EmptyTextStillWritesEscapesAndLineEnd) {
    LogCapture log(9);
    // A result of 0 does not prove that nothing was written: the escapes and the line feed still
    // go out.
    EXPECT_EQ(logLine(LogLevel::Summary, "%s", ""), 0);
    EXPECT_EQ(log.text(), "\33[1;32m\33[0m\n");
}

TEST(Logger, OutsideTextIsNeverInterpretedAsFormat) {
    LogCapture log(9);
    // Used as a format, this text would read arguments that were not passed, and %n would write
    // through one. It must arrive as an argument of %s.
    const char* outside = "100% %s %n done";
    EXPECT_EQ(logLine(LogLevel::Error, "[x] %s", outside), static_cast<int>(4 + std::strlen(outside)));
    EXPECT_EQ(log.text(), std::string("\33[1;31m[x] ") + outside + "\33[0m\n");
}

TEST(Logger, LongLinesAreWrittenWhole) {
    LogCapture log(9);
    std::string big(100000, 'z');
    EXPECT_EQ(logLine(LogLevel::Error, "%s", big.c_str()), 100000);
    EXPECT_EQ(log.text(), "\33[1;31m" + big + "\33[0m\n");
}

TEST(Logger, NullOutputKeepsThePreviousOne) {
    LogCapture log(9);
    setLogOutput(nullptr);
    logLine(LogLevel::Error, "still here");
    EXPECT_EQ(log.text(), "\33[1;31mstill here\33[0m\n");
}

TEST(Logger, WriteHasNoColour) {
    LogCapture log(9);
    logWrite("plain");
    EXPECT_EQ(log.text(), "plain");
}

TEST(Logger, HeldLinesWaitForTheReleaseUpToTheirBound) {
    LogCapture log(9);
    holdLogLines();
    logLine(LogLevel::Error, "first");
    logText(LogLevel::Warn, "piece");
    // The text alone fills the whole bound, so its escapes and the two pieces already held push it
    // over. It is dropped entirely, not cut short.
    const std::string big(kMaxHeldLogBytes, 'z');
    logLine(LogLevel::Error, "%s", big.c_str());  // beyond the bound: dropped
    logFlush();
    EXPECT_EQ(log.text(), "");
    releaseHeldLogLines(nullptr);
    logLine(LogLevel::Error, "after");
    // Held pieces come out in the order they were logged and ahead of the later line.
    EXPECT_EQ(log.text(), "\33[1;31mfirst\33[0m\n\33[1;33mpiece\33[0m\33[1;31mafter\33[0m\n");
}

TEST(Logger, LinesFromTwoThreadsNeverInterleave) {
    LogCapture log(9);
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    auto writeMany = [](LogLevel level, const std::string& text) {
        for (int i = 0; i < 2000; ++i) logLine(level, "%s", text.c_str());
    };
    std::thread first(writeMany, LogLevel::Error, a);
    std::thread second(writeMany, LogLevel::Debug, b);
    first.join();
    second.join();
    const std::string lineA = "\33[1;31m" + a + "\33[0m";
    const std::string lineB = "\33[0;36m" + b + "\33[0m";
    std::istringstream lines(log.text());
    int countA = 0, countB = 0;
    for (std::string line; std::getline(lines, line);) {
        // getline removes the line feed, so a line must equal one of the two texts exactly. A
        // single foreign character counts as a failure.
        if (line == lineA) ++countA;
        else if (line == lineB) ++countB;
        else ADD_FAILURE() << "mixed line: " << line.substr(0, 80);
    }
    EXPECT_EQ(countA, 2000);
    EXPECT_EQ(countB, 2000);
}

}  // namespace
}  // namespace ostrel
