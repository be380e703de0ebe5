#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
    EXPECT_EQ(logLine(GetParam().level, "x=%d", 42), 4);
    EXPECT_EQ(log.text(), std::string(GetParam().escape) + "x=42\33[0m\n");
}

INSTANTIATE_TEST_SUITE_P(Levels, LoggerColour,
                         ::testing::Values(ColourCase{1, "\33[1;31m"}, ColourCase{2, "\33[1;33m"},
                                           ColourCase{3, "\33[1;32m"}, ColourCase{4, "\33[0;37m"},
                                           ColourCase{5, "\33[0;37m"}, ColourCase{6, "\33[1;35m"},
                                           ColourCase{7, "\33[1;36m"}, ColourCase{8, "\33[38;5;205m"},
                                           ColourCase{9, "\33[0;36m"}, ColourCase{0, "\33[0;37m"},
                                           ColourCase{-3, "\33[0;37m"}));

TEST(Logger, LevelAboveThresholdWritesNothingAndReturnsZero) {
    LogCapture log(2);
    EXPECT_EQ(logLine(4, "hidden %s", "text"), 0);
    EXPECT_EQ(logText(3, "hidden"), 0);
    writeLevelColour(3);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(logLine(2, "shown"), 5);
    EXPECT_EQ(log.text(), "\33[1;33mshown\33[0m\n");
}

TEST(Logger, NegativeAndZeroLevelsAreAlwaysWritten) {
    LogCapture log(1);
    EXPECT_EQ(logLine(0, "a"), 1);
    EXPECT_EQ(logLine(-1, "b"), 1);
    EXPECT_EQ(log.text(), "\33[0;37ma\33[0m\n\33[0;37mb\33[0m\n");
}

TEST(Logger, DisabledWritesNothingAtAnyLevel) {
    LogCapture log(9);
    setLogEnabled(false);
    EXPECT_EQ(logLine(1, "error"), 0);
    EXPECT_EQ(logLine(-5, "negative"), 0);
    EXPECT_EQ(logText(1, "piece"), 0);
    logFlush();
    setLogEnabled(true);
    EXPECT_EQ(log.text(), "");
}

TEST(Logger, TextHasNoLineEndAndKeepsItsOwn) {
    LogCapture log(9);
    EXPECT_EQ(logText(7, "[%s] %s", "GGML_WARN", "line\n"), 17);
    EXPECT_EQ(log.text(), "\33[1;36m[GGML_WARN] line\n\33[0m");
}

TEST(Logger, EmptyTextStillWritesEscapesAndLineEnd) {
    LogCapture log(9);
    EXPECT_EQ(logLine(3, "%s", ""), 0);
    EXPECT_EQ(log.text(), "\33[1;32m\33[0m\n");
}

TEST(Logger, OutsideTextIsNeverInterpretedAsFormat) {
    LogCapture log(9);
    const char* outside = "100% %s %n done";
    EXPECT_EQ(logLine(1, "[x] %s", outside), static_cast<int>(4 + std::strlen(outside)));
    EXPECT_EQ(log.text(), std::string("\33[1;31m[x] ") + outside + "\33[0m\n");
}

TEST(Logger, LongLinesAreWrittenWhole) {
    LogCapture log(9);
    std::string big(100000, 'z');
    EXPECT_EQ(logLine(1, "%s", big.c_str()), 100000);
    EXPECT_EQ(log.text(), "\33[1;31m" + big + "\33[0m\n");
}

TEST(Logger, NullOutputKeepsThePreviousOne) {
    LogCapture log(9);
    setLogOutput(nullptr);
    logLine(1, "still here");
    EXPECT_EQ(log.text(), "\33[1;31mstill here\33[0m\n");
}

TEST(Logger, WriteHasNoColour) {
    LogCapture log(9);
    logWrite("plain");
    EXPECT_EQ(log.text(), "plain");
}

}  // namespace
}  // namespace ostrel
