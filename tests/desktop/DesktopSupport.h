// Helpers for tests that drive GTK and WebKitGTK on a private Xvfb display.
#pragma once

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/TestEnv.h"

namespace ostrel::test {

// Turns the GLib main loop until `done` holds; false after `timeout`.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `script` in the page and returns its value as text ("<error: ...>" when it throws).
inline std::string evalInPage(WebKitWebView* view, const std::string& script) {
    struct Eval {
        bool done = false;
        std::string value;
    } eval;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* e = static_cast<Eval*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                e->value = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                e->value = std::string("<error: ") + (error ? error->message : "?") + ">";
                if (error) g_error_free(error);
            }
            e->done = true;
        },
        &eval);
    if (!spinUntil([&] { return eval.done; })) return "<timeout>";
    return eval.value;
}

// A window manager (openbox) on this test's display while the object lives. A bare Xvfb
// display has none, so nothing there maximises a window. Its files go to a folder of its own.
class WindowManager {
public:
    WindowManager() {
        gchar** env = g_get_environ();
        env = g_environ_setenv(env, "XDG_CONFIG_HOME", (home_ / "config").c_str(), TRUE);
        env = g_environ_setenv(env, "XDG_CACHE_HOME", (home_ / "cache").c_str(), TRUE);
        env = g_environ_setenv(env, "XDG_DATA_HOME", (home_ / "data").c_str(), TRUE);
        gchar* argv[] = {const_cast<gchar*>("openbox"), const_cast<gchar*>("--sm-disable"), nullptr};
        if (!g_spawn_async(nullptr, argv, env,
                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                       G_SPAWN_STDERR_TO_DEV_NULL),
                           nullptr, nullptr, &pid_, nullptr))
            pid_ = 0;
        g_strfreev(env);
    }
    ~WindowManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Waits until the manager has announced itself on the root window.
    bool waitUntilRunning(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        if (pid_ <= 0) return false;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!announced()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    static bool announced() {
        guchar* data = nullptr;
        gint length = 0;
        const gboolean found =
            gdk_property_get(gdk_get_default_root_window(), gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK"),
                             GDK_NONE, 0, 1, FALSE, nullptr, nullptr, &length, &data);
        g_free(data);
        return found && length > 0;
    }

    TempDir home_;
    GPid pid_ = 0;
};

}  // namespace ostrel::test
