// The tray menu: its items in order, and what each command does. The actions are injected,
// so the same dispatch drives the real windows and browser launcher and the tests' fakes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/shell/ShellPages.h"

namespace ostrel {

enum TrayCommandId : int {
    kCmdSeparator = 0,
    kCmdProductInfo = 1003,
    kCmdExit = 1004,
    kCmdOpenOstrel = 1005,
    kCmdApiConsole = 1006,
    kCmdApiPlayground = 1007,
};

struct TrayMenuItem {
    int id = kCmdSeparator;  // kCmdSeparator for a separator
    std::string text;
};

// "Open Ostrel", separator, "API Console", "API Playground", separator, "Product Info",
// separator, "Exit". The tray has no left click, so "Open Ostrel" comes first.
const std::vector<TrayMenuItem>& trayMenuItems();

enum class ShellWindowId { Main, ProductInfo };

struct WindowRequest {
    ShellWindowId window = ShellWindowId::Main;
    std::string uri;
    bool injectTitlebar = false;
    int width = 0;   // at 96 DPI
    int height = 0;
    // "Open Ostrel": afterwards restore, size to 1080 x 680 (scaled) and centre the window.
    bool refitMain = false;
    // The registration's approval page (the cloud's "auth"."url"): its origin may send
    // "registration_complete" while the window shows this request.
    bool approvalPage = false;
};

struct TrayActions {
    std::function<void(const WindowRequest&)> openWindow;
    std::function<void(const std::string& uri)> openInBrowser;
    // The on-screen registration with its fallback page.
    std::function<void(const std::string& fallbackUri)> registerOnScreen;
    std::function<void()> exitApplication;
};

// Runs the action of menu command `id`; unknown ids do nothing. Returns whether `id` is a
// command. `registered`: the box has an OSTREL_ID. "Open Ostrel" registers an unregistered
// box only while a cloud host is configured; otherwise it opens the status page.
bool dispatchTrayCommand(int id, bool registered, const ShellPages& pages, const TrayActions& actions);

}  // namespace ostrel
