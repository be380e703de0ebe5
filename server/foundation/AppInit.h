// The application's initialisation, run once by serverMain after the configuration, the
// log and the runtime properties are in place.
#pragma once

namespace ostrel {

// Throws AppInitException (exit codes 1104 and 1302) when start-up cannot go on.
void initApp();

}  // namespace ostrel
