// A frameless window that shows one web page in a WebKitWebView.
//
// Created on first use, reused (brought forward and navigated) while it exists, created afresh
// after it was closed. Hidden until its first navigation has finished. Pages move, size and
// close the window through string web messages; a page that has no controls of its own gets
// the injected title bar ("appTitlebar") once per document. The object owns the GTK window
// (and through it the web view) until the window is destroyed. GUI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "server/shell/ShellPages.h"
#include "server/shell/TrayMenu.h"
#include "server/shell/WebMessage.h"

namespace ostrel {

// The icon of the tray and of every window: a theme icon name.
inline constexpr const char* kShellIconName = "applications-system";

class WebViewWindow {
public:
    // Every message that passes the sender rules of interpretWebMessage goes to `onMessage`
    // after the window has done its part (moves, sizes, history; "close" and
    // "registration_complete" close it). The owner opens addresses and folders.
    using MessageHandler = std::function<void(WebViewWindow&, const WebMessage&)>;

    WebViewWindow(const ShellPages& pages, MessageHandler onMessage);
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Creates the window (size at 96 DPI, centred on the whole primary monitor) or reuses it,
    // and navigates to request.uri. Each navigation takes the request's title-bar choice; a
    // reused window keeps its size and place.
    void open(const WindowRequest& request);
    // Restores, sizes to `width` x `height` and centres the existing window.
    void refit(int width, int height);
    void close();

    bool exists() const { return window_ != nullptr; }
    GtkWindow* window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    WebKitWebView* view() const { return view_; }
    // Finished navigations since the window was created.
    int finishedLoads() const { return finishedLoads_; }

private:
    void create(const WindowRequest& request);
    void onLoadChanged(WebKitLoadEvent event);
    void onScriptMessage(const std::string& text, const std::string& senderUri);
    void perform(const WebMessage& message);
    void act(const WebMessage& message);
    bool onButtonPress(GdkEventButton* event);
    void centre(int width, int height);

    static void loadChangedThunk(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void scriptMessageThunk(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean buttonPressThunk(GtkWidget*, GdkEventButton* event, gpointer self);
    static void destroyThunk(GtkWidget*, gpointer self);

    const ShellPages& pages_;
    MessageHandler onMessage_;
    GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list; cleared on "destroy"
    WebKitWebView* view_ = nullptr;  // a child of window_
    bool injectTitlebar_ = false;
    // The origin of the approval page that the window was last opened on; empty otherwise.
    std::string approvalOrigin_;
    bool shown_ = false;
    int finishedLoads_ = 0;
};

}  // namespace ostrel
