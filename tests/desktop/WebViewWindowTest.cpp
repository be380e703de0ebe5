#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/DesktopSupport.h"
#include "server/shell/WebViewWindow.h"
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
    EXPECT_EQ(evalInPage(window.view(), "['_tbMin','_tbMax','_tbClose'].every(id => !!document.getElementById(id))"),
              "true");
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

// Leaves a picture of the main window on the runtime status page for a person to look at.
TEST_F(WebViewWindowTest, ScreenshotOfTheMainWindow) {
    ShellPages pages(server_.port(), "cloud.test");
    WebViewWindow window(pages, nullptr);
    openAndWait(window, own("/runtime_status.html"), false);
    window.refit(1080, 680);
    spinUntil([] { return false; }, std::chrono::milliseconds(1500));  // let the page render its data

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
