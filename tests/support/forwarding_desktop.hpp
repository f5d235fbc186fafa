/*
 * Each override returns the base desktop's answer unchanged and adds nothing of its own. A derived
 * test desktop overrides only the calls it watches, and it calls ForwardingDesktop's version when
 * it wants the application's behaviour as well. Arguments are passed straight through: the spawn
 * body, the spawn name and the two paste gates are moved on, and everything else is handed over by
 * reference or value as received.
 */
#pragma once
// A dictation desktop that hands every call to another one; a test derives from it to watch or
// replace a few calls of the application's desktop and leaves the rest as they are.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictation/desktop.hpp"
#include "dictation/dictation.hpp"

namespace tavrin::test_support {

// Holds no state besides the base reference, so each call's result, failure status or side effect
// is exactly the base desktop's.
class ForwardingDesktop : public dictation::DictationDesktop {
public:
    // `base` outlives this desktop.
    explicit ForwardingDesktop(dictation::DictationDesktop& base) : base_(base) {}

    // The task handle comes from the base desktop, so the tasks a derived desktop spawns run on
    // the application's own runtime.
    fw::TaskHandle spawn(std::string name, std::function<void()> body) override {
        return base_.spawn(std::move(name), std::move(body));
    }
    fw::Runtime& runtime() override { return base_.runtime(); }
    void announce_flow(const dictation::FlowChange& change) override { base_.announce_flow(change); }
    fw::Status take_escape() override { return base_.take_escape(); }
    void release_escape(dictation::EscapeRelease how) override { base_.release_escape(how); }
    bool window_exists(dictation::Window window) override { return base_.window_exists(window); }
    void show(dictation::Window window) override { base_.show(window); }
    void hide(dictation::Window window) override { base_.hide(window); }
    void show_recording_pill() override { base_.show_recording_pill(); }
    fw::Status emit(const std::string& event, const fw::Json& payload) override { return base_.emit(event, payload); }
    void tell_pill(const std::string& event, const fw::Json& payload) override { base_.tell_pill(event, payload); }
    void notify(const std::string& title, const std::string& body) override { base_.notify(title, body); }
    bool signed_in() override { return base_.signed_in(); }
    void ask_to_sign_in() override { base_.ask_to_sign_in(); }
    fw::Status load_recording_options() override { return base_.load_recording_options(); }
    std::optional<std::string> chosen_microphone() override { return base_.chosen_microphone(); }
    dictation::CaptureStart start_capture(const std::optional<std::string>& device, bool fast_timeout) override {
        return base_.start_capture(device, fast_timeout);
    }
    dictation::CaptureStop stop_capture() override { return base_.stop_capture(); }
    fw::Result<std::optional<std::string>> discard_capture() override { return base_.discard_capture(); }
    fw::Result<bool> capture_running() override { return base_.capture_running(); }
    dictation::TranscriptionOutcome transcribe(const std::vector<std::uint8_t>& mp3) override {
        return base_.transcribe(mp3);
    }
    dictation::WakePhrase wake_phrase(const std::string& transcript) override { return base_.wake_phrase(transcript); }
    // The two gate callbacks are moved on untouched, so the base desktop alone decides when to ask
    // them before touching the clipboard or sending keys.
    dictation::PasteOutcome paste(const std::string& text, std::function<bool()> may_set_clipboard,
                                  std::function<bool()> may_send_keys) override {
        return base_.paste(text, std::move(may_set_clipboard), std::move(may_send_keys));
    }
    bool action_available() override { return base_.action_available(); }
    void clear_action_cancel() override { base_.clear_action_cancel(); }
    bool action_cancel_requested() override { return base_.action_cancel_requested(); }
    void begin_action() override { base_.begin_action(); }
    void run_action(const std::string& command) override { base_.run_action(command); }
    fw::Status cancel_action() override { return base_.cancel_action(); }
    void reset_action() override { base_.reset_action(); }
    TranscriptionStandIn transcription_stand_in() override { return base_.transcription_stand_in(); }

private:
    // Held by reference and never owned, so destroying this desktop leaves the base desktop alive.
    // Every call made after the base is gone reaches a dangling reference.
    dictation::DictationDesktop& base_;
};

}  // namespace tavrin::test_support
