// Helpers for tests that drive GTK and WebKitGTK on a private Xvfb display.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace ostrel::test
