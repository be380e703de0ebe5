/*
 * Turns a registration result into one main-window request, testing success first, then any code
 * other than pending_approval, then whether an approval address came with it. Both actions must be
 * set, as calling an empty std::function throws.
 */
#include "server/shell/RegistrationFlow.h"

#include "server/foundation/Logger.h"

namespace ostrel {
namespace {

WindowRequest mainWindowAt(std::string uri, bool injectTitlebar) {
    return {ShellWindowId::Main, std::move(uri), injectTitlebar, 1200, 800, false};
}

}  // namespace

void handleRegistrationResult(const RegistrationResult& result, const std::string& fallbackUri,
                              const ShellPages& pages, const RegistrationActions& actions) {
    if (result.ok) {
        logLine(LogLevel::Info, "[mainWin] 등록 성공 → RTC 클라이언트 (재)기동");
        // Runs before the status page is requested, on the calling thread, so an action that
        // blocks would delay the window.
        actions.startTunnel();
        logLine(LogLevel::Info, "[mainWin] 등록 성공 → RUNTIME_STATUS_URL 오픈");
        actions.openWindow(mainWindowAt(pages.runtimeStatus(), false));
        return;
    }
    if (result.code != "pending_approval") {
        logLine(LogLevel::Warn, "[mainWin] 등록 실패(%s): %s → fallbackUrl 오픈", result.code.c_str(),
                result.message.c_str());
        actions.openWindow(mainWindowAt(fallbackUri, false));
        return;
    }
    if (!result.authUrl.empty()) {
        logLine(LogLevel::Info, "[mainWin] pending_approval → auth.url 오픈 (injectTitlebar)");
        WindowRequest approval = mainWindowAt(result.authUrl, true);
        approval.approvalPage = true;
        actions.openWindow(approval);
        return;
    }
    // Still pending, so the title bar is kept, but approvalPage stays unset because the page
    // opened is only the fallback.
    logLine(LogLevel::Warn, "[mainWin] pending_approval 이지만 auth.url 없음 → fallbackUrl 사용");
    actions.openWindow(mainWindowAt(fallbackUri, true));
}

}  // namespace ostrel
