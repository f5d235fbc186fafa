// Another application on the desktop: one window with one text entry that takes the focus.
// It reports on standard output, one line each, when it has the focus ("focus 1" / "focus 0")
// and every change of the entry ("text <monotonic ns> <text>"), so the suite sees what a
// paste typed and when.
#include <gtk/gtk.h>

#include <cstdio>
#include <ctime>

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void on_changed(GtkEditable* editable, gpointer) {
    const long long at = monotonic_ns();
    std::printf("text %lld %s\n", at, gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

void on_focus(GObject* window, GParamSpec*, gpointer) {
    std::printf("focus %d\n", gtk_window_has_toplevel_focus(GTK_WINDOW(window)) ? 1 : 0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Notes");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(window, "notify::has-toplevel-focus", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
