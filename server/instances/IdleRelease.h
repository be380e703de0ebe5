// The idle-release pass: unloads the engines of idle instances whose release policy
// "idle:N" has expired.
#pragma once

#include <cstdint>

namespace ostrel {

// One pass over the registered instances (nothing while the registry is absent), with the
// wall clock (nowMs) read once. Policy parse warnings never escape; other errors do.
void releaseIdleInstances();
// The same pass with `now` (wall-clock milliseconds since 1970) as the current time.
void releaseIdleInstances(int64_t now);

}  // namespace ostrel
