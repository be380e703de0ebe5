// The desktop program: single-instance guard, tray icon and menu, web-view windows, the
// start-up watch and the on-screen registration. Built only with GTK 3, WebKitGTK and
// Ayatana AppIndicator; without them, or without a display, the process runs headless.
#pragma once

namespace ostrel {

// Initialises GTK when a display is available. False without a display or in a build
// without the desktop libraries.
bool openDesktop();

// Runs the desktop program on this (the GUI) thread; the server runs on a thread of its own.
// A second start in the same login session ends at once with 0 and leaves the first alone.
[[noreturn]] void runDesktop(int argc, char** argv);

}  // namespace ostrel
