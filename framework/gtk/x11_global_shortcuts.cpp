/*
 * Turns each Shortcut into passive key grabs on the root window over a private x11::Connection,
 * and turns the resulting key events back into press and release reports for the host.
 * X11GlobalShortcuts owns a Keyboard whose state sits under one mutex: grab and release run on the
 * caller's thread, while a custom GSource on the default main context drains events through
 * read_events and reports them after the lock is released. The first grab opens the connection and
 * creates the source; the destructor closes both. The source holds its own shared_ptr to the
 * Keyboard, so the Keyboard lives until the source is finalized, even after its owner is gone.
 */
#include "x11_global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>
// Xlib's Status macro would shadow the framework's.
#undef Status

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "x11_display.hpp"
#include "x11_key_codes.hpp"

namespace fw::gtk {

struct X11GlobalShortcuts::Keyboard : std::enable_shared_from_this<Keyboard> {
    // symbol is kept so the grab can be looked up again after a map change; keycode and modifiers
    // are exactly what was sent to the server, and an ungrab must repeat them.
    struct Grab {
        Shortcut shortcut;
        KeySym symbol = NoSymbol;
        unsigned keycode = 0;  // none while the keyboard map lacks the key
        // X modifier mask after Alt and Super are mapped, without Caps Lock or Num Lock bits.
        unsigned modifiers = 0;
    };
    using Event = std::pair<Shortcut, ShortcutState>;

    explicit Keyboard(const HostLink& link) : host(link) {}

    // Held by reference; source_dispatch reads it through get() and drops the event when that
    // yields null.
    const HostLink& host;
    std::mutex mutex;
    // Everything below under the mutex.
    std::unique_ptr<x11::Connection> connection;
    // Non-null from open() until the destructor, which releases the reference g_source_new
    // returned.
    GSource* source = nullptr;
    // The usual placements, replaced by read_modifier_masks once the keyboard map has been read.
    unsigned alt_mask = Mod1Mask;
    unsigned super_mask = Mod4Mask;
    unsigned num_lock_mask = Mod2Mask;
    bool detectable_repeat = false;
    std::vector<Grab> grabs;
    // Keys pressed and not yet released, by key code: repeats of a held key are dropped, and
    // the release reports the combination that was pressed whatever modifiers are up by then.
    std::map<unsigned, Shortcut> held;

    // Opens the connection on first use; answers the event source to attach, if it is new.
    Result<GSource*> open();
    void read_modifier_masks();
    // The four Caps Lock and Num Lock combinations, so a shortcut fires whatever the lock state;
    // with Num Lock on Mod2, Ctrl+A is grabbed as Control, Control|Lock, Control|Mod2 and
    // Control|Lock|Mod2.
    std::array<unsigned, 4> lock_variants() const { return {0u, LockMask, num_lock_mask, LockMask | num_lock_mask}; }
    unsigned x_modifiers(std::uint8_t modifiers) const;
    Display* display() const { return connection->display(); }
    ::Window root() const { return DefaultRootWindow(display()); }

    Status grab(const Shortcut& shortcut, KeySym symbol);
    std::vector<Event> read_events();
    void take(XEvent& event, std::vector<Event>& out);
    void follow_map_change(XMappingEvent& change);
    void grab_variants(unsigned keycode, unsigned modifiers);
    void ungrab_variants(unsigned keycode, unsigned modifiers, const std::array<unsigned, 4>& variants);
};

namespace {

// The X connection's events on the main loop: ready when the socket is readable or Xlib has
// already queued events while answering a request.
struct KeyboardSource {
    // Must come first: g_source_new allocates sizeof(KeyboardSource), and the callbacks cast the
    // GSource pointer back to this struct.
    GSource base;
    // A heap-allocated strong reference, deleted in source_finalize.
    std::shared_ptr<X11GlobalShortcuts::Keyboard>* keyboard;
    gpointer fd_tag;
};

// XQLength counts events Xlib has already read into its queue; they never make the socket readable
// again, so watching the fd alone would leave them waiting. False once the destructor has closed
// the connection.
bool events_queued(X11GlobalShortcuts::Keyboard& keyboard) {
    std::lock_guard lock(keyboard.mutex);
    return keyboard.connection && XQLength(keyboard.display()) > 0;
}

gboolean source_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return events_queued(**reinterpret_cast<KeyboardSource*>(source)->keyboard);
}

gboolean source_check(GSource* source) {
    auto* own = reinterpret_cast<KeyboardSource*>(source);
    if (g_source_query_unix_fd(source, own->fd_tag) & G_IO_IN) return TRUE;
    return events_queued(**own->keyboard);
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto& keyboard = **reinterpret_cast<KeyboardSource*>(source)->keyboard;
    // Reported outside the lock: the host may grab or release from its handler.
    for (const auto& [shortcut, state] : keyboard.read_events()) {
        if (BackendHost* host = keyboard.host.get()) {
            (void)catch_panic([&] { host->shortcut_event(shortcut, state); }, "main");
        }
    }
    return G_SOURCE_CONTINUE;
}

// Drops the source's strong reference; if the owner is already gone, the Keyboard is destroyed
// here.
void source_finalize(GSource* source) { delete reinterpret_cast<KeyboardSource*>(source)->keyboard; }

GSourceFuncs kSourceFuncs = {source_prepare, source_check, source_dispatch, source_finalize, nullptr, nullptr};

constexpr const char* kLogTarget = "framework::gtk";
// Together with the 20 ms pause, at most five opens and four pauses, about 80 ms of sleep.
constexpr int kOpenAttempts = 5;

std::string taken(const Shortcut& shortcut) { return "HotKey already registered: " + shortcut.to_string(); }

}  // namespace

Result<GSource*> X11GlobalShortcuts::Keyboard::open() {
    // Already open: null tells the caller there is no new source to attach.
    if (connection) return static_cast<GSource*>(nullptr);
    // A busy server turns a connection away now and then (its listen queue is short).
    auto opened = x11::Connection::open();
    for (int attempt = 1; !opened && attempt < kOpenAttempts; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        opened = x11::Connection::open();
    }
    if (!opened) return opened.failure();
    connection = std::move(opened.value());
    Bool supported = False;
    // Without it a held key sends a release before every repeated press.
    XkbSetDetectableAutoRepeat(display(), True, &supported);
    // supported reports whether the server actually turned the feature on; take() pairs releases
    // with presses only when it did not.
    detectable_repeat = supported == True;
    // Must run before any grab, since x_modifiers depends on the Alt and Super masks.
    read_modifier_masks();
    (void)connection->sync_and_take_error();

    // The reference returned here is the one kept in source.
    auto* own = reinterpret_cast<KeyboardSource*>(g_source_new(&kSourceFuncs, sizeof(KeyboardSource)));
    own->keyboard = new std::shared_ptr<Keyboard>(shared_from_this());
    own->fd_tag = g_source_add_unix_fd(&own->base, ConnectionNumber(display()), G_IO_IN);
    g_source_set_name(&own->base, "global shortcuts");
    source = &own->base;
    return source;
}

// Alt, Super and Num Lock sit on whichever ModN the keyboard map puts them; the usual ones
// when the map does not say.
void X11GlobalShortcuts::Keyboard::read_modifier_masks() {
    // On a null map the current masks stay as they are.
    XModifierKeymap* map = XGetModifierMapping(display());
    if (!map) return;
    bool alt = false;
    bool super = false;
    bool num_lock = false;
    // Only rows Mod1 to Mod5; Shift, Lock and Control have fixed bits. modifiermap holds eight
    // rows of max_keypermod key codes, and 0 marks an empty slot.
    for (int row = Mod1MapIndex; row <= Mod5MapIndex; ++row) {
        for (int column = 0; column < map->max_keypermod; ++column) {
            const KeyCode code = map->modifiermap[row * map->max_keypermod + column];
            if (code == 0) continue;
            const KeySym symbol = XkbKeycodeToKeysym(display(), code, 0, 0);
            // A row's index is its mask bit: Alt_L in row Mod1MapIndex (3) gives 1 << 3, Mod1Mask.
            const unsigned mask = 1u << row;
            // The first match wins. A modifier missing from the map keeps its previous mask rather
            // than going back to the default.
            if ((symbol == XK_Alt_L || symbol == XK_Alt_R) && !alt) {
                alt_mask = mask;
                alt = true;
            } else if ((symbol == XK_Super_L || symbol == XK_Super_R) && !super) {
                super_mask = mask;
                super = true;
            } else if (symbol == XK_Num_Lock && !num_lock) {
                num_lock_mask = mask;
                num_lock = true;
            }
        }
    }
    XFreeModifiermap(map);
}

// Maps framework modifier bits to X masks: kModControl|kModAlt with Alt on Mod1 gives
// ControlMask|Mod1Mask.
unsigned X11GlobalShortcuts::Keyboard::x_modifiers(std::uint8_t modifiers) const {
    unsigned mask = 0;
    if (modifiers & kModShift) mask |= ShiftMask;
    if (modifiers & kModControl) mask |= ControlMask;
    if (modifiers & kModAlt) mask |= alt_mask;
    if (modifiers & kModSuper) mask |= super_mask;
    return mask;
}

std::vector<X11GlobalShortcuts::Keyboard::Event> X11GlobalShortcuts::Keyboard::read_events() {
    std::vector<Event> out;
    std::lock_guard lock(mutex);
    if (!connection) return out;
    // Drains everything available, including events that an earlier sync queued.
    while (XPending(display()) > 0) {
        XEvent event;
        XNextEvent(display(), &event);
        take(event, out);
    }
    return out;
}

void X11GlobalShortcuts::Keyboard::take(XEvent& event, std::vector<Event>& out) {
    if (event.type == MappingNotify) {
        follow_map_change(event.xmapping);
        return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const XKeyEvent& key = event.xkey;
    if (event.type == KeyRelease) {
        // Without detectable auto-repeat a repeat is a release and a press at the same moment.
        if (!detectable_repeat && XEventsQueued(display(), QueuedAfterReading) > 0) {
            XEvent next;
            XPeekEvent(display(), &next);
            if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time) {
                // Both halves are swallowed and the held entry stays, so the real release later
                // reports the shortcut.
                XNextEvent(display(), &next);
                return;
            }
        }
        auto pressed = held.find(key.keycode);
        // A release of a key we did not report pressed, such as one pressed before its grab, is
        // ignored.
        if (pressed == held.end()) return;
        out.emplace_back(pressed->second, ShortcutState::Released);
        held.erase(pressed);
        return;
    }
    if (held.count(key.keycode)) return;  // auto-repeat of a held key
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    // Lock bits are masked out because grabs are listed without them: Control|Lock from Ctrl+A
    // with Caps Lock on becomes Control and matches that grab.
    const unsigned modifiers = key.state & relevant & ~(LockMask | num_lock_mask);
    auto grab = std::find_if(grabs.begin(), grabs.end(),
                             [&](const Grab& g) { return g.keycode == key.keycode && g.modifiers == modifiers; });
    if (grab == grabs.end()) return;
    held[key.keycode] = grab->shortcut;
    out.emplace_back(grab->shortcut, ShortcutState::Pressed);
}

void X11GlobalShortcuts::Keyboard::grab_variants(unsigned keycode, unsigned modifiers) {
    // Errors are not checked here; callers sync afterwards.
    for (unsigned lock_mask : lock_variants()) {
        XGrabKey(display(), static_cast<int>(keycode), modifiers | lock_mask, root(), False, GrabModeAsync,
                 GrabModeAsync);
    }
}

// Ungrabbing touches only our own grabs: another client keeps its own.
void X11GlobalShortcuts::Keyboard::ungrab_variants(unsigned keycode, unsigned modifiers,
                                                   const std::array<unsigned, 4>& variants) {
    // The variants are passed in because after a map change the grabs still in place carry the old
    // Num Lock bit.
    for (unsigned lock_mask : variants) XUngrabKey(display(), static_cast<int>(keycode), modifiers | lock_mask, root());
}

// Another layout or another keyboard's map: a grabbed key, or a modifier, may sit elsewhere now.
void X11GlobalShortcuts::Keyboard::follow_map_change(XMappingEvent& change) {
    // Updates Xlib's cached map so XKeysymToKeycode sees the new layout; pointer mapping changes
    // stop after this.
    XRefreshKeyboardMapping(&change);
    if (change.request != MappingKeyboard && change.request != MappingModifier) return;
    // Taken before read_modifier_masks can move Num Lock.
    const auto old_variants = lock_variants();
    read_modifier_masks();
    bool moved = false;
    for (Grab& grab : grabs) {
        const unsigned keycode = XKeysymToKeycode(display(), grab.symbol);
        const unsigned modifiers = x_modifiers(grab.shortcut.modifiers);
        // Same key, same modifiers and same lock bits: the grab on the server is still right.
        if (keycode == grab.keycode && modifiers == grab.modifiers && lock_variants() == old_variants) continue;
        // Keycode 0 means nothing was grabbed, so there is nothing to give back.
        if (grab.keycode != 0) ungrab_variants(grab.keycode, grab.modifiers, old_variants);
        // A key missing from the new map stays listed with keycode 0 and is grabbed again by a
        // later change that brings it back.
        if (keycode != 0) grab_variants(keycode, modifiers);
        // A held entry under the old keycode would match no later release.
        if (keycode != grab.keycode) held.erase(grab.keycode);
        grab.keycode = keycode;
        grab.modifiers = modifiers;
        moved = true;
    }
    if (!moved) return;
    // One sync covers every change, and only the first error is logged.
    if (auto refused = connection->sync_and_take_error()) {
        log::warn(kLogTarget, "a global shortcut could not follow a keyboard map change: {}", refused->message);
    }
}

Status X11GlobalShortcuts::Keyboard::grab(const Shortcut& shortcut, KeySym symbol) {
    std::lock_guard lock(mutex);
    // Grabbing a shortcut twice succeeds without a second grab.
    if (std::any_of(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.shortcut == shortcut; })) return {};
    const KeyCode code = XKeysymToKeycode(display(), symbol);
    // No key in the current map produces this symbol.
    if (code == 0) return err("the key " + shortcut.key + " is not on this keyboard");
    const unsigned modifiers = x_modifiers(shortcut.modifiers);
    grab_variants(code, modifiers);
    // Syncing here brings up a BadAccess caused by another client's grab now, instead of on some
    // later call.
    if (auto refused = connection->sync_and_take_error()) {
        // Some variants may have succeeded, so all four are given back; the following sync
        // discards any error from that.
        ungrab_variants(code, modifiers, lock_variants());
        (void)connection->sync_and_take_error();
        // Another client holds the combination (or one of its lock-key variants).
        if (refused->code == x11::protocol_error(BadAccess)) return err(Errc::ShortcutTaken, taken(shortcut));
        // Any other protocol error carries its own code and the server's text.
        return err(refused->code, "cannot grab " + shortcut.to_string() + ": " + refused->message);
    }
    grabs.push_back({shortcut, symbol, code, modifiers});
    return {};
}

// No connection yet; the first grab opens one.
X11GlobalShortcuts::X11GlobalShortcuts(const HostLink& host) : keyboard_(std::make_shared<Keyboard>(host)) {}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    GSource* source = nullptr;
    {
        std::lock_guard lock(keyboard_->mutex);
        source = std::exchange(keyboard_->source, nullptr);
        // Closing the connection gives every grab back to the server.
        keyboard_->connection.reset();
        keyboard_->grabs.clear();
        keyboard_->held.clear();
    }
    // Destroy detaches the source so dispatch stops; unref drops our reference, and finalize then
    // releases the Keyboard.
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

Status X11GlobalShortcuts::grab(const Shortcut& shortcut) {
    // An unknown key is refused before any connection is opened.
    auto symbol = x11::keysym_for_key(shortcut.key);
    if (!symbol) return err("unknown key `" + shortcut.key + "`");
    GSource* fresh = nullptr;
    {
        std::lock_guard lock(keyboard_->mutex);
        auto opened = keyboard_->open();
        if (!opened) return opened.failure();
        fresh = opened.value();
    }
    // Attached after the lock is released, because the main loop's prepare and check take that
    // same mutex.
    if (fresh) g_source_attach(fresh, nullptr);
    // Keyboard::grab takes the mutex itself.
    Status grabbed = keyboard_->grab(shortcut, *symbol);
    // The sync may have queued key events without the socket becoming readable again.
    g_main_context_wakeup(nullptr);
    return grabbed;
}

Status X11GlobalShortcuts::release(const Shortcut& shortcut) {
    std::lock_guard lock(keyboard_->mutex);
    auto& keyboard = *keyboard_;
    // Never opened means nothing was grabbed: success.
    if (!keyboard.connection) return {};
    const auto grabbed = std::find_if(keyboard.grabs.begin(), keyboard.grabs.end(),
                                      [&](const Keyboard::Grab& g) { return g.shortcut == shortcut; });
    // Releasing a shortcut that is not grabbed succeeds.
    if (grabbed == keyboard.grabs.end()) return {};
    if (grabbed->keycode != 0) keyboard.ungrab_variants(grabbed->keycode, grabbed->modifiers, keyboard.lock_variants());
    // On failure the grab stays listed.
    if (auto failed = keyboard.connection->sync_and_take_error()) {
        return err(failed->code, "cannot release " + shortcut.to_string() + ": " + failed->message);
    }
    // Cleared only when this key's press belonged to this shortcut, since another shortcut on the
    // same key with other modifiers may be the one held. No Released is reported for it.
    if (auto pressed = keyboard.held.find(grabbed->keycode);
        pressed != keyboard.held.end() && pressed->second == shortcut) {
        keyboard.held.erase(pressed);
    }
    keyboard.grabs.erase(grabbed);
    // The sync may have queued events that the fd will not signal.
    g_main_context_wakeup(nullptr);
    return {};
}

}  // namespace fw::gtk
