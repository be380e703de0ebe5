// The application's initialisation, run once by serverMain after the port, the
// configuration, the log and the runtime properties are in place.
#pragma once

namespace ostrel {

// Creates the working folders and empty registries where missing, recovers interrupted
// downloads, fills the holders eventManager, nuvikManager (every listed instance registered)
// and tcpServer (started: the listener serverMain opened begins to serve only here), records
// "Server started", reports the media engine and starts the idle-release watcher
// (startIdleWatcher). Throws AppInitException 1104 (a working folder cannot be created) or
// 1302 (the HTTP server cannot be created or started).
void initApp();

// Logs and records whether the image-generation library is bound.
void reportMediaEngine();

}  // namespace ostrel
