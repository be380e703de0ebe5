// The process-wide logger: one coloured line per call, no time stamp. Each call formats its
// whole text first and writes it with one write under the logger's lock, so lines from two
// threads never interleave. Outside text must only ever be an argument, never the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ostrel {

// A line's level. A line is written when its level is at most the threshold (2 by default,
// 4 with --verbose, 9 with --developer). Other numbers are allowed (LogLevel{0} and below are
// always written).
enum class LogLevel : int32_t {
    Error = 1,
    Warn = 2,
    Summary = 3,  // the start-up summary
    Info = 4,
    Tunnel = 5,   // tunnel detail
    Startup = 6,  // start-up steps
    Library = 7,  // lines of the inference libraries
    Trace = 8,    // per-token trace
    Debug = 9,
};

// Writes escape, text, reset and a line feed in one write, then flushes. Returns the formatted
// length, or 0.
int32_t logLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As logLine, without the line end and without the flush.
int32_t logText(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the text to the output (standard output while none is set), without colour.
void logWrite(const char* text);
void logFlush();

void setLogEnabled(bool enabled);
// Lines of levels up to `threshold` are written.
void setLogLevel(int32_t threshold);
// A null stream is ignored.
void setLogOutput(FILE* stream);
// From now on every write is kept in memory (at most kMaxHeldLogBytes, the rest dropped)
// instead of reaching the output, until releaseHeldLogLines.
void holdLogLines();
// Writes the kept text to `stream` and makes it the output (a null stream: the output stays
// as it was and gets the text), all under the logger's lock, so no line of another thread is
// lost or put out of order; then writes go to the output again.
void releaseHeldLogLines(FILE* stream);
inline constexpr size_t kMaxHeldLogBytes = size_t{4} << 20;
// Writes the level's colour escape; nothing when the level is above the threshold.
void writeLevelColour(LogLevel level);

// True when a line of this level would be written (for callers that build costly arguments).
bool logEnabledFor(LogLevel level);
int32_t logThreshold();

}  // namespace ostrel
