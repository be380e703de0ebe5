// What the shell shows after a registration attempt with the cloud.
#pragma once

#include <functional>
#include <string>

#include "server/cloud/Registration.h"
#include "server/shell/ShellPages.h"
#include "server/shell/TrayMenu.h"

namespace ostrel {

struct RegistrationActions {
    std::function<void()> startTunnel;
    std::function<void(const WindowRequest&)> openWindow;
};

// Success: starts the tunnel and opens the runtime status page. Pending approval: the approval
// page (marked as such, see WindowRequest::approvalPage; or, without one, `fallbackUri`) with
// the title bar. Any other failure: `fallbackUri`
// without it. Every page goes to the main window at 1200 x 800; each step is logged.
void handleRegistrationResult(const RegistrationResult& result, const std::string& fallbackUri,
                              const ShellPages& pages, const RegistrationActions& actions);

}  // namespace ostrel
