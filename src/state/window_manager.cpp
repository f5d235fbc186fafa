/*
 * Keeps the main and pill window handles in two locked slots and runs the pill's lifecycle:
 * placing, showing and hiding with retries, closing, and routing events by label. A pill handle
 * can go stale when its window closes. Readers therefore copy the handle under the lock, probe it
 * outside the lock, and clear it through forget_pill only while the slot still names that window.
 * The manager holds the application weakly and rebuilds a handle on each use, so every step that
 * needs the app copes with the app having ended. Critical events fall back to an app-wide emit
 * when their window is missing or refuses them.
 */
#include "state/window_manager.hpp"

#include <fmt/format.h>

#include <utility>

#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "state/floating_window.hpp"
#include "state/state_machine.hpp"
#include "state/unified_state.hpp"
#include "utils/logger.hpp"

namespace tavrin {
namespace {

constexpr const char* kTarget = "tavrin_app_lib::window_manager";

// Converts the monitor's physical size to logical units by its scale factor, so 2880x1800 at scale
// 2 becomes 1440x900. It then centres the pill horizontally and puts its bottom kPillBottomMargin
// above the screen's bottom edge. Width and height are written back only for the caller's log
// line.
std::optional<PillPosition> position_on(const std::optional<fw::Monitor>& monitor, double& width, double& height) {
    if (!monitor) return std::nullopt;
    // A monitor without a usable scale counts as unscaled rather than dividing by zero.
    const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    width = monitor->size.width / scale;
    height = monitor->size.height / scale;
    return PillPosition{(width - WindowManager::kPillWidth) * 0.5,
                        (height - WindowManager::kPillHeight) - WindowManager::kPillBottomMargin};
}

}  // namespace

// For these three events, emit_to_window adds debug and error logging and falls back to an
// app-wide emit when the named window is missing or the send fails.
bool is_critical_event(const std::string& event) {
    return event == kTranscriptionErrorEvent || event == kTranscriptionCompleteEvent ||
           event == state::kRecordingStateChangedEvent;
}

// Uses fmt's default format for a double, which is the shortest text that reads back as the same
// value.
std::string format_number(double value) { return fmt::format("{}", value); }

// Stores only the app's core, which app_handle later locks. The main window is looked up once
// here, while the pill slot starts empty and is filled only by the pill procedures.
WindowManager::WindowManager(const fw::AppHandle& app)
    : app_(app.core()), main_window_(std::make_shared<WindowSlot>()), pill_window_(std::make_shared<WindowSlot>()) {
    using utils::logger::log_with_context;
    using utils::logger::LogLevel;
    log_with_context(LogLevel::Info, "Window manager initialization",
                     {{"operation", "WINDOW_MANAGER_INIT"}, {"stage", "startup"}});
    // An invalid handle stores no main window instead of being queried.
    std::optional<fw::Window> main = app.valid() ? app.get_window("main") : std::nullopt;
    const bool main_available = main.has_value();
    *main_window_->lock_ignoring_poison() = std::move(main);
    log_with_context(LogLevel::Debug, "Window manager setup",
                     {{"main_window_available", main_available ? "true" : "false"}, {"pill_window_created", "false"}});
    log_with_context(LogLevel::Info, "Window manager ready",
                     {{"operation", "WINDOW_MANAGER_INIT"}, {"result", "success"}});
}

// Gives none once the application's core has been released; callers treat that as the application
// having ended.
std::optional<fw::AppHandle> WindowManager::app_handle() const {
    auto core = app_.lock();
    if (!core) return std::nullopt;
    return fw::AppHandle(std::move(core));
}

std::optional<fw::Window> WindowManager::get_main_window() const {
    auto locked = main_window_->lock();
    if (!locked) {
        fw::log::error(kTarget, "Main window mutex is poisoned: {}", locked.error());
        return std::nullopt;
    }
    return *locked.value();
}

std::optional<fw::Window> WindowManager::get_pill_window() const {
    std::optional<fw::Window> pill;
    {
        auto locked = pill_window_->lock();
        if (!locked) {
            fw::log::error(kTarget, "Pill window mutex is poisoned: {}", locked.error());
            return std::nullopt;
        }
        // Copying the handle out lets the lock be released before the blocking probe below.
        pill = *locked.value();
    }
    if (!pill) return std::nullopt;
    // The probe waits for the main thread, so it runs without the lock. Only whether the
    // query succeeds matters: it fails once the window is gone.
    if (!pill->is_closable()) {
        if (forget_pill(*pill)) fw::log::debug(kTarget, "Pill window reference is stale, clearing");
        return std::nullopt;
    }
    return pill;
}

// Unlike get_pill_window, this leaves a stale handle in the slot. A stale handle, or a failed
// visibility query, simply reads as not visible.
bool WindowManager::is_pill_visible() const {
    std::optional<fw::Window> pill;
    {
        auto locked = pill_window_->lock();
        if (!locked) {
            fw::log::error(kTarget, "Pill window mutex is poisoned during visibility check: {}", locked.error());
            return false;
        }
        pill = *locked.value();
    }
    if (!pill) return false;
    if (!pill->is_closable()) return false;
    auto visible = pill->is_visible();
    return visible.ok() && visible.value();
}

// The result says whether the slot could be locked, not whether anything was cleared. A slot that
// already holds another window returns true and is left untouched.
bool WindowManager::forget_pill(const fw::Window& window) const {
    auto locked = pill_window_->lock();
    if (!locked) return false;
    auto& slot = *locked.value();
    // Another task may have stored a fresh pill meanwhile; that one stays.
    if (slot && slot->same_window(window)) slot.reset();
    return true;
}

void WindowManager::store_pill(const fw::Window& window) const {
    // A poisoned slot is written all the same: the attempt that created the window owns it.
    *pill_window_->lock_ignoring_poison() = window;
}

// Unlike store_pill, this refuses to write into a poisoned slot, so the given window is dropped
// after logging.
void WindowManager::set_main_window(fw::Window window) {
    auto locked = main_window_->lock();
    if (!locked) {
        fw::log::error(kTarget, "Failed to lock main window mutex for storing window: {}", locked.error());
        return;
    }
    *locked.value() = std::move(window);
    fw::log::debug(kTarget, "Stored main window reference");
}

void WindowManager::set_pill_window(fw::Window window) {
    auto locked = pill_window_->lock();
    if (!locked) {
        fw::log::error(kTarget, "Failed to lock pill window mutex for storing window: {}", locked.error());
        return;
    }
    *locked.value() = std::move(window);
    fw::log::debug(kTarget, "Stored pill window reference");
}

// Tries the monitor the main window is on, then the primary monitor, then
// kSafeDefaultPillPosition. The log line names which source gave the position.
PillPosition WindowManager::calculate_pill_position() const {
    auto app = app_handle();
    // Holds the primary-monitor fallback shared by the no-main-window case and the failed-monitor
    // case. Only the two log texts passed in differ.
    auto on_primary = [&](const char* found_line, const char* missing_line) {
        double width = 0;
        double height = 0;
        auto position = app ? position_on(app->primary_monitor(), width, height) : std::nullopt;
        if (!position) {
            fw::log::error(kTarget, "{}", missing_line);
            return kSafeDefaultPillPosition;
        }
        // found_line arrives as a runtime pointer, so its format string is marked runtime. It must
        // contain four placeholders, filled with x, y, width and height in that order.
        fw::log::info(kTarget, fmt::runtime(found_line), format_number(position->x), format_number(position->y),
                      format_number(width), format_number(height));
        return *position;
    };

    auto main = get_main_window();
    if (!main) {
        fw::log::warn(kTarget, "Main window not available, using app handle to get primary monitor");
        return on_primary("Using primary monitor (no main window): ({}, {}) on {}x{} screen",
                          "Could not get any monitor info, using safe defaults");
    }
    auto monitor = main->current_monitor();
    double width = 0;
    double height = 0;
    // A failed monitor query and a main window on no monitor both fall through to the primary
    // monitor.
    if (monitor.ok()) {
        if (auto position = position_on(monitor.value(), width, height)) {
            fw::log::info(kTarget, "Calculated pill position: ({}, {}) on {}x{} screen", format_number(position->x),
                          format_number(position->y), format_number(width), format_number(height));
            return *position;
        }
    }
    fw::log::warn(kTarget, "Could not get monitor from main window, trying primary monitor");
    return on_primary("Using primary monitor: ({}, {}) on {}x{} screen",
                      "Could not get any monitor, using safe defaults");
}

// A saved position is used only when the settings store holds pill_position as exactly two
// numbers, for example [100, 840]. Any other shape, a store that will not open, or an ended app
// falls back to the computed default.
PillPosition WindowManager::get_pill_position() const {
    if (auto app = app_handle()) {
        if (auto store = app->stores().open(kSettingsStoreName); store.ok()) {
            auto saved = store.value()->get("pill_position");
            if (saved && saved->is_array() && saved->size() == 2 && (*saved)[0].is_number() &&
                (*saved)[1].is_number()) {
                const PillPosition position{(*saved)[0].get<double>(), (*saved)[1].get<double>()};
                fw::log::info(kTarget, "Using saved pill position: ({}, {})", format_number(position.x),
                              format_number(position.y));
                return position;
            }
        }
    }
    fw::log::info(kTarget, "No saved position, using default center-bottom");
    return calculate_pill_position();
}

// ---------------------------------------------------------------- the pill's procedures

fw::Status WindowManager::show_pill_window() const {
    // Repeats the whole attempt up to kPillShowAttempts times, sleeping kPillShowRetryDelay on the
    // app runtime between tries but not after the last. The error returned is the last attempt's.
    std::string last_error;
    for (int attempt = 1; attempt <= kPillShowAttempts; ++attempt) {
        auto shown = show_pill_attempt();
        if (shown) return {};
        last_error = shown.error();
        if (attempt < kPillShowAttempts) {
            fw::log::warn(kTarget, "Failed to show pill window (attempt {}): {}. Retrying...", attempt, last_error);
            // Once the app has ended there is no runtime to sleep on, so the next attempt follows
            // at once.
            if (auto app = app_handle()) fw::this_task::sleep(app->runtime(), kPillShowRetryDelay);
        }
    }
    return fw::err(fmt::format("Failed to show pill window after {} attempts: {}", kPillShowAttempts, last_error));
}

// Tries three sources in order: the cached handle, then a window already registered under the pill
// label, then a newly created window.
fw::Status WindowManager::show_pill_attempt() const {
    std::optional<fw::Window> cached;
    {
        auto locked = pill_window_->lock();
        if (!locked) {
            const std::string error = fmt::format("Pill window mutex is poisoned: {}", locked.error());
            fw::log::error(kTarget, "{}", error);
            return fw::err(error);
        }
        cached = *locked.value();
    }
    // A pill that is reused from either source is moved to the computed default after being shown,
    // so a saved position applies only when a new pill is created.
    auto move_to_default = [this](const fw::Window& pill) {
        const PillPosition position = calculate_pill_position();
        (void)pill.set_position(fw::LogicalPosition{position.x, position.y});
    };

    if (cached) {
        if (cached->is_closable()) {
            if (auto shown = cached->show(); !shown) return shown;
            move_to_default(*cached);
            fw::log::debug(kTarget, "Showing existing pill window from cache");
            return {};
        }
        fw::log::debug(kTarget, "Cached pill window reference is stale, clearing");
        (void)forget_pill(*cached);
    }

    auto app = app_handle();
    if (!app) return fw::err("application has ended");
    // A live pill window that the slot did not hold is stored in the slot before showing, so later
    // readers find it.
    if (auto existing = app->get_window(kPillWindowLabel); existing && existing->is_closable()) {
        store_pill(*existing);
        if (auto shown = existing->show(); !shown) return shown;
        move_to_default(*existing);
        fw::log::debug(kTarget, "Found existing pill window in app windows, showing it");
        return {};
    }

    fw::log::info(kTarget, "Creating new pill window");
    const PillPosition position = get_pill_position();
    auto created = app->create_window(pill_window_options(fw::LogicalPosition{position.x, position.y}));
    // A failed show or topmost call below returns before store_pill, so the slot stays without
    // this new window.
    if (!created) return created.failure();
    const fw::Window pill = created.value();
    // The native no-activate and tool-window styles come with the window's options here.
    if (auto shown = pill.show(); !shown) return shown;
    if (auto on_top = pill.set_always_on_top(true); !on_top) return on_top;

    // A newly loaded pill page has missed the earlier announcements, so it is sent the current
    // flow state with no error at once.
    const state::RecordingStatePayload current{serialized_name(state::current_recording_state(*app)), std::nullopt};
    (void)pill.emit(state::kRecordingStateChangedEvent, current.to_json());

    // The slot is filled last, only after showing and the topmost setting have both succeeded.
    store_pill(pill);
    fw::log::info(kTarget, "Pill window created and shown at ({}, {})", format_number(position.x),
                  format_number(position.y));
    return {};
}

fw::Status WindowManager::hide_pill_window() const {
    // Uses the same retry scheme as showing, but only a Failed outcome is retried. A missing,
    // stale or vanished pill counts as done at once.
    std::string last_error;
    for (int attempt = 1; attempt <= kPillHideAttempts; ++attempt) {
        if (hide_pill_attempt(last_error) == HideOutcome::Done) return {};
        if (attempt < kPillHideAttempts) {
            fw::log::warn(kTarget, "Failed to hide pill window (attempt {}): {}. Retrying...", attempt, last_error);
            if (auto app = app_handle()) fw::this_task::sleep(app->runtime(), kPillHideRetryDelay);
        }
    }
    return fw::err(fmt::format("Failed to hide pill window after {} attempts: {}", kPillHideAttempts, last_error));
}

WindowManager::HideOutcome WindowManager::hide_pill_attempt(std::string& error) const {
    std::optional<fw::Window> pill;
    {
        auto locked = pill_window_->lock();
        if (!locked) {
            // Nobody can reach a pill through a poisoned slot, so there is nothing to hide.
            fw::log::error(kTarget, "Pill window mutex is poisoned during hide: {}", locked.error());
            return HideOutcome::Done;
        }
        pill = *locked.value();
    }
    if (!pill) return HideOutcome::Done;
    if (!pill->is_closable()) {
        if (forget_pill(*pill)) fw::log::debug(kTarget, "Pill window reference is stale during hide, cleared");
        return HideOutcome::Done;
    }
    auto hidden = pill->hide();
    if (hidden) {
        fw::log::info(kTarget, "Pill window hidden");
        return HideOutcome::Done;
    }
    // A hide that fails on a window still open is retried. If the window vanished meanwhile, or
    // its state cannot be read, the attempt counts as done and the slot is cleared.
    auto still_there = pill->is_closable();
    if (still_there.ok() && still_there.value()) {
        error = hidden.error();
        return HideOutcome::Failed;
    }
    if (forget_pill(*pill)) fw::log::debug(kTarget, "Pill window was closed during hide attempt");
    return HideOutcome::Done;
}

// Empties the slot before closing, so no concurrent reader picks up a window that is being closed.
// With a poisoned slot there is nothing to close, and the call reports success.
fw::Status WindowManager::close_pill_window() const {
    std::optional<fw::Window> pill;
    {
        auto locked = pill_window_->lock();
        if (locked) {
            pill = std::move(*locked.value());
            locked.value()->reset();
        } else {
            fw::log::error(kTarget, "Pill window mutex is poisoned during close: {}", locked.error());
        }
    }
    if (!pill) return {};
    (void)pill->hide();
    if (auto closed = pill->close(); !closed) return closed;
    fw::log::info(kTarget, "Pill window closed");
    return {};
}

// "main" and "pill" come from the slots, and the pill's handle is probed for staleness.
// "dashboard" is looked up by label on each call, and any other label gives none.
std::optional<fw::Window> WindowManager::resolve(const std::string& label) const {
    if (label == "main") return get_main_window();
    if (label == "pill") return get_pill_window();
    if (label == "dashboard") {
        if (auto app = app_handle()) return app->get_window("dashboard");
    }
    return std::nullopt;
}

fw::Status WindowManager::emit_to_window(const std::string& label, const std::string& event,
                                         const fw::Json& payload) const {
    const bool critical = is_critical_event(event);
    if (critical) fw::log::debug(kTarget, "emit_to_window: window='{}', event='{}'", label, event);

    auto window = resolve(label);
    // A missing window is not an error for the caller. A non-critical event is dropped, a critical
    // one goes app-wide, and success is returned either way.
    if (!window) {
        fw::log::debug(kTarget, "Cannot emit '{}' event - {} window not found", event, label);
        if (critical) {
            auto app = app_handle();
            fw::Status wide = app ? app->emit(event, payload) : fw::Status(fw::err("application has ended"));
            if (!wide) fw::log::error(kTarget, "App-wide emission also failed: {}", wide.error());
        }
        return {};
    }

    auto sent = window->emit(event, payload);
    if (sent) return {};
    // A critical event's failed send is still returned as a failure, even when the app-wide
    // fallback below succeeds.
    if (!critical) {
        fw::log::debug(kTarget, "Failed to emit '{}' event to {} window: {}", event, label, sent.error());
        return sent;
    }
    fw::log::error(kTarget, "[FLOW] Failed to emit critical event '{}' to {} window: {}", event, label, sent.error());
    auto app = app_handle();
    fw::Status wide = app ? app->emit(event, payload) : fw::Status(fw::err("application has ended"));
    if (!wide) fw::log::error(kTarget, "Also failed app-wide emission: {}", wide.error());
    return sent;
}

}  // namespace tavrin
