#include "server/shell/ProcessEntry.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "server/app/ServerMain.h"
#include "server/foundation/ErrorBox.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ProcessExit.h"
#include "server/foundation/ServerSettings.h"

namespace ostrel {
namespace {

// -1 until the server thread has a result.
std::atomic<int32_t> serverExitCode{-1};
pthread_t gMainThread;
// Sent by the server thread to the main thread once serverExitCode is set.
constexpr int kServerDoneSignal = SIGUSR2;

void serverThreadMain(int argc, char** argv) {
    int32_t code = 9999;
    try {
        code = serverMain(argc, argv);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[WinMain] serverMain 예외 발생: %s", e.what());
        std::fprintf(stderr, "[ERROR] %s\n", e.what());
    } catch (...) {
        logLine(LogLevel::Error, "[WinMain] serverMain 알 수 없는 예외 발생");
    }
    serverExitCode.store(code);
    ::pthread_kill(gMainThread, kServerDoneSignal);
}

// The start-error text for a code; empty for codes without their own text.
const char* startErrorTextFor(int code) {
    switch (code) {
        case 1001:
        case 1002: return "잘못된 실행 인자입니다.";
        case 1011: return "설정 파일을 찾을 수 없습니다.\n\nconf/serv.conf 파일을 확인해주세요.";
        case 1012: return "설정 파일 형식이 올바르지 않습니다.\n\nconf/serv.conf 내용을 확인해주세요.";
        case 1104: return "필수 디렉토리를 생성할 수 없습니다.\n\n설치 경로의 쓰기 권한을 확인해주세요.";
        case 1302: return "서버 포트를 열 수 없습니다.\n\n포트가 이미 사용 중이거나 네트워크 오류입니다.";
        default: return "";
    }
}

[[noreturn]] void showStartErrorAndExit(int code) {
    if (code == 1) endProcess(0);  // the help text was printed
    std::string text = startErrorTextFor(code);
    if (text.empty()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "서버 시작에 실패했습니다.\n\n오류 코드: %d", code);
        text = buf;
    }
    showErrorBox("Ostrel 시작 오류", text);
    endProcess(code);
}

}  // namespace

int runProcess(int argc, char** argv) {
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

    std::thread(serverThreadMain, argc, argv).detach();

    for (;;) {
        int sig = 0;
        if (::sigwait(&signals, &sig) != 0) continue;
        if (sig != kServerDoneSignal) {
            logLine(LogLevel::Summary, "[main] signal %d: shutting down", sig);
            endProcess(0);
        }
        int32_t code = serverExitCode.load();
        if (code >= 0 && !serverStarted.load()) showStartErrorAndExit(code);
    }
}

}  // namespace ostrel
