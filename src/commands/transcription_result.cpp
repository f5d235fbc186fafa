#include "commands/transcription_result.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "commands/auth.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/text.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/panic.hpp"
#include "framework/runtime.hpp"
#include "commands/toast.hpp"
#include "services/action_state.hpp"
#include "services/http_client.hpp"
#include "services/orchestrator/client.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "utils/text_cut.hpp"
#include "utils/white_space.hpp"

namespace tavrin::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = kAudioCommandsTarget;
constexpr auto kPasteDelay = 50ms;
constexpr std::uint64_t kToastMs = 2500;
constexpr const char* kPermissionHint = "Text copied - grant permission to auto-paste";
constexpr const char* kPasteFailure = "Paste failed - text in clipboard";
// The text did not reach the clipboard (it could not be set, or another paste was running).
constexpr const char* kPasteFailureNotCopied = "Paste failed";
constexpr const char* kMissingCommand = "Please provide a command after 'Hey Yix'";

// The end of every branch that does not run an action; Escape is given back with it.
void finish_at_idle(const fw::AppHandle& app, const dictation::Session& dictation) {
    (void)finish_dictation(app, dictation);
}

// The dictation may paste only while live; once the keystroke begins, a cancel lets it finish.
PasteGate paste_gate(const fw::AppHandle& app, const dictation::Session& dictation) {
    return {[app, dictation] { return while_live(app, dictation, [] {}); },
            [app, dictation] {
                auto dictations = dictations_of(app);
                if (!dictations) return false;
                auto held = dictations->lock();
                return dictations->commit_paste(held, *dictation);
            }};
}

void paste_dictation(fw::AppHandle& app, const dictation::Session& dictation, const std::string& transcript) {
    fw::this_task::sleep(app.runtime(), kPasteDelay);
    if (auto inserted = insert_text(app, transcript, paste_gate(app, dictation)); inserted) {
        fw::log::debug(kTarget, "Text inserted at cursor successfully");
    } else {
        const std::string& error = inserted.error();
        // Withdrawn: the dictation ended before its keystroke, and its end said what there was to say.
        if (inserted.code() == PasteErrc::Withdrawn) return;
        fw::log::error(kTarget, "Failed to insert text: {}", error);
        const bool on_clipboard = inserted.code() == PasteErrc::KeystrokeFailed;
        const bool permission =
            error.find("accessibility") != std::string::npos || error.find("permission") != std::string::npos;
        const char* text = !on_clipboard ? kPasteFailureNotCopied : permission ? kPermissionHint : kPasteFailure;
        (void)while_live(app, dictation, [&] { show_toast_with_message(app, kPasteErrorEvent, text, kToastMs); });
    }
    finish_at_idle(app, dictation);
}

void hint_missing_command(const fw::AppHandle& app, const dictation::Session& dictation) {
    fw::log::info(kTarget, "[ACTION] Wake word detected but no command provided");
    if (!while_live(app, dictation, [&] { show_toast_with_message(app, "info", kMissingCommand, kToastMs); })) return;
    finish_at_idle(app, dictation);
}

// The toast window's time on screen after an action ended, before everything rests again.
constexpr auto kEndOfActionDelay = 3s;
constexpr const char* kNotSignedIn = "Not logged in. Please log in to Tavrin first.";
constexpr const char* kUnusableCredentials = "Login session invalid. Please log in to Tavrin again.";
constexpr const char* kRejectedCredentials = "Session expired. Please re-login to Tavrin.";

using services::ActionPhase;
using services::ActionStateManager;
using services::orchestrator::OrchestratorConfig;
using services::orchestrator::OrchestratorErrc;

// Three seconds after the action: its action state, the flow and the toast go back to rest,
// each only while no newer dictation has taken it (a cancel may have ended this dictation
// while its action ran on, and a new one may have begun since).
void toast_reset_after_action(const fw::AppHandle& app, const dictation::Session& dictation,
                              std::uint64_t toast_shown_for) {
    (void)app.spawn("toast_reset_after_action", [app, dictation, toast_shown_for] {
        fw::this_task::sleep(app.runtime(), kEndOfActionDelay);
        auto dictations = dictations_of(app);
        if (!dictations) return;
        {
            auto held = dictations->lock();
            if (dictations->action_still_of(dictation->number())) {
                if (auto manager = app.try_state<ActionStateManager>()) manager->reset();
            }
        }
        (void)finish_dictation(app, dictation);
        if (!toast_hide_allowed(app, toast_shown_for)) return;
        if (auto toast = app.get_window(kToastWindowLabel)) (void)toast->hide();
    });
}

// The service refused the credentials: they are forgotten in memory and in the store, and
// the pages and the tray learn that nobody is signed in any more.
void clear_rejected_credentials(fw::AppHandle& app, ActionStateManager& manager) {
    fw::log::warn(kTarget, "[ACTION] Auth error detected, clearing stale MCP credentials");
    if (auto cleared = clear_credentials_and_store(app); !cleared) {
        fw::log::error(kTarget, "[ACTION] Failed to clear auth store: {}", cleared.error());
    }
    announce_credentials_cleared(app);
    manager.transition(ActionPhase::error(kRejectedCredentials), app);
}

// Answers the number the end-of-action reset hides the toast with.
std::uint64_t show_action_toast(const fw::AppHandle& app, const dictation::Session& dictation) {
    std::uint64_t shown_for = 0;
    const bool live = while_live(app, dictation, [&] {
        if (auto toast = app.get_window(kToastWindowLabel)) {
            fw::log::debug(kTarget, "[TOAST] Showing toast window for action feedback");
            shown_for = note_toast_shown(app);
            (void)toast->show();
        } else {
            fw::log::error(kTarget, "[TOAST] Toast window not found!");
        }
    });
    // Not shown for an ended dictation: a hide of it would be a newer one's.
    return live ? shown_for : 0;
}

// An exception from the action's own steps (a panic) ends the action like a failure.
void report_action_panic() {
    const auto info = fw::panic_info_from_current_exception("voice action");
    fw::report_panic(info);
    fw::log::error(kTarget, "[ACTION] Flow failed: {}", info.message.value_or("panic"));
}

void run_action(fw::AppHandle& app, ActionStateManager& manager, const std::string& command) {
    const AuthTokens tokens = [&] {
        auto auth = app.try_state<AuthState>();
        return auth ? auth->read_credentials() : AuthTokens{};
    }();
    if (!tokens.is_complete()) {
        fw::log::error(kTarget, "[ACTION] No MCP credentials available - user not logged in");
        manager.transition(ActionPhase::error(kNotSignedIn), app);
        return;
    }
    auto config =
        OrchestratorConfig::create(*tokens.access_token, *tokens.user_id, *tokens.business_domain, tokens.business_id);
    if (!config) {
        fw::log::error(kTarget, "[ACTION] MCP credentials invalid: {}", config.error());
        manager.transition(ActionPhase::error(kUnusableCredentials), app);
        return;
    }
    const auto& credentials = config.value();
    // The access token is never logged.
    fw::log::info(kTarget, "[ACTION] Using MCP credentials from Tavrin webview");
    fw::log::info(kTarget, "[ACTION] user_id: {}, business_domain: {}", fw::log::outside_text(credentials.user_id),
                  fw::log::outside_text(credentials.business_domain));

    auto app_state = app.try_state<state::AppState>();
    auto http = app_state && app_state->http_client ? app_state->http_client : services::HttpClient::with_defaults();
    const auto client = services::orchestrator::orchestrator_client_for(app, std::move(http));
    fw::log::info(kTarget, "[ACTION] Calling orchestrator streaming API");

    const auto outcome = client.stream_action(command, credentials, app, manager);
    if (outcome.ok()) {
        fw::log::info(kTarget, "[ACTION] Flow completed successfully: {}", fw::log::outside_text(outcome.value()));
        return;
    }
    fw::log::error(kTarget, "[ACTION] Flow failed: {}", fw::log::outside_text(outcome.error()));
    if (outcome.code() == OrchestratorErrc::Auth) clear_rejected_credentials(app, manager);
}

// The action's own task: not the dictation's, so a cancel of the dictation leaves it running.
void run_voice_action(fw::AppHandle& app, const dictation::Session& dictation, ActionStateManager& manager,
                      const std::string& command) {
    if (manager.is_cancel_requested()) {
        fw::log::info(kTarget, "[ACTION] Cancelled before starting");
        manager.reset();
        finish_at_idle(app, dictation);
        return;
    }
    manager.transition(ActionPhase::processing(), app);
    // Every way out, a panic or an abort included, returns the flow, the phases and the toast to rest.
    struct ResetAfterAction {
        const fw::AppHandle& app;
        const dictation::Session& dictation;
        std::uint64_t toast_shown_for = 0;
        ~ResetAfterAction() {
            try {
                release_escape_after_action(app, dictation);
                toast_reset_after_action(app, dictation, toast_shown_for);
            } catch (...) {
                fw::report_panic(fw::panic_info_from_current_exception("voice action reset"));
            }
        }
    } reset{app, dictation};
    reset.toast_shown_for = show_action_toast(app, dictation);
    try {
        run_action(app, manager, command);
    } catch (const fw::TaskAborted&) {
        throw;
    } catch (...) {
        report_action_panic();
    }
}

void execute_voice_action(fw::AppHandle& app, const dictation::Session& dictation, const std::string& command) {
    fw::log::info(kTarget, "[ACTION] Starting voice-to-action flow via 'Hey Yix' wake word");
    fw::log::debug(kTarget, "[ACTION] Command: {}", command);
    auto manager = app.try_state<ActionStateManager>();
    if (!manager) {
        fw::log::error(kTarget, "[ACTION] Action state is not available");
        finish_at_idle(app, dictation);
        return;
    }
    manager->clear_cancel();
    // The flow to ExecutingAction and the pill hidden; Escape stays the cancel key of the action.
    if (!hand_over_to_action(app, dictation)) return;
    (void)app.spawn("execute_voice_action", [app, dictation, manager, command]() mutable {
        run_voice_action(app, dictation, *manager, command);
    });
}

}  // namespace

void handle_transcription_result(fw::AppHandle app, dictation::Session dictation, std::string transcript,
                                 bool detected, std::optional<std::string> command) {
    if (!detected) {
        paste_dictation(app, dictation, transcript);
    } else if (command && !utils::is_blank(*command)) {
        execute_voice_action(app, dictation, *command);
    } else {
        hint_missing_command(app, dictation);
    }
}

}  // namespace tavrin::commands
