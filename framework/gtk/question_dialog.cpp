#include <gtk/gtk.h>

#include "desktop_services.hpp"

namespace fw::gtk {

Result<bool> QuestionDialogs::ask(const std::string& title, const std::string& message) {
    if (!display_) return err("no display to show a dialog on");
    return main_->call([title, message]() -> Result<bool> {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                                   "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response == GTK_RESPONSE_YES;
    });
}

}  // namespace fw::gtk
