#include "server/foundation/ProcessExit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <shared_mutex>

#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

std::shared_timed_mutex& writeGate() {
    static std::shared_timed_mutex gate;
    return gate;
}

}  // namespace

FileWriteScope::FileWriteScope() { writeGate().lock_shared(); }
FileWriteScope::~FileWriteScope() { writeGate().unlock_shared(); }

void endProcess(int code) {
    // A writer that hangs (or the caller holding a scope itself) must not keep the process alive.
    (void)writeGate().try_lock_for(std::chrono::seconds(5));
    logFlush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace ostrel
