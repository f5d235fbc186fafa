#pragma once
// The application's managed state: its cells, each shared on its own (a task may keep one
// after the command that started it has returned) and each with its own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "dictation/decider.hpp"
#include "dictation/dictation.hpp"
#include "framework/guarded.hpp"
#include "framework/json.hpp"
#include "framework/runtime.hpp"
#include "framework/shortcut.hpp"
#include "services/http_client.hpp"
#include "state/recording_config.hpp"
#include "state/recording_mode.hpp"
#include "state/unified_state.hpp"
#include "state/window_manager.hpp"
#include "utils/logger.hpp"

namespace tavrin::state {

inline constexpr const char* kAppStateLogTarget = utils::logger::kAppTarget;

struct AppState {
    template <class T>
    using Cell = std::shared_ptr<fw::Guarded<T>>;
    using ClientFactory = std::function<fw::Result<std::shared_ptr<services::HttpClient>>()>;

    // The registered recording hotkey.
    Cell<std::optional<fw::Shortcut>> recording_hotkey;
    Cell<RecordingMode> active_recording_mode;
    // The separate push-to-talk hotkey, when one is registered.
    Cell<std::optional<fw::Shortcut>> push_to_talk_hotkey;
    // What the dashboard was told when the recording hotkey could not be registered at the
    // start, told again once the dashboard says it listens; a later successful change empties it.
    Cell<std::optional<fw::Json>> hotkey_registration_failure;
    // Empty until the set-up step stores the one manager.
    Cell<std::optional<WindowManager>> window_manager_slot;
    // Kept for 300 s by the start of a recording; emptied by save_settings.
    std::shared_ptr<fw::RwLock<std::optional<CachedRecordingConfig>>> recording_config_cache;
    // The dictations of this application: the dictation lock, the live one, the start in
    // flight, and the cells that are a dictation's (the recording flow, the cancel flag, the
    // transcription task, the first Escape press and its time-out), reached only through it.
    std::shared_ptr<dictation::Dictations> dictations;
    // The one decider of those dictations, made with the application's desktop at the first
    // request (commands::decider_of).
    std::shared_ptr<dictation::KeptDecider> decider;
    // Held by every read-modify-write writer of the "settings" store for its whole change.
    std::shared_ptr<std::mutex> settings_writes;
    // One change of the recording hotkey at a time: two overlapping ones would each release the
    // other's hotkey and leave the cell naming the wrong one.
    std::shared_ptr<std::mutex> shortcut_changes;
    // Shared by the service calls; never replaced.
    std::shared_ptr<services::HttpClient> http_client;

    // All cells empty or at Toggle, the dictations at Idle; the HTTP client with the shared settings, or the
    // library's defaults when those cannot be built.
    static std::shared_ptr<AppState> create();
    // The same with another way of building the client (tests reach the fallback with it).
    static std::shared_ptr<AppState> create(const ClientFactory& build_client);

    // A copy of the stored manager (sharing its window slots), or none when the slot is
    // empty or poisoned.
    std::optional<WindowManager> get_window_manager() const;
    // Replaces the stored manager; on a poisoned slot the given one is dropped.
    void set_window_manager(WindowManager manager) const;
};

}  // namespace tavrin::state
