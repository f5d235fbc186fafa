#pragma once
// The one place where a dictation's requests are decided: starts (a page's, with or without the
// fast time-out, or the hotkey's), stops (a press, a release, a page), cancels (a double Escape,
// a page), the microphone change and the quit. It keeps what a key press means (the starts in
// line, a stop behind a start) and the first Escape press. Each request takes its place in the
// dictations' line where it arrives and is decided in its turn against the dictation's own
// state, one at a time in arrival order. The key events come from the hotkey handler on the
// main thread and are decided at once; what they ask for runs as tasks of their own.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dictation/escape_press.hpp"
#include "dictation/flow.hpp"
#include "dictation/key_presses.hpp"
#include "framework/result.hpp"

namespace tavrin::dictation {

// After a first Escape press, a second one within this window cancels.
inline constexpr std::chrono::seconds kEscapeSecondPressWindow{3};
// The first-Escape hint stays on screen this long.
inline constexpr std::chrono::seconds kEscapeHintDisplayTime{2};

// How the recording hotkey works now.
enum class HotkeyMode { Toggle, PushToTalk };

// A hotkey's log prefix and the names of the tasks its events start.
struct KeyTasks;

// Copies share the decider's cells: the tasks a decision starts carry one.
class Decider {
public:
    Decider(std::shared_ptr<Dictations> dictations, std::shared_ptr<DictationDesktop> desktop);

    const DictationFlow& flow() const { return flow_; }
    // The first Escape press and the starts in line, as the decisions left them.
    EscapePress& escape() const { return *escape_; }
    KeyPresses& keys() const { return *keys_; }

    // The pages' requests. Each takes its place when called and blocks until its turn has come
    // and it is decided.
    // Starts a recording; a key pressed meanwhile stops it once it has started.
    fw::Status start(bool fast_timeout) const;
    // Stops the recording and hands it to its transcription; the empty text on success.
    fw::Result<std::string> stop() const;
    // Drops the dictation at whatever stage it is and returns the flow to Idle.
    fw::Status cancel() const;
    // Before another microphone is chosen: a running recording ends without transcription.
    // Fails only when the recorder could not be had.
    fw::Status change_microphone() const;
    // The capture ended by itself with an error (its stream ended, its device did not open):
    // in its turn, a flow that still shows the recording is stopped as by the user, so the
    // error is told and what was heard is transcribed. Blocks until decided.
    void capture_failed() const;
    // Before the process ends: the live dictation ends, a running capture is dropped and Escape
    // goes back to the other programs; no delayed reset starts any more.
    void quit() const;

    // Key events, decided at once without waiting (the main thread sends presses, the shortcut
    // plug-in's release thread sends releases).
    void recording_key(HotkeyMode mode, bool pressed) const;
    void escape_pressed() const;

private:
    void start_from_key(const KeyTasks& key, Ticket ticket) const;
    void stop_from_key(const KeyTasks& key, Ticket ticket, bool behind_start) const;
    Ticket arrive_to_cancel() const;
    fw::Status cancel_in_turn(Ticket ticket) const;
    void first_escape_press(RecordingState flow) const;
    void second_escape_press(RecordingState flow) const;
    void toggle_pressed() const;
    void push_to_talk_key(bool pressed) const;

    std::shared_ptr<EscapePress> escape_;
    DictationFlow flow_;
    std::shared_ptr<KeyPresses> keys_;
};

// The one decider of an application, kept in its state: made with the application's desktop at
// the first request and the same from then on, so a request reaches its steps without building
// anything.
class KeptDecider {
public:
    explicit KeptDecider(std::shared_ptr<Dictations> dictations) : dictations_(std::move(dictations)) {}
    KeptDecider(const KeptDecider&) = delete;
    KeptDecider& operator=(const KeptDecider&) = delete;

    // `make_desktop` runs once, at the first call.
    template <class MakeDesktop>
    const Decider& get(MakeDesktop&& make_desktop) {
        std::call_once(made_, [&] { decider_.emplace(dictations_, make_desktop()); });
        return *decider_;
    }

private:
    std::once_flag made_;
    std::shared_ptr<Dictations> dictations_;
    std::optional<Decider> decider_;
};

}  // namespace tavrin::dictation
