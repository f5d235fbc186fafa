#include "commands/transcription_result.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "commands/dictation_steps.hpp"
#include "commands/text.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "state/unified_state.hpp"
#include "commands/toast.hpp"
#include "utils/white_space.hpp"

namespace tavrin::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "tavrin_app_lib::commands::audio";
constexpr auto kPasteDelay = 50ms;
constexpr std::uint64_t kToastMs = 2500;
constexpr const char* kPermissionHint = "Text copied - grant permission to auto-paste";
constexpr const char* kPasteFailure = "Paste failed - text in clipboard";
// The text did not reach the clipboard (it could not be set, or another paste was running).
constexpr const char* kPasteFailureNotCopied = "Paste failed";
constexpr const char* kMissingCommand = "Please provide a command after 'Hey Yix'";

void hide_pill(const fw::AppHandle& app) {
    if (auto pill = app.get_window("pill")) (void)pill->hide();
}

// The end of every branch that does not run an action; Escape is given back with it.
void finish_at_idle(const fw::AppHandle& app) {
    end_transcription(app, RecordingState::Idle);
    hide_pill(app);
}

void paste_dictation(fw::AppHandle& app, const std::string& transcript) {
    fw::this_task::sleep(app.runtime(), kPasteDelay);
    if (auto inserted = insert_text(app, transcript); inserted) {
        fw::log::debug(kTarget, "Text inserted at cursor successfully");
    } else {
        const std::string& error = inserted.error();
        fw::log::error(kTarget, "Failed to insert text: {}", error);
        const bool on_clipboard = error.starts_with(kKeystrokeFailedPrefix);
        const bool permission = error.find("accessibility") != std::string::npos ||
                                error.find("permission") != std::string::npos;
        const char* text = !on_clipboard ? kPasteFailureNotCopied : permission ? kPermissionHint : kPasteFailure;
        show_toast_with_message(app, "paste-error", text, kToastMs);
    }
    finish_at_idle(app);
}

void hint_missing_command(const fw::AppHandle& app) {
    fw::log::info(kTarget, "[ACTION] Wake word detected but no command provided");
    show_toast_with_message(app, "info", kMissingCommand, kToastMs);
    finish_at_idle(app);
}

// Voice actions are not part of this build yet: the words are the user's all the same, so
// they are pasted as they were spoken, wake phrase included.
void paste_command_as_dictation(fw::AppHandle& app, const std::string& transcript) {
    fw::log::warn(kTarget, "[ACTION] Voice actions are not available; the command is pasted as dictation");
    paste_dictation(app, transcript);
}

}  // namespace

void handle_transcription_result(fw::AppHandle app, std::string transcript, bool detected,
                                 std::optional<std::string> command) {
    if (!detected) {
        paste_dictation(app, transcript);
    } else if (command && !utils::is_blank(*command)) {
        paste_command_as_dictation(app, transcript);
    } else {
        hint_missing_command(app);
    }
}

}  // namespace tavrin::commands
