#pragma once
// The desktop a dictation changes, without an application: the announced changes of the
// recording flow (kept and vetted by the dictations' own cell), the Escape grab, the pill and toast
// windows, the pages' events, a recorder that holds one capture, and the action state's resets,
// all observable. The service, the paste and the voice action answer as a test scripts them.
// Tasks run on the given runtime, whose clock the test moves.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dictation/desktop.hpp"
#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "dictation/state_machine.hpp"
#include "framework/runtime.hpp"
#include "support/recorded_events.hpp"

namespace tavrin::test_support {

// The paste as a test scripts it (the real one asks the gates the same way).
using PasteHook = std::function<dictation::PasteOutcome(const std::string& text, std::function<bool()> may_set_clipboard,
                                                        std::function<bool()> may_send_keys)>;

// The voice action's side as a test scripts it.
struct VoiceActionHooks {
    std::function<bool()> available = [] { return true; };
    std::function<void()> clear_cancel = [] {};
    std::function<bool()> cancel_requested = [] { return false; };
    std::function<void()> begin = [] {};
    std::function<void(const std::string& command)> run = [](const std::string&) {};
};

class FakeDesktop final : public dictation::DictationDesktop {
public:
    using Window = dictation::Window;

    explicit FakeDesktop(fw::Runtime& runtime) : runtime_(runtime) {}

    // This desktop for the flow of `dictations`, whose cell the test arranges and reads through
    // it; it must outlive every task started through it.
    std::shared_ptr<dictation::DictationDesktop> desktop_of(std::shared_ptr<dictation::Dictations> dictations) {
        std::lock_guard held(mutex_);
        dictations_ = std::move(dictations);
        return std::shared_ptr<dictation::DictationDesktop>(std::shared_ptr<void>(), this);
    }

    // ---- the interface
    fw::TaskHandle spawn(std::string name, std::function<void()> body) override {
        if (auto gate = gate_of(name)) {
            body = [gate = std::move(*gate), body = std::move(body)] {
                gate.wait();
                body();
            };
        }
        return runtime_.spawn(std::move(name), std::move(body));
    }
    fw::Runtime& runtime() override { return runtime_; }
    void announce_flow(const dictation::FlowChange& change) override {
        std::lock_guard held(mutex_);
        moves_.push_back(std::string(log_name(change.from)) + (change.refused ? "-x->" : "->") +
                         log_name(change.requested));
    }
    fw::Status take_escape() override {
        grab_escape();
        return {};
    }
    void release_escape(dictation::EscapeRelease) override {
        std::lock_guard held(mutex_);
        escape_taken_ = false;
    }
    bool window_exists(Window window) override {
        std::lock_guard held(mutex_);
        return windows_.contains(window);
    }
    void show(Window window) override { set_visible(window, true); }
    void hide(Window window) override { set_visible(window, false); }
    void show_recording_pill() override { show(Window::Pill); }
    fw::Status emit(const std::string& event, const fw::Json& payload) override { return sink_.emit(event, payload); }
    void tell_pill(const std::string& event, const fw::Json& payload) override {
        if (tell_pill_with) tell_pill_with(event, payload);
    }
    void notify(const std::string& title, const std::string& body) override {
        if (notify_with) notify_with(title, body);
    }
    bool signed_in() override { return signed_in_.load(); }
    void ask_to_sign_in() override {}
    fw::Status load_recording_options() override { return {}; }
    std::optional<std::string> chosen_microphone() override { return std::nullopt; }
    dictation::CaptureStart start_capture(const std::optional<std::string>&, bool) override {
        std::lock_guard held(mutex_);
        if (capture_held_) return {dictation::CaptureStart::Kind::Refused, "Already recording"};
        capture_held_ = true;
        captures_started_ += 1;
        return {dictation::CaptureStart::Kind::Running, {}};
    }
    dictation::CaptureStop stop_capture() override {
        std::lock_guard held(mutex_);
        using Answer = dictation::CaptureStop::Answer;
        if (!std::exchange(capture_held_, false)) return {Answer::NotRecording, "Not recording", {}, {}};
        return {Answer::Stopped, {}, std::vector<std::uint8_t>(3000, 0xFB), {}};
    }
    fw::Result<std::optional<std::string>> discard_capture() override {
        discards.fetch_add(1);
        if (discard_fails.load()) return fw::err("capture stuck");
        std::lock_guard held(mutex_);
        if (!std::exchange(capture_held_, false)) return std::optional<std::string>();
        return std::optional<std::string>("discarded");
    }
    fw::Result<bool> capture_running() override {
        std::lock_guard held(mutex_);
        return capture_held_;
    }
    dictation::TranscriptionOutcome transcribe(const std::vector<std::uint8_t>& mp3) override {
        if (transcribe_with) return transcribe_with(mp3);
        dictation::TranscriptionOutcome words;
        words.ok = true;
        words.text = "words";
        return words;
    }
    dictation::WakePhrase wake_phrase(const std::string& transcript) override {
        return wake_phrase_with ? wake_phrase_with(transcript) : dictation::WakePhrase{};
    }
    dictation::PasteOutcome paste(const std::string& text, std::function<bool()> may_set_clipboard,
                                  std::function<bool()> may_send_keys) override {
        if (paste_with) return paste_with(text, std::move(may_set_clipboard), std::move(may_send_keys));
        if (!may_set_clipboard() || !may_send_keys()) return {dictation::PasteOutcome::Kind::Withdrawn, {}, {}, {}};
        std::lock_guard held(mutex_);
        pasted_.push_back(text);
        return {};
    }
    bool action_available() override { return action.available(); }
    void clear_action_cancel() override { action.clear_cancel(); }
    bool action_cancel_requested() override { return action.cancel_requested(); }
    void begin_action() override { action.begin(); }
    void run_action(const std::string& command) override { action.run(command); }
    fw::Status cancel_action() override { return {}; }
    void reset_action() override { action_resets.fetch_add(1); }
    TranscriptionStandIn transcription_stand_in() override { return stand_in; }

    // ---- what a test arranges and reads

    // The flow as a test arranges it, whatever the table says.
    void force_flow(RecordingState state) {
        auto cell = dictations()->flow_cell().lock_ignoring_poison();
        cell->state_machine.force_transition(state);
        cell->current = state;
    }
    RecordingState flow() const { return dictations()->flow(); }
    // Every change asked for, refused ones included, as "Stopping->Transcribing" (refused:
    // "Idle-x->Transcribing").
    std::vector<std::string> moves() const {
        std::lock_guard held(mutex_);
        return moves_;
    }
    // A recording has taken Escape.
    void grab_escape() {
        std::lock_guard held(mutex_);
        escape_taken_ = true;
    }
    bool escape_taken() const {
        std::lock_guard held(mutex_);
        return escape_taken_;
    }
    // A window that exists, hidden; one never added is missing.
    void add_window(Window window) {
        std::lock_guard held(mutex_);
        windows_.emplace(window, false);
    }
    bool visible(Window window) const {
        std::lock_guard held(mutex_);
        auto found = windows_.find(window);
        return found != windows_.end() && found->second;
    }
    // The recorder holds a capture (one that runs, as a start leaves it).
    void hold_capture(bool held_now) {
        std::lock_guard held(mutex_);
        capture_held_ = held_now;
    }
    bool capture_held() const {
        std::lock_guard held(mutex_);
        return capture_held_;
    }
    int captures_started() const {
        std::lock_guard held(mutex_);
        return captures_started_;
    }
    std::vector<std::string> pasted() const {
        std::lock_guard held(mutex_);
        return pasted_;
    }
    // Tasks of this name started from now on wait until `let_run`, so a test can decide what
    // comes before their bodies.
    void hold_tasks(const std::string& name) {
        std::lock_guard held(mutex_);
        gates_.insert_or_assign(name, std::promise<void>());
        futures_.erase(name);
    }
    void let_run(const std::string& name) {
        std::lock_guard held(mutex_);
        if (auto found = gates_.find(name); found != gates_.end()) {
            if (!futures_.contains(name)) futures_.emplace(name, found->second.get_future().share());
            found->second.set_value();
            gates_.erase(found);
            futures_.erase(name);
        }
    }
    void sign_out() { signed_in_.store(false); }
    void sign_in() { signed_in_.store(true); }

    RecordedEvents events;
    std::atomic<int> action_resets{0};
    std::atomic<int> discards{0};
    std::atomic<bool> discard_fails{false};

    // Scripted answers; unset, the defaults above answer.
    std::function<dictation::TranscriptionOutcome(const std::vector<std::uint8_t>& mp3)> transcribe_with;
    std::function<dictation::WakePhrase(const std::string& transcript)> wake_phrase_with;
    std::function<void(const std::string& title, const std::string& body)> notify_with;
    std::function<void(const std::string& event, const fw::Json& payload)> tell_pill_with;
    PasteHook paste_with;
    VoiceActionHooks action;
    TranscriptionStandIn stand_in;

private:
    std::optional<std::shared_future<void>> gate_of(const std::string& name) {
        std::lock_guard held(mutex_);
        auto found = gates_.find(name);
        if (found == gates_.end()) return std::nullopt;
        if (!futures_.contains(name)) futures_.emplace(name, found->second.get_future().share());
        return futures_.at(name);
    }
    std::shared_ptr<dictation::Dictations> dictations() const {
        std::lock_guard held(mutex_);
        return dictations_;
    }
    void set_visible(Window window, bool visible) {
        std::lock_guard held(mutex_);
        if (auto found = windows_.find(window); found != windows_.end()) found->second = visible;
    }

    fw::Runtime& runtime_;
    utils::EventSink sink_ = events.sink();
    mutable std::mutex mutex_;
    std::shared_ptr<dictation::Dictations> dictations_;
    std::vector<std::string> moves_;
    bool escape_taken_ = false;
    bool capture_held_ = false;
    int captures_started_ = 0;
    std::vector<std::string> pasted_;
    std::atomic<bool> signed_in_{true};
    std::map<Window, bool> windows_;
    std::map<std::string, std::promise<void>> gates_;
    std::map<std::string, std::shared_future<void>> futures_;
};

}  // namespace tavrin::test_support
