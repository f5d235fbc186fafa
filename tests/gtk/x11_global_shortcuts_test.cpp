// Global shortcuts against a real X server (Xvfb): keys typed through XTEST by a second client
// reach the host once pressed and once released, on the main thread, however long they are
// held and whatever lock keys are on; a combination another client holds is refused, also when
// it holds only one lock-key variant, and a released combination is free for others again.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../framework/gtk/x11_display.hpp"
#include "../../framework/gtk/x11_global_shortcuts.hpp"
#include "desktop_test_support.hpp"
#include "support/required_service.hpp"

namespace fw::gtk::testing {
namespace {

// The keyboard belongs to the whole display, like the clipboard: the tests that type, each in a
// process of its own, take turns through the paste tests' lock file.
class DisplayKeyboardTurn {
public:
    DisplayKeyboardTurn() {
        const char* display = getenv("DISPLAY");
        const auto path = std::filesystem::temp_directory_path() /
                          (std::string("tavrin-clipboard-") + (display ? display : "none") + ".lock");
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
    }
    ~DisplayKeyboardTurn() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

Shortcut parsed(const char* accelerator) {
    auto shortcut = parse_accelerator(accelerator);
    EXPECT_TRUE(shortcut) << accelerator;
    return shortcut ? shortcut.value() : Shortcut{};
}

// Another X client: it types through XTEST and grabs keys of its own.
class OtherClient {
public:
    OtherClient() {
        // A busy server turns a connection away now and then, when many tests connect at once.
        for (int attempt = 0; attempt < 5 && !connection_; ++attempt) {
            if (attempt) std::this_thread::sleep_for(20ms);
            if (auto opened = x11::Connection::open()) connection_ = std::move(opened.value());
        }
    }
    bool ok() const { return connection_ != nullptr; }
    Display* display() const { return connection_->display(); }
    KeyCode code(KeySym symbol) const { return XKeysymToKeycode(display(), symbol); }

    void key(KeySym symbol, bool down) { key_code(code(symbol), down); }
    void key_code(KeyCode code, bool down) {
        XTestFakeKeyEvent(display(), code, down ? True : False, CurrentTime);
        XSync(display(), False);
    }
    // A key code the keyboard map leaves empty, below `below`.
    KeyCode spare_code(int below = 256) const {
        int low = 0;
        int high = 0;
        XDisplayKeycodes(display(), &low, &high);
        for (int code = std::min(high, below - 1); code >= low; --code) {
            int per_code = 0;
            KeySym* symbols = XGetKeyboardMapping(display(), static_cast<KeyCode>(code), 1, &per_code);
            const bool empty = std::all_of(symbols, symbols + per_code, [](KeySym s) { return s == NoSymbol; });
            XFree(symbols);
            if (empty) return static_cast<KeyCode>(code);
        }
        return 0;
    }
    void map(KeyCode code, KeySym symbol) {
        XChangeKeyboardMapping(display(), code, 1, &symbol, 1);
        XSync(display(), False);
    }
    bool can_grab_code(KeyCode code, unsigned modifiers) {
        XGrabKey(display(), code, modifiers, DefaultRootWindow(display()), False, GrabModeAsync, GrabModeAsync);
        if (connection_->sync_and_take_error()) return false;
        XUngrabKey(display(), code, modifiers, DefaultRootWindow(display()));
        (void)connection_->sync_and_take_error();
        return true;
    }
    // Locks or unlocks modifiers (Caps Lock, Num Lock) without typing anything.
    void lock_modifiers(unsigned mask, bool locked) {
        XkbLockModifiers(display(), XkbUseCoreKbd, mask, locked ? mask : 0);
        XSync(display(), False);
    }
    // Grabs one exact combination on the root window; the server's error, if any.
    std::optional<fw::Error> grab(KeySym symbol, unsigned modifiers) {
        XGrabKey(display(), code(symbol), modifiers, DefaultRootWindow(display()), False, GrabModeAsync, GrabModeAsync);
        return connection_->sync_and_take_error();
    }
    void ungrab(KeySym symbol, unsigned modifiers) {
        XUngrabKey(display(), code(symbol), modifiers, DefaultRootWindow(display()));
        (void)connection_->sync_and_take_error();
    }

private:
    std::unique_ptr<x11::Connection> connection_;
};

class X11GlobalShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) TAVRIN_SKIP_WITHOUT_SERVICE("DISPLAY is not set; scripts/test runs this under Xvfb");
        ASSERT_TRUE(other_.ok());
        link_.attach(&host_);
    }

    // Presses the modifiers and the key, keeps the key down for a while (long enough for the
    // server's auto-repeat to start), and lets everything go again.
    void type_held(const std::vector<KeySym>& modifiers, KeySym key) {
        for (KeySym modifier : modifiers) other_.key(modifier, true);
        other_.key(key, true);
        pump_for(1200ms);
        other_.key(key, false);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) other_.key(*it, false);
    }

    DisplayKeyboardTurn turn_;
    RecordingHost host_;
    HostLink link_;
    OtherClient other_;
    X11GlobalShortcuts shortcuts_{link_};
};

struct TypedCase {
    const char* accelerator;
    std::vector<KeySym> modifiers;
    KeySym key;
    unsigned locked;  // lock keys on while typing
};

TEST_F(X11GlobalShortcutsTest, AHeldCombinationIsOnePressAndOneReleaseOnTheMainThread) {
    const TypedCase cases[] = {
        {"Control+Alt+K", {XK_Control_L, XK_Alt_L}, XK_k, 0},
        {"Shift+Super+J", {XK_Shift_L, XK_Super_L}, XK_j, Mod2Mask},
        {"CommandOrControl+Shift+Digit8", {XK_Control_L, XK_Shift_L}, XK_8, LockMask},
        {"F8", {}, XK_F8, LockMask | Mod2Mask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accelerator);
        const Shortcut shortcut = parsed(c.accelerator);
        ASSERT_TRUE(shortcuts_.grab(shortcut));
        host_.shortcuts.clear();
        if (c.locked) other_.lock_modifiers(c.locked, true);
        type_held(c.modifiers, c.key);
        if (c.locked) other_.lock_modifiers(c.locked, false);
        EXPECT_TRUE(pump_until([&] { return host_.shortcuts.size() >= 2; }));
        EXPECT_EQ(host_.shortcuts, (std::vector<ShortcutSeen>{{shortcut, ShortcutState::Pressed, true},
                                                              {shortcut, ShortcutState::Released, true}}));
        ASSERT_TRUE(shortcuts_.release(shortcut));
    }
}

TEST_F(X11GlobalShortcutsTest, OtherModifiersOrAReleasedCombinationReportNothing) {
    // Not Control+Alt with a function key: the server keeps those for switching consoles.
    const Shortcut grabbed = parsed("Control+Shift+F6");
    const Shortcut marker = parsed("Control+Shift+F5");
    ASSERT_TRUE(shortcuts_.grab(grabbed));
    ASSERT_TRUE(shortcuts_.grab(marker));
    type_held({XK_Control_L, XK_Shift_L, XK_Super_L}, XK_F6);  // one modifier too many
    ASSERT_TRUE(shortcuts_.release(grabbed));
    type_held({XK_Control_L, XK_Shift_L}, XK_F6);  // no longer ours
    // Typed last: once it arrives, everything typed before it has been read.
    type_held({XK_Control_L, XK_Shift_L}, XK_F5);
    EXPECT_TRUE(pump_until([&] { return host_.shortcuts.size() >= 2; }));
    EXPECT_EQ(host_.shortcuts, (std::vector<ShortcutSeen>{{marker, ShortcutState::Pressed, true},
                                                          {marker, ShortcutState::Released, true}}));
}

TEST_F(X11GlobalShortcutsTest, ACombinationAnotherClientHoldsIsRefusedAndNothingOfItIsKept) {
    struct HeldCase {
        const char* what;
        unsigned other_holds;  // modifiers of the other client's grab, besides Control+Shift
    };
    const HeldCase cases[] = {{"the plain combination", 0}, {"only its Num Lock variant", Mod2Mask}};
    const Shortcut shortcut = parsed("Control+Shift+F9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned held = ControlMask | ShiftMask | c.other_holds;
        ASSERT_EQ(other_.grab(XK_F9, held), std::nullopt);
        const Status refused = shortcuts_.grab(shortcut);
        other_.ungrab(XK_F9, held);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.code(), fw::Errc::ShortcutTaken);
        EXPECT_EQ(refused.error(), "HotKey already registered: control+shift+F9");
        // What we had grabbed before the refusal was given back: every variant is free.
        for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
            EXPECT_EQ(other_.grab(XK_F9, ControlMask | ShiftMask | lock), std::nullopt) << lock;
            other_.ungrab(XK_F9, ControlMask | ShiftMask | lock);
        }
    }
    // Free again, it is ours to take.
    EXPECT_TRUE(shortcuts_.grab(shortcut));
}

TEST_F(X11GlobalShortcutsTest, AGrabHoldsTheCombinationUntilReleased) {
    const Shortcut shortcut = parsed("Control+Shift+F10");
    ASSERT_TRUE(shortcuts_.grab(shortcut));
    ASSERT_TRUE(shortcuts_.grab(shortcut));  // again: still one grab
    const auto refused = other_.grab(XK_F10, ControlMask | ShiftMask | Mod2Mask);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, x11::protocol_error(BadAccess)) << *refused;
    EXPECT_TRUE(refused->message.starts_with("BadAccess")) << *refused;

    ASSERT_TRUE(shortcuts_.release(shortcut));
    EXPECT_EQ(other_.grab(XK_F10, ControlMask | ShiftMask | Mod2Mask), std::nullopt);
    other_.ungrab(XK_F10, ControlMask | ShiftMask | Mod2Mask);
    EXPECT_TRUE(shortcuts_.release(shortcut));  // not held: nothing to do
}

TEST_F(X11GlobalShortcutsTest, GrabsFromOtherThreadsNeedNoMainLoop) {
    const Shortcut shortcut = parsed("Control+Shift+F11");
    // The main loop does not run while the other thread grabs and releases.
    auto grabbed = std::async(std::launch::async, [&] { return shortcuts_.grab(shortcut); });
    ASSERT_EQ(grabbed.wait_for(kDeadline), std::future_status::ready);
    ASSERT_TRUE(grabbed.get());
    type_held({XK_Control_L, XK_Shift_L}, XK_F11);
    EXPECT_TRUE(pump_until([&] { return host_.shortcuts.size() >= 2; }));
    EXPECT_EQ(host_.shortcuts, (std::vector<ShortcutSeen>{{shortcut, ShortcutState::Pressed, true},
                                                          {shortcut, ShortcutState::Released, true}}));
    auto released = std::async(std::launch::async, [&] { return shortcuts_.release(shortcut); });
    ASSERT_EQ(released.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(released.get());
}

TEST_F(X11GlobalShortcutsTest, AGrabFollowsItsKeyWhenTheKeyboardMapMovesIt) {
    const KeyCode first = other_.spare_code();
    const KeyCode second = other_.spare_code(first);
    ASSERT_NE(second, 0) << "the keyboard map has no two empty key codes";
    other_.map(first, XK_F19);
    const Shortcut shortcut = parsed("F19");
    // Our side learns of the new map from the server: the grab lands once it has.
    ASSERT_TRUE(pump_until([&] { return shortcuts_.grab(shortcut).ok(); }));
    ASSERT_FALSE(other_.can_grab_code(first, 0));

    other_.map(first, NoSymbol);
    other_.map(second, XK_F19);
    EXPECT_TRUE(pump_until([&] { return !other_.can_grab_code(second, 0); })) << "the grab stayed behind";
    EXPECT_TRUE(other_.can_grab_code(first, 0));
    other_.key_code(second, true);
    other_.key_code(second, false);
    EXPECT_TRUE(pump_until([&] { return host_.shortcuts.size() >= 2; }));
    EXPECT_EQ(host_.shortcuts, (std::vector<ShortcutSeen>{{shortcut, ShortcutState::Pressed, true},
                                                          {shortcut, ShortcutState::Released, true}}));
    other_.map(second, NoSymbol);
    EXPECT_TRUE(shortcuts_.release(shortcut));
}

TEST_F(X11GlobalShortcutsTest, AKeyWithoutAnXSymbolIsRefused) {
    Shortcut unknown;
    unknown.key = "NoSuchKey";
    const Status refused = shortcuts_.grab(unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown key `NoSuchKey`");
}

}  // namespace
}  // namespace fw::gtk::testing
