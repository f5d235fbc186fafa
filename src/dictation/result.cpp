#include "dictation/result.hpp"

#include <cstdint>
#include <utility>

#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "framework/runtime.hpp"
#include "utils/white_space.hpp"

namespace tavrin::dictation {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;
constexpr const char* kMissingCommand = "Please provide a command after 'Hey Yix'";

void paste_dictation(const DictationFlow& flow, const Session& session, const std::string& transcript) {
    fw::this_task::sleep(flow.desktop().runtime(), kPasteDelay);
    // The dictation may paste only while live; once the keystroke begins, a cancel lets it finish.
    auto may_set_clipboard = [flow, session] { return flow.dictations().may_set_clipboard(*session); };
    auto may_send_keys = [flow, session] { return flow.dictations().commit_paste(*session); };
    const PasteOutcome outcome =
        flow.desktop().paste(transcript, std::move(may_set_clipboard), std::move(may_send_keys));
    switch (outcome.kind) {
        case PasteOutcome::Kind::Pasted: fw::log::debug(kTarget, "Text inserted at cursor successfully"); break;
        // Withdrawn: the dictation ended before its keystroke, and its end said what there was to say.
        case PasteOutcome::Kind::Withdrawn: return;
        case PasteOutcome::Kind::Failed:
            fw::log::error(kTarget, "Failed to insert text: {}", outcome.error);
            (void)flow.while_live(
                session, [&] { flow.show_toast(outcome.toast_kind, fw::Json(outcome.toast_text), kResultToastTime); });
            break;
    }
    (void)flow.finish(session);
}

void hint_missing_command(const DictationFlow& flow, const Session& session) {
    fw::log::info(kTarget, "[ACTION] Wake word detected but no command provided");
    if (!flow.while_live(session, [&] { flow.show_toast("info", fw::Json(kMissingCommand), kResultToastTime); })) {
        return;
    }
    (void)flow.finish(session);
}

// An exception from the action's own steps (a panic) ends the action like a failure.
void report_action_panic() {
    const auto info = fw::panic_info_from_current_exception("voice action");
    fw::report_panic(info);
    fw::log::error(kTarget, "[ACTION] Flow failed: {}", info.message.value_or("panic"));
}

// The action's own task: not the dictation's, so a cancel of the dictation leaves it running.
void run_voice_action(const DictationFlow& flow, const Session& session, const std::string& command) {
    DictationDesktop& desktop = flow.desktop();
    if (desktop.action_cancel_requested()) {
        fw::log::info(kTarget, "[ACTION] Cancelled before starting");
        desktop.reset_action();
        (void)flow.finish(session);
        return;
    }
    desktop.begin_action();
    // Every way out, a panic or an abort included, returns the flow, the phases and the toast to rest.
    struct ResetAfterAction {
        const DictationFlow& flow;
        const Session& session;
        std::uint64_t toast_number = 0;
        ~ResetAfterAction() {
            try {
                flow.release_escape_after_action(session);
                (void)flow.reset_after_action(session, toast_number);
            } catch (...) {
                fw::report_panic(fw::panic_info_from_current_exception("voice action reset"));
            }
        }
    } reset{flow, session};
    reset.toast_number = flow.show_action_toast(session);
    try {
        desktop.run_action(command);
    } catch (const fw::TaskAborted&) {
        throw;
    } catch (...) {
        report_action_panic();
    }
}

void execute_voice_action(const DictationFlow& flow, const Session& session, const std::string& command) {
    fw::log::info(kTarget, "[ACTION] Starting voice-to-action flow via 'Hey Yix' wake word");
    fw::log::debug(kTarget, "[ACTION] Command: {}", command);
    if (!flow.desktop().action_available()) {
        fw::log::error(kTarget, "[ACTION] Action state is not available");
        (void)flow.finish(session);
        return;
    }
    flow.desktop().clear_action_cancel();
    // The flow to ExecutingAction and the pill hidden; Escape stays the cancel key of the action.
    if (!flow.hand_over_to_action(session)) return;
    (void)flow.desktop().spawn("execute_voice_action",
                               [flow, session, command] { run_voice_action(flow, session, command); });
}

}  // namespace

void handle_transcription_result(const DictationFlow& flow, const Session& session, const std::string& transcript,
                                 bool detected, const std::optional<std::string>& command) {
    if (!detected) {
        paste_dictation(flow, session, transcript);
    } else if (command && !utils::is_blank(*command)) {
        execute_voice_action(flow, session, *command);
    } else {
        hint_missing_command(flow, session);
    }
}

}  // namespace tavrin::dictation
