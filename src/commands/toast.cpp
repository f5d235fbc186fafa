/*
 * Shows toasts through the app's dictation flow, or through a bare one built on the spot, with
 * null or the message as the event's data and the caller's duration in milliseconds. Hiding goes
 * straight to the toast window.
 */
#include "commands/toast.hpp"

#include <optional>
#include <utility>

#include "commands/dictation_desktop.hpp"
#include "commands/dictation_steps.hpp"
#include "framework/json.hpp"
#include "framework/log.hpp"

namespace tavrin {
namespace {

// Before set-up has stored AppState the toast belongs to no dictation: a bare register stands in.
dictation::DictationFlow flow_or_bare(const fw::AppHandle& app) {
    if (auto flow = commands::flow_of(app)) return *flow;
    // A fresh, empty register and escape state are made on every call, so toasts shown this way
    // share no dictation state.
    return dictation::DictationFlow(std::make_shared<dictation::Dictations>(), commands::make_dictation_desktop(app),
                                    std::make_shared<dictation::EscapePress>());
}

}  // namespace

void show_toast(const fw::AppHandle& app, const std::string& kind, std::uint64_t duration_ms) {
    flow_or_bare(app).show_toast(kind, fw::Json(nullptr), std::chrono::milliseconds(duration_ms));
}

void show_toast_with_message(const fw::AppHandle& app, const std::string& kind, const std::string& message,
                             std::uint64_t duration_ms) {
    flow_or_bare(app).show_toast(kind, fw::Json(message), std::chrono::milliseconds(duration_ms));
}

fw::Status hide_toast_window(const fw::AppHandle& app) {
    auto window = app.get_window(kToastWindowLabel);
    // A missing toast window is not an error: there is nothing to hide.
    if (!window) return {};
    if (auto hidden = window->hide(); !hidden) return hidden;
    fw::log::debug(kWindowCommandsTarget, "Toast window hidden by frontend request");
    return {};
}

}  // namespace tavrin
