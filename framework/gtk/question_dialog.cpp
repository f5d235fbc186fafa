/*
 * Asks the user a yes-or-no question in a modal GTK message box. The box is built and run on the
 * main thread through main_->call, and the result is whether the yes button was chosen.
 */
#include <gtk/gtk.h>

#include "desktop_services.hpp"

namespace fw::gtk {
namespace {

GtkMessageType message_type(Question::Kind kind) {
    switch (kind) {
        case Question::Kind::Warning: return GTK_MESSAGE_WARNING;
        case Question::Kind::Error: return GTK_MESSAGE_ERROR;
        case Question::Kind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

}  // namespace

Result<bool> QuestionDialogs::ask(const Question& question) {
    if (!display_) return err("no display to show a dialog on");
    // The question is captured by value, so the closure owns its strings while the main thread
    // runs it.
    return main_->call([question]() -> Result<bool> {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(question.kind),
                                                   GTK_BUTTONS_NONE, "%s", question.message.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), question.no_label.c_str(), GTK_RESPONSE_NO,
                               question.yes_label.c_str(), GTK_RESPONSE_YES, nullptr);
        // No is the default response, so Enter without a choice answers no.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
        gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        // Any other response, such as closing the box or pressing Escape, counts as no.
        return response == GTK_RESPONSE_YES;
    });
}

}  // namespace fw::gtk
