#include "hotkey_handler.hpp"

#include "framework/log.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = "tavrin_app_lib";

}  // namespace

void handle_global_shortcut(fw::AppHandle& /*app*/, const fw::Shortcut& shortcut, fw::ShortcutState state) {
    // No recording flow is wired to the hotkeys yet; the event is only noted.
    fw::log::debug(kAppTarget, "Global shortcut {} {}", shortcut.to_string(),
                   state == fw::ShortcutState::Pressed ? "pressed" : "released");
}

}  // namespace tavrin
