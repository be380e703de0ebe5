/*
 * Checks how the result of a registration turns into a page in the main window and, on success,
 * into a running tunnel client. The first test replaces the exchange with a canned reply and
 * records which page is asked for and on which thread. The RegistrationFlow tests use the real
 * client and window against fake servers: a reply opens a page, a message from that page closes
 * the window and starts a background registration, and its success opens the status page. GTK work
 * happens on the test's thread, so waiting means turning the main loop with spinUntil; a plain
 * sleep would stall the flow.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopSupport.h"
#include "foundation/LogCapture.h"
#include "server/cloud/RtcLifecycle.h"
#include "server/foundation/RuntimeProperties.h"
#include "server/foundation/ServerSettings.h"
#include "server/shell/DesktopRegistration.h"
#include "server/shell/WebViewWindow.h"
#include "support/FakeCloud.h"
#include "support/FakeTunnel.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

// Atomic because fakeRegister may set it on a worker thread while the test reads it on the GUI
// thread.
std::atomic<bool> gRanOnGuiThread{false};
std::thread::id gGuiThread;
// Has no lock, so it may change only while no registration is running. The test sets it before a
// start and again only after the previous result has opened its page.
RegistrationResult gReply;

// Stands in for the blocking exchange with the cloud. It notes a call on the GUI thread, where
// such an exchange would freeze the window.
RegistrationResult fakeRegister() {
    if (std::this_thread::get_id() == gGuiThread) gRanOnGuiThread.store(true);
    return gReply;
}

// The exchange runs off the GUI thread; its result comes back through the main loop and
// opens the page it calls for.
TEST(DesktopRegistration, ResultOpensItsPageOnTheGuiThread) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gGuiThread = std::this_thread::get_id();
    const ShellPages pages(9090, "cloud.test");
    std::vector<std::string> opened;
    std::vector<bool> onGui;
    setRegisterBox(fakeRegister);
    // Records requests instead of opening windows. The title bar flag is folded into the text, so
    // one comparison covers both address and bar.
    setRegistrationTargets(&pages, [&](const WindowRequest& r) {
        onGui.push_back(std::this_thread::get_id() == gGuiThread);
        opened.push_back(r.uri + (r.injectTitlebar ? " bar" : " plain"));
    });

    // A pending approval of type "web" opens the address from the reply itself, with the title bar
    // added.
    gReply = {false, "pending_approval", "", "web", "https://cloud.test/approve?c=1"};
    startRegistration(pages.cloudRegister());
    ASSERT_TRUE(test::spinUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0], "https://cloud.test/approve?c=1 bar");

    // The background start takes no fallback address, so a failure must lead to the register page
    // taken from the shell pages.
    gReply = {false, "registration_failed", "refused", "", ""};
    startBackgroundRegistration();
    ASSERT_TRUE(test::spinUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1], "https://cloud.test/ostrel/register plain");

    // Success needs no address in the reply: the status page is built from the local port, here
    // 9090.
    gReply = {true, "", "", "", ""};
    startBackgroundRegistration();
    ASSERT_TRUE(test::spinUntil([&] { return opened.size() == 3; }));
    EXPECT_EQ(opened[2], "http://localhost:9090/runtime_status.html plain");

    // The two checks belong together: the pages are opened on the GUI thread, the exchange runs
    // away from it.
    EXPECT_EQ(onGui, std::vector<bool>(3, true));
    EXPECT_FALSE(gRanOnGuiThread.load());
    // Takes the fake out again, because the flow tests below rely on the real exchange and do not
    // set it themselves.
    setRegisterBox(nullptr);
}

// The whole flow against the fake cloud and the fake tunnel server: the real cloud client,
// the real main window and the real tunnel client; the pages come from a real server.
class RegistrationFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        // The web view trusts the fake cloud's certificate, as the cloud client trusts its CA.
        GError* error = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_files(test::testCa().localhostCert.c_str(),
                                                                 test::testCa().localhostKey.c_str(), &error);
        ASSERT_NE(cert, nullptr) << (error ? error->message : "");
        // The exception is made for a host name without a port, so it also covers the further
        // fakes that a test starts on other ports of localhost.
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), cert, "localhost");
        g_object_unref(cert);
    }

    void SetUp() override {
        // On success getcwd returns the buffer it was given, so comparing the two pointers is the
        // check for failure.
        ASSERT_EQ(::getcwd(savedDir_, sizeof savedDir_), savedDir_);
        ASSERT_TRUE(server_.start());
        // Relative paths resolve inside dir_ from here on, so this must come before the work
        // folder and the properties file are made.
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
        ensureWorkDir();
        writeInitialRuntimeProperties("app-1", "2026-01-01T00:00:00");
        loadRuntimeProperties();
        // SERV_PORT is the real server's port: the status page is loaded from it, and the tunnel
        // hello must carry it.
        updateSettings([&](ServerSettings& s) {
            s.CLOUD_API_HOST = cloud_.hostSetting();
            s.SERV_PORT = server_.port();
            s.SERV_IP = "127.0.0.1";
        });
        pages_.emplace(server_.port(), cloud_.hostSetting());
        // Connects the page to the next step: its completion message starts the second, background
        // registration.
        window_.emplace(*pages_, [](WebViewWindow&, const WebMessage& m) {
            if (m.kind == WebMessageKind::RegistrationComplete) startBackgroundRegistration();
        });
        // The lambda and the pages pointer refer to this fixture, so TearDown has to clear them
        // before the fixture goes.
        setRegistrationTargets(&*pages_, [this](const WindowRequest& r) { window_->open(r); });
        cloud_.on("/ostrel/register", [](const test::FakeRequest&) {
            return test::FakeReply::http(200, "<html><body><h1>Register this box</h1></body></html>",
                                         {{"Content-Type", "text/html"}});
        });
    }

    // The order matters: the client stops first, then the targets are cleared so that a late
    // result finds no window to open, and then the window goes.
    void TearDown() override {
        stopRtcClient(false);
        setRegistrationTargets(nullptr, nullptr);
        window_.reset();
        ASSERT_EQ(::chdir(savedDir_), 0);
    }

    // Waits until the main window shows `uri`.
    bool waitForPage(const std::string& uri) {
        return test::spinUntil([&] {
            // The window may close and open again during a wait, so its existence is checked on
            // every turn before its view is used. A finished load is required too, because a web
            // view reports an address as soon as loading begins.
            if (!window_->exists() || window_->finishedLoads() == 0) return false;
            const char* shown = webkit_web_view_get_uri(window_->view());
            return shown && uri == shown;
        });
    }
    std::string inPage(const std::string& script) { return test::evalInPage(window_->view(), script); }
    // Gives the number of title bars as text, hence the comparisons with "0" and "1".
    std::string bars() { return inPage("document.querySelectorAll('#appTitlebar').length"); }

    // A page whose button reports the end of the registration.
    static test::FakeReply approvalPage(const test::FakeRequest&) {
        return test::FakeReply::http(
            200,
            "<html><body><button id=approve onclick=\"window.chrome.webview.postMessage('registration_complete')\">"
            "Approve</button></body></html>",
            {{"Content-Type", "text/html"}});
    }
    // The first registration waits for approval at `authUrl`, the next one succeeds.
    void replyPendingThenApproved(const std::string& authUrl) {
        // The first body carries an approval address and no identity. The second has retcode 0 and
        // the id, token and tunnel host with which the client can log in.
        replyToRegistration(
            {R"({"retcode":5,"retdesc":"approve it","data":{"auth":{"type":"web","url":")" + authUrl + R"("}}})",
             R"({"retcode":0,"data":{"ostrelId":"box-1","ostrel_api_key":"key","ostrelToken":"tok","rtsHost":")" +
                 tunnel_.hostSetting() + R"("}})"});
    }

    // Serves the bodies in order and repeats the last one: with A and B, three requests get A, B
    // and B. At least one body is needed, as the handler reads the front without a check.
    void replyToRegistration(std::vector<std::string> bodies) {
        // Shared ownership keeps the list alive after this method returns and lets copies of the
        // handler use the same position in it.
        auto left = std::make_shared<std::vector<std::string>>(std::move(bodies));
        cloud_.on("/ostrel/api/registerOstrel", [left](const test::FakeRequest&) {
            std::string body = left->front();
            if (left->size() > 1) left->erase(left->begin());
            return test::FakeReply::http(200, body);
        });
    }

    char savedDir_[4096] = {};
    test::TempDir dir_;
    test::EnvOverride trust_{"SSL_CERT_FILE", test::testCa().caFile.string()};
    test::LogCapture log_{4};
    test::FakeCloud cloud_;
    test::FakeTunnel tunnel_;
    test::ServerProcess server_;
    std::optional<ShellPages> pages_;
    // Declared after pages_, from which it is built, so it is destroyed first.
    std::optional<WebViewWindow> window_;
};

TEST_F(RegistrationFlow, RefusalOpensTheCloudRegisterPageWithoutTheBar) {
    replyToRegistration({R"({"retcode":7,"retdesc":"this box is banned"})"});
    // The address passed in is the fallback, which a refusal opens.
    startRegistration(pages_->cloudRegister());
    ASSERT_TRUE(waitForPage(pages_->cloudRegister())) << log_.text();
    EXPECT_EQ(inPage("document.querySelector('h1').textContent"), "Register this box");
    EXPECT_EQ(bars(), "0");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->window())));
    EXPECT_NE(log_.text().find("[mainWin] 등록 실패(registration_failed): this box is banned → fallbackUrl 오픈"),
              std::string::npos)
        << log_.text();
    // Reads the file on disk: a refused registration must not leave an id there.
    EXPECT_EQ(parseProperties(test::readFile(kRuntimePropertiesPath)).count("OSTREL_ID"), 0u);
    EXPECT_FALSE(rtcClientRunning());
}

TEST_F(RegistrationFlow, ApprovalPageThenBackgroundSuccessOpensTheStatusPageAndTheTunnel) {
    // The address as the reply carries it, and as the web view requests it.
    const std::string approval = cloud_.url("/approve?user=한");
    const std::string approvalRequested = cloud_.url("/approve?user=%ED%95%9C");
    cloud_.on("/approve", approvalPage);
    replyPendingThenApproved(approval);

    startRegistration(pages_->cloudRegister());
    ASSERT_TRUE(waitForPage(approvalRequested)) << log_.text();
    // Checks what the server received, not just what the view shows: the Korean letter travels as
    // its three UTF-8 bytes, ED 95 9C, percent-encoded.
    EXPECT_EQ(cloud_.requestsFor("/approve").at(0).target, "/approve?user=%ED%95%9C");
    EXPECT_EQ(bars(), "1");

    bool closed = false;
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast. The
    // flag therefore travels as the signal's user data.
    g_signal_connect(window_->window(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }), &closed);
    // The trailing 1 gives the script a plain number as its value instead of the result of
    // click().
    inPage("document.getElementById('approve').click(); 1");
    // The approval window has to close first; the status page then arrives in a window opened by
    // the background result.
    ASSERT_TRUE(test::spinUntil([&] { return closed; }));

    ASSERT_TRUE(waitForPage(pages_->runtimeStatus())) << log_.text();
    EXPECT_EQ(bars(), "0");
    ASSERT_TRUE(tunnel_.waitForHellos(1, std::chrono::seconds(60))) << log_.text();
    EXPECT_EQ(tunnel_.hellos()[0].rfind("AUTH_HELLO uuid=box-1 local_port=" + std::to_string(server_.port()) + " ", 0),
              0u)
        << tunnel_.hellos()[0];
    // One request got the pending reply and one, started by the page's message, the success.
    EXPECT_EQ(cloud_.count("/ostrel/api/registerOstrel"), 2);
    const std::string log = log_.text();
    for (const char* line :
         {"[mainWin] processingAppIDRegistration: registerOstrel 시도",
          "[mainWin] pending_approval → auth.url 오픈 (injectTitlebar)",
          "[mainWin] processingAppIDRegistrationAsync: registerOstrel 시도(백그라운드)",
          "[mainWin] 등록 성공 → RTC 클라이언트 (재)기동", "[mainWin] 등록 성공 → RUNTIME_STATUS_URL 오픈"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The cloud may name an approval page on another host (here another port, written as the cloud
// might, in capitals): that page finishes the registration. A page of a third origin that the
// window reaches from it cannot.
TEST_F(RegistrationFlow, ApprovalPageOnAnotherHostFinishesTheRegistration) {
    // Both fakes run on localhost like the cloud, but on ports of their own, which makes them
    // separate origins.
    test::FakeCloud approvalHost;
    test::FakeCloud elsewhere;
    // Capitals in the host test that origins are compared in normal form: the view shows the same
    // address in lower case.
    const std::string approval = "https://LOCALHOST:" + std::to_string(approvalHost.port()) + "/approve?c=1";
    const std::string approvalShown = approvalHost.url("/approve?c=1");
    // Differs from the first visit in its query, so waiting for it cannot be satisfied by the page
    // already seen.
    const std::string backAgain = approvalHost.url("/approve?c=2");
    approvalHost.on("/approve", approvalPage);
    // Claims the end of the registration, then goes back to the approval page.
    elsewhere.on("/claim", [backAgain](const test::FakeRequest&) {
        // The message is posted before the page moves on, so it is sent while the third origin is
        // still shown.
        return test::FakeReply::http(200,
                                     "<html><body><script>window.chrome.webview.postMessage('registration_complete');"
                                     " location.href = '" + backAgain + "';</script></body></html>",
                                     {{"Content-Type", "text/html"}});
    });
    replyPendingThenApproved(approval);
    // A precondition: if this counted as a cloud page, the test would not show that an address
    // named in the reply is accepted.
    ASSERT_FALSE(pages_->isCloudPage(approvalShown));

    startRegistration(pages_->cloudRegister());
    ASSERT_TRUE(waitForPage(approvalShown)) << log_.text();
    inPage("location.href = '" + elsewhere.url("/claim") + "'; 1");
    // An accepted message would have closed the window, so arriving here shows that it was
    // ignored. The request count of 1 below confirms that no background registration began.
    ASSERT_TRUE(waitForPage(backAgain)) << "the third origin's message closed the window\n" << log_.text();
    EXPECT_EQ(elsewhere.count("/claim"), 1);
    EXPECT_EQ(cloud_.count("/ostrel/api/registerOstrel"), 1);

    bool closed = false;
    g_signal_connect(window_->window(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }), &closed);
    // The same message is now accepted, although the page was reached by way of the third origin
    // and its query is c=2 instead of the c=1 named in the reply.
    inPage("document.getElementById('approve').click(); 1");
    ASSERT_TRUE(test::spinUntil([&] { return closed; })) << "the approval page's message was refused\n" << log_.text();
    ASSERT_TRUE(waitForPage(pages_->runtimeStatus())) << log_.text();
    EXPECT_EQ(cloud_.count("/ostrel/api/registerOstrel"), 2);
}

}  // namespace
}  // namespace ostrel
