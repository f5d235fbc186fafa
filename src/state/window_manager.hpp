#pragma once
// The references to the main and pill windows, where the pill goes on screen, and the routing
// of events through a named window (with the application-wide fallback for critical events).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "dictation/events.hpp"
#include "framework/app.hpp"
#include "framework/guarded.hpp"
#include "framework/json.hpp"
#include "framework/window.hpp"

namespace tavrin {

struct PillPosition {
    double x = 0;
    double y = 0;
    bool operator==(const PillPosition&) const = default;
};

// Copies share both window slots: a reference stored or cleared through one copy is seen by all.
class WindowManager {
public:
    using WindowSlot = fw::Guarded<std::optional<fw::Window>>;

    static constexpr double kPillWidth = 120;
    static constexpr double kPillHeight = 50;
    static constexpr double kPillBottomMargin = 20;
    static constexpr PillPosition kSafeDefaultPillPosition{100, 400};
    static constexpr int kPillShowAttempts = 3;
    static constexpr std::chrono::milliseconds kPillShowRetryDelay{100};
    static constexpr int kPillHideAttempts = 3;
    static constexpr std::chrono::milliseconds kPillHideRetryDelay{50};

    // Takes "main" as its main window when it exists; the pill slot starts empty.
    explicit WindowManager(const fw::AppHandle& app);

    std::optional<fw::Window> get_main_window() const;
    // Clears a reference whose window no longer exists.
    std::optional<fw::Window> get_pill_window() const;
    bool is_pill_visible() const;
    void set_main_window(fw::Window window);
    void set_pill_window(fw::Window window);

    // Centred horizontally, bottom edge 20 logical pixels above the monitor's bottom.
    PillPosition calculate_pill_position() const;
    // The saved `pill_position` of the store "settings" when valid, else the calculated one.
    PillPosition get_pill_position() const;

    // Finds the pill (cached reference, else the window labelled "pill", else a new one),
    // shows it and keeps it in the pill slot; up to three attempts, 100 ms apart. A new pill
    // hears the current flow state at once. Runs in a task: it waits on the main thread and
    // sleeps between attempts, holding the pill lock only to read or store the reference.
    fw::Status show_pill_window() const;
    // Hides the pill and keeps the reference; up to three attempts, 50 ms apart. A pill that
    // is gone counts as hidden.
    fw::Status hide_pill_window() const;
    // Takes the reference out of the slot, hides and closes that window; the framework's
    // error when the close request fails.
    fw::Status close_pill_window() const;

    // Emits through the window "main", "pill" or "dashboard"; see the routing rules in the .cpp.
    fw::Status emit_to_window(const std::string& label, const std::string& event, const fw::Json& payload) const;

    // The shared slots, for the pill commands that fill and empty them directly.
    const std::shared_ptr<WindowSlot>& main_window_slot() const { return main_window_; }
    const std::shared_ptr<WindowSlot>& pill_window_slot() const { return pill_window_; }

    // The application, while it still runs (the manager lives inside the application's own
    // state, so it keeps only a weak link to it).
    std::optional<fw::AppHandle> app_handle() const;

private:
    std::optional<fw::Window> resolve(const std::string& label) const;
    fw::Status show_pill_attempt() const;
    enum class HideOutcome { Done, Failed };
    HideOutcome hide_pill_attempt(std::string& error) const;
    // Empties the pill slot when it still holds `window`; false when the lock is poisoned.
    bool forget_pill(const fw::Window& window) const;
    void store_pill(const fw::Window& window) const;

    std::weak_ptr<fw::AppCore> app_;
    std::shared_ptr<WindowSlot> main_window_;
    std::shared_ptr<WindowSlot> pill_window_;
};

// The store of the user's settings; the pill's saved position is one of them.
inline constexpr const char* kSettingsStoreName = "settings";

using dictation::kTranscriptionErrorEvent;
inline constexpr const char* kTranscriptionCompleteEvent = "transcription-complete";

// The events the recording flow cannot afford to lose.
bool is_critical_event(const std::string& event);

// Numbers in log lines in their shortest form: 900, not 900.0; 659.5 stays 659.5.
std::string format_number(double value);

}  // namespace tavrin
