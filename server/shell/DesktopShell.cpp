#include "server/shell/DesktopShell.h"

#include <cstdlib>

#if OSTREL_HAVE_DESKTOP
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/SingleInstanceLock.h"
#include "server/app/ServerMain.h"
#include "server/foundation/ErrorBox.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ProcessExit.h"
#include "server/foundation/ServerSettings.h"
#include "server/shell/DesktopRegistration.h"
#include "server/shell/ErrorDialog.h"
#include "server/shell/ServerThread.h"
#include "server/shell/ShellPages.h"
#include "server/shell/StartError.h"
#include "server/shell/TrayMenu.h"
#include "server/shell/WebViewWindow.h"

namespace ostrel {
namespace {

constexpr guint kTickMs = 500;

// GUI-thread state of the desktop program; lives until the process ends.
struct Desktop {
    std::optional<ShellPages> pages;
    std::optional<WebViewWindow> mainWindow;
    std::optional<WebViewWindow> productInfoWindow;
    AppIndicator* indicator = nullptr;
};

Desktop& desktop() {
    static Desktop* d = new Desktop;  // never destroyed: the process ends with _exit
    return *d;
}

ShellPages currentPages() {
    const ServerSettings s = settingsSnapshot();
    return ShellPages(s.SERV_PORT, s.CLOUD_API_HOST);
}

bool registered() { return !settingsSnapshot().OSTREL_ID.empty(); }

[[noreturn]] void exitApplication() {
    if (Desktop& d = desktop(); d.indicator) app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_PASSIVE);
    endProcess(0);
}

// Opens an address in the user's browser or file manager: one URI, no shell.
void launchUri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        logLine(LogLevel::Warn, "[shell] open failed: %s", error ? error->message : "unknown");
        if (error) g_error_free(error);
    }
}

void openWindow(const WindowRequest& request) {
    Desktop& d = desktop();
    WebViewWindow& window = request.window == ShellWindowId::Main ? *d.mainWindow : *d.productInfoWindow;
    window.open(request);
    if (request.refitMain) window.refit(1080, 680);
}

void onWebMessage(WebViewWindow&, const WebMessage& message) {
    switch (message.kind) {
        case WebMessageKind::RegistrationComplete:
            startBackgroundRegistration();
            return;
        case WebMessageKind::OpenExternal:
        case WebMessageKind::OpenFolder: launchUri(message.target); return;
        default: return;
    }
}

TrayActions trayActions() {
    return {openWindow, launchUri, [](const std::string& fallback) { startRegistration(fallback); },
            [] { exitApplication(); }};
}

void onMenuItem(GtkMenuItem*, gpointer id) {
    const ShellPages& pages = *desktop().pages;
    dispatchTrayCommand(GPOINTER_TO_INT(id), registered(), pages, trayActions());
}

// The menu of trayMenuItems(); `openItem` gets the "Open Ostrel" entry.
GtkWidget* buildMenu(GtkWidget** openItem) {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& item : trayMenuItems()) {
        GtkWidget* entry = item.id == kCmdSeparator ? gtk_separator_menu_item_new()
                                                    : gtk_menu_item_new_with_label(item.text.c_str());
        if (item.id != kCmdSeparator) g_signal_connect(entry, "activate", G_CALLBACK(onMenuItem), GINT_TO_POINTER(item.id));
        if (item.id == kCmdOpenOstrel) *openItem = entry;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
}

void addTrayIcon() {
    Desktop& d = desktop();
    d.indicator = app_indicator_new("ostrel", kShellIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(d.indicator, "Ostrel — 실행 중");
    GtkWidget* openItem = nullptr;
    app_indicator_set_menu(d.indicator, GTK_MENU(buildMenu(&openItem)));
    // Hosts that pass on a middle click (the indicator has no left click) open the window too.
    if (openItem) app_indicator_set_secondary_activate_target(d.indicator, openItem);
    app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Twice a second until start-up is complete: a failed start shows its box; the first tick
// after it registers an unregistered box.
gboolean onTick(gpointer) {
    if (int32_t code = failedStartCode(); code >= 0) showStartErrorAndExit(code);
    if (!serverStartupComplete.load()) return G_SOURCE_CONTINUE;
    *desktop().pages = currentPages();
    if (registered()) return G_SOURCE_REMOVE;
    if (!desktop().pages->hasCloud()) {
        logLine(LogLevel::Warn, "[mainWin] no usable CLOUD_API_HOST: on-screen registration skipped");
    } else {
        startRegistration(desktop().pages->cloudRegister());
    }
    return G_SOURCE_REMOVE;
}

gboolean onSignal(gpointer) {
    logLine(LogLevel::Summary, "[main] signal: shutting down");
    endProcess(0);
}

}  // namespace

// GTK sees no arguments: the server's command line reaches serverMain exactly as given.
bool openDesktop() { return gtk_init_check(nullptr, nullptr); }

void runDesktop(int argc, char** argv) {
    // Held until the process ends; the kernel releases it then, also after kill -9.
    static std::optional<platform::SingleInstanceLock> guard = platform::SingleInstanceLock::acquire(platform::singleInstanceLockPath());
    if (!guard) endProcess(0);  // another one runs in this session
    Desktop& d = desktop();
    setErrorBoxHandler(runErrorDialog);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, onSignal, nullptr);

    startServerThread(argc, argv, nullptr);

    // The port and host are read again once the server has loaded its settings.
    d.pages.emplace(currentPages());
    d.mainWindow.emplace(*d.pages, onWebMessage);
    d.productInfoWindow.emplace(*d.pages, onWebMessage);
    setRegistrationTargets(&*d.pages, openWindow);
    addTrayIcon();
    g_timeout_add(kTickMs, onTick, nullptr);
    gtk_main();
    exitApplication();
}

}  // namespace ostrel

#else

namespace ostrel {

bool openDesktop() { return false; }
void runDesktop(int, char**) { std::abort(); }

}  // namespace ostrel

#endif
