/*
 * Handles the tray icon's pointer events and menu clicks. Items that only show windows, emit an
 * event or quit act directly in the handler. Microphone and recording-mode changes are spawned as
 * named tasks holding a copy of the app handle. Failures go to the log and, for microphone changes
 * and failed mode saves, to the pages as "tray-action-error". Mode failures also raise a desktop
 * notification and rebuild the menu. Microphone item ids are turned back into device names through
 * the MicrophoneItems state that the menu builder fills on each build.
 */
#include "shell/tray_events.hpp"

#include <optional>

#include "commands/audio.hpp"
#include "commands/audio_device.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "shell/tray_menu.hpp"
#include "utils/logger.hpp"

namespace tavrin {
namespace {

constexpr const char* kLogTarget = utils::logger::kAppTarget;
constexpr std::string_view kMicrophonePrefix = kMicrophoneItemPrefix;

// A missing window is ignored and the results of show and focus are discarded, so a failed show is
// silent.
void show_and_focus(const fw::AppHandle& app, const std::string& label) {
    auto window = app.get_window(label);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

// A mode change the tray could not save is told where it was asked, and the menu is built again
// from what is in force: the clicked item had already checked itself.
void report_mode_failure(fw::AppHandle& app, const char* line, const std::string& error, bool to_pages) {
    fw::log::error(kLogTarget, "{}{}", line, error);
    const std::string told = "Failed to change recording mode: " + error;
    // Only a failed save reaches the pages; a failed settings read is told by notification alone.
    if (to_pages) (void)app.emit("tray-action-error", fw::Json(told));
    if (auto shown = app.notifications().show(app.context().product_name, told); !shown) {
        fw::log::warn(kLogTarget, "The failed mode change could not be told: {}", shown.error());
    }
    if (auto rebuilt = update_tray_menu(app); !rebuilt) {
        fw::log::warn(kLogTarget, "Failed to refresh tray after mode change: {}", rebuilt.error());
    }
}

void report_microphone_failure(const fw::AppHandle& app, const char* line, const std::string& error) {
    fw::log::error(kLogTarget, "{}{}", line, error);
    (void)app.emit("tray-action-error", fw::Json("Failed to change microphone: " + error));
}

// The device the menu's item stands for; an id the menu did not make names the device after
// the prefix.
std::string microphone_of_item(const fw::AppHandle& app, const std::string& id) {
    // Prefers the map from the last build, because a disambiguated id would lose its suffix
    // otherwise: "microphone_USB Mic_3" falls back to the name "USB Mic_3".
    if (auto items = app.try_state<MicrophoneItems>()) {
        if (auto device = items->device_of(id)) return *device;
    }
    // The caller has already checked the prefix, so the substring start is in range.
    return id.substr(kMicrophonePrefix.size());
}

}  // namespace

void on_tray_icon_event(fw::AppHandle& app, const fw::TrayEvent& event) {
    // Only a left-button click at release passes; presses, right clicks and other event kinds
    // return here.
    if (event.kind != fw::TrayEvent::Kind::Click || event.button != fw::MouseButton::Left ||
        event.button_state != fw::MouseButtonState::Up) {
        return;
    }
    show_and_focus(app, "main");
}

void on_tray_menu_event(fw::AppHandle& app, const std::string& id) {
    // Logged before dispatch; an id matching no branch below does nothing further.
    fw::log::info(kLogTarget, "Tray menu event: MenuId({})", utils::logger::debug_quoted(id));
    if (id == "quit") {
        quit_app(app);
    } else if (id == "open_tavrin") {
        show_and_focus(app, "main");
    } else if (id == "app_dashboard") {
        show_and_focus(app, "dashboard");
    } else if (id == "check_updates") {
        (void)app.emit("tray-check-updates", nullptr);
    } else if (id == kDefaultMicrophoneItem) {
        // The default item is tested before the prefix branch, since "microphone_default" also
        // starts with "microphone_".
        app.spawn("tray_set_default_microphone", [app]() mutable { tray_set_default_microphone(app); });
    } else if (id.starts_with(kMicrophonePrefix)) {
        // The device name is resolved here, at click time, so a menu rebuilt before the task runs
        // cannot change which device it sets.
        app.spawn("tray_change_microphone", [app, name = microphone_of_item(app, id)]() mutable {
            tray_change_microphone(app, name);
        });
    } else if (id == "recording_mode_toggle") {
        app.spawn("tray_change_recording_mode", [app]() mutable { tray_change_recording_mode(app, "toggle"); });
    } else if (id == "recording_mode_push_to_talk") {
        app.spawn("tray_change_recording_mode", [app]() mutable { tray_change_recording_mode(app, "push_to_talk"); });
    }
}

void quit_app(fw::AppHandle& app) {
    // The process ends with the loop: a capture left running would still hold the microphone
    // while its threads are torn down under it.
    commands::end_recording_for_exit(app);
    app.exit(0);
}

void tray_change_recording_mode(fw::AppHandle& app, const std::string& mode) {
    // Holds what went wrong so the report can be made after the write guard is released.
    struct Failure {
        const char* line;
        std::string error;
        bool saving;
    };
    std::optional<Failure> failed;
    {
        // Held from the read to the save, so a page's save in between is not overwritten.
        commands::SettingsWriteGuard guard(app);
        auto settings = commands::get_settings(app);
        if (!settings) {
            failed = Failure{"Failed to get settings for mode change: ", settings.error(), false};
        } else {
            commands::Settings changed = settings.value();
            // Only the mode changes; every other field is saved back as it was read.
            changed.recording_mode = mode;
            if (auto saved = commands::save_settings(app, changed, guard); !saved)
                failed = Failure{"Failed to save recording mode from tray: ", saved.error(), true};
        }
    }
    // By now the guard's scope has ended, so the report and its menu rebuild read the store
    // without holding the write guard.
    if (failed) {
        report_mode_failure(app, failed->line, failed->error, failed->saving);
        return;
    }
    // A failed rebuild is only a warning; the change is still announced below.
    if (auto rebuilt = update_tray_menu(app); !rebuilt) {
        fw::log::warn(kLogTarget, "Failed to refresh tray after mode change: {}", rebuilt.error());
    }
    commands::announce_settings_changed(app);
}

void tray_change_microphone(fw::AppHandle& app, const std::string& device_name) {
    // A failure here is reported to the pages only, with no notification and no menu rebuild.
    if (auto set = commands::set_audio_device(app, device_name); !set) {
        report_microphone_failure(app, "Failed to set microphone from tray: ", set.error());
        return;
    }
    fw::log::info(kLogTarget, "Microphone changed from tray to: Some({})", utils::logger::debug_quoted(device_name));
}

void tray_set_default_microphone(fw::AppHandle& app) {
    // No device name selects the system default input.
    if (auto set = commands::set_audio_device(app, std::nullopt); !set) {
        report_microphone_failure(app, "Failed to set default microphone from tray: ", set.error());
        return;
    }
    fw::log::info(kLogTarget, "Microphone changed from tray to: System Default");
}

}  // namespace tavrin
