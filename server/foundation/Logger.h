// The process-wide logger: one coloured line per call, no time stamp, no lock.
//
// Levels: 1 error, 2 warning (default threshold), 3 start-up summary, 4 information
// (--verbose), 5 tunnel detail, 6 start-up steps, 7 inference libraries, 8 per-token
// trace, 9 debug (--developer). Outside text must only ever be an argument, never the format.
#pragma once

#include <cstdint>
#include <cstdio>

namespace ostrel {

// Writes escape, text, reset and a line feed, then flushes. Returns the formatted length, or 0.
int32_t logLine(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As logLine, without the line end and without the flush.
int32_t logText(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the text to the output (standard output while none is set), without colour.
void logWrite(const char* text);
void logFlush();

void setLogEnabled(bool enabled);
void setLogLevel(int32_t threshold);
// A null stream is ignored.
void setLogOutput(FILE* stream);
// Writes the level's colour escape; nothing when the level is above the threshold.
void writeLevelColour(int32_t level);

// True when a line of this level would be written (for callers that build costly arguments).
bool logEnabledFor(int32_t level);
int32_t logThreshold();

}  // namespace ostrel
