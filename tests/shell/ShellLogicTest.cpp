#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/shell/RegistrationFlow.h"
#include "server/shell/ShellPages.h"
#include "server/shell/StartError.h"
#include "server/shell/TrayMenu.h"
#include "server/shell/WebMessage.h"
#include "server/shell/WindowHitTest.h"
#include "support/TestEnv.h"
#include "foundation/LogCapture.h"

namespace ostrel {
namespace {

const ShellPages kPages(9090, "cloud.example:8443");

// Records every injected action as one line.
struct Recorder {
    std::vector<std::string> calls;
    TrayActions tray() {
        return {[this](const WindowRequest& r) { calls.push_back(describe(r)); },
                [this](const std::string& uri) { calls.push_back("browser " + uri); },
                [this](const std::string& fallback) { calls.push_back("register " + fallback); },
                [this] { calls.push_back("exit"); }};
    }
    RegistrationActions registration() {
        return {[this] { calls.push_back("tunnel"); },
                [this](const WindowRequest& r) { calls.push_back(describe(r)); }};
    }
    static std::string describe(const WindowRequest& r) {
        return std::string(r.window == ShellWindowId::Main ? "main " : "product ") + r.uri +
               (r.injectTitlebar ? " bar " : " plain ") + std::to_string(r.width) + "x" + std::to_string(r.height) +
               (r.refitMain ? " refit" : "");
    }
};

TEST(TrayMenu, ItemsInOrderWithTheirIds) {
    std::vector<std::pair<int, std::string>> items;
    for (const TrayMenuItem& item : trayMenuItems()) items.emplace_back(item.id, item.text);
    const std::vector<std::pair<int, std::string>> expected = {
        {1005, "Open Ostrel"}, {0, ""}, {1006, "API Console"}, {1007, "API Playground"},
        {0, ""},               {1003, "Product Info"}, {0, ""}, {1004, "Exit"}};
    EXPECT_EQ(items, expected);
}

TEST(TrayMenu, EachCommandReachesItsAction) {
    struct Case {
        int id;
        bool registered;
        std::string call;
    };
    const Case cases[] = {
        {1005, true, "main http://localhost:9090/runtime_status.html plain 1200x800 refit"},
        {1005, false, "register https://cloud.example:8443/ostrel/register"},
        {1006, true, "browser https://cloud.example:8443/mypage"},
        {1007, false, "browser https://cloud.example:8443/mypage/playground"},
        {1003, true, "product http://localhost:9090/product_info.html plain 760x820"},
        {1004, true, "exit"},
    };
    for (const Case& c : cases) {
        Recorder rec;
        EXPECT_TRUE(dispatchTrayCommand(c.id, c.registered, kPages, rec.tray())) << c.id;
        EXPECT_EQ(rec.calls, std::vector<std::string>{c.call}) << c.id;
    }
    // Without a cloud host an unregistered box has nothing to register with.
    Recorder offline;
    EXPECT_TRUE(dispatchTrayCommand(1005, false, ShellPages(9090, ""), offline.tray()));
    EXPECT_EQ(offline.calls,
              std::vector<std::string>{"main http://localhost:9090/runtime_status.html plain 1200x800 refit"});

    Recorder rec;
    EXPECT_FALSE(dispatchTrayCommand(1008, true, kPages, rec.tray()));
    EXPECT_FALSE(dispatchTrayCommand(0, true, kPages, rec.tray()));
    EXPECT_TRUE(rec.calls.empty());
}

TEST(WindowHitTest, EdgesCornersAndClient) {
    struct Case {
        int dx, dy;
        HitCode code;
    };
    const int w = 400, h = 300;
    const Case cases[] = {
        {0, 0, HitCode::TopLeft},          {7, 7, HitCode::TopLeft},       {8, 8, HitCode::Client},
        {396, 2, HitCode::TopRight},       {2, 150, HitCode::Left},        {2, 296, HitCode::BottomLeft},
        {397, 150, HitCode::Right},        {397, 297, HitCode::BottomRight}, {200, 3, HitCode::Top},
        {200, 292, HitCode::Bottom},       {20, 20, HitCode::Client},      {380, 280, HitCode::Client},
        {391, 291, HitCode::Client},       {392, 150, HitCode::Right},
    };
    for (const Case& c : cases) EXPECT_EQ(hitTest(c.dx, c.dy, w, h), c.code) << c.dx << "," << c.dy;
}

WebMessage fromOwn(const std::string& text) {
    return interpretWebMessage(text, {"http://localhost:9090/runtime_status.html", true}, kPages);
}
WebMessage fromCloud(const std::string& text) {
    return interpretWebMessage(text, {"https://cloud.example:8443/ostrel/approve?x=1", true}, kPages);
}

TEST(WebMessage, WindowMessagesExactAndCaseSensitive) {
    struct Case {
        std::string text;
        WebMessageKind kind;
        HitCode edge;
    };
    const Case cases[] = {
        {"dragstart", WebMessageKind::DragStart, HitCode::Client},
        {"maximize", WebMessageKind::Maximize, HitCode::Client},
        {"minimize", WebMessageKind::Minimize, HitCode::Client},
        {"close", WebMessageKind::Close, HitCode::Client},
        {"navBack", WebMessageKind::NavBack, HitCode::Client},
        {"navForward", WebMessageKind::NavForward, HitCode::Client},
        {"registration_complete", WebMessageKind::RegistrationComplete, HitCode::Client},
        {"resize:left", WebMessageKind::Resize, HitCode::Left},
        {"resize:bottomright", WebMessageKind::Resize, HitCode::BottomRight},
        {"resize:topleft", WebMessageKind::Resize, HitCode::TopLeft},
        {"Resize:left", WebMessageKind::Ignored, HitCode::Client},
        {"resize:middle", WebMessageKind::Ignored, HitCode::Client},
        {"resize:Left", WebMessageKind::Ignored, HitCode::Client},
        {"resize:", WebMessageKind::Ignored, HitCode::Client},
        {"Close", WebMessageKind::Ignored, HitCode::Client},
        {"close ", WebMessageKind::Ignored, HitCode::Client},
        {" dragstart", WebMessageKind::Ignored, HitCode::Client},
        {"", WebMessageKind::Ignored, HitCode::Client},
    };
    for (const Case& c : cases) {
        for (const WebMessage& m : {fromOwn(c.text), fromCloud(c.text)}) {
            EXPECT_EQ(m.kind, c.kind) << c.text;
            EXPECT_EQ(m.edge, c.edge) << c.text;
        }
    }
}

TEST(WebMessage, TakenOnlyFromTheTopFrameOfOwnOrCloudPages) {
    const std::vector<WebMessageSender> refused = {
        {"http://localhost:9090/runtime_status.html", false},  // a frame inside the page
        {"http://localhost:9091/runtime_status.html", true},
        {"http://localhost:90900/x", true},
        {"http://localhost:9090", true},
        {"http://127.0.0.2:9090/x", true},
        {"https://cloud.example:8443.evil.test/x", true},
        {"https://cloud.example:8443@evil.test/x", true},
        {"http://cloud.example:8443/x", true},
        {"https://evil.test/ostrel/register", true},
        {"about:blank", true},
        {"", true},
    };
    for (const WebMessageSender& s : refused)
        EXPECT_EQ(interpretWebMessage("close", s, kPages).kind, WebMessageKind::Ignored) << s.uri;
}

// The approval page's address as the web view reports it still counts as the cloud's, however
// the host setting is written.
TEST(ShellPages, CloudOriginAsTheWebViewShowsIt) {
    const struct {
        std::string setting;
        std::string origin;  // empty: no usable cloud host
    } cases[] = {
        {"cloud.example", "https://cloud.example"},
        {"Cloud.EXAMPLE:443", "https://cloud.example"},
        {"cloud.example:08443", "https://cloud.example:8443"},
        {"", ""},
        {"cloud example", ""},
        {"cloud.example:0", ""},
    };
    for (const auto& c : cases) {
        const ShellPages pages(9090, c.setting);
        EXPECT_EQ(pages.hasCloud(), !c.origin.empty()) << c.setting;
        if (c.origin.empty()) {
            EXPECT_FALSE(pages.isCloudPage("https://cloud.example/approve")) << c.setting;
            continue;
        }
        EXPECT_EQ(pages.cloudRegister(), c.origin + "/ostrel/register");
        EXPECT_EQ(interpretWebMessage("registration_complete", {c.origin + "/approve?c=1", true}, pages).kind,
                  WebMessageKind::RegistrationComplete)
            << c.setting;
    }
}

// The approval page that the cloud names may be on another host: from its origin, as the web
// view reports it, only "registration_complete" is taken, and only while the window shows it.
TEST(WebMessage, RegistrationCompleteAlsoFromTheApprovalPagesOrigin) {
    const std::string approval = webOriginOf("https://auth.example:9443/approve?c=1");
    ASSERT_EQ(approval, "https://auth.example:9443");
    const struct {
        std::string uri;
        std::string text;
        WebMessageKind kind;
    } cases[] = {
        {"https://auth.example:9443/approve?c=1", "registration_complete", WebMessageKind::RegistrationComplete},
        {"https://auth.example:9443/next/step", "registration_complete", WebMessageKind::RegistrationComplete},
        {"https://auth.example:9443/approve", "close", WebMessageKind::Ignored},
        {"https://auth.example:9443/approve", "openExternal:https://x", WebMessageKind::Ignored},
        {"https://auth.example:9443/approve", "Registration_complete", WebMessageKind::Ignored},
        {"https://auth.example:9444/approve", "registration_complete", WebMessageKind::Ignored},
        {"https://auth.example:94430/approve", "registration_complete", WebMessageKind::Ignored},
        {"http://auth.example:9443/approve", "registration_complete", WebMessageKind::Ignored},
        {"https://auth.example:9443.evil.test/approve", "registration_complete", WebMessageKind::Ignored},
        {"https://auth.example/approve", "registration_complete", WebMessageKind::Ignored},
        {"https://evil.test/approve", "registration_complete", WebMessageKind::Ignored},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interpretWebMessage(c.text, {c.uri, true}, kPages, approval).kind, c.kind) << c.uri << " " << c.text;
    const std::string page = "https://auth.example:9443/approve";
    EXPECT_EQ(interpretWebMessage("registration_complete", {page, false}, kPages, approval).kind,
              WebMessageKind::Ignored)
        << "a frame inside the page";
    EXPECT_EQ(interpretWebMessage("registration_complete", {page, true}, kPages).kind, WebMessageKind::Ignored)
        << "a window that shows no approval page";
}

TEST(ShellPages, WebOriginOfAnAddressAsTheWebViewReportsIt) {
    const struct {
        std::string uri;
        std::string origin;  // empty: none
    } cases[] = {
        {"https://auth.example/approve?x=1", "https://auth.example"},
        {"http://localhost:9090/runtime_status.html", "http://localhost:9090"},
        {"https://auth.example:8443?x=1", "https://auth.example:8443"},
        {"https://auth.example#top", "https://auth.example"},
        {"https://[::1]:8443/a", "https://[::1]:8443"},
        {"https://user@auth.example/a", ""},
        {"https:///a", ""},
        {"https://:8443/a", ""},
        {"data:text/html,hi", ""},
        {"file:///tmp/a", ""},
        {"about:blank", ""},
        {"javascript:alert(1)", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(webOriginOf(c.uri), c.origin) << c.uri;
}

TEST(WebMessage, OpenExternalOnlyWebAddressesFromOwnPages) {
    WebMessage m = fromOwn("openExternal:HTTPS://x");
    EXPECT_EQ(m.kind, WebMessageKind::OpenExternal);
    EXPECT_EQ(m.target, "HTTPS://x");
    EXPECT_EQ(fromOwn("openExternal:http://example.com/a?b").target, "http://example.com/a?b");
    for (const std::string refused : {"openExternal:file:///etc", "openExternal:/etc", "openExternal:javascript:x",
                                       "openExternal:https://x\ny", "openExternal:", "openexternal:https://x"})
        EXPECT_EQ(fromOwn(refused).kind, WebMessageKind::Ignored) << refused;
    EXPECT_EQ(fromCloud("openExternal:https://x").kind, WebMessageKind::Ignored);
}

TEST(WebMessage, OpenFolderOnlyExistingFoldersFromOwnPages) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "my models");
    test::writeFile(dir / "file.txt", "x");
    const std::string folder = (dir / "my models").string();

    WebMessage m = fromOwn("openFolder:" + folder);
    EXPECT_EQ(m.kind, WebMessageKind::OpenFolder);
    EXPECT_EQ(m.target, "file://" + dir.path().string() + "/my%20models");
    for (const std::string& refused : std::vector<std::string>{"openFolder:" + (dir / "file.txt").string(), "openFolder:" + folder + "/gone",
                                       std::string("openFolder:relative"), std::string("openFolder:")})
        EXPECT_EQ(fromOwn(refused).kind, WebMessageKind::Ignored) << refused;
    EXPECT_EQ(fromCloud("openFolder:" + folder).kind, WebMessageKind::Ignored);
}

TEST(StartError, TextsByCode) {
    EXPECT_EQ(startErrorText(1001), "잘못된 실행 인자입니다.");
    EXPECT_EQ(startErrorText(1002), "잘못된 실행 인자입니다.");
    EXPECT_EQ(startErrorText(1302), "서버 포트를 열 수 없습니다.\n\n포트가 이미 사용 중이거나 네트워크 오류입니다.");
    EXPECT_EQ(startErrorText(1104), "필수 디렉토리를 생성할 수 없습니다.\n\n설치 경로의 쓰기 권한을 확인해주세요.");
    EXPECT_EQ(startErrorText(1301), "서버 시작에 실패했습니다.\n\n오류 코드: 1301");
    EXPECT_EQ(startErrorText(9999), "서버 시작에 실패했습니다.\n\n오류 코드: 9999");
}

TEST(RegistrationFlow, EachOutcomeOpensItsPage) {
    const std::string fallback = kPages.cloudRegister();
    struct Case {
        RegistrationResult result;
        std::vector<std::string> calls;
        std::string logged;
    };
    const Case cases[] = {
        {{true, "", "", "", ""},
         {"tunnel", "main http://localhost:9090/runtime_status.html plain 1200x800"},
         "[mainWin] 등록 성공 → RUNTIME_STATUS_URL 오픈"},
        {{false, "registration_failed", "box refused", "", ""},
         {"main https://cloud.example:8443/ostrel/register plain 1200x800"},
         "[mainWin] 등록 실패(registration_failed): box refused → fallbackUrl 오픈"},
        {{false, "pending_approval", "", "web", "https://cloud.example:8443/approve/한글?a=1"},
         {"main https://cloud.example:8443/approve/한글?a=1 bar 1200x800"},
         "[mainWin] pending_approval → auth.url 오픈 (injectTitlebar)"},
        {{false, "pending_approval", "", "web", ""},
         {"main https://cloud.example:8443/ostrel/register bar 1200x800"},
         "[mainWin] pending_approval 이지만 auth.url 없음 → fallbackUrl 사용"},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        Recorder rec;
        handleRegistrationResult(c.result, fallback, kPages, rec.registration());
        EXPECT_EQ(rec.calls, c.calls) << c.result.code;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

// Only the address the cloud named is opened as the approval page; its own pages need no mark.
TEST(RegistrationFlow, OnlyTheCloudsApprovalAddressIsMarkedAsTheApprovalPage) {
    const struct {
        RegistrationResult result;
        bool approvalPage;
    } cases[] = {
        {{false, "pending_approval", "", "web", "https://auth.example:9443/approve"}, true},
        {{false, "pending_approval", "", "web", ""}, false},
        {{false, "registration_failed", "refused", "", "https://auth.example:9443/approve"}, false},
        {{true, "", "", "", ""}, false},
    };
    for (const auto& c : cases) {
        std::vector<bool> marks;
        handleRegistrationResult(c.result, kPages.cloudRegister(), kPages,
                                 {[] {}, [&](const WindowRequest& r) { marks.push_back(r.approvalPage); }});
        EXPECT_EQ(marks, std::vector<bool>{c.approvalPage}) << c.result.code << " " << c.result.authUrl;
    }
}

}  // namespace
}  // namespace ostrel
