// Clocks: wall-clock and steady milliseconds, the UTC time stamp, elapsed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel {

// Wall-clock milliseconds since 1970 (jumps when the clock is set).
int64_t nowMs();
// Milliseconds of the steady clock, for intervals and time-outs.
int64_t steadyMs();
// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string nowIsoUtc();
// Whole milliseconds of the steady clock since `since`.
int64_t elapsedMs(std::chrono::steady_clock::time_point since);

}  // namespace ostrel
