/*
 * Runs serverMain on a detached thread and publishes its result through one atomic that other
 * threads may poll.
 */
#include "server/shell/ServerThread.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "server/app/ServerMain.h"
#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

// -1 means that no result is stored yet, so readers test for >= 0.
std::atomic<int32_t> gExitCode{-1};

void serverThreadMain(int argc, char** argv, void (*onDone)()) {
    // Stays the exit code when serverMain throws.
    int32_t code = 9999;
    try {
        code = serverMain(argc, argv);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[WinMain] serverMain 예외 발생: %s", e.what());
        std::fprintf(stderr, "[ERROR] %s\n", e.what());
    } catch (...) {
        logLine(LogLevel::Error, "[WinMain] serverMain 알 수 없는 예외 발생");
    }
    // Stored before onDone, so a thread woken by it already finds the code.
    gExitCode.store(code);
    if (onDone) onDone();
}

}  // namespace

void startServerThread(int argc, char** argv, void (*onDone)()) {
    std::thread(serverThreadMain, argc, argv, onDone).detach();
}

int32_t serverExitCode() { return gExitCode.load(); }

int32_t failedStartCode() {
    const int32_t code = gExitCode.load();
    return code >= 0 && !serverStartupComplete.load() ? code : -1;
}

}  // namespace ostrel
