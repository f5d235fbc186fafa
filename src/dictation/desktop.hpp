#pragma once
// Everything a dictation changes outside itself, as one interface: the recording flow, the
// Escape key, the pill and toast windows, the pages' events, the recorder, the speech-to-text
// service, the paste and the voice action. The application implements it once
// (commands/dictation_desktop.hpp); tests implement it with fakes, so the dictation's decisions
// run without an application.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/state_machine.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace tavrin::dictation {

enum class Window { Pill, Toast };

// How Escape goes back to the other programs: after a stop (its own log lines, a success noted)
// or after a cancel (the cancel's wording, no success line).
enum class EscapeRelease { AfterStop, AfterCancel };

// What the recorder's start came to.
struct CaptureStart {
    enum class Kind {
        // The capture runs.
        Running,
        // The recorder started but its capture was over at once (it has been taken out again).
        EndedAtOnce,
        // Nothing was started: the recorder could not be had, or a capture runs already.
        Refused,
        // The recorder or the device failed; `error` says why.
        Failed,
    };
    Kind kind = Kind::Running;
    std::string error;
};

// What the recorder answered to its stop, as it said it; what that means for the dictation is
// the stop's to decide (dictation/stop.hpp).
struct CaptureStop {
    enum class Answer {
        // The recorder held no capture; `error` is its text.
        NotRecording,
        // The recorder could not be had; `error` says why, whole.
        Unavailable,
        // The recorder's stop failed; `error` is its text.
        Failed,
        // The capture had ended without speech, or held no audio.
        NoSpeech,
        Empty,
        // The capture ended, by this stop or by itself on silence after speech; `mp3` holds it.
        Stopped,
        SilenceStopped,
    };
    Answer answer = Answer::NotRecording;
    std::string error;
    std::vector<std::uint8_t> mp3;
    // Empty, Stopped and SilenceStopped: why the capture's stream ended by itself, when it did
    // (the capture ended with it); empty otherwise.
    std::string stream_end;
};

// What the speech-to-text service answered, after its retry.
struct TranscriptionOutcome {
    bool ok = false;
    // ok: the transcript and what the service said of it.
    std::string text;
    std::string format_type;
    double confidence = 0.0;
    // Not ok: the error, cut to what the log and the pages are shown, and whether the
    // connection itself failed.
    std::string error;
    bool network_failure = false;
};

struct WakePhrase {
    bool detected = false;
    std::optional<std::string> command;
};

// What a paste came to.
struct PasteOutcome {
    enum class Kind { Pasted, Withdrawn, Failed };
    Kind kind = Kind::Pasted;
    // Failed: the paste's error, for the log, and the toast that tells the user.
    std::string error;
    std::string toast_kind;
    std::string toast_text;
};

class DictationFlow;
class DictationSession;
struct FlowChange;

// Every member may be called from any task thread, never blocks on the main thread's work, and
// is called by the dictation with its turn held where the dictation's own contract says so.
class DictationDesktop {
public:
    virtual ~DictationDesktop() = default;

    // Tasks, and the runtime whose clock their sleeps use; it outlives every task started here.
    virtual fw::TaskHandle spawn(std::string name, std::function<void()> body) = 0;
    virtual fw::Runtime& runtime() = 0;

    // A change of the recording flow (the dictation's own cell, vetted and logged there) told to
    // the pages: the state now, with the error the change was asked with.
    virtual void announce_flow(const FlowChange& change) = 0;

    // Escape as the global cancel key. Taking it fails only when "Escape" cannot be parsed; a
    // key another program holds is logged and the recording goes on without it.
    virtual fw::Status take_escape() = 0;
    virtual void release_escape(EscapeRelease how) = 0;

    // Window control; showing or hiding a window that does not exist does nothing.
    virtual bool window_exists(Window window) = 0;
    virtual void show(Window window) = 0;
    virtual void hide(Window window) = 0;
    // The pill shown for a recording and handed to the window manager, which places it.
    virtual void show_recording_pill() = 0;
    // An event for every page, and one for the pill's page only.
    virtual fw::Status emit(const std::string& event, const fw::Json& payload) = 0;
    virtual void tell_pill(const std::string& event, const fw::Json& payload) = 0;
    // A desktop notification.
    virtual void notify(const std::string& title, const std::string& body) = 0;

    // The start's checks: the signed-in user's credentials, and what the user is told without
    // them (a notification, the dashboard, "ai-access-required").
    virtual bool signed_in() = 0;
    virtual void ask_to_sign_in() = 0;
    // The recording options loaded (cached for a while); an error when the settings store does
    // not open. They hold nothing left to decide: every recording shows the pill.
    virtual fw::Status load_recording_options() = 0;
    // The chosen microphone, none for the system default.
    virtual std::optional<std::string> chosen_microphone() = 0;

    // The recorder. The start also starts the level meter's emitter. These block while the
    // capture thread starts or ends (the recorder's 5 s at most) and the MP3 is encoded.
    virtual CaptureStart start_capture(const std::optional<std::string>& device, bool fast_timeout) = 0;
    virtual CaptureStop stop_capture() = 0;
    // Drops the running capture, and also one that ended by itself and is still held: what the
    // recorder said of it, none when it held nothing; a failure to stop it is the error.
    virtual fw::Result<std::optional<std::string>> discard_capture() = 0;
    // Whether a capture runs (one that ended by itself does not); fails when the recorder
    // cannot be had.
    virtual fw::Result<bool> capture_running() = 0;

    // The speech-to-text service with its retry (blocking; throws fw::TaskAborted when the
    // calling task is aborted, the upload going with it), and the wake phrase of a transcript.
    virtual TranscriptionOutcome transcribe(const std::vector<std::uint8_t>& mp3) = 0;
    virtual WakePhrase wake_phrase(const std::string& transcript) = 0;

    // Puts the text into the focused application. Blocks; asks `may_set_clipboard` before it
    // sets the clipboard and `may_send_keys` once more before its first key event, and is
    // withdrawn when either refuses.
    virtual PasteOutcome paste(const std::string& text, std::function<bool()> may_set_clipboard,
                               std::function<bool()> may_send_keys) = 0;

    // The voice action's side: its state is there to run one (set-up has stored it), its own
    // cancel flag, the phase to Processing, the run of a command to its end (blocking; throws
    // fw::TaskAborted when aborted), its cancel by the user, and its state back to rest.
    virtual bool action_available() = 0;
    virtual void clear_action_cancel() = 0;
    virtual bool action_cancel_requested() = 0;
    virtual void begin_action() = 0;
    virtual void run_action(const std::string& command) = 0;
    virtual fw::Status cancel_action() = 0;
    virtual void reset_action() = 0;

    // Stands in for the whole transcription of a hand-over; none in the program (tests see
    // what a stop hands over without reaching the service).
    using TranscriptionStandIn =
        std::function<void(const std::shared_ptr<DictationSession>& session, std::vector<std::uint8_t> mp3,
                           std::size_t size_kb)>;
    virtual TranscriptionStandIn transcription_stand_in() { return nullptr; }
};

}  // namespace tavrin::dictation
