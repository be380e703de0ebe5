// The server's one idle-release watcher: a ReleaseWatcher running releaseIdleInstances every
// ReleaseWatcher::kDefaultInterval. Start-up starts it; the shutdown route and an exit handler
// stop it, so no static object dies under its thread.
#pragma once

namespace ostrel {

// Starts a new watcher (one already there is stopped and replaced) and, the first time,
// registers the exit handler that stops it. A thread that cannot be created throws
// std::system_error.
void startIdleWatcher();
// Stops the watcher and joins its thread; nothing when none runs.
void stopIdleWatcher();

}  // namespace ostrel
