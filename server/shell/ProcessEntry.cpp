#include "server/shell/ProcessEntry.h"

#include <pthread.h>
#include <signal.h>

#include "server/foundation/Logger.h"
#include "server/foundation/ProcessExit.h"
#include "server/shell/DesktopShell.h"
#include "server/shell/ServerThread.h"
#include "server/shell/StartError.h"

namespace ostrel {
namespace {

pthread_t gMainThread;
// Sent by the server thread to the main thread once its exit code is stored.
constexpr int kServerDoneSignal = SIGUSR2;

void wakeMainThread() { ::pthread_kill(gMainThread, kServerDoneSignal); }

[[noreturn]] void runHeadless(int argc, char** argv) {
    // Blocked here, so every thread started from now on inherits the mask and only this
    // thread takes the signals, through sigwait.
    // SIGINT and SIGHUP stay ignored when the parent ignores them (nohup, background jobs).
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, kServerDoneSignal);
    for (int sig : {SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&signals, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    gMainThread = ::pthread_self();

    startServerThread(argc, argv, wakeMainThread);

    for (;;) {
        int sig = 0;
        if (::sigwait(&signals, &sig) != 0) continue;
        if (sig != kServerDoneSignal) {
            logLine(LogLevel::Summary, "[main] signal %d: shutting down", sig);
            endProcess(0);
        }
        if (int32_t code = failedStartCode(); code >= 0) showStartErrorAndExit(code);
        // The server thread ended after its start-up: nothing serves any more.
        if (serverExitCode() >= 0) endProcess(serverExitCode());
    }
}

}  // namespace

int runProcess(int argc, char** argv) {
    if (openDesktop()) runDesktop(argc, argv);
    runHeadless(argc, argv);
}

}  // namespace ostrel
