/*
 * Turns the results of two steps after a dictation into what the flow and the pages need.
 * paste_transcript maps insert_text's errors to a PasteOutcome with the text the user is shown.
 * run_voice_action_command reads the stored sign-in, builds an orchestrator client and streams the
 * spoken command, moving the action state manager into an error phase when credentials are missing
 * or unusable, or when the service refuses them. A refused session also wipes the stored
 * credentials.
 */
#include "commands/transcription_result.hpp"

#include <memory>
#include <utility>

#include "commands/auth.hpp"
#include "utils/log_targets.hpp"
#include "commands/text.hpp"
#include "dictation/result.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "services/action_state.hpp"
#include "services/http_client.hpp"
#include "services/orchestrator/client.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;
// The three texts a failed paste can show; paste_transcript chooses one by where the text ended up
// and by what the error says.
constexpr const char* kPermissionHint = "Text copied - grant permission to auto-paste";
constexpr const char* kPasteFailure = "Paste failed - text in clipboard";
// The text did not reach the clipboard (it could not be set, or another paste was running).
constexpr const char* kPasteFailureNotCopied = "Paste failed";
// Error phases for the three credential failures below: none stored, refused by
// OrchestratorConfig::create, or refused by the service.
constexpr const char* kNotSignedIn = "Not logged in. Please log in to Tavrin first.";
constexpr const char* kUnusableCredentials = "Login session invalid. Please log in to Tavrin again.";
constexpr const char* kRejectedCredentials = "Session expired. Please re-login to Tavrin.";

using services::ActionPhase;
using services::ActionStateManager;
using services::orchestrator::OrchestratorConfig;
using services::orchestrator::OrchestratorErrc;

}  // namespace

// A successful insertion gives the default PasteOutcome. A withdrawn one carries only its error,
// with no event and no text to show.
dictation::PasteOutcome paste_transcript(fw::AppHandle& app, const std::string& text,
                                         std::function<bool()> may_set_clipboard, std::function<bool()> may_send_keys) {
    using Kind = dictation::PasteOutcome::Kind;
    const auto inserted = insert_text(app, text, PasteGate{std::move(may_set_clipboard), std::move(may_send_keys)});
    if (inserted) return {};
    const std::string& error = inserted.error();
    if (inserted.code() == PasteErrc::Withdrawn) return {Kind::Withdrawn, error, {}, {}};
    // Only a failed keystroke leaves the text on the clipboard. Any other error, such as an unset
    // clipboard or another insertion running, counts as not copied.
    const bool on_clipboard = inserted.code() == PasteErrc::KeystrokeFailed;
    // The permission hint is read from the error's words. For example, a failed keystroke whose
    // error mentions "permission" shows kPermissionHint, while the same words on an error without
    // the text on the clipboard still show kPasteFailureNotCopied.
    const bool permission =
        error.find("accessibility") != std::string::npos || error.find("permission") != std::string::npos;
    const char* shown = !on_clipboard ? kPasteFailureNotCopied : permission ? kPermissionHint : kPasteFailure;
    return {Kind::Failed, error, kPasteErrorEvent, shown};
}

namespace {

// The service refused the credentials: they are forgotten in memory and in the store, and
// the pages and the tray learn that nobody is signed in any more.
void clear_rejected_credentials(fw::AppHandle& app, ActionStateManager& manager) {
    fw::log::warn(kTarget, "[ACTION] Auth error detected, clearing stale MCP credentials");
    // A store that cannot be cleared is only logged. The announcement and the error phase still
    // follow, so the pages learn of the sign-out either way.
    if (auto cleared = clear_credentials_and_store(app); !cleared) {
        fw::log::error(kTarget, "[ACTION] Failed to clear auth store: {}", cleared.error());
    }
    announce_credentials_cleared(app);
    manager.transition(ActionPhase::error(kRejectedCredentials), app);
}

// A client for the managed endpoint, or for the built-in service when none is managed.
services::orchestrator::OrchestratorClient orchestrator_client_for(const fw::AppHandle& app,
                                                                   std::shared_ptr<services::HttpClient> http) {
    using services::orchestrator::OrchestratorEndpoint;
    if (auto endpoint = app.try_state<OrchestratorEndpoint>()) {
        return services::orchestrator::OrchestratorClient(std::move(http), endpoint->base_url(), endpoint->limits());
    }
    return services::orchestrator::OrchestratorClient(std::move(http));
}

}  // namespace

void run_voice_action_command(fw::AppHandle& app, ActionStateManager& manager, const std::string& command) {
    // Without AuthState the tokens stay empty and fail the completeness check, so a missing state
    // reads as not signed in.
    const AuthTokens tokens = [&] {
        auto auth = app.try_state<AuthState>();
        return auth ? auth->read_credentials() : AuthTokens{};
    }();
    if (!tokens.is_complete()) {
        fw::log::error(kTarget, "[ACTION] No MCP credentials available - user not logged in");
        manager.transition(ActionPhase::error(kNotSignedIn), app);
        return;
    }
    // The three dereferenced fields are read only after is_complete returned true; business_id is
    // passed on as it is.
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
    // The HTTP client held in AppState is reused when set; otherwise a client with defaults is
    // made for this one call.
    auto http = app_state && app_state->http_client ? app_state->http_client : services::HttpClient::with_defaults();
    const auto client = orchestrator_client_for(app, std::move(http));
    fw::log::info(kTarget, "[ACTION] Calling orchestrator streaming API");

    // On success this function logs and makes no phase change of its own.
    const auto outcome = client.stream_action(command, credentials, app, manager);
    if (outcome.ok()) {
        fw::log::info(kTarget, "[ACTION] Flow completed successfully: {}", fw::log::outside_text(outcome.value()));
        return;
    }
    fw::log::error(kTarget, "[ACTION] Flow failed: {}", fw::log::outside_text(outcome.error()));
    // Only an authentication error clears the credentials; any other failure is logged here with
    // no phase change by this function.
    if (outcome.code() == OrchestratorErrc::Auth) clear_rejected_credentials(app, manager);
}

}  // namespace tavrin::commands
