// Random storms of key events and recording commands on the headless backend, with the
// scripted capture and virtual time: whatever the order and timing, once the user has let go
// and the timers have run, the flow rests, no capture is live, Escape is given back, the pill
// and the toast are hidden, exactly the transcripts of the dictations that reached their paste
// were pasted, each once and in order, and the next dictation works.
//
// TAVRIN_STORM_SEED replays a storm, TAVRIN_STORM_FIRST starts it at a given sequence and
// TAVRIN_STORM_SEQUENCES sets how many sequences run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/text.hpp"
#include "commands/toast.hpp"
#include "commands/transcription_result.hpp"
#include "shell/hotkey_handler.hpp"
#include "state/recording_mode.hpp"

namespace tavrin::test {
namespace {

using state::RecordingMode;

// Polls until the condition holds; the storm's waits are short and many, and a short nap
// leaves the cores to the threads being waited for.
bool soon(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

enum class Ending { Pasted, Failed, Empty };

// How the stand-in transcription of the next hand-over behaves.
struct TranscriptionPlan {
    std::atomic<int> delay_ms{0};
    std::atomic<Ending> ending{Ending::Pasted};
};

class StormApp : public RecordingApp {
public:
    StormApp() {
        handle().global_shortcuts().set_handler(handle_global_shortcut);
        if (auto registered = handle().global_shortcuts().register_shortcut(kKey); !registered) {
            throw std::runtime_error(registered.error());
        }
        *app_state().recording_hotkey->lock().value() = kKey;
        watch_pastes();
        // Ends each hand-over the way the real transcription does, on virtual time.
        transcription.on_start = [this](fw::AppHandle& app, const dictation::Session& session) {
            if (!commands::begin_transcription(app, session)) return;
            fw::this_task::sleep(app.runtime(), std::chrono::milliseconds(plan.delay_ms.load()));
            switch (plan.ending.load()) {
                case Ending::Pasted: {
                    const std::string text = "words " + std::to_string(session->number());
                    {
                        std::lock_guard held(paste_mutex);
                        transcribed.push_back(session);
                    }
                    commands::handle_transcription_result(app, session, text, false, std::nullopt);
                    break;
                }
                case Ending::Failed:
                    if (commands::end_transcription(app, session, RecordingState::Error,
                                                    std::string("Service Unavailable"))) {
                        (void)pill_reset_after_delay(app, session);
                    }
                    break;
                case Ending::Empty:
                    commands::release_escape_after_transcription(app, session);
                    (void)pill_reset_after_delay(app, session);
                    break;
            }
        };
    }

    void set_mode(RecordingMode mode) { *app_state().active_recording_mode->lock().value() = mode; }
    // What the focused application received: the clipboard's text at each Ctrl+V.
    void watch_pastes() {
        backend().on_key_event([this](const fw::KeyEvent& event) {
            if (event.key != "v" || event.direction != fw::KeyDirection::Down) return;
            const std::string text = backend().clipboard_text().value_or("");
            std::lock_guard held(paste_mutex);
            pasted.push_back(text);
        });
    }
    // The transcripts of the dictations whose paste began (a cancel or a newer start came too
    // late to stop it), in the order of the dictations.
    std::vector<std::string> committed_pastes() {
        std::lock_guard held(paste_mutex);
        std::vector<dictation::Session> committed;
        for (const auto& session : transcribed) {
            if (session->paste_committed()) committed.push_back(session);
        }
        std::sort(committed.begin(), committed.end(),
                  [](const auto& a, const auto& b) { return a->number() < b->number(); });
        std::vector<std::string> texts;
        for (const auto& session : committed) texts.push_back("words " + std::to_string(session->number()));
        return texts;
    }
    std::vector<std::string> pasted_texts() {
        std::lock_guard held(paste_mutex);
        return pasted;
    }
    void spawn_page_start(bool fast_timeout) {
        ++commands_running;
        (void)handle().spawn("storm_page_start", [this, app = handle(), fast_timeout]() mutable {
            (void)commands::start_recording(app, fast_timeout);
            --commands_running;
        });
    }
    void press() { backend().press(kKey); }
    void release() { backend().release(kKey); }
    void press_escape() { backend().press(escape()); }
    void spawn_command(const char* name, bool cancel) {
        ++commands_running;
        (void)handle().spawn(name, [this, app = handle(), cancel]() mutable {
            if (cancel) {
                (void)commands::cancel_recording(app);
            } else {
                (void)commands::stop_recording(app);
            }
            --commands_running;
        });
    }
    // Counted from the moment of asking, whenever their threads get going.
    bool work_pending() {
        auto start = app_state().dictations->start_request().lock();
        return commands_running > 0 || (start && start.value()->in_flight) || handle().runtime().running_tasks() > 0;
    }
    // What still runs, for a failure message.
    std::string pending() {
        std::ostringstream text;
        text << "commands running: " << commands_running.load() << ", tasks: " << handle().runtime().running_tasks();
        if (auto start = app_state().dictations->start_request().lock()) {
            text << ", start in flight: " << (start.value()->in_flight ? "yes" : "no")
                 << ", stop asked: " << (start.value()->stop_requested ? "yes" : "no");
        }
        return text.str();
    }
    // Nothing pending is read first: only pending work moves the flow or starts a capture, so
    // what is read after it stays true. Read last, a start that ran whole between the reads
    // would look like rest.
    bool at_rest() {
        if (work_pending()) return false;
        const RecordingState now = flow();
        return (now == RecordingState::Idle || now == RecordingState::Error) && !recorder_is_recording();
    }

    std::atomic<int> commands_running{0};
    std::mutex paste_mutex;
    std::vector<dictation::Session> transcribed;
    std::vector<std::string> pasted;

    TranscriptionPlan plan;
    const fw::Shortcut kKey = fw::parse_accelerator("CommandOrControl+Shift+Space").value();
};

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
        app_.set_mode(push_to_talk ? RecordingMode::PushToTalk : RecordingMode::Toggle);
        app_.plan.delay_ms = static_cast<int>(pick(1500));
        app_.plan.ending = static_cast<Ending>(pick(3));
        const std::size_t speaking = pick(kSpeechChoices);
        app_.capture().set_script(storm_scripts()[speaking * kNoiseChoices + pick(kNoiseChoices)]);
        std::ostringstream events;
        events << (push_to_talk ? "ptt" : "toggle");
        const std::size_t count = 1 + pick(8);
        for (std::size_t i = 0; i < count; ++i) {
            switch (pick(10)) {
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
                    app_.spawn_command("storm_command", cancel);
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
                case 8: {
                    const bool fast = pick(2) == 0;
                    events << (fast ? " page-start-fast" : " page-start");
                    app_.spawn_page_start(fast);
                    break;
                }
                case 7: {
                    const auto ms = std::chrono::milliseconds(pick(1500));
                    events << " +" << ms.count() << "ms";
                    app_.clock().advance(ms);
                    break;
                }
                default: {
                    const auto pause = std::chrono::microseconds(pick(400));
                    events << " wait" << pause.count() << "us";
                    std::this_thread::sleep_for(pause);
                    break;
                }
            }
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

    // Virtual time moves on in steps while anything still runs; the timers of the flow are
    // all under 4 s, a transcription here under 1.5 s.
    void settle(bool push_to_talk, std::ostringstream& events) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!app_.at_rest() && std::chrono::steady_clock::now() < deadline) {
            // Only a recording nothing else is about to end: a press that lands just after a
            // cancel has taken the recording down rightly starts a new one.
            // A page's recording in push-to-talk mode ends with a press and a release of the key.
            if (app_.flow() == RecordingState::Recording && !app_.work_pending()) {
                events << " | press";
                app_.press();
                if (push_to_talk) {
                    events << " release";
                    app_.release();
                }
            }
            // Let what runs reach its next wait before time moves again.
            (void)soon([&] { return app_.at_rest(); }, 1ms);
            app_.clock().advance(250ms);
        }
    }

    StormApp& app_;
    std::mt19937_64 random_;
    bool key_down_ = false;
};

// Every paste that began has reached the desktop (a paste whose dictation was superseded while
// its keystroke ran finishes on its own), and the desktop got exactly those, once each, in order.
void expect_exact_pastes(StormApp& app, const std::string& context) {
    (void)soon([&] {
        if (app.pasted_texts().size() >= app.committed_pastes().size()) return true;
        app.clock().advance(50ms);
        return false;
    });
    EXPECT_EQ(app.pasted_texts(), app.committed_pastes()) << context;
}

// After a storm: a plain dictation with the hotkey records, hands its audio over and rests.
void expect_normal_dictation(StormApp& app, const std::string& context) {
    const std::size_t handed_over = app.transcription.taken().size();
    app.clear_events();
    app.plan.delay_ms = 0;
    app.plan.ending = Ending::Pasted;
    app.capture().set_script(normal_dictation_script());
    app.set_mode(RecordingMode::Toggle);
    app.press();
    ASSERT_TRUE(soon([&] { return app.flow() == RecordingState::Recording && app.escape_registered(); }))
        << context << "\nflow: " << log_name(app.flow());
    ASSERT_TRUE(app.capture().wait_streaming(30s)) << context;
    // Time moves in small steps: the stream reads its start time on a thread of its own.
    ASSERT_TRUE(soon([&] {
        app.clock().advance(100ms);
        return app.capture().delivered() >= 2;
    })) << context;
    app.press();
    // The stop waits for the capture thread on the clock: time stands still until it is done.
    ASSERT_TRUE(soon([&] { return app.transcription.taken().size() == handed_over + 1; }))
        << context << "\nflow: " << log_name(app.flow());
    ASSERT_TRUE(soon([&] {
        app.clock().advance(100ms);
        return app.at_rest();
    })) << context
        << "\nflow: " << log_name(app.flow());
    EXPECT_EQ(app.flow(), RecordingState::Idle) << context;
    EXPECT_FALSE(app.escape_registered()) << context;
    EXPECT_FALSE(app.visible("pill")) << context;
    expect_exact_pastes(app, context);
    // Its transcript was pasted, unless another application of this process was pasting right
    // then (one paste at a time across the process), which the user hears of.
    const auto pasted = app.pasted_texts();
    const bool pasted_last =
        !pasted.empty() && pasted.back() == "words " + std::to_string(app.app_state().dictations->latest());
    EXPECT_TRUE(pasted_last || !app.events(commands::kPasteErrorEvent).empty()) << context;
}

// One application plays every `stride`-th sequence from `first`; false once a check failed.
bool play_storms(std::uint64_t seed, std::uint64_t first, std::uint64_t end, std::uint64_t stride,
                 const std::atomic<bool>& failed) {
    StormApp app;
    for (std::uint64_t index = first; index < end && !failed; index += stride) {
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
        expect_exact_pastes(app, context);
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
