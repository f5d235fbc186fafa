/*
 * These commands show, hide and close the pill and bring the main window forward, each through a
 * WindowManager looked up from AppState on every call. When AppState is missing or yields no
 * manager, every command returns kWindowManagerNotInitialized. Show and hide share one constant
 * PillLifecycle table. It logs the stage start, a context line, and then either the failure or the
 * completion with its elapsed time, around a single WindowManager member call. Close and focus
 * call the manager directly and log only the outcome.
 */
#include "commands/window.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/toast.hpp"
#include "framework/log.hpp"
#include "state/app_state.hpp"
#include "state/window_manager.hpp"
#include "utils/logger.hpp"
#include "utils/elapsed.hpp"

namespace tavrin::commands {
namespace {

using utils::logger::log_with_context;
using utils::logger::LogLevel;

constexpr const char* kLifecycleStage = "WINDOW_LIFECYCLE";

// Returns nullopt when AppState is not registered; otherwise it returns whatever
// get_window_manager gives.
std::optional<WindowManager> window_manager(const fw::AppHandle& app) {
    auto state = app.try_state<state::AppState>();
    if (!state) return std::nullopt;
    return state->get_window_manager();
}

// The stage and context lines around one pill show or hide.
struct PillLifecycle {
    const char* operation;  // "show_pill_widget"
    const char* action;     // "show"
    const char* success_message;
    const char* failure_message;
    const char* done_line;

    // `procedure` is a const member-function pointer, so show and hide differ only in which
    // WindowManager member runs and in the strings of the table.
    fw::Status run(const fw::AppHandle& app, fw::Status (WindowManager::*procedure)() const) const {
        const auto start = std::chrono::steady_clock::now();
        utils::logger::log_operation_start(kLifecycleStage);
        log_with_context(LogLevel::Debug, "Window lifecycle operation",
                         {{"operation", operation}, {"window_type", "pill"}, {"action", action}});
        // The lookup comes after the start is logged, so a missing manager still appears as a
        // started and then failed stage.
        auto manager = window_manager(app);
        if (!manager) {
            utils::logger::log_operation_failed(kLifecycleStage, kWindowManagerNotInitialized);
            log_with_context(LogLevel::Error, "Window manager error",
                             {{"operation", operation}, {"error", kWindowManagerNotInitialized}});
            return fw::err(kWindowManagerNotInitialized);
        }
        auto done = ((*manager).*procedure)();
        // A manager error is logged twice, as a stage failure and with context, and then returned
        // unchanged to the page.
        if (!done) {
            utils::logger::log_operation_failed(kLifecycleStage, done.error());
            log_with_context(LogLevel::Error, failure_message,
                             {{"operation", operation}, {"window_type", "pill"}, {"error", done.error()}});
            return done;
        }
        // The elapsed time runs from before the lookup, so it covers the lookup and the manager
        // call together.
        utils::logger::log_operation_complete(kLifecycleStage, utils::elapsed_ms(start));
        log_with_context(LogLevel::Info, success_message,
                         {{"operation", operation}, {"window_type", "pill"}, {"result", "success"}});
        fw::log::info(kWindowCommandsTarget, "{}", done_line);
        return {};
    }
};

}  // namespace

// The table is a constant built once, so the pointers it holds point at string literals that live
// for the whole program.
fw::Status show_pill_widget(const fw::AppHandle& app) {
    static constexpr PillLifecycle kShow{"show_pill_widget", "show", "Window shown successfully", "Window show failed",
                                         "Pill widget shown via WindowManager"};
    return kShow.run(app, &WindowManager::show_pill_window);
}

fw::Status hide_pill_widget(const fw::AppHandle& app) {
    static constexpr PillLifecycle kHide{"hide_pill_widget", "hide", "Window hidden successfully", "Window hide failed",
                                         "Pill widget hidden via WindowManager"};
    return kHide.run(app, &WindowManager::hide_pill_window);
}

fw::Status close_pill_widget(const fw::AppHandle& app) {
    auto manager = window_manager(app);
    if (!manager) return fw::err(kWindowManagerNotInitialized);
    // A failed close returns its error before the main window is looked at.
    if (auto closed = manager->close_pill_window(); !closed) return closed;

    if (auto main = manager->get_main_window()) {
        auto visible = main->is_visible();
        // Hide is called again only when the visibility query succeeds and reports the window
        // hidden. A failed query or a visible window is left as it is, and the result of the hide
        // is ignored, so the close still succeeds.
        if (visible.ok() && !visible.value()) {
            (void)main->hide();
            fw::log::info(kWindowCommandsTarget, "Ensured main window stays hidden after pill close");
        }
    }
    fw::log::info(kWindowCommandsTarget, "Pill widget closed via WindowManager");
    return {};
}

fw::Status focus_main_window(const fw::AppHandle& app) {
    auto manager = window_manager(app);
    if (!manager) return fw::err(kWindowManagerNotInitialized);
    auto main = manager->get_main_window();
    // A missing main window counts as success, not as an error.
    if (!main) return {};
    auto visible = main->is_visible();
    // A failed visibility query is treated as hidden, so show is tried anyway; a failed show
    // returns before focus is attempted.
    if (!visible.ok() || !visible.value()) {
        if (auto shown = main->show(); !shown) return shown;
    }
    return main->set_focus();
}

}  // namespace tavrin::commands
