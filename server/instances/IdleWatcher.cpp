#include "server/instances/IdleWatcher.h"

#include <cstdlib>
#include <memory>

#include "server/instances/IdleRelease.h"
#include "server/instances/ReleaseWatcher.h"

namespace ostrel {
namespace {

// The running watcher. The exit handler registered before it starts runs before any static
// destructor.
std::unique_ptr<ReleaseWatcher> runningWatcher;

void stopWatcherAtExit() {
    if (runningWatcher) runningWatcher->stop();
}

}  // namespace

void startIdleWatcher() {
    static const bool exitHandlerRegistered = std::atexit(stopWatcherAtExit) == 0;
    (void)exitHandlerRegistered;
    runningWatcher = std::make_unique<ReleaseWatcher>(ReleaseWatcher::kDefaultInterval,
                                                      [] { releaseIdleInstances(); });
    runningWatcher->start();
}

void stopIdleWatcher() { stopWatcherAtExit(); }

}  // namespace ostrel
