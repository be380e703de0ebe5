// The desktop form of a message box: a modal error dialog with the error icon and OK.
// GUI thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace ostrel {

// A new dialog, kept above other windows, titled `caption` with `text` as its message; the
// caller runs and destroys it.
GtkWidget* newErrorDialog(const std::string& caption, const std::string& text);

// Logs the box's line, then shows the dialog until the user dismisses it (the message-box
// handler of the desktop program).
void runErrorDialog(const std::string& caption, const std::string& text);

}  // namespace ostrel
