// Processor information of the machine.
#pragma once

namespace ostrel::platform {

// Logical processors this process may run on (at least 1).
int logicalCpuCount();

}  // namespace ostrel::platform
