/*
 * Builds the shared AppState and guards access to its window manager slot. Every cell gets its own
 * freshly allocated lock wrapper. The HTTP client comes from a factory, and the library defaults
 * are used when the factory is missing, fails or yields nothing.
 */
#include "state/app_state.hpp"

#include <utility>

#include "framework/log.hpp"

namespace tavrin::state {

std::shared_ptr<AppState> AppState::create() {
    return create([] { return services::HttpClient::build(services::HttpClient::shared_client_options()); });
}

std::shared_ptr<AppState> AppState::create(const ClientFactory& build_client) {
    // A missing factory is turned into an error result, so it takes the same fallback path as a
    // factory that fails.
    auto built =
        build_client ? build_client() : fw::Result<std::shared_ptr<services::HttpClient>>(fw::err("no client factory"));
    std::shared_ptr<services::HttpClient> client;
    if (built && built.value()) {
        client = std::move(built.value());
    } else {
        // A successful result that holds a null pointer carries no error text, so it is logged as
        // "no client".
        const std::string reason = built ? std::string("no client") : built.error();
        fw::log::error(kAppStateLogTarget,
                       "Failed to create HTTP client with custom settings: {}. Using default client.", reason);
        client = services::HttpClient::with_defaults();
    }

    auto state = std::make_shared<AppState>();
    state->recording_hotkey = std::make_shared<fw::Guarded<std::optional<fw::Shortcut>>>();
    state->active_recording_mode = std::make_shared<fw::Guarded<RecordingMode>>(RecordingMode::Toggle);
    state->push_to_talk_hotkey = std::make_shared<fw::Guarded<std::optional<fw::Shortcut>>>();
    state->hotkey_registration_failure = std::make_shared<fw::Guarded<std::optional<fw::Json>>>();
    state->window_manager_slot = std::make_shared<fw::Guarded<std::optional<WindowManager>>>();
    state->recording_config_cache = std::make_shared<fw::RwLock<std::optional<CachedRecordingConfig>>>();
    state->dictations = std::make_shared<dictation::Dictations>();
    // The decider is given the same dictations pointer as the state, so dictations must be built
    // before it.
    state->decider = std::make_shared<dictation::KeptDecider>(state->dictations);
    state->settings_writes = std::make_shared<std::mutex>();
    state->shortcut_changes = std::make_shared<std::mutex>();
    state->http_client = std::move(client);
    return state;
}

// The result is a copy of the slot's content taken while the lock is held. A poisoned lock is
// logged and gives none, the same answer as an empty slot.
std::optional<WindowManager> AppState::get_window_manager() const {
    auto locked = window_manager_slot->lock();
    if (!locked) {
        fw::log::error(kAppStateLogTarget, "Failed to acquire window manager lock: {}", locked.error());
        return std::nullopt;
    }
    return *locked.value();
}

// On a poisoned lock the move below never happens, and the given manager is destroyed when this
// call returns.
void AppState::set_window_manager(WindowManager manager) const {
    auto locked = window_manager_slot->lock();
    if (!locked) {
        fw::log::error(kAppStateLogTarget, "Failed to acquire window manager lock");
        return;
    }
    *locked.value() = std::move(manager);
}

}  // namespace tavrin::state
