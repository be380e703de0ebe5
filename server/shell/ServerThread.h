// The server thread of the process and the watch on its start-up.
#pragma once

#include <cstdint>

namespace ostrel {

// Starts serverMain(argc, argv) on a detached thread. When it returns (or throws: 9999, with
// the level-1 log line), its code is stored and `onDone` runs on that thread.
void startServerThread(int argc, char** argv, void (*onDone)());

// -1 while serverMain runs; then its exit code.
int32_t serverExitCode();

// The code of a start-up that failed: serverMain ended before its start-up was complete.
// -1 while the start-up runs or after it completed.
int32_t failedStartCode();

}  // namespace ostrel
