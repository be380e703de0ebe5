#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/DesktopSupport.h"
#include "server/shell/WebViewWindow.h"
#include "support/LoopbackListener.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

using test::evalInPage;
using test::spinUntil;

class WebViewWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override { ASSERT_TRUE(server_.start()); }

    std::string own(const std::string& page) const {
        return "http://localhost:" + std::to_string(server_.port()) + page;
    }

    // Opens `uri` and waits until that navigation has finished.
    void openAndWait(WebViewWindow& window, const std::string& uri, bool bar) {
        const int before = window.exists() ? window.finishedLoads() : 0;
        window.open({ShellWindowId::Main, uri, bar, 1200, 800, false});
        ASSERT_TRUE(spinUntil([&] { return window.exists() && window.finishedLoads() > before; })) << uri;
    }

    static std::string bars(WebViewWindow& window) {
        return evalInPage(window.view(), "document.querySelectorAll('#appTitlebar').length");
    }

    void post(WebViewWindow& window, const std::string& message) {
        evalInPage(window.view(), "window.chrome.webview.postMessage(" + quoted(message) + "); 1");
    }

    // The window's place on the screen and its size.
    static GdkRectangle geometry(WebViewWindow& window) {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window.window()));
        GdkRectangle r{};
        gdk_window_get_origin(w, &r.x, &r.y);
        r.width = gdk_window_get_width(w);
        r.height = gdk_window_get_height(w);
        return r;
    }
    static std::string text(const GdkRectangle& r) {
        return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
               std::to_string(r.height);
    }

    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("\\'") : std::string(1, c);
        return out + "'";
    }

    test::ServerProcess server_;
};

TEST_F(WebViewWindowTest, TitlebarOncePerDocumentAndOnlyWhereAsked) {
    ShellPages pages(server_.port(), "cloud.test");
    WebViewWindow window(pages, nullptr);

    openAndWait(window, own("/runtime_status.html"), true);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window.window())));
    EXPECT_FALSE(gtk_window_get_decorated(window.window()));
    EXPECT_EQ(bars(window), "1");
    EXPECT_EQ(evalInPage(window.view(),
                         "['_tbMin','_tbMax','_tbClose'].map(id => document.getElementById(id).textContent).join(' ')"),
              "\u2212 \u25A1 \u2715");
    EXPECT_EQ(evalInPage(window.view(), "getComputedStyle(document.querySelector('#appTitlebar span')).fontWeight"),
              "600");
    openAndWait(window, own("/runtime_status.html"), true);
    EXPECT_EQ(bars(window), "1");
    openAndWait(window, own("/runtime_status.html?again"), true);
    EXPECT_EQ(bars(window), "1");

    window.close();
    EXPECT_FALSE(window.exists());

    // A new window made without the bar: navigations that do not ask for it never get it;
    // the approval page, which asks for it, does.
    openAndWait(window, own("/runtime_status.html"), false);
    EXPECT_EQ(bars(window), "0");
    openAndWait(window, own("/product_info.html"), false);
    EXPECT_EQ(bars(window), "0");
    openAndWait(window, own("/runtime_status.html"), true);
    EXPECT_EQ(bars(window), "1");
}

TEST_F(WebViewWindowTest, MessagesObeyTheSenderRules) {
    ShellPages pages(server_.port(), "cloud.test");
    std::vector<std::string> seen;
    WebViewWindow window(pages, [&](WebViewWindow&, const WebMessage& m) {
        seen.push_back(std::to_string(static_cast<int>(m.kind)) + " " + m.target);
    });
    const std::string navForward = std::to_string(static_cast<int>(WebMessageKind::NavForward)) + " ";

    // A page of another origin (this server under another name): nothing is taken.
    openAndWait(window, "http://127.0.0.1:" + std::to_string(server_.port()) + "/runtime_status.html", false);
    for (const char* m : {"openExternal:https://x", "close", "navForward"}) post(window, m);
    // A frame inside an own page has no channel to the shell.
    openAndWait(window, own("/runtime_status.html"), false);
    evalInPage(window.view(),
               "var f = document.createElement('iframe'); f.srcdoc = '<script>try { "
               "window.webkit.messageHandlers.ostrelShell.postMessage(\"navBack\"); } catch (e) {} try { "
               "window.chrome.webview.postMessage(\"navBack\"); } catch (e) {}</script>'; "
               "document.body.appendChild(f); 1");
    for (const char* m : {"openExternal:file:///etc", "Resize:left", "resize:middle", "openExternal:HTTPS://x"})
        post(window, m);
    evalInPage(window.view(), "window.chrome.webview.postMessage({text: 'close'}); 1");
    post(window, "navForward");
    ASSERT_TRUE(spinUntil([&] { return !seen.empty() && seen.back() == navForward; }));
    const std::vector<std::string> expected = {
        std::to_string(static_cast<int>(WebMessageKind::OpenExternal)) + " HTTPS://x", navForward};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(window.exists());

    post(window, "registration_complete");
    ASSERT_TRUE(spinUntil([&] { return !window.exists(); }));
    EXPECT_EQ(seen.back(), std::to_string(static_cast<int>(WebMessageKind::RegistrationComplete)) + " ");
}

// A page being left is still judged by its own address: while the window's load of one of the
// server's pages waits (on a listener that never answers), a foreign page still shown in it is
// refused.
TEST_F(WebViewWindowTest, APageBeingLeftKeepsItsOwnAddress) {
    const test::LoopbackListener silent;
    const int ownPort = silent.port();

    ShellPages pages(ownPort, "cloud.test");
    std::vector<WebMessageKind> seen;
    WebViewWindow window(pages, [&](WebViewWindow&, const WebMessage& m) { seen.push_back(m.kind); });
    openAndWait(window, "http://127.0.0.1:" + std::to_string(server_.port()) + "/runtime_status.html", false);
    evalInPage(window.view(),
               "setInterval(() => { window.chrome.webview.postMessage('openExternal:https://x');"
               " window.chrome.webview.postMessage('navForward'); }, 20); 1");
    window.open({ShellWindowId::Main, "http://localhost:" + std::to_string(ownPort) + "/runtime_status.html", false,
                 1200, 800, false});
    spinUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(evalInPage(window.view(), "location.port"), std::to_string(server_.port())) << "still the old page";
    EXPECT_TRUE(seen.empty()) << seen.size() << " messages taken";
    window.close();
}

// The server's pages open without the injected bar, so their own header moves and closes the
// frameless window: a press on it (not on a link) starts the move, its buttons post their messages.
TEST_F(WebViewWindowTest, OwnPagesHeaderMovesAndClosesTheWindow) {
    ShellPages pages(server_.port(), "cloud.test");
    std::vector<WebMessageKind> seen;
    WebViewWindow window(pages, [&](WebViewWindow&, const WebMessage& m) { seen.push_back(m.kind); });
    for (const char* page : {"/runtime_status.html", "/product_info.html"}) {
        openAndWait(window, own(page), false);
        EXPECT_EQ(evalInPage(window.view(),
                             "[...document.querySelectorAll('header.top [data-window]')]"
                             ".map(b => b.dataset.window + b.textContent).join(' ')"),
                  "minimize\u2212 maximize\u25A1 close\u2715")
            << page;
    }
    evalInPage(window.view(),
               "document.querySelector('header.top nav a').dispatchEvent(new MouseEvent('mousedown', "
               "{bubbles: true})); 1");
    // A real press on the brand, held until the move has begun, so the move ends with its release.
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window.window()))));
    const std::string brand = evalInPage(
        window.view(),
        "(r => Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2))"
        "(document.querySelector('header.top .brand').getBoundingClientRect())");
    ASSERT_EQ(std::system(("xdotool mousemove --window " + xid + " " + brand + " mousedown 1").c_str()), 0);
    ASSERT_TRUE(spinUntil([&] { return !seen.empty(); }));
    ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
    evalInPage(window.view(), "document.querySelector('[data-window=close]').click(); 1");
    ASSERT_TRUE(spinUntil([&] { return !window.exists(); }));
    EXPECT_EQ(seen, (std::vector<WebMessageKind>{WebMessageKind::DragStart, WebMessageKind::Close}));
}

// A new window is centred on the screen (1600 x 1000 here) at its size; a reused one keeps its
// size and place; "Open Ostrel"'s refit sizes and centres it again.
TEST_F(WebViewWindowTest, CentredWhenMadeOrRefitAndKeptOnReuse) {
    ShellPages pages(server_.port(), "cloud.test");
    WebViewWindow window(pages, nullptr);
    const auto placedAt = [&](const std::string& expected) {
        return spinUntil([&] { return text(geometry(window)) == expected; }, std::chrono::seconds(30));
    };

    openAndWait(window, own("/runtime_status.html"), false);
    GtkWindow* const made = window.window();
    EXPECT_STREQ(gtk_window_get_title(made), "Ostrel");
    EXPECT_STREQ(gtk_window_get_icon_name(made), "applications-system");
    EXPECT_TRUE(placedAt("200,100 1200x800")) << text(geometry(window));

    window.refit(1080, 680);
    EXPECT_TRUE(placedAt("260,160 1080x680")) << text(geometry(window));
    openAndWait(window, own("/product_info.html"), false);
    EXPECT_EQ(window.window(), made);
    EXPECT_TRUE(placedAt("260,160 1080x680")) << text(geometry(window));
}

// Ctrl with plus, minus or the wheel reaches the page as ordinary input and never zooms it.
TEST_F(WebViewWindowTest, KeyboardAndWheelNeverZoom) {
    ShellPages pages(server_.port(), "cloud.test");
    WebViewWindow window(pages, nullptr);
    openAndWait(window, own("/runtime_status.html"), false);
    // The page has the view's whole width before it is taken as the unzoomed one.
    const auto pageWidth = [&] { return evalInPage(window.view(), "window.innerWidth"); };
    ASSERT_TRUE(spinUntil([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(window.window())) &&
               pageWidth() == std::to_string(gtk_widget_get_allocated_width(GTK_WIDGET(window.view())));
    })) << pageWidth();
    const std::string width = pageWidth();
    evalInPage(window.view(),
               "window.ctrlKeys = 0; window.ctrlWheels = 0;"
               "document.addEventListener('keydown', e => { if (e.ctrlKey && e.key !== 'Control') ctrlKeys++; });"
               "document.addEventListener('wheel', e => { if (e.ctrlKey) ctrlWheels++; }); 1");
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window.window()))));
    const auto xdotool = [](const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; };
    const auto seen = [&](const char* counter, int count) {
        return spinUntil(
            [&] { return evalInPage(window.view(), counter + (" >= " + std::to_string(count))) == "true"; });
    };
    ASSERT_TRUE(xdotool("windowfocus --sync " + xid + " mousemove --window " + xid + " 300 300"));
    // One input at a time, each seen by the page before the next, so that what arrives does not
    // depend on how a loaded machine batches them. At least each one sent (a loaded X server
    // may repeat a held key).
    int keys = 0;
    for (const char* key : {"ctrl+plus", "ctrl+equal", "ctrl+KP_Add", "ctrl+minus"}) {
        ASSERT_TRUE(xdotool(std::string("key ") + key));
        ASSERT_TRUE(seen("ctrlKeys", ++keys)) << key << ": " << evalInPage(window.view(), "ctrlKeys");
    }
    ASSERT_TRUE(xdotool("keydown ctrl"));
    int wheels = 0;
    for (const char* button : {"4", "4", "5"}) {
        EXPECT_TRUE(xdotool(std::string("click ") + button));
        EXPECT_TRUE(seen("ctrlWheels", ++wheels))
            << "button " << button << ": " << evalInPage(window.view(), "ctrlWheels");
    }
    ASSERT_TRUE(xdotool("keyup ctrl"));
    EXPECT_EQ(webkit_web_view_get_zoom_level(window.view()), 1.0);
    EXPECT_EQ(pageWidth(), width);
    EXPECT_EQ(evalInPage(window.view(), "window.visualViewport.scale"), "1");
}

// Moves and sizes started by the page follow the pointer until the button is released: a
// press on the injected bar moves the window; "resize:<edge>" sizes it from that edge. (Without
// a window manager, as here, GDK carries the drag out itself.)
TEST_F(WebViewWindowTest, PageStartedMovesAndResizesFollowThePointer) {
    ShellPages pages(server_.port(), "cloud.test");
    std::vector<WebMessageKind> seen;
    WebViewWindow window(pages, [&](WebViewWindow&, const WebMessage& m) { seen.push_back(m.kind); });
    openAndWait(window, own("/runtime_status.html"), true);
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window.window()))));

    const struct {
        const char* message;  // empty: the bar's own press
        int pressY;           // where the button goes down, from the window's top
        int dx, dy;           // pointer travel
        GdkRectangle change;  // expected change of origin and size
        WebMessageKind kind;
    } cases[] = {
        {"", 19, 100, 50, {100, 50, 0, 0}, WebMessageKind::DragStart},
        {"resize:bottomright", 300, 60, 40, {0, 0, 60, 40}, WebMessageKind::Resize},
        {"resize:left", 300, -50, 10, {-50, 0, 50, 0}, WebMessageKind::Resize},
        {"resize:top", 300, 10, -30, {0, -30, 0, 30}, WebMessageKind::Resize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const GdkRectangle before = geometry(window);
        seen.clear();
        ASSERT_EQ(
            std::system(
                ("xdotool mousemove --window " + xid + " 300 " + std::to_string(c.pressY) + " mousedown 1").c_str()),
            0);
        if (*c.message) post(window, c.message);
        ASSERT_TRUE(spinUntil([&] { return !seen.empty(); }));
        EXPECT_EQ(seen.back(), c.kind);
        // Two steps, as a hand moves.
        const std::string move = "xdotool mousemove_relative -- " + std::to_string(c.dx / 2) + " " +
                                 std::to_string(c.dy / 2) + " mousemove_relative -- " +
                                 std::to_string(c.dx - c.dx / 2) + " " + std::to_string(c.dy - c.dy / 2);
        ASSERT_EQ(std::system(move.c_str()), 0);
        const GdkRectangle expected{before.x + c.change.x, before.y + c.change.y, before.width + c.change.width,
                                    before.height + c.change.height};
        const bool followed = spinUntil([&] { return text(geometry(window)) == text(expected); });
        ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
        EXPECT_TRUE(followed) << text(before) << " -> " << text(geometry(window)) << ", expected " << text(expected);
    }
}

// The bar's maximise button, pressed twice, maximises the window and gives it back its size.
TEST_F(WebViewWindowTest, MaximizeTwiceRestoresThePreviousSize) {
    test::WindowManager manager;
    ASSERT_TRUE(manager.waitUntilRunning());
    ShellPages pages(server_.port(), "cloud.test");
    WebViewWindow window(pages, nullptr);
    openAndWait(window, own("/runtime_status.html"), true);
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    // The manager has placed and mapped the window (the map comes after the placement).
    ASSERT_TRUE(spinUntil([&] {
        return !(gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window.window()))) &
                 GDK_WINDOW_STATE_WITHDRAWN) &&
               geometry(window).width == 1200 && geometry(window).height == 800;
    })) << text(geometry(window));
    // Its place may still follow the map: take it once it has held for a second and a half.
    std::string placed = text(geometry(window));
    auto heldSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(spinUntil([&] {
        const std::string now = text(geometry(window));
        if (now != placed) {
            placed = now;
            heldSince = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - heldSince > std::chrono::milliseconds(1500);
    }));
    const GdkRectangle before = geometry(window);

    evalInPage(window.view(), "document.getElementById('_tbMax').click(); 1");
    EXPECT_TRUE(spinUntil([&] {
        return gtk_window_is_maximized(window.window()) && text(geometry(window)) == text(area);
    })) << text(geometry(window))
        << ", work area " << text(area);
    // Maximised, the window has no edges to drag: a press 3 px inside its right edge is the page's.
    evalInPage(window.view(), "window.edgePresses = 0; addEventListener('mousedown', () => edgePresses++); 1");
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window.window()))));
    ASSERT_EQ(std::system(("xdotool mousemove --window " + xid + " " + std::to_string(area.width - 3) + " 300 click 1")
                              .c_str()),
              0);
    EXPECT_TRUE(spinUntil([&] { return evalInPage(window.view(), "edgePresses") == "1"; }));
    evalInPage(window.view(), "document.getElementById('_tbMax').click(); 1");
    EXPECT_TRUE(spinUntil([&] {
        return !gtk_window_is_maximized(window.window()) && text(geometry(window)) == text(before);
    })) << text(geometry(window))
        << ", before " << text(before);
}

// Leaves a picture of the main window on the runtime status page for a person to look at.
TEST_F(WebViewWindowTest, ScreenshotOfTheMainWindow) {
    ShellPages pages(server_.port(), "cloud.test");
    WebViewWindow window(pages, nullptr);
    openAndWait(window, own("/runtime_status.html"), false);
    window.refit(1080, 680);
    // The refit has reached the window and the page shows the server's values.
    ASSERT_TRUE(spinUntil([&] { return geometry(window).width == 1080 && geometry(window).height == 680; }))
        << text(geometry(window));
    ASSERT_TRUE(spinUntil([&] {
        return evalInPage(window.view(), "document.getElementById('server-status').textContent") == "Running";
    })) << evalInPage(window.view(), "document.getElementById('server-status').textContent");

    struct Shot {
        cairo_surface_t* surface = nullptr;
        bool done = false;
    } shot;
    webkit_web_view_get_snapshot(
        window.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Shot*>(data);
            out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            out->done = true;
        },
        &shot);
    ASSERT_TRUE(spinUntil([&] { return shot.done; }));
    ASSERT_NE(shot.surface, nullptr);
    EXPECT_GE(cairo_image_surface_get_width(shot.surface), 1000);
    const std::filesystem::path dir = OSTREL_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "main-window-runtime-status.png").string();
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot.surface);
    EXPECT_GT(std::filesystem::file_size(file), 10000u);
}

}  // namespace
}  // namespace ostrel
