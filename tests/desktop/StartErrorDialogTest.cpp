// The start-error dialog on a real display: its Korean texts render with fonts that have their
// glyphs (tools/setup.sh installs a CJK font package), not as boxes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "desktop/DesktopSupport.h"
#include "server/shell/ErrorDialog.h"
#include "server/shell/StartError.h"

namespace ostrel {
namespace {

// The label of the dialog's message area that shows `text`, or null.
GtkLabel* messageLabel(GtkWidget* dialog, const std::string& text) {
    GtkLabel* found = nullptr;
    // The list is a new copy that the caller frees, while the widgets in it still belong to the
    // message area. So only the list is freed below, and the returned label lives as long as the
    // dialog.
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* child = children; child; child = child->next) {
        if (GTK_IS_LABEL(child->data) && text == gtk_label_get_text(GTK_LABEL(child->data))) found = GTK_LABEL(child->data);
    }
    g_list_free(children);
    return found;
}

// The families of the fonts that Pango chose for the layout's runs.
std::string fontsOf(PangoLayout* layout) {
    // The set sorts the names and drops repeats, so a family used by several runs appears once in
    // the failure message.
    std::set<std::string> families;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        // Pango gives a null run at the end of a line. In a do-while, continue jumps to the
        // condition, which moves the iterator on, so the loop still ends.
        if (!run) continue;
        PangoFontDescription* font = pango_font_describe(run->item->analysis.font);
        // The name belongs to the description, so it is copied into the set before the description
        // is freed.
        if (const char* family = pango_font_description_get_family(font)) families.insert(family);
        pango_font_description_free(font);
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    std::string text;
    for (const std::string& f : families) text += (text.empty() ? "" : ", ") + f;
    return text;
}

TEST(StartErrorDialog, KoreanTextRendersWithFontsThatHaveItsGlyphs) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    for (int code : {1001, 1011, 1012, 1104, 1302, 9999}) {
        const std::string text = startErrorText(code);
        SCOPED_TRACE(text);
        GtkWidget* dialog = newErrorDialog(kStartErrorCaption, text);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), kStartErrorCaption);
        GtkLabel* label = messageLabel(dialog, text);
        ASSERT_NE(label, nullptr);
        // The layout stays the label's own, so it is not unreferenced here and must not be used
        // after the dialog is destroyed.
        PangoLayout* layout = gtk_label_get_layout(label);
        EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0)
            << "characters without a glyph in the fonts chosen (" << fontsOf(layout)
            << "); a CJK font package (fonts-noto-cjk) is missing";
        // One code is enough for the picture. The dialogs of the other codes are checked through
        // their layout without being shown.
        if (code == 1302) {
            // For a person to look at.
            gtk_widget_show_all(dialog);
            // The size read below is real only once the dialog is shown and laid out, so drawing
            // waits for the map.
            ASSERT_TRUE(test::spinUntil([&] { return gtk_widget_get_mapped(dialog); }));
            // A condition that never holds turns the wait into a fixed 300 ms, time for the dialog
            // to paint.
            test::spinUntil([] { return false; }, std::chrono::milliseconds(300));
            const int width = gtk_widget_get_allocated_width(dialog), height = gtk_widget_get_allocated_height(dialog);
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
            cairo_t* cr = cairo_create(surface);
            gtk_widget_draw(dialog, cr);
            cairo_destroy(cr);
            const std::filesystem::path dir = OSTREL_SCREENSHOT_DIR;
            std::filesystem::create_directories(dir);
            EXPECT_EQ(cairo_surface_write_to_png(surface, (dir / "start-error-dialog.png").c_str()), CAIRO_STATUS_SUCCESS);
            cairo_surface_destroy(surface);
        }
        gtk_widget_destroy(dialog);
    }
}

}  // namespace
}  // namespace ostrel
