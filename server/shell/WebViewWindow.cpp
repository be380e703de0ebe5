/*
 * Runs one GTK window around a WebKit view and lets the page control it through string messages.
 * open() creates or reuses the window and starts a load, and the window is first shown when a load
 * finishes. A message goes from the page bridge to the shell bridge as a DOM event, then through
 * the script channel to scriptMessageThunk, interpretWebMessage and perform, which acts on the
 * window before it calls the owner. Presses on the window border take a separate path through
 * hitTest. GTK callbacks carry a raw pointer to the object, and destroyThunk clears the widget
 * pointers that exists() and open() rely on.
 */
#if OSTREL_HAVE_DESKTOP
#include "server/shell/WebViewWindow.h"

#include <utility>

#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

// The isolated script world that holds the message channel; page scripts cannot reach it.
constexpr const char* kShellWorld = "ostrel-shell";
// The name is also written out in kShellBridge as messageHandlers.ostrelShell; change both
// together or messages no longer arrive.
constexpr const char* kChannel = "ostrelShell";

// Page world, top frame: the call pages use. Only strings are passed on.
constexpr const char* kPageBridge = R"JS(
(function () {
  window.chrome = window.chrome || {};
  window.chrome.webview = window.chrome.webview || {};
  window.chrome.webview.postMessage = function (message) {
    if (typeof message !== 'string') return;
    document.dispatchEvent(new CustomEvent('ostrel-shell-message', { detail: message }));
  };
})();
)JS";

// Shell world, top frame: forwards the page's messages to the shell with the address of the
// document that sent them (the web view's address moves to the next page as soon as a load starts).
constexpr const char* kShellBridge = R"JS(
document.addEventListener('ostrel-shell-message', function (event) {
  if (typeof event.detail !== 'string') return;
  window.webkit.messageHandlers.ostrelShell.postMessage({ uri: location.href, message: event.detail });
});
)JS";

// Runs in the page's own world, since it posts through the window.chrome.webview of kPageBridge.
// The id check makes a second run on the same document do nothing, and a document without a body
// is left alone. A mousedown starts a drag only on the bar or its title, so that pressing a button
// still ends in a click.
constexpr const char* kTitlebarScript = R"JS(
(function () {
  if (document.getElementById('appTitlebar') || !document.body) return;
  var post = function (m) { window.chrome.webview.postMessage(m); };
  var bar = document.createElement('div');
  bar.id = 'appTitlebar';
  bar.style.cssText = 'position:fixed;top:0;left:0;right:0;width:100%;height:38px;background:#1e1e2e;' +
    'color:#fff;display:flex;flex-direction:row;align-items:center;padding:0 12px;z-index:99999;' +
    'user-select:none;-webkit-user-select:none;box-sizing:border-box;';
  var title = document.createElement('span');
  title.textContent = 'Ostrel';
  title.style.cssText = 'flex:1;font-size:13px;font-weight:600;';
  bar.appendChild(title);
  [['_tbMin', '\u2212', 'minimize'], ['_tbMax', '\u25A1', 'maximize'], ['_tbClose', '\u2715', 'close']]
    .forEach(function (b) {
      var button = document.createElement('button');
      button.id = b[0];
      button.textContent = b[1];
      button.style.cssText = 'background:transparent;border:none;color:#fff;font-size:16px;cursor:pointer;padding:0 8px;';
      button.addEventListener('click', function () { post(b[2]); });
      bar.appendChild(button);
    });
  bar.addEventListener('mousedown', function (e) {
    if (e.target === bar || e.target.tagName === 'SPAN') post('dragstart');
  });
  document.body.insertBefore(bar, document.body.firstChild);
})();
)JS";

// Values without a case, Client among them, come out as the bottom right corner, so callers must
// sort out Client before they start a drag.
GdkWindowEdge gdkEdge(HitCode code) {
    switch (code) {
        case HitCode::Left: return GDK_WINDOW_EDGE_WEST;
        case HitCode::Right: return GDK_WINDOW_EDGE_EAST;
        case HitCode::Top: return GDK_WINDOW_EDGE_NORTH;
        case HitCode::Bottom: return GDK_WINDOW_EDGE_SOUTH;
        case HitCode::TopLeft: return GDK_WINDOW_EDGE_NORTH_WEST;
        case HitCode::TopRight: return GDK_WINDOW_EDGE_NORTH_EAST;
        case HitCode::BottomLeft: return GDK_WINDOW_EDGE_SOUTH_WEST;
        default: return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
}

// The pointer's position on the screen, for drags started by a web message.
void pointerPosition(GtkWidget* widget, int* x, int* y) {
    *x = *y = 0;
    // Without a seat or a pointer the position stays 0, 0.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(pointer, nullptr, x, y);
}

// The string member `name` of a script object; false when it is absent or not a string.
bool stringMember(JSCValue* object, const char* name, std::string* out) {
    // The property comes back as a new reference and the converted text as a new allocation; both
    // are released here, on the failure path too.
    JSCValue* member = jsc_value_object_get_property(object, name);
    const bool isString = member && jsc_value_is_string(member);
    if (isString) {
        char* text = jsc_value_to_string(member);
        *out = text ? text : "";
        g_free(text);
    }
    if (member) g_object_unref(member);
    return isString;
}

// A null `world` means the page's own. Injection at document start puts the bridges in place
// before the page's scripts run, so a page can post from its first script on. Frames inside the
// page get neither bridge.
void addScript(WebKitUserContentManager* content, const char* source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The manager holds its own reference to the script.
    webkit_user_script_unref(script);
}

}  // namespace

// `pages` is kept by reference and must outlive the window.
WebViewWindow::WebViewWindow(const ShellPages& pages, MessageHandler onMessage)
    : pages_(pages), onMessage_(std::move(onMessage)) {}

// The signal handlers hold a raw pointer to this object, so the widgets have to go before it does.
WebViewWindow::~WebViewWindow() { close(); }

void WebViewWindow::open(const WindowRequest& request) {
    if (!window_) {
        create(request);
    } else {
        // The window may be minimised or behind others; a reused window is restored and raised
        // before it navigates.
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    }
    // Stored before the load starts, because onLoadChanged reads it when the load finishes.
    injectTitlebar_ = request.injectTitlebar;
    webkit_web_view_load_uri(view_, request.uri.c_str());
    // The web view names the page it loads at once, in the form its documents report.
    const char* requested = webkit_web_view_get_uri(view_);
    // Set anew on each open, so a later request that is no approval page withdraws the permission
    // of the earlier one. The address is taken from the view rather than the request because it is
    // compared with the location.href that the shell bridge sends.
    approvalOrigin_ = request.approvalPage && requested ? webOriginOf(requested) : std::string();
}

// Builds the window, the script channel and the view, in that order, and leaves the window hidden.
// The content manager must have its scripts and handler before the first load, which open() starts
// after this returns.
void WebViewWindow::create(const WindowRequest& request) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Ostrel");
    gtk_window_set_icon_name(GTK_WINDOW(window_), kShellIconName);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), request.width, request.height);
    centre(request.width, request.height);
    g_signal_connect(window_, "destroy", G_CALLBACK(destroyThunk), this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver. The signal detail must equal the registered channel name.
    g_signal_connect(content, (std::string("script-message-received::") + kChannel).c_str(),
                     G_CALLBACK(scriptMessageThunk), this);
    // Registered in the shell world alone: page scripts have no handler to call and must go
    // through the DOM event, where kShellBridge adds the sender's address.
    webkit_user_content_manager_register_script_message_handler_in_world(content, kChannel, kShellWorld);
    addScript(content, kPageBridge, nullptr);
    addScript(content, kShellBridge, kShellWorld);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // The view keeps the manager alive from here on.
    g_object_unref(content);
    g_signal_connect(view_, "load-changed", G_CALLBACK(loadChangedThunk), this);
    gtk_widget_add_events(GTK_WIDGET(view_), GDK_BUTTON_PRESS_MASK);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(buttonPressThunk), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Only the view is made visible; the window follows in onLoadChanged, so no blank window
    // appears while the page loads.
    gtk_widget_show(GTK_WIDGET(view_));
    shown_ = false;
    finishedLoads_ = 0;
}

// Takes the intended size instead of asking the window, which may not have it yet. On a 1920 x
// 1080 monitor at 0, 0 a 1200 x 800 window goes to 360, 140. Adding area.x and area.y keeps it on
// the chosen monitor when that one does not start at the desktop's origin.
void WebViewWindow::centre(int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some displays name no primary monitor; the first one serves then, and without a monitor the
    // window is left where it is.
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;  // the whole screen, panels included
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void WebViewWindow::refit(int width, int height) {
    if (!window_) return;
    // Comes first because the new size is meant for the normal state, not the maximised one.
    gtk_window_unmaximize(GTK_WINDOW(window_));
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    centre(width, height);
}

void WebViewWindow::close() {
    // Destroying emits "destroy", and destroyThunk sets window_ to null, so a second call does
    // nothing.
    if (window_) gtk_widget_destroy(window_);
}

void WebViewWindow::onLoadChanged(WebKitLoadEvent event) {
    // WebKit also reports a failed load as finished, so the window appears even when the page
    // could not be loaded.
    if (event != WEBKIT_LOAD_FINISHED) return;
    ++finishedLoads_;
    // Only the first finished load shows and raises the window; later navigations leave it as the
    // user has it.
    if (!shown_) {
        shown_ = true;
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    // Each finished load may be a new document without the bar, so the script is run every time
    // and checks for itself.
    if (injectTitlebar_)
        webkit_web_view_evaluate_javascript(view_, kTitlebarScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebViewWindow::onScriptMessage(const std::string& text, const std::string& senderUri) {
    // Only the top frame's document reaches the channel (see the bridges above).
    perform(interpretWebMessage(text, {senderUri, true}, pages_, approvalOrigin_));
}

void WebViewWindow::perform(const WebMessage& message) {
    if (message.kind == WebMessageKind::Ignored) return;
    // act() may close the window, so the owner's handler can be called with exists() false and
    // window() and view() null.
    act(message);
    if (onMessage_) onMessage_(*this, message);
}

void WebViewWindow::act(const WebMessage& message) {
    GtkWindow* win = GTK_WINDOW(window_);
    int x = 0, y = 0;
    switch (message.kind) {
        case WebMessageKind::Ignored: return;
        case WebMessageKind::DragStart:
            pointerPosition(window_, &x, &y);
            // A script message carries no button event, so the drag is started with button 1, the
            // pointer's present position and the current time.
            gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
            return;
        case WebMessageKind::Resize:
            if (gtk_window_is_maximized(win)) return;  // a maximised window has no edges to drag
            pointerPosition(window_, &x, &y);
            gtk_widget_grab_focus(window_);
            gtk_window_begin_resize_drag(win, gdkEdge(message.edge), 1, x, y, GDK_CURRENT_TIME);
            return;
        case WebMessageKind::Maximize:
            if (gtk_window_is_maximized(win)) {
                gtk_window_unmaximize(win);
            } else {
                gtk_window_maximize(win);
            }
            return;
        case WebMessageKind::Minimize: gtk_window_iconify(win); return;
        case WebMessageKind::Close:
        // Clears window_ and view_ before it returns; nothing after it may use them or `win`.
        case WebMessageKind::RegistrationComplete: close(); return;
        case WebMessageKind::NavBack:
            if (webkit_web_view_can_go_back(view_)) webkit_web_view_go_back(view_);
            return;
        case WebMessageKind::NavForward:
            if (webkit_web_view_can_go_forward(view_)) webkit_web_view_go_forward(view_);
            return;
        // Nothing to do on the window; perform() hands these to the owner next.
        case WebMessageKind::OpenExternal:
        case WebMessageKind::OpenFolder:
            break;
    }
}

bool WebViewWindow::onButtonPress(GdkEventButton* event) {
    // GTK sends double and triple clicks as extra events of their own type; only the plain press
    // of the left button may start a resize. Returning false passes the event on to the page.
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return false;
    // A maximised window is not sized: a press at its edge belongs to the page.
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) return false;
    int x = 0, y = 0;
    // The event's position is relative to the view, while hitTest needs it relative to the window
    // whose width and height it gets.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, static_cast<int>(event->x),
                                     static_cast<int>(event->y), &x, &y);
    const HitCode hit =
        hitTest(x, y, gtk_widget_get_allocated_width(window_), gtk_widget_get_allocated_height(window_));
    if (hit == HitCode::Client) return false;
    // Unlike the drags started by messages, this one has a real event and uses its screen position
    // and time.
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), gdkEdge(hit), 1, static_cast<int>(event->x_root),
                                 static_cast<int>(event->y_root), event->time);
    // Stops the event here, so the page does not also see the press that began the resize.
    return true;
}

void WebViewWindow::loadChangedThunk(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    static_cast<WebViewWindow*>(self)->onLoadChanged(event);
}

void WebViewWindow::scriptMessageThunk(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    // The value belongs to `result` and is not released here, unlike the members that stringMember
    // fetches.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::string message, uri;
    // Anything but an object with two string members, the form kShellBridge posts, is dropped
    // without a reply.
    if (!value || !jsc_value_is_object(value) || !stringMember(value, "message", &message) ||
        !stringMember(value, "uri", &uri))
        return;
    static_cast<WebViewWindow*>(self)->onScriptMessage(message, uri);
}

gboolean WebViewWindow::buttonPressThunk(GtkWidget*, GdkEventButton* event, gpointer self) {
    return static_cast<WebViewWindow*>(self)->onButtonPress(event) ? TRUE : FALSE;
}

// Runs for close() and also when the window is destroyed from outside, such as by the window
// manager. With the pointers cleared, the next open() creates a new window; finishedLoads_ keeps
// its count until then.
void WebViewWindow::destroyThunk(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->shown_ = false;
}

}  // namespace ostrel
#endif
