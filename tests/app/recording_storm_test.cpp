// Random storms of key events, page commands, device loss and voice actions on the headless
// backend, with the scripted capture and virtual time: whatever the order and timing, once the
// user has let go and the timers have run, the flow rests, no capture is live, Escape is given
// back, the pill and the toast are hidden, and the desktop got exactly the texts of the
// dictations that were neither cancelled nor superseded before their keystroke, each once and in
// order; the next dictation works.
//
// What was owed is worked out from what the storm sent and what its fakes saw (the stand-in
// transcription, the desktop's keyboard, the clock), all in one order. Between a transcript and
// its keystroke the paste sleeps five times, so fewer than five moves of the clock after a
// hand-over nothing can have been typed yet: a cancel or a newer start that ends within them
// ends the paste. A dictation handed over while nothing ran, with nothing sent after it that
// could end it, must be pasted. The rest are races either way, checked only for once and order.
//
// TAVRIN_STORM_SEED replays a storm, TAVRIN_STORM_FIRST starts it at a given sequence and
// TAVRIN_STORM_SEQUENCES sets how many sequences run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/recording_capture.hpp"
#include "commands/text.hpp"
#include "commands/toast.hpp"
#include "commands/transcription.hpp"
#include "commands/transcription_result.hpp"
#include "support/forwarding_desktop.hpp"
#include "dictation/transcription.hpp"
#include "services/action_state.hpp"
#include "services/orchestrator/client.hpp"
#include "services/wake_word.hpp"
#include "shell/hotkey_handler.hpp"
#include "state/recording_mode.hpp"
#include "support/eventually.hpp"
#include "support/fake_orchestrator.hpp"

namespace tavrin::test {
namespace {

using state::RecordingMode;

// Polls until the condition holds; the storm's waits are short and many, and a short nap
// leaves the cores to the threads being waited for.
bool soon(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    return eventually(condition, timeout, 50us);
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// How the stand-in transcription answers: a dictation, a spoken command, the wake phrase alone,
// a failure or nothing heard.
enum class Ending { Dictation, Command, WakeOnly, Failed, Empty };
constexpr std::size_t kEndings = 5;

// How the stand-in transcription of the next hand-over behaves.
struct TranscriptionPlan {
    std::atomic<int> delay_ms{0};
    std::atomic<Ending> ending{Ending::Dictation};
};

// The sleeps between a transcript's arrival and its first key: before the paste, before the
// chain, after setting the clipboard, after the chain's first lines, before the keys.
constexpr std::size_t kSleepsBeforeKeystroke = 5;

// What the storm sent and what its fakes saw, each with the next tick of one count.
class Journal {
public:
    enum class Step { Press, Release, Escape, PageStart, Stop, Cancel };
    enum class Answer { None, Dictation, Command, Failed, Empty };

    struct Sent {
        Step step;
        std::uint64_t sent;
        std::optional<std::uint64_t> done;
        bool ok = false;
    };
    struct HandOver {
        std::uint64_t tick;
        Answer answer = Answer::None;
        std::string text;
    };
    struct Advance {
        std::uint64_t before;
        std::uint64_t after;
    };
    struct Paste {
        std::uint64_t tick;
        std::string text;
    };

    // What may end a dictation that is transcribing or pasting: a press (a start), an Escape (a
    // cancel), a page's start or cancel. Stops and releases leave a transcription to go on.
    static bool may_end(Step step) { return step != Step::Release && step != Step::Stop; }

    void clear() {
        std::lock_guard held(mutex_);
        sent_.clear();
        hand_overs_.clear();
        advances_.clear();
        quiet_.clear();
        pastes_.clear();
        told_.clear();
    }
    std::size_t send(Step step) {
        std::lock_guard held(mutex_);
        sent_.push_back({step, ++tick_, std::nullopt});
        return sent_.size() - 1;
    }
    void done(std::size_t index, bool ok) {
        std::lock_guard held(mutex_);
        sent_[index].done = ++tick_;
        sent_[index].ok = ok;
    }
    std::uint64_t now() {
        std::lock_guard held(mutex_);
        return ++tick_;
    }
    void advanced(std::uint64_t before) {
        std::lock_guard held(mutex_);
        advances_.push_back({before, ++tick_});
    }
    void quiet() {
        std::lock_guard held(mutex_);
        // Nothing noted since the last quiet moment: it still stands.
        if (!quiet_.empty() && quiet_.back() == tick_) return;
        quiet_.push_back(++tick_);
    }
    void handed_over(std::uint64_t number) {
        std::lock_guard held(mutex_);
        hand_overs_[number] = HandOver{++tick_, Answer::None, {}};
    }
    void answered(std::uint64_t number, Answer answer, std::string text) {
        std::lock_guard held(mutex_);
        auto& entry = hand_overs_[number];
        entry.answer = answer;
        entry.text = std::move(text);
    }
    void pasted(std::string text) {
        std::lock_guard held(mutex_);
        pastes_.push_back({++tick_, std::move(text)});
    }
    // The user was told how this dictation's transcription ended: a paste (or a paste's failure),
    // a failure, nothing heard, or its voice action under way.
    void told(std::uint64_t number) {
        std::lock_guard held(mutex_);
        told_.insert(number);
    }
    std::set<std::uint64_t> told_of() {
        std::lock_guard held(mutex_);
        return told_;
    }

    std::vector<Sent> sent() {
        std::lock_guard held(mutex_);
        return sent_;
    }
    std::map<std::uint64_t, HandOver> hand_overs() {
        std::lock_guard held(mutex_);
        return hand_overs_;
    }
    std::vector<Advance> advances() {
        std::lock_guard held(mutex_);
        return advances_;
    }
    std::vector<std::uint64_t> quiet_points() {
        std::lock_guard held(mutex_);
        return quiet_;
    }
    std::vector<Paste> pastes() {
        std::lock_guard held(mutex_);
        return pastes_;
    }

private:
    std::mutex mutex_;
    std::uint64_t tick_ = 0;
    std::vector<Sent> sent_;
    std::map<std::uint64_t, HandOver> hand_overs_;
    std::vector<Advance> advances_;
    std::vector<std::uint64_t> quiet_;
    std::vector<Paste> pastes_;
    std::set<std::uint64_t> told_;
};

std::string dictated_text(std::uint64_t number) { return "words " + std::to_string(number); }

class StormApp;

// The application's desktop with the service played by the plan; what the user is told of one
// dictation's end is noted in the journal.
class JournalDesktop final : public test_support::ForwardingDesktop {
public:
    JournalDesktop(StormApp& storm, dictation::DictationDesktop& base, std::uint64_t number)
        : ForwardingDesktop(base), storm_(storm), number_(number) {}

    dictation::TranscriptionOutcome transcribe(const std::vector<std::uint8_t>& mp3) override;
    void notify(const std::string& title, const std::string& body) override;
    void tell_pill(const std::string& event, const fw::Json& payload) override;
    dictation::PasteOutcome paste(const std::string& text, std::function<bool()> may_set_clipboard,
                                  std::function<bool()> may_send_keys) override;
    void begin_action() override;

private:
    StormApp& storm_;
    const std::uint64_t number_;
};

class StormApp : public RecordingApp {
public:
    StormApp() {
        handle().global_shortcuts().set_handler(handle_global_shortcut);
        if (auto registered = handle().global_shortcuts().register_shortcut(kKey); !registered) {
            throw std::runtime_error(registered.error());
        }
        *app_state().recording_hotkey->lock().value() = kKey;
        // Spoken commands go to a service of their own on loopback.
        handle().manage(std::make_shared<services::ActionStateManager>());
        handle().manage(std::make_shared<services::orchestrator::OrchestratorEndpoint>(orchestrator.base_url()));
        watch_pastes();
        // As set-up does: a capture whose microphone goes away stops by itself.
        commands::follow_capture_failures(handle());
        // Each hand-over runs the real transcription (its cancel reads, notifications, early
        // exits and result task); only the service is played here, on virtual time.
        transcription.on_start = [this](fw::AppHandle& app, const dictation::Session& session) {
            journal.handed_over(session->number());
            auto flow = commands::flow_of(app);
            if (!flow) return;
            const dictation::DictationFlow watched =
                flow->on_desktop(std::make_shared<JournalDesktop>(*this, flow->desktop(), session->number()));
            dictation::run_transcription(watched, session, {}, 0);
        };
    }
    ~StormApp() { join_callers(); }

    void set_mode(RecordingMode mode) { *app_state().active_recording_mode->lock().value() = mode; }

    // What the focused application received: the clipboard's text at each Ctrl+V, and whether
    // a keystroke is half way.
    void watch_pastes() {
        backend().on_key_event([this](const fw::KeyEvent& event) {
            if (event.key == "Control_L") control_held = event.direction == fw::KeyDirection::Down;
            if (event.key != "v" || event.direction != fw::KeyDirection::Down) return;
            journal.pasted(backend().clipboard_text().value_or(""));
        });
    }

    // ---- steps, each noted as it is sent
    void press() {
        journal.send(Journal::Step::Press);
        backend().press(kKey);
    }
    void release() {
        journal.send(Journal::Step::Release);
        backend().release(kKey);
    }
    void press_escape() {
        journal.send(Journal::Step::Escape);
        backend().press(escape());
    }
    // A page's command through the command table, answered on a thread of its own.
    void call_from_page(Journal::Step step, std::string command, fw::Json args = fw::Json::object()) {
        const std::size_t index = journal.send(step);
        ++commands_running;
        std::lock_guard held(callers_mutex_);
        callers_.emplace_back([this, index, command = std::move(command), args = std::move(args)]() mutable {
            auto reply = backend().page("dashboard")->invoke(command, std::move(args));
            reply.wait();
            journal.done(index, reply.get().ok());
            --commands_running;
        });
    }
    void spawn_page_start(bool fast_timeout) {
        call_from_page(Journal::Step::PageStart, "start_recording", fw::Json{{"fastTimeout", fast_timeout}});
    }
    void spawn_command(bool cancel) {
        call_from_page(cancel ? Journal::Step::Cancel : Journal::Step::Stop,
                       cancel ? "cancel_recording" : "stop_recording");
    }
    void advance(std::chrono::milliseconds by) {
        const std::uint64_t before = journal.now();
        clock().advance(by);
        journal.advanced(before);
    }
    // The page threads of earlier sequences, all answered by now.
    void join_callers() {
        std::lock_guard held(callers_mutex_);
        for (auto& caller : callers_) caller.join();
        callers_.clear();
    }

    // Counted from the moment of asking, whenever their threads get going.
    bool work_pending() {
        return commands_running > 0 || decider().keys().starts_in_line() > 0 ||
               handle().runtime().running_tasks() > 0;
    }
    // Nothing runs that a step sent before could still act through.
    void note_if_quiet() {
        if (!work_pending()) journal.quiet();
    }
    // What still runs, for a failure message.
    std::string pending() {
        std::ostringstream text;
        text << "commands running: " << commands_running.load() << ", tasks: " << handle().runtime().running_tasks();
        text << ", starts in line: " << decider().keys().starts_in_line();
        return text.str();
    }
    // Nothing pending is read first: only pending work moves the flow or starts a capture, so
    // what is read after it stays true. Read last, a start that ran whole between the reads
    // would look like rest.
    bool at_rest() {
        if (work_pending()) return false;
        journal.quiet();
        const RecordingState now = flow();
        return (now == RecordingState::Idle || now == RecordingState::Error) && !recorder_is_recording();
    }

    std::atomic<int> commands_running{0};
    std::atomic<bool> control_held{false};
    Journal journal;
    TranscriptionPlan plan;
    test_support::FakeOrchestrator orchestrator;
    const fw::Shortcut kKey = fw::parse_accelerator("CommandOrControl+Shift+Space").value();

private:
    std::mutex callers_mutex_;
    std::vector<std::thread> callers_;
};

dictation::TranscriptionOutcome JournalDesktop::transcribe(const std::vector<std::uint8_t>&) {
    fw::this_task::sleep(runtime(), std::chrono::milliseconds(storm_.plan.delay_ms.load()));
    const Ending ending = storm_.plan.ending.load();
    dictation::TranscriptionOutcome outcome;
    switch (ending) {
        case Ending::Dictation:
        case Ending::Command:
        case Ending::WakeOnly: {
            outcome.ok = true;
            outcome.text = ending == Ending::Dictation ? dictated_text(number_)
                           : ending == Ending::Command ? "Hey Yix, note number " + std::to_string(number_)
                                                       : std::string("Hey Yix");
            const auto wake = services::detect_wake_phrase(outcome.text);
            storm_.journal.answered(number_, wake.detected ? Journal::Answer::Command : Journal::Answer::Dictation,
                                    outcome.text);
            break;
        }
        case Ending::Failed:
            storm_.journal.answered(number_, Journal::Answer::Failed, {});
            outcome.error = "Service Unavailable";
            break;
        case Ending::Empty:
            storm_.journal.answered(number_, Journal::Answer::Empty, {});
            outcome.ok = true;
            break;
    }
    return outcome;
}

void JournalDesktop::notify(const std::string& title, const std::string& body) {
    storm_.journal.told(number_);
    ForwardingDesktop::notify(title, body);
}

void JournalDesktop::tell_pill(const std::string& event, const fw::Json& payload) {
    if (event == "transcription-empty") storm_.journal.told(number_);
    ForwardingDesktop::tell_pill(event, payload);
}

dictation::PasteOutcome JournalDesktop::paste(const std::string& text, std::function<bool()> may_set_clipboard,
                                              std::function<bool()> may_send_keys) {
    auto outcome = ForwardingDesktop::paste(text, std::move(may_set_clipboard), std::move(may_send_keys));
    if (outcome.kind != dictation::PasteOutcome::Kind::Withdrawn) storm_.journal.told(number_);
    return outcome;
}

void JournalDesktop::begin_action() {
    storm_.journal.told(number_);
    ForwardingDesktop::begin_action();
}

using Script = std::shared_ptr<const std::vector<audio::ScriptedBlock>>;

Script script_of(std::vector<audio::ScriptedBlock> blocks) {
    return std::make_shared<const std::vector<audio::ScriptedBlock>>(std::move(blocks));
}

// A sequence's script: 0-3 seconds of speech, then 0-2 of room noise.
constexpr std::size_t kSpeechChoices = 4;
constexpr std::size_t kNoiseChoices = 3;

// Every script a sequence can draw, built once, speech-major.
const std::vector<Script>& storm_scripts() {
    static const std::vector<Script> scripts = [] {
        std::vector<Script> all;
        for (std::size_t speaking = 0; speaking < kSpeechChoices; ++speaking) {
            for (std::size_t quiet = 0; quiet < kNoiseChoices; ++quiet) {
                all.push_back(script_of(then(seconds(speech(), speaking), seconds(room_noise(), quiet))));
            }
        }
        return all;
    }();
    return scripts;
}

const Script& normal_dictation_script() {
    static const Script script = script_of(seconds(speech(), 3));
    return script;
}

const std::vector<audio::ScriptedDevice> kDevices = {audio::ScriptedDevice{"Built-in Microphone"},
                                                     audio::ScriptedDevice{"USB Mic"}};

class Storm {
public:
    Storm(StormApp& app, std::uint64_t seed) : app_(app), random_(seed) {}

    // One random sequence; returns its events as text for a failure message.
    std::string run() {
        const bool push_to_talk = pick(2) == 1;
        push_to_talk_ = push_to_talk;
        app_.set_mode(push_to_talk ? RecordingMode::PushToTalk : RecordingMode::Toggle);
        app_.plan.delay_ms = static_cast<int>(pick(1500));
        // Dictations twice as often as each other ending.
        const std::size_t ending = pick(kEndings + 1);
        app_.plan.ending = static_cast<Ending>(ending == kEndings ? 0 : ending);
        const std::size_t speaking = pick(kSpeechChoices);
        app_.capture().set_script(storm_scripts()[speaking * kNoiseChoices + pick(kNoiseChoices)]);
        std::ostringstream events;
        events << (push_to_talk ? "ptt" : "toggle");
        const std::size_t count = 1 + pick(12);
        for (std::size_t i = 0; i < count; ++i) {
            switch (pick(17)) {
                case 0:
                case 1:
                    events << " press";
                    app_.press();
                    key_down_ = true;
                    break;
                case 2:
                case 3:
                    events << " release";
                    app_.release();
                    key_down_ = false;
                    break;
                case 4: {
                    // Twice at once lands the cancel wherever the dictation is, the result
                    // task's waits before its paste among them.
                    const bool twice = pick(2) == 0;
                    events << (twice ? " esc-esc" : " esc");
                    app_.press_escape();
                    if (twice) app_.press_escape();
                    break;
                }
                case 5: {
                    const bool cancel = pick(2) == 0;
                    events << (cancel ? " cancel" : " stop");
                    app_.spawn_command(cancel);
                    break;
                }
                case 6: {
                    const std::size_t devices = pick(3);
                    events << " devices" << devices;
                    app_.capture().set_devices(std::vector<audio::ScriptedDevice>(
                                                   kDevices.begin(), kDevices.begin() + static_cast<long>(devices)),
                                               0);
                    break;
                }
                case 7: {
                    const auto ms = std::chrono::milliseconds(pick(1500));
                    events << " +" << ms.count() << "ms";
                    app_.advance(ms);
                    break;
                }
                case 8: {
                    const bool fast = pick(2) == 0;
                    events << (fast ? " page-start-fast" : " page-start");
                    app_.spawn_page_start(fast);
                    break;
                }
                case 9:
                    // The microphone is pulled out, recording or not.
                    unplug(events);
                    break;
                case 10:
                    cancel_action_then_dictate(events);
                    break;
                case 13:
                    race_the_paste(events);
                    break;
                case 14:
                    stop_pair(events);
                    break;
                case 15:
                    start_race(events);
                    break;
                case 11:
                case 12: {
                    // Time runs in a few steps, each reached by what runs before the next: a
                    // recording is heard, a transcript arrives, a paste goes its way.
                    const std::size_t steps = 1 + pick(6);
                    events << " run";
                    for (std::size_t step = 0; step < steps; ++step) {
                        const auto ms = std::chrono::milliseconds(1 + pick(400));
                        events << " +" << ms.count() << "ms";
                        app_.advance(ms);
                        std::this_thread::sleep_for(std::chrono::microseconds(pick(1000)));
                    }
                    break;
                }
                default: {
                    const auto pause = std::chrono::microseconds(pick(400));
                    events << " wait" << pause.count() << "us";
                    std::this_thread::sleep_for(pause);
                    break;
                }
            }
            app_.note_if_quiet();
        }
        // The user lets go of the key, or presses it once more to end a toggle recording.
        if (push_to_talk && key_down_) {
            events << " | release";
            app_.release();
        }
        key_down_ = false;
        app_.capture().set_devices(kDevices, 0);
        settle(push_to_talk, events);
        return events.str();
    }

private:
    std::size_t pick(std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random_); }

    // The microphone in use goes away, and the system says its devices changed.
    void unplug(std::ostringstream& events) {
        events << " unplug";
        app_.capture().unplug_streaming_device();
        app_.capture().announce_device_change();
    }

    // A press begins a recording unless one runs (or is on its way); time runs while it is
    // heard, and a page's stop ends it.
    void record_and_stop(std::ostringstream& events) {
        if (app_.flow() == RecordingState::Idle && !app_.work_pending()) {
            events << " press";
            app_.press();
            key_down_ = true;
            (void)soon([&] { return app_.flow() == RecordingState::Recording; }, 20ms);
        }
        const int heard = static_cast<int>(pick(16));
        run_while(heard, [&] { return app_.flow() == RecordingState::Recording; });
        // Now and then the microphone goes away in the middle of it.
        if (pick(4) == 0) unplug(events);
        run_while(15 - heard, [&] { return app_.flow() == RecordingState::Recording; });
        if (app_.flow() == RecordingState::Recording) {
            if (pick(2) == 0) {
                stop_pair(events);
            } else {
                events << " stop";
                app_.spawn_command(false);
            }
        }
    }

    // The hotkey's stop: a press, or in push-to-talk mode the key let go.
    void key_stop() {
        if (push_to_talk_) {
            app_.release();
        } else {
            app_.press();
        }
        key_down_ = !push_to_talk_;
    }

    // A page's stop and the hotkey's, 0-20 ms apart, either first.
    void stop_pair(std::ostringstream& events) {
        const auto gap = std::chrono::milliseconds(pick(21));
        const bool page_first = pick(2) == 0;
        events << (page_first ? " stop-pair-page-" : " stop-pair-key-") << gap.count() << "ms";
        if (page_first) {
            app_.spawn_command(false);
        } else {
            key_stop();
        }
        std::this_thread::sleep_for(gap);
        if (page_first) {
            key_stop();
        } else {
            app_.spawn_command(false);
        }
    }

    // The hotkey's start and a page's, 0-20 ms apart, either first, and then a stop press.
    void start_race(std::ostringstream& events) {
        const auto gap = std::chrono::milliseconds(pick(21));
        const auto then = std::chrono::milliseconds(pick(30));
        const bool page_first = pick(2) == 0;
        events << (page_first ? " start-race-page-" : " start-race-key-") << gap.count() << "ms-stop+" << then.count()
               << "ms";
        if (page_first) app_.spawn_page_start(false);
        if (!page_first) {
            app_.press();
            key_down_ = true;
        }
        std::this_thread::sleep_for(gap);
        if (page_first) {
            app_.press();
            key_down_ = true;
        } else {
            app_.spawn_page_start(false);
        }
        std::this_thread::sleep_for(then);
        key_stop();
    }

    // Time runs while the condition holds, at most `steps` tenths of a second.
    void run_while(int steps, const std::function<bool()>& condition) {
        for (int step = 0; step < steps && condition(); ++step) {
            app_.advance(100ms);
            (void)soon([&] { return !condition(); }, 1ms);
        }
    }

    // A recording is heard and stopped, its transcript arrives, and a cancel or a newer start
    // lands somewhere in the waits before its paste, or in its keystroke.
    void race_the_paste(std::ostringstream& events) {
        const std::size_t handed_over = app_.transcription.taken().size();
        record_and_stop(events);
        if (soon([&] { return app_.transcription.taken().size() > handed_over; }, 20ms)) {
            events << " +" << app_.plan.delay_ms.load() << "ms";
            app_.advance(std::chrono::milliseconds(app_.plan.delay_ms.load()));
        }
        // Now and then the first Escape comes with the stop, and its second at the paste's edge.
        const bool first_with_stop = pick(4) == 0;
        if (first_with_stop) {
            events << " esc";
            app_.press_escape();
        }
        const std::size_t waits = pick(kSleepsBeforeKeystroke + 3);
        for (std::size_t wait = 0; wait < waits; ++wait) {
            (void)soon([] { return false; }, 1ms);
            app_.advance(50ms);
        }
        events << " +50ms*" << waits;
        switch (pick(4)) {
            case 0:
                events << (first_with_stop ? " esc" : " esc-esc");
                if (!first_with_stop) app_.press_escape();
                app_.press_escape();
                break;
            case 1:
            case 2:
                events << " cancel";
                app_.spawn_command(true);
                break;
            default:
                // A stop during the transcription frees the flow; a page's start then begins anew.
                events << " stop page-start";
                app_.spawn_command(false);
                app_.spawn_page_start(false);
                break;
        }
        // Half the time the pages' commands are answered before time moves again: the cancel
        // or the start lands exactly there.
        if (pick(2) == 0) {
            events << " answered";
            (void)soon([&] { return app_.commands_running == 0; }, 2s);
        }
    }

    // A recording is heard and stopped, and time runs until a spoken command's action is
    // under way (the flow shows it), if one comes soon; the page cancels it there and a new
    // dictation starts at once.
    void cancel_action_then_dictate(std::ostringstream& events) {
        record_and_stop(events);
        run_while(30, [&] { return app_.flow() != RecordingState::ExecutingAction; });
        events << (app_.flow() == RecordingState::ExecutingAction ? " cancel-in-action" : " cancel-late") << " press";
        app_.spawn_command(true);
        app_.press();
        key_down_ = true;
    }

    // Virtual time moves on in steps while anything still runs; the timers of the flow are
    // all under 4 s, a transcription here under 1.5 s.
    void settle(bool push_to_talk, std::ostringstream& events) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The user speaks for a second or two before ending the recording.
        const std::size_t speaking_steps = 4 + pick(5);
        std::size_t recorded_steps = 0;
        while (!app_.at_rest() && std::chrono::steady_clock::now() < deadline) {
            recorded_steps = app_.flow() == RecordingState::Recording ? recorded_steps + 1 : 0;
            // Only a recording nothing else is about to end: a press that lands just after a
            // cancel has taken the recording down rightly starts a new one.
            // A page's recording in push-to-talk mode ends with a press and a release of the key.
            if (recorded_steps > speaking_steps && app_.flow() == RecordingState::Recording && !app_.work_pending()) {
                events << " | press";
                app_.press();
                if (push_to_talk) {
                    events << " release";
                    app_.release();
                }
            }
            // Let what runs reach its next wait before time moves again.
            (void)soon([&] { return app_.at_rest(); }, 1ms);
            app_.advance(250ms);
        }
    }

    StormApp& app_;
    std::mt19937_64 random_;
    bool key_down_ = false;
    bool push_to_talk_ = false;
};

// A paste whose dictation was superseded while its keystroke ran finishes on its own thread:
// time moves on until no keystroke is half way, past what such a chain still sleeps.
void finish_keystrokes(StormApp& app) {
    for (std::size_t step = 0; step < kSleepsBeforeKeystroke + 1; ++step) {
        (void)soon([&] { return !app.control_held.load(); }, 5ms);
        app.advance(50ms);
    }
}

// What the journal says about one dictation's transcript.
struct Owed {
    // A cancel or a newer start ended it before its keystroke could begin.
    bool ended_before_keystroke = false;
    // Nothing ran when it was handed over and nothing that could end it came after.
    bool undisturbed = false;
};

std::size_t advances_between(const std::vector<Journal::Advance>& advances, std::uint64_t from, std::uint64_t to) {
    // An advance counts when it may have taken effect within the span.
    return static_cast<std::size_t>(std::count_if(advances.begin(), advances.end(), [&](const Journal::Advance& a) {
        return a.after > from && a.before < to;
    }));
}

// The last moment nothing ran before `tick`, 0 when there was none.
std::uint64_t last_quiet_before(const std::vector<std::uint64_t>& quiet, std::uint64_t tick) {
    std::uint64_t last = 0;
    for (const auto q : quiet) {
        if (q < tick) last = std::max(last, q);
    }
    return last;
}

Owed owed_for(std::uint64_t number, const Journal::HandOver& mine, std::optional<std::uint64_t> pasted_at,
              const std::vector<Journal::Sent>& sent, const std::map<std::uint64_t, Journal::HandOver>& hand_overs,
              const std::vector<Journal::Advance>& advances, const std::vector<std::uint64_t>& quiet) {
    Owed owed;
    const auto too_soon_to_type = [&](std::uint64_t until) {
        return advances_between(advances, mine.tick, until) < kSleepsBeforeKeystroke;
    };
    for (const auto& step : sent) {
        if (step.sent <= mine.tick || !step.done) continue;
        const bool ends = step.step == Journal::Step::Cancel || (step.step == Journal::Step::PageStart && step.ok);
        if (ends && too_soon_to_type(*step.done)) owed.ended_before_keystroke = true;
    }
    // A later dictation's hand-over: its start superseded this one before it.
    for (const auto& [later, theirs] : hand_overs) {
        if (later > number && too_soon_to_type(theirs.tick)) owed.ended_before_keystroke = true;
    }
    // Since the last moment nothing ran before the hand-over, only the stop that led to it (a
    // press, a release, a page's stop; the push-to-talk key's press and release) and nothing
    // that cancels or starts.
    const std::uint64_t last_quiet = last_quiet_before(quiet, mine.tick);
    std::size_t stopping_steps = 0;
    bool disturbed = last_quiet == 0;
    const std::uint64_t window_end = pasted_at.value_or(UINT64_MAX);
    for (const auto& step : sent) {
        if (step.sent > last_quiet && step.sent < mine.tick) {
            const bool stops = step.step == Journal::Step::Press || step.step == Journal::Step::Release ||
                               step.step == Journal::Step::Stop;
            if (stops) {
                ++stopping_steps;
            } else {
                disturbed = true;
            }
        }
        if (Journal::may_end(step.step) && step.sent > mine.tick && step.sent < window_end) disturbed = true;
    }
    owed.undisturbed = !disturbed && stopping_steps <= 2;
    return owed;
}

// The desktop got only transcripts of this sequence's dictations, each once, in the order of
// the dictations; every undisturbed one (unless another application of this process was
// pasting right then, which the user hears of), and none that a cancel or a newer start ended
// before its keystroke.
void expect_owed_pastes(StormApp& app, const std::string& context) {
    finish_keystrokes(app);
    const auto pastes = app.journal.pastes();
    const auto hand_overs = app.journal.hand_overs();
    const auto sent = app.journal.sent();
    const auto advances = app.journal.advances();
    const auto quiet = app.journal.quiet_points();

    std::map<std::string, std::uint64_t> dictation_of;
    for (const auto& [number, entry] : hand_overs) {
        if (entry.answer == Journal::Answer::Dictation) dictation_of[entry.text] = number;
    }
    std::map<std::uint64_t, std::uint64_t> pasted_at;
    std::uint64_t previous = 0;
    for (const auto& paste : pastes) {
        auto found = dictation_of.find(paste.text);
        if (found == dictation_of.end()) {
            ADD_FAILURE() << context << "\npasted \"" << paste.text << "\", not a dictation of this sequence";
            continue;
        }
        EXPECT_EQ(pasted_at.count(found->second), 0u) << context << "\npasted twice: " << paste.text;
        EXPECT_GT(found->second, previous) << context << "\npasted out of order: " << paste.text;
        previous = std::max(previous, found->second);
        pasted_at.emplace(found->second, paste.tick);
    }
    std::size_t missing = 0;
    for (const auto& [number, entry] : hand_overs) {
        if (entry.answer != Journal::Answer::Dictation) continue;
        const auto at = pasted_at.find(number);
        const std::optional<std::uint64_t> when =
            at == pasted_at.end() ? std::nullopt : std::optional<std::uint64_t>(at->second);
        const Owed owed = owed_for(number, entry, when, sent, hand_overs, advances, quiet);
        if (owed.ended_before_keystroke) {
            EXPECT_FALSE(when.has_value()) << context << "\npasted although ended before its keystroke: " << entry.text;
        } else if (owed.undisturbed && !when) {
            ++missing;
        }
    }
    EXPECT_LE(missing, app.events(commands::kPasteErrorEvent).size())
        << context << "\nundisturbed dictations not pasted: " << missing;
}

// Every dictation handed to its transcription ended in something the user was told (a paste or
// its failure, a failure, nothing heard, a voice action under way, the wake phrase's hint), or
// may have been cancelled (a page's cancel answered once its stop may have run, a double
// Escape).
// Never silent.
void expect_told(StormApp& app, const std::string& context) {
    const auto hand_overs = app.journal.hand_overs();
    const auto told = app.journal.told_of();
    const auto sent = app.journal.sent();
    const auto quiet = app.journal.quiet_points();
    std::size_t hints_owed = 0;
    for (const auto& [number, entry] : hand_overs) {
        if (told.contains(number)) continue;
        // The journal hears of a hand-over when its transcription task gets going; the stop
        // handed it over earlier, after the last moment nothing ran.
        const std::uint64_t handed_over_after = last_quiet_before(quiet, entry.tick);
        // A page's cancel answered after that may have ended it, and so may a double Escape
        // anywhere in the sequence: its cancel runs as a task of its own, whenever it gets the
        // dictation lock.
        std::size_t escapes = 0;
        bool cancelled = false;
        for (const auto& step : sent) {
            if (step.step == Journal::Step::Cancel && step.done.value_or(UINT64_MAX) > handed_over_after) {
                cancelled = true;
            }
            if (step.step == Journal::Step::Escape && ++escapes >= 2) cancelled = true;
        }
        if (cancelled) continue;
        // The hint of the wake phrase alone is a toast of every page's, counted below.
        if (entry.answer == Journal::Answer::Command && entry.text == "Hey Yix") {
            ++hints_owed;
            continue;
        }
        ADD_FAILURE() << context << "\ndictation " << number << " was handed over and never told (answer "
                      << static_cast<int>(entry.answer) << ")";
    }
    EXPECT_LE(hints_owed, app.events("info").size()) << context << "\nwake-phrase hints not shown";
}

// After a storm: a plain dictation with the hotkey records, hands its audio over and rests.
void expect_normal_dictation(StormApp& app, const std::string& context) {
    const std::size_t handed_over = app.transcription.taken().size();
    app.clear_events();
    app.journal.clear();
    app.plan.delay_ms = 0;
    app.plan.ending = Ending::Dictation;
    app.capture().set_script(normal_dictation_script());
    app.set_mode(RecordingMode::Toggle);
    app.note_if_quiet();
    app.press();
    ASSERT_TRUE(soon([&] { return app.flow() == RecordingState::Recording && app.escape_registered(); }))
        << context << "\nflow: " << log_name(app.flow());
    ASSERT_TRUE(app.capture().wait_streaming(30s)) << context;
    // Time moves in small steps: the stream reads its start time on a thread of its own.
    ASSERT_TRUE(soon([&] {
        app.advance(100ms);
        return app.capture().delivered() >= 2;
    })) << context;
    app.note_if_quiet();
    app.press();
    // The stop waits for the capture thread on the clock: time stands still until it is done.
    ASSERT_TRUE(soon([&] { return app.transcription.taken().size() == handed_over + 1; }))
        << context << "\nflow: " << log_name(app.flow());
    ASSERT_TRUE(soon([&] {
        app.advance(100ms);
        return app.at_rest();
    })) << context
        << "\nflow: " << log_name(app.flow());
    EXPECT_EQ(app.flow(), RecordingState::Idle) << context;
    EXPECT_FALSE(app.escape_registered()) << context;
    EXPECT_FALSE(app.visible("pill")) << context;
    expect_owed_pastes(app, context);
    // Its transcript was pasted, unless another application of this process was pasting right
    // then (one paste at a time across the process), which the user hears of.
    const auto pastes = app.journal.pastes();
    const bool pasted_last =
        !pastes.empty() && pastes.back().text == dictated_text(app.app_state().dictations->latest());
    EXPECT_TRUE(pasted_last || !app.events(commands::kPasteErrorEvent).empty()) << context;
}

// One application plays every `stride`-th sequence from `first`; false once a check failed.
bool play_storms(std::uint64_t seed, std::uint64_t first, std::uint64_t end, std::uint64_t stride,
                 const std::atomic<bool>& failed) {
    StormApp app;
    for (std::uint64_t index = first; index < end && !failed; index += stride) {
        app.join_callers();
        app.clear_events();
        app.journal.clear();
        app.note_if_quiet();
        Storm storm(app, seed ^ (index * 0x9E3779B97F4A7C15ull));
        const std::string events = storm.run();
        const std::string context = "replay: TAVRIN_STORM_SEED=" + std::to_string(seed) +
                                    " TAVRIN_STORM_FIRST=" + std::to_string(index) +
                                    " TAVRIN_STORM_SEQUENCES=1\nevents: " + events;
        EXPECT_TRUE(app.at_rest()) << context << "\nflow: " << log_name(app.flow()) << ", " << app.pending();
        EXPECT_TRUE(app.capture().wait_closed(30s)) << context;
        EXPECT_FALSE(app.escape_registered()) << context;
        EXPECT_FALSE(app.visible("pill")) << context;
        EXPECT_FALSE(app.visible("toast")) << context;
        expect_owed_pastes(app, context);
        expect_told(app, context);
        if (::testing::Test::HasFailure()) return false;
        expect_normal_dictation(app, context);
        if (::testing::Test::HasFailure()) return false;
    }
    return true;
}

TEST(RecordingStorm, AnySequenceOfKeysAndCommandsEndsAtRestAndTheNextDictationWorks) {
    const std::uint64_t seed = env_number("TAVRIN_STORM_SEED", std::random_device{}());
    const std::uint64_t first = env_number("TAVRIN_STORM_FIRST", 0);
    // A short storm by default; the test command runs a long one on its own.
    const std::uint64_t sequences = env_number("TAVRIN_STORM_SEQUENCES", 100);
    // Applications of their own side by side: the storm's time is mostly threads waiting for
    // each other, not work.
    const std::uint64_t workers = std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1, 4);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (std::uint64_t worker = 0; worker < std::min(workers, sequences); ++worker) {
        threads.emplace_back([&, worker] {
            if (!play_storms(seed, first + worker, first + sequences, workers, failed)) failed = true;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed) << "seed " << seed;
}

}  // namespace
}  // namespace tavrin::test
