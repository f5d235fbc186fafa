// The gtk backend's clipboard and key simulator against a real X server (run under Xvfb): text
// set on our CLIPBOARD and pasted with XTest's Ctrl+V lands in a focused GtkEntry exactly,
// and our reader gets back what we or GTK put on the clipboard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_test_support.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/input.hpp"
#include "support/eventually.hpp"

#include <gtk/gtk.h>

namespace {

using namespace std::chrono_literals;
using fw::gtk::testing::kDeadline;
using fw::gtk::testing::pump_until;

// Runs `job` on a thread of its own while the GTK loop keeps running here, and answers its result.
template <class Job>
auto off_main(Job job) -> decltype(job()) {
    auto answer = std::async(std::launch::async, std::move(job));
    EXPECT_TRUE(pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }))
        << "the job did not end in time";
    return answer.get();
}

const std::vector<fw::KeyEvent> kCtrlV = {
    {"Control_L", fw::KeyDirection::Down},
    {"v", fw::KeyDirection::Down},
    {"v", fw::KeyDirection::Up},
    {"Control_L", fw::KeyDirection::Up},
};

// The clipboard belongs to the whole display: tests that use it, each in a process of its own,
// take turns through a lock file named after the display.
class DisplayClipboardTurn {
public:
    DisplayClipboardTurn() {
        const char* display = getenv("DISPLAY");
        std::string name = std::string("tavrin-clipboard-") + (display ? display : "none") + ".lock";
        const auto path = std::filesystem::temp_directory_path() / name;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        held_ = tavrin::test::eventually([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 4 * kDeadline, 10ms);
    }
    ~DisplayClipboardTurn() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    DisplayClipboardTurn(const DisplayClipboardTurn&) = delete;
    DisplayClipboardTurn& operator=(const DisplayClipboardTurn&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

class X11Paste : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(turn_.held()) << "another test kept the display's clipboard";
        ASSERT_TRUE(fw::gtk::display_available()) << "no X display";
        backend_ = fw::gtk::make_backend();
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        while (g_main_context_iteration(nullptr, FALSE)) {}
        backend_.reset();
    }

    DisplayClipboardTurn turn_;

    fw::Clipboard& clipboard() { return backend_->clipboard(); }
    fw::KeySimulator& keys() { return backend_->key_simulator(); }

    // A real window with an entry that has the keyboard focus. There is no window manager:
    // the window is focused by hand once it is mapped, and the keyboard is grabbed for it so
    // that no other window on the display can take the keystrokes.
    GtkWidget* focused_entry() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 80);
        GtkWidget* entry = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window_), entry);
        bool mapped = false;
        g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) -> gboolean {
                             *static_cast<bool*>(flag) = true;
                             return FALSE;
                         }),
                         &mapped);
        gtk_widget_show_all(window_);
        EXPECT_TRUE(pump_until([&] { return mapped; })) << "the window was never mapped";
        g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &mapped);

        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(entry);
        GdkWindow* native = gtk_widget_get_window(window_);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(native));
        EXPECT_TRUE(pump_until([&] {
            return gdk_seat_grab(seat, native, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr,
                                 nullptr) == GDK_GRAB_SUCCESS;
        })) << "the keyboard could not be grabbed";
        EXPECT_TRUE(pump_until([&] { return gtk_widget_is_focus(entry); }));
        return entry;
    }

    std::unique_ptr<fw::Backend> backend_;
    GtkWidget* window_ = nullptr;
};

TEST_F(X11Paste, CtrlVThroughXTestPastesOurClipboardIntoTheFocusedEntry) {
    GtkWidget* entry = focused_entry();
    struct Case {
        std::string name;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{"ascii", "Hello from the X11 clipboard"},
                                           {"non-ascii", "Grüße, 東京 — ✓"},
                                           {"latin-1 only", "café crème"}}) {
        SCOPED_TRACE(c.name);
        gtk_entry_set_text(GTK_ENTRY(entry), "");
        const auto sent = off_main([&] {
            if (auto set = clipboard().set_text(c.text); !set) return set;
            for (const auto& event : kCtrlV) {
                if (auto ok = keys().send(event); !ok) return ok;
            }
            return fw::Status{};
        });
        ASSERT_TRUE(sent.ok()) << sent.error();
        EXPECT_TRUE(pump_until([&] { return gtk_entry_get_text(GTK_ENTRY(entry)) == c.text; }))
            << "the entry holds \"" << gtk_entry_get_text(GTK_ENTRY(entry)) << "\"";

        const auto read = off_main([&] { return clipboard().get_text(); });
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value(), c.text);
    }
}

TEST_F(X11Paste, OtherProgramsSeeOurTextAndTargets) {
    const std::string text = "Grüße, 東京 — ✓";
    ASSERT_TRUE(off_main([&] { return clipboard().set_text(text); }).ok());
    GtkClipboard* gtk_clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);

    gchar* seen = gtk_clipboard_wait_for_text(gtk_clipboard);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(std::string(seen), text);
    g_free(seen);

    GdkAtom* targets = nullptr;
    gint count = 0;
    ASSERT_TRUE(gtk_clipboard_wait_for_targets(gtk_clipboard, &targets, &count));
    std::vector<std::string> names;
    for (gint i = 0; i < count; ++i) {
        gchar* name = gdk_atom_name(targets[i]);
        names.emplace_back(name);
        g_free(name);
    }
    g_free(targets);
    for (const char* expected : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
}

TEST_F(X11Paste, ReadsTextThatAnotherProgramOwnsSmallAndIncremental) {
    std::string large;
    while (large.size() < (1U << 20)) large += "Größere Texte kommen stückweise — ✓ ";
    GtkClipboard* gtk_clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    for (const auto& text : {std::string("von GTK gesetzt: Grüße ✓"), large}) {
        SCOPED_TRACE(text.size());
        gtk_clipboard_set_text(gtk_clipboard, text.c_str(), static_cast<gint>(text.size()));
        const auto read = off_main([&] { return clipboard().get_text(); });
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value().size(), text.size());
        EXPECT_TRUE(read.value() == text);
    }
}

TEST_F(X11Paste, TooLargeTextAndUnknownKeysAreRefused) {
    ASSERT_TRUE(off_main([&] { return clipboard().set_text("kept"); }).ok());
    // Beyond the largest X request (16 MiB with BIG-REQUESTS).
    const std::string huge(17U << 20, 'x');
    const auto refused = off_main([&] { return clipboard().set_text(huge); });
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("too large for the clipboard"), std::string::npos) << refused.error();
    const auto read = off_main([&] { return clipboard().get_text(); });
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), "kept");

    const auto unknown = keys().send({"NoSuchKeyAnywhere", fw::KeyDirection::Down});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "unknown key name \"NoSuchKeyAnywhere\"");
}

}  // namespace
