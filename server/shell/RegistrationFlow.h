// What the shell shows after a registration attempt with the cloud.
#pragma once

#include <functional>
#include <string>

#include "server/shell/ShellPages.h"
#include "server/shell/TrayMenu.h"

namespace ostrel {

// The outcome of one registration exchange, as the cloud client reports it.
struct RegistrationOutcome {
    bool ok = false;
    std::string code;     // "pending_approval", "registration_failed", ...; empty on success
    std::string message;
    std::string authType;
    std::string authUrl;  // the approval page while approval is pending
};

struct RegistrationActions {
    std::function<void()> startTunnel;
    std::function<void(const WindowRequest&)> openWindow;
};

// Success: starts the tunnel and opens the runtime status page. Pending approval: the approval
// page (marked as such, see WindowRequest::approvalPage; or, without one, `fallbackUri`) with
// the title bar. Any other failure: `fallbackUri`
// without it. Every page goes to the main window at 1200 x 800; each step is logged.
void handleRegistrationResult(const RegistrationOutcome& result, const std::string& fallbackUri,
                              const ShellPages& pages, const RegistrationActions& actions);

}  // namespace ostrel
