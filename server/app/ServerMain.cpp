/*
 * Takes the server from command line to running state on the calling thread, then keeps that
 * thread asleep for good. Options are parsed before the configuration is applied, so that they can
 * override it, and the port is taken before the log file is replaced or initApp runs. Steps that
 * fail return a code at once, and the local StartupLog then finishes the log on the way out. The
 * library hooks installed along the way send ggml and llama messages to the same log, using two
 * atomics for their settings.
 */
#include "server/app/ServerMain.h"

#include <ggml.h>
#include <llama.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "platform/CpuInfo.h"
#include "platform/CudaRuntime.h"
#include "platform/SocketStartup.h"
#include "server/app/AppInit.h"
#include "server/app/HttpServer.h"
#include "server/app/StartupLog.h"
#include "server/cloud/GatewayStatus.h"
#include "server/cloud/RtcLifecycle.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Files.h"
#include "server/foundation/LibraryLog.h"
#include "server/foundation/Logger.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerConf.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/StartupSummary.h"
#include "server/foundation/Text.h"

namespace ostrel {

std::atomic<bool> serverStartupComplete{false};

void ggmlLogCallback(ggml_log_level level, const char* text, void* userData);
void llamaLogCallback(ggml_log_level level, const char* text, void* userData);

namespace {

// Read by the library hooks on any thread; set once before the hooks are installed.
std::atomic<bool> gHookDeveloper{false};
// Starts at the same level serverMain uses when no option changes it.
std::atomic<int32_t> gHookLogLevel{2};

void printUsage() {
    std::printf("%s (v%s)\n", kProductName, kAppVersion);
    std::printf("--------------------------------------------------\n");
    std::printf("A runtime service that launches AI Nuvik instances\n");
    std::printf("Part of the Quendra platform.\n");
    std::printf("\nUsage:\n");
    std::printf("  ostrelsrv                        # Run in service mode\n");
    std::printf("  ostrelsrv --verbose              # Verbose logging\n");
    std::printf("  ostrelsrv --developer            # Developer mode\n");
    std::printf("  ostrelsrv --conf <path>          # Specify conf file\n");
    std::printf("  ostrelsrv help                   # This message\n");
    std::printf("\n");
    std::fflush(stdout);
}

void printBanner() {
    std::string banner;
    banner += std::string(56, ' ') + "\n";
    banner += std::string(60, ' ') + "\n";
    banner +=
        "   ██████  ██    ██ ███████ ███    ██ ██████  ██████   █████\n"
        "  ██    ██ ██    ██ ██      ████   ██ ██   ██ ██   ██ ██   ██\n"
        "  ██    ██ ██    ██ █████   ██ ██  ██ ██   ██ ██████  ███████\n"
        "  ██   ███ ██    ██ ██      ██  ██ ██ ██   ██ ██   ██ ██   ██\n"
        "   ███████  ██████  ███████ ██   ████ ██████  ██   ██ ██   ██\n";
    banner += std::string(81, ' ') + "\n";
    banner += std::string(kProductName) + " " + kAppVersion + "\n";
    banner += "Local execution layer for Quendra\n";
    banner += "\n";
    std::fputs(banner.c_str(), stdout);
    std::fflush(stdout);
}

// `userData` serves only as a yes/no flag here; the stream it points to is not written to. One
// library message may yield several log entries or none, depending on libraryLogPieces. The text
// is passed as an argument to "%s", so percent signs in it are not taken as formatting.
void writeLibraryPieces(LibraryLogSource source, ggml_log_level level, const char* text, void* userData) {
    for (const std::string& piece : libraryLogPieces(source, static_cast<int>(level), text, userData != nullptr,
                                                     gHookDeveloper.load(), gHookLogLevel.load()))
        logText(LogLevel::Library, "%s", piece.c_str());
}

// The code is both printed and returned, so serverMain can use it directly as its own result.
int32_t reportStartFailure(const AppInitException& e) {
    std::fprintf(stderr, "Application startup error: (ret=%d) %s\n", e.code, e.what());
    return e.code;
}

// The two atomics are stored before the callbacks are registered, so the first library message
// already sees the right values.
void installLogHooks(const ServerSettings& s) {
    gHookDeveloper.store(s.developer);
    gHookLogLevel.store(s.logLevel);
    // Non-null from level 5 up: developer mode (9) passes stderr, while the default (2) and
    // verbose (4) pass null.
    void* sink = s.logLevel >= 5 ? static_cast<void*>(stderr) : nullptr;
    ggml_log_set(ggmlLogCallback, sink);
    llama_log_set(llamaLogCallback, sink);
}

}  // namespace

void ggmlLogCallback(ggml_log_level level, const char* text, void* userData) {
    writeLibraryPieces(LibraryLogSource::Ggml, level, text, userData);
}

void llamaLogCallback(ggml_log_level level, const char* text, void* userData) {
    writeLibraryPieces(LibraryLogSource::Llama, level, text, userData);
}

int32_t serverMain(int argc, char** argv) {
    const int64_t startedMs = nowMs();
    serverStartTime.store(startedMs / 1000);

    // Recognised only as the first argument, and before anything is read, opened or logged.
    // Further along the line, "help" is skipped like any word without dashes.
    if (argc > 1 && std::string_view(argv[1]) == "help") {
        printUsage();
        return 1;
    }

    bool developer = false;
    int32_t logLevel = 2;
    std::string confText;
    // Options are applied from left to right and the last one to set the level wins: "--developer
    // --verbose" leaves developer mode on but the level at 4, while the reverse order gives 9.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Words without two leading dashes are ignored without a message, so "-verbose" has no
        // effect.
        if (!startsWith(arg, "--")) continue;
        std::string_view name = arg.substr(2);
        // Anything from a colon on is dropped, so "--verbose:x" counts as "verbose". Without a
        // colon, find returns npos and the whole name is kept.
        name = name.substr(0, name.find(':'));
        if (name == "verbose") {
            logLevel = 4;
        } else if (name == "developer") {
            developer = true;
            logLevel = 9;
        } else if (name == "conf") {
            if (i + 1 >= argc) {
                std::fputs("[ERROR] --conf requires a file path\n", stderr);
                return 1002;
            }
            try {
                // The increment consumes the path, so the loop does not read it as an option, even
                // if it starts with dashes. With several "--conf" options the last file's text is
                // used.
                confText = readFileToString(argv[++i]);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[ERROR] conf file read failed: %s\n", e.what());
                return 1011;
            }
        } else {
            std::fprintf(stderr, "[WARNING] Unknown argument: --%.*s\n", static_cast<int>(name.size()), name.data());
            return 1001;
        }
    }

    // Also taken when the file given with "--conf" is empty, so such a file falls back to the
    // default lookup instead of failing at once.
    if (confText.empty()) confText = loadServerConf().text;
    if (confText.empty()) {
        std::fputs("[ERROR] No conf file found. Use --conf <path> or place conf/serv.conf\n", stderr);
        return 1011;
    }
    const ConfMap conf = parseConfText(confText);
    // The command-line values are written after the configuration, in the same update, so they win
    // over anything applyServerConf sets for these two fields.
    updateSettings([&](ServerSettings& s) {
        applyServerConf(conf, s);
        s.developer = developer;
        s.logLevel = logLevel;
    });

    setLogEnabled(true);
    // From here lines are held back until begin. It is a local object, so each return below also
    // runs its destructor, which deals with the held lines if begin was not reached.
    StartupLog startupLog;
    if (logLevel > 0) setLogLevel(logLevel);
    printBanner();

    if (!platform::startSocketLayer()) {
        std::fputs("[main] WSAStartup() failed\n", stderr);
        return 1301;
    }

    // The port first (its address comes from the configuration alone): a start that cannot
    // have it, perhaps because a server runs in this very folder, leaves every file of the
    // folder as it was. Connections wait until initApp starts serving.
    {
        const ServerSettings settings = settingsSnapshot();
        try {
            listenHttpServer(settings.SERV_IP, settings.SERV_PORT);
        } catch (const AppInitException& e) {
            return reportStartFailure(e);
        }
    }
    // This empties the previous run's log, so it must stay after the port has been obtained: a
    // start that is refused the port keeps the old log.
    startupLog.begin();

    // A failure here is only logged as a warning; start-up goes on.
    if (!firstStartup()) logLine(LogLevel::Warn, "[main] firstStartup 실패 — 계속 진행합니다.");

    logStartupSummary(settingsSnapshot(), platform::logicalCpuCount(), platform::cudaRuntime());
    // Done before initApp, so that library messages during initialisation already pass through the
    // hooks.
    installLogHooks(settingsSnapshot());

    try {
        initApp();
    } catch (const AppInitException& e) {
        return reportStartFailure(e);
    }

    const ServerSettings s = settingsSnapshot();
    // Without export no RTC client is started, so the gateway status is set here: unregistered
    // when OSTREL_ID is empty, otherwise down.
    if (s.OSTREL_EXPORT) {
        startRtcClient();
    } else {
        logLine(LogLevel::Summary, "[RTC] OSTREL_EXPORT=false — RTC 클라이언트 미기동");
        gatewayStatus.store(s.OSTREL_ID.empty() ? kGatewayUnregistered : kGatewayDown);
    }

    logLine(LogLevel::Summary, "[init] startup done in %lld ms", static_cast<long long>(nowMs() - startedMs));
    serverStarted.store(true);
    serverStartupComplete.store(true);
    logLine(LogLevel::Summary, "[main] running... (Ctrl+C to stop)");
    // The function never leaves this loop, so its locals are not destroyed in a normal run; this
    // is why the log needs the explicit begin above.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

}  // namespace ostrel
