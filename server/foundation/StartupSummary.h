// The start-up summary of the log: bind address, identity, folders, processors and GPUs.
#pragma once

#include "platform/CudaRuntime.h"
#include "server/foundation/ServerSettings.h"

namespace ostrel {

// Writes the summary at level 3 and the two build lines at level 9.
void logStartupSummary(const ServerSettings& settings, int cpuCores, platform::CudaRuntime& cuda);

}  // namespace ostrel
