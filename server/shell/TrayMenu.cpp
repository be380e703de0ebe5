/*
 * Supplies the fixed item list of the tray and turns a chosen id into one call on the injected
 * actions. Addresses come from ShellPages; the window sizes are set here.
 */
#include "server/shell/TrayMenu.h"

namespace ostrel {

const std::vector<TrayMenuItem>& trayMenuItems() {
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    static const std::vector<TrayMenuItem> kItems = {
        {kCmdOpenOstrel, "Open Ostrel"},   {kCmdSeparator, ""}, {kCmdApiConsole, "API Console"},
        {kCmdApiPlayground, "API Playground"}, {kCmdSeparator, ""}, {kCmdProductInfo, "Product Info"},
        {kCmdSeparator, ""},               {kCmdExit, "Exit"},
    };
    return kItems;
}

bool dispatchTrayCommand(int id, bool registered, const ShellPages& pages, const TrayActions& actions) {
    switch (id) {
        case kCmdOpenOstrel:
            // Without a cloud host there is nothing to register with: the status page opens.
            if (registered || !pages.hasCloud()) {
                // 1200 x 800 is the size for creating the window; the last flag asks for the later
                // refit.
                actions.openWindow({ShellWindowId::Main, pages.runtimeStatus(), false, 1200, 800, true});
            } else {
                actions.registerOnScreen(pages.cloudRegister());
            }
            return true;
        case kCmdApiConsole: actions.openInBrowser(pages.apiConsole()); return true;
        case kCmdApiPlayground: actions.openInBrowser(pages.apiPlayground()); return true;
        case kCmdProductInfo:
            actions.openWindow({ShellWindowId::ProductInfo, pages.productInfo(), false, 760, 820, false});
            return true;
        case kCmdExit: actions.exitApplication(); return true;
        // Separators share id 0 and end here too, so they count as no command.
        default: return false;
    }
}

}  // namespace ostrel
