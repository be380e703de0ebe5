/*
 * Shows an error as a blocking GTK message box, logging it first so that the line is written even
 * while the dialog waits.
 */
#if OSTREL_HAVE_DESKTOP
#include "server/shell/ErrorDialog.h"

#include "server/foundation/ErrorBox.h"
#include "server/foundation/Logger.h"

namespace ostrel {

GtkWidget* newErrorDialog(const std::string& caption, const std::string& text) {
    // The text goes through "%s" because this parameter is a printf format; a percent sign in it
    // stays literal.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

void runErrorDialog(const std::string& caption, const std::string& text) {
    logLine(LogLevel::Error, "%s", errorBoxLine(caption, text).c_str());
    GtkWidget* dialog = newErrorDialog(caption, text);
    // Returns on a response but does not destroy the dialog.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace ostrel
#endif
