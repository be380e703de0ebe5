// The on-screen registration: the cloud exchange and the tunnel start run off the GUI thread,
// so the tray never waits on the cloud; the result comes back to the GUI thread, which opens
// the page it calls for (handleRegistrationResult). GUI thread only, except where noted.
#pragma once

#include <functional>
#include <string>

#include "server/shell/RegistrationFlow.h"
#include "server/shell/ShellPages.h"
#include "server/shell/TrayMenu.h"

namespace ostrel {

// One registration exchange with the cloud; runs on a worker thread.
using RegisterBoxFn = RegistrationResult (*)();

// The exchange the shell uses (nullptr: registerOstrel).
void setRegisterBox(RegisterBoxFn registerBox);
// Where results go: the page table (owned by the caller, outliving every registration) and
// the opener of the main window.
void setRegistrationTargets(const ShellPages* pages, std::function<void(const WindowRequest&)> openWindow);

// Starts a registration; its result opens the status page, the approval page or `fallbackUri`.
void startRegistration(const std::string& fallbackUri);
// The same after "registration_complete", with the cloud registration page as fallback.
void startBackgroundRegistration();

}  // namespace ostrel
