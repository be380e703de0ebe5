/*
 * Runs the server as a separate process and judges it from outside, by its exit status, log, HTTP
 * replies and the windows xdotool finds on the display. The tests build their options with
 * desktopOptions and a fresh runtime directory, so the instance lock of one test cannot block
 * another. A start that returns false may mean that the process ended by itself, and stop then
 * still yields its exit status. The last test adds a fake cloud and a fake tunnel and follows a
 * first start through registration to the main window.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/FakeCloud.h"
#include "support/FakeTunnel.h"
#include "support/LoopbackListener.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// ostrelsrv on this test's display, with the single-instance lock in `runtimeDir`.
test::ServerProcess::Options desktopOptions(const test::TempDir& runtimeDir, std::vector<std::string> args = {}) {
    test::ServerProcess::Options o;
    o.args = std::move(args);
    // An unset DISPLAY becomes an empty string, since a std::string cannot be built from a null
    // pointer.
    o.env = {{"DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""},
             {"XDG_RUNTIME_DIR", runtimeDir.path().string()}};
    return o;
}

// Returns true as soon as the process is gone and false on timeout, without ending the process
// itself.
bool waitForExit(test::ServerProcess& p, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (p.running()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(DesktopProcess, SecondStartEndsWithZeroAndKillFreesTheGuard) {
    test::TempDir runtime;
    test::ServerProcess first(desktopOptions(runtime));
    ASSERT_TRUE(first.start());

    // Shares the first server's runtime directory, so both compete for the same lock. The loser
    // ends by itself with status 0, and the first must go on serving.
    test::ServerProcess second(desktopOptions(runtime));
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.stop(), 0);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(test::httpRequest(first.port(), "GET", "/runtime_status.html").status, 200);

    ::kill(first.pid(), SIGKILL);
    // Death by a signal is reported as the negative signal number, which keeps it apart from an
    // exit status. SIGKILL leaves the process no chance to clean up, so the third start shows that
    // the guard does not depend on that.
    EXPECT_EQ(first.stop(), -SIGKILL);
    test::ServerProcess third(desktopOptions(runtime));
    EXPECT_TRUE(third.start());
    EXPECT_EQ(third.stop(), 0);
}

TEST(DesktopProcess, HelpEndsWithZeroAndNoBox) {
    test::TempDir runtime;
    test::ServerProcess help(desktopOptions(runtime, {"help"}));
    // The help run ends without serving, so start reports false although nothing failed.
    EXPECT_FALSE(help.start());
    ASSERT_TRUE(waitForExit(help, 30s));
    EXPECT_EQ(help.stop(), 0);
    EXPECT_EQ(help.log().find("시작 오류"), std::string::npos);
}

TEST(DesktopProcess, BusyPortShowsTheBoxAndEndsWith1302) {
    test::TempDir runtime;
    // The port is known before the start, which lets the listener below take it first.
    test::ServerProcess server(desktopOptions(runtime));
    // Something else listens on the server's port.
    const test::LoopbackListener busy(server.port());

    // Waits for the log line instead of a successful start, which cannot come while the port is
    // taken.
    ASSERT_TRUE(server.startUntilLog("[Ostrel 시작 오류] 서버 포트를 열 수 없습니다. 포트가 이미 사용 중이거나 네트워크 오류입니다.",
                                     60s))
        << server.log();
    // The box waits for the user; it is the process's only window.
    EXPECT_TRUE(server.running());
    // Escape on the box, tried until the box is up and takes it.
    const std::string dismiss = "DISPLAY=" + std::string(std::getenv("DISPLAY")) +
                                " xdotool search --onlyvisible --name 'Ostrel 시작 오류' windowfocus %1 key Escape"
                                " >/dev/null 2>&1";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (server.running() && std::chrono::steady_clock::now() < end) {
        (void)std::system(dismiss.c_str());
        // The result is ignored: this is a pause between attempts that ends early once the process
        // exits.
        waitForExit(server, 500ms);
    }
    ASSERT_FALSE(server.running());
    // 1302 is 5 * 256 + 22, so the parent sees 22.
    EXPECT_EQ(server.stop(), 1302 & 0xff);  // an exit status keeps the low 8 bits
}

// The first start of an unregistered box registers it with the cloud, starts the tunnel and
// shows the runtime status page.
TEST(DesktopProcess, FirstStartRegistersStartsTheTunnelAndShowsTheStatusPage) {
    test::FakeCloud cloud;
    test::FakeTunnel tunnel;
    // The tunnel's address reaches the server through this reply; the configuration below names
    // just the cloud.
    cloud.approveRegistration("box-1", "tok", tunnel.hostSetting());
    test::TempDir runtime;
    test::ServerProcess::Options o = desktopOptions(runtime, {"--verbose"});
    o.env["SSL_CERT_FILE"] = test::testCa().caFile.string();
    o.extraConf = "CLOUD_API_HOST=" + cloud.hostSetting() + "\n";
    test::ServerProcess server(o);
    ASSERT_TRUE(server.start()) << server.log();

    ASSERT_TRUE(tunnel.waitForHellos(1, 60s)) << server.log();
    EXPECT_EQ(tunnel.hellos()[0].rfind("AUTH_HELLO uuid=box-1 local_port=" + std::to_string(server.port()) + " ", 0),
              0u);
    EXPECT_TRUE(server.waitForLog("[mainWin] 등록 성공 → RUNTIME_STATUS_URL 오픈", 60s)) << server.log();
    // The main window appears once its page has loaded.
    const std::string findWindow = "DISPLAY=" + std::string(std::getenv("DISPLAY")) +
                                   " xdotool search --onlyvisible --name '^Ostrel$' >/dev/null 2>&1";
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < end) {
        // xdotool exits with 0 once a visible window matches. The anchored name keeps out a longer
        // title such as that of the start error box.
        shown = std::system(findWindow.c_str()) == 0;
        if (!shown) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(shown) << server.log();
    // One request is expected for the whole start: a retry or a second registration would show up
    // here.
    EXPECT_EQ(cloud.count("/ostrel/api/registerOstrel"), 1);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace ostrel
