// The body of the server thread: command line, configuration, log, the HTTP server's port,
// runtime properties, start-up summary, library log hooks, initialisation.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel {

// Returns an exit code only when start-up fails (1 after the help text, 1001 unknown
// option, 1002 "--conf" without a path, 1011 no readable configuration, or the code of an
// AppInitException); once the server runs it never returns. Other errors are thrown.
int32_t serverMain(int argc, char** argv);

// Set by serverMain once the whole start-up has run (the tunnel start included), later than
// serverStarted, which initApp sets as soon as the HTTP server serves. A start-up failure
// before this point is reported to the user.
extern std::atomic<bool> serverStartupComplete;

}  // namespace ostrel
