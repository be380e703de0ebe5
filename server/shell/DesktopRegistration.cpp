#if OSTREL_HAVE_DESKTOP
#include "server/shell/DesktopRegistration.h"

#include <glib.h>

#include <atomic>
#include <thread>
#include <utility>

#include "server/cloud/Registration.h"
#include "server/cloud/RtcLifecycle.h"
#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

// The cloud exchange itself (registerOstrel); the tunnel is started by the result's handling.
std::atomic<RegisterBoxFn> gRegisterBox{registerOstrel};
const ShellPages* gPages = nullptr;
std::function<void(const WindowRequest&)> gOpenWindow;

// A result on its way to the GUI thread; freed by glib once delivered, or with its source
// when it cannot be.
struct PendingResult {
    RegistrationResult result;
    std::string fallbackUri;
};

gboolean deliverResult(gpointer data) {
    const auto* pending = static_cast<const PendingResult*>(data);
    if (gPages && gOpenWindow) {
        RegistrationActions actions{[] { std::thread([] { startRtcClient(); }).detach(); }, gOpenWindow};
        handleRegistrationResult(pending->result, pending->fallbackUri, *gPages, actions);
    }
    return G_SOURCE_REMOVE;
}

void freeResult(gpointer data) { delete static_cast<PendingResult*>(data); }

void runRegistration(std::string fallbackUri, const char* logText) {
    logLine(LogLevel::Info, "%s", logText);
    auto* pending = new PendingResult{gRegisterBox.load()(), std::move(fallbackUri)};
    // An idle source, never g_main_context_invoke: that would run the handler right here when
    // the GUI thread happens not to hold the context.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, deliverResult, pending, freeResult);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace

void setRegisterBox(RegisterBoxFn registerBox) {
    gRegisterBox.store(registerBox ? registerBox : registerOstrel);
}

void setRegistrationTargets(const ShellPages* pages, std::function<void(const WindowRequest&)> openWindow) {
    gPages = pages;
    gOpenWindow = std::move(openWindow);
}

void startRegistration(const std::string& fallbackUri) {
    std::thread(runRegistration, fallbackUri, "[mainWin] processingAppIDRegistration: registerOstrel 시도").detach();
}

void startBackgroundRegistration() {
    std::thread(runRegistration, gPages ? gPages->cloudRegister() : std::string(),
                "[mainWin] processingAppIDRegistrationAsync: registerOstrel 시도(백그라운드)")
        .detach();
}

}  // namespace ostrel
#endif
