// The decider on its own, without an application: requests that arrive while the line is busy
// are decided one at a time in the order they came, each against the dictation's own state, on
// a fake desktop and virtual time. What each mix of starts, stops, cancels, microphone changes
// and the quit leaves: the captures begun, the recordings handed to their transcription, the
// flow, the Escape grab and the pages' answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/decider.hpp"
#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "dictation/start.hpp"
#include "framework/clock.hpp"
#include "framework/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fake_desktop.hpp"

namespace tavrin::dictation {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDesktop;

enum class Request { TogglePress, PushToTalkPress, PushToTalkRelease, PageStart, PageStop, PageCancel, Microphone, Quit };

const char* name_of(Request request) {
    switch (request) {
        case Request::TogglePress: return "toggle press";
        case Request::PushToTalkPress: return "push-to-talk press";
        case Request::PushToTalkRelease: return "push-to-talk release";
        case Request::PageStart: return "page start";
        case Request::PageStop: return "page stop";
        case Request::PageCancel: return "page cancel";
        case Request::Microphone: return "microphone change";
        case Request::Quit: return "quit";
    }
    return "?";
}

class DeciderTest : public ::testing::Test {
protected:
    DeciderTest() {
        desktop_.add_window(Window::Pill);
        desktop_.add_window(Window::Toast);
        // The hand-over is what the decider decides; the transcription's own way is tested apart.
        desktop_.stand_in = [this](const Session& session, std::vector<std::uint8_t>, std::size_t) {
            std::lock_guard held(mutex_);
            handed_over_.push_back(session->number());
        };
    }
    ~DeciderTest() override {
        for (auto& caller : callers_) caller.join();
        clock_->advance(std::chrono::hours(2));
        (void)runtime_.wait_idle();
    }

    // Sends one request and returns once it has its place in the line; the pages' requests
    // block until decided, so they run on threads of their own and leave their answer.
    void send(Request request) {
        const std::uint64_t before = dictations_->arrivals();
        switch (request) {
            case Request::TogglePress: decider_.recording_key(HotkeyMode::Toggle, true); break;
            case Request::PushToTalkPress: decider_.recording_key(HotkeyMode::PushToTalk, true); break;
            case Request::PushToTalkRelease: decider_.recording_key(HotkeyMode::PushToTalk, false); break;
            case Request::PageStart: page(before, [this] { return decider_.start(false); }); break;
            case Request::PageStop:
                page(before, [this]() -> fw::Status {
                    if (auto stopped = decider_.stop(); !stopped) return stopped.failure();
                    return {};
                });
                break;
            case Request::PageCancel: page(before, [this] { return decider_.cancel(); }); break;
            case Request::Microphone:
                page(before, [this] { return decider_.change_microphone(); });
                break;
            case Request::Quit:
                page(before, [this] {
                    decider_.quit();
                    return fw::Status{};
                });
                break;
        }
        // A key is decided before the handler returns; a page's request takes its place on its
        // own thread.
        if (!is_key(request)) {
            ASSERT_TRUE(test::eventually([&] { return dictations_->arrivals() > before; }))
                << name_of(request) << " never took its place";
        }
    }
    // Every request sent so far decided, and what they started done.
    void settle() {
        for (auto& caller : callers_) caller.join();
        callers_.clear();
        ASSERT_TRUE(runtime_.wait_idle());
    }
    // The pages' answers by their place in the line: a caller's thread may note its answer
    // after one decided behind it.
    std::vector<std::string> answers() {
        std::lock_guard held(mutex_);
        std::vector<std::string> in_order;
        for (const auto& [place, answer] : answers_) in_order.push_back(answer);
        return in_order;
    }
    void forget_answers() {
        std::lock_guard held(mutex_);
        answers_.clear();
    }
    std::vector<std::uint64_t> handed_over() {
        std::lock_guard held(mutex_);
        return handed_over_;
    }

    std::shared_ptr<fw::VirtualClock> clock_ = std::make_shared<fw::VirtualClock>();
    fw::Runtime runtime_{clock_};
    FakeDesktop desktop_{runtime_};
    std::shared_ptr<Dictations> dictations_ = std::make_shared<Dictations>();
    Decider decider_{dictations_, desktop_.desktop_of(dictations_)};

private:
    void page(std::uint64_t place, std::function<fw::Status()> request) {
        callers_.emplace_back([this, place, request = std::move(request)] {
            const fw::Status answer = request();
            std::lock_guard held(mutex_);
            answers_.emplace(place, answer ? std::string("ok") : answer.error());
        });
    }
    static bool is_key(Request request) {
        return request == Request::TogglePress || request == Request::PushToTalkPress ||
               request == Request::PushToTalkRelease;
    }

    std::mutex mutex_;
    std::map<std::uint64_t, std::string> answers_;
    std::vector<std::uint64_t> handed_over_;
    std::vector<std::thread> callers_;
};

struct OrderCase {
    const char* name;
    // Sent while the line is held, so every one is in line before the first is decided.
    std::vector<Request> requests;
    bool signed_in;
    int captures;
    // The dictations handed to their transcription.
    std::size_t handed_over;
    RecordingState flow;
    bool capture_held;
    bool escape_taken;
    // The pages' answers, in the order they came.
    std::vector<std::string> answers;
};

TEST_F(DeciderTest, ANewDeciderHasSeenNoEscapePressAndHasNoStartInLine) {
    EXPECT_FALSE(decider_.escape().first_seen());
    EXPECT_FALSE(decider_.escape().kept_timeout().has_value());
    EXPECT_EQ(decider_.keys().starts_in_line(), 0);
}

TEST_F(DeciderTest, RequestsThatMeetAreDecidedOneAtATimeInTheOrderTheyCame) {
    using R = Request;
    using S = RecordingState;
    const std::vector<OrderCase> cases = {
        {"a toggle start and the press that stops it", {R::TogglePress, R::TogglePress}, true, 1, 1, S::Stopping,
         false, true, {}},
        {"a third press while the stop waits is absorbed",
         {R::TogglePress, R::TogglePress, R::TogglePress},
         true, 1, 1, S::Stopping, false, true, {}},
        {"push-to-talk: the release stops the recording its press started",
         {R::PushToTalkPress, R::PushToTalkRelease},
         true, 1, 1, S::Stopping, false, true, {}},
        {"the stop behind a failed start stops nothing: the flow shows the failure",
         {R::PushToTalkPress, R::PushToTalkRelease},
         false, 0, 0, S::Error, false, false, {}},
        {"a hotkey start and a page start race, then a stop: the stop stops the winner",
         {R::TogglePress, R::PageStart, R::TogglePress},
         true, 1, 1, S::Stopping, false, true, {kCannotStartError}},
        {"a page start and a press during it: the press stops the page's recording",
         {R::PageStart, R::TogglePress}, true, 1, 1, S::Stopping, false, true, {"ok"}},
        {"two stops at once: the second leaves the dictation to its transcription",
         {R::TogglePress, R::PageStop, R::PageStop},
         true, 1, 1, S::Stopping, false, true, {"ok", "ok"}},
        {"a hotkey stop and a page stop at once", {R::TogglePress, R::PageStop, R::TogglePress}, true, 1, 1,
         S::Stopping, false, true, {"ok"}},
        {"a cancel after the start drops the recording", {R::TogglePress, R::PageCancel}, true, 1, 0, S::Idle,
         false, false, {"ok"}},
        {"a cancel before the stop: the stop finds nothing to hand over",
         {R::TogglePress, R::PageCancel, R::PageStop},
         true, 1, 0, S::Idle, false, false, {"ok", "ok"}},
        {"a microphone change ends the recording without transcription", {R::TogglePress, R::Microphone}, true, 1,
         0, S::Idle, false, false, {"ok"}},
        {"the quit ends the recording and a start after it starts nothing",
         {R::TogglePress, R::Quit, R::PageStart},
         true, 1, 0, S::Idle, false, false, {"ok", kQuittingError}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dictations_ = std::make_shared<Dictations>();
        decider_ = Decider(dictations_, desktop_.desktop_of(dictations_));
        desktop_.force_flow(S::Idle);
        desktop_.hold_capture(false);
        if (c.signed_in) {
            desktop_.sign_in();
        } else {
            desktop_.sign_out();
        }
        const int captures_before = desktop_.captures_started();
        const std::size_t handed_before = handed_over().size();
        forget_answers();
        {
            const auto held = dictations_->lock();
            for (const Request request : c.requests) send(request);
        }
        settle();
        EXPECT_EQ(desktop_.captures_started() - captures_before, c.captures);
        EXPECT_EQ(handed_over().size() - handed_before, c.handed_over);
        EXPECT_EQ(desktop_.flow(), c.flow);
        EXPECT_EQ(desktop_.capture_held(), c.capture_held);
        EXPECT_EQ(desktop_.escape_taken(), c.escape_taken);
        EXPECT_EQ(answers(), c.answers);
        desktop_.release_escape(EscapeRelease::AfterStop);
    }
}

// A stop that finds the flow at Stopping or Transcribing leaves it to the transcription only when
// a dictation is live to own it; with none (a capture that ran without one) the capture is
// stopped and handed over like any other.
TEST_F(DeciderTest, AStopLeavesTheFlowToATranscriptionOnlyWhenADictationIsLive) {
    struct Case {
        RecordingState flow;
        bool live;
        bool handed_over;
    };
    for (const Case c : {Case{RecordingState::Stopping, false, true}, Case{RecordingState::Transcribing, false, true},
                         Case{RecordingState::Stopping, true, false}, Case{RecordingState::Transcribing, true, false}}) {
        SCOPED_TRACE(std::string(log_name(c.flow)) + (c.live ? ", a dictation live" : ", none live"));
        dictations_ = std::make_shared<Dictations>();
        decider_ = Decider(dictations_, desktop_.desktop_of(dictations_));
        if (c.live) {
            const auto held = dictations_->lock();
            (void)dictations_->begin(held);
        }
        desktop_.force_flow(c.flow);
        desktop_.hold_capture(true);
        const std::size_t handed_before = handed_over().size();

        auto stopped = decider_.stop();
        settle();
        ASSERT_TRUE(stopped.ok()) << stopped.error();
        EXPECT_EQ(handed_over().size() - handed_before, c.handed_over ? 1u : 0u);
        EXPECT_EQ(desktop_.capture_held(), !c.handed_over);
        const auto held = dictations_->lock();
        EXPECT_NE(dictations_->live(held), nullptr);
    }
}

// The first press's hint runs as a task of its own: when the second press has come before it
// runs, the hint has nothing left to say and shows no toast behind the cancel.
TEST_F(DeciderTest, AHintWhoseSecondPressCameFirstShowsNothing) {
    for (const RecordingState flow : {RecordingState::Recording, RecordingState::Transcribing}) {
        SCOPED_TRACE(log_name(flow));
        dictations_ = std::make_shared<Dictations>();
        decider_ = Decider(dictations_, desktop_.desktop_of(dictations_));
        desktop_.force_flow(flow);
        desktop_.grab_escape();
        desktop_.hold_tasks("toast_auto_hide_task");
        decider_.escape_pressed();
        ASSERT_TRUE(decider_.escape().first_seen());
        decider_.escape_pressed();
        ASSERT_TRUE(test::eventually([&] { return desktop_.flow() == RecordingState::Idle; }));
        desktop_.let_run("toast_auto_hide_task");
        ASSERT_TRUE(test::eventually([&] { return runtime_.running_tasks() == clock_->sleepers(); }));
        EXPECT_FALSE(desktop_.visible(Window::Toast));
        EXPECT_EQ(clock_->sleepers(), 0u);
        EXPECT_FALSE(desktop_.escape_taken());
    }
}

// A double Escape cancels when both presses come between the stop and the paste, whichever moment
// of the stop each falls in: before the stop's turn, while its recording waits for the
// transcription task, or once that runs. A first press made before the stop was asked for is
// forgotten by the stop, so the next press is a first one again.
TEST_F(DeciderTest, ADoubleEscapeAsTheStopRunsCancelsTheDictation) {
    enum class Moment { BeforeTheStop, BeforeTheStopsTurn, HandedOver, Transcribing };
    struct Case {
        const char* name;
        Moment first;
        Moment second;
        bool cancels;
    };
    const std::vector<Case> cases = {
        {"both before the stop's turn", Moment::BeforeTheStopsTurn, Moment::BeforeTheStopsTurn, true},
        {"before the stop's turn, then handed over", Moment::BeforeTheStopsTurn, Moment::HandedOver, true},
        {"before the stop's turn, then transcribing", Moment::BeforeTheStopsTurn, Moment::Transcribing, true},
        {"both handed over", Moment::HandedOver, Moment::HandedOver, true},
        {"handed over, then transcribing", Moment::HandedOver, Moment::Transcribing, true},
        {"the first before the stop was asked for", Moment::BeforeTheStop, Moment::HandedOver, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dictations_ = std::make_shared<Dictations>();
        decider_ = Decider(dictations_, desktop_.desktop_of(dictations_));
        desktop_.force_flow(RecordingState::Idle);
        desktop_.hold_capture(false);
        desktop_.sign_in();
        const std::size_t handed_before = handed_over().size();
        send(Request::TogglePress);
        settle();
        ASSERT_EQ(desktop_.flow(), RecordingState::Recording);

        auto press_at = [&](Moment moment) {
            if (moment == c.first) decider_.escape_pressed();
            if (moment == c.second) decider_.escape_pressed();
        };
        press_at(Moment::BeforeTheStop);
        {
            // The stop waits in line behind a turn the test holds.
            const auto held = dictations_->lock();
            send(Request::TogglePress);
            press_at(Moment::BeforeTheStopsTurn);
        }
        // A turn of the test's own, behind the stop and whatever the presses asked for.
        (void)dictations_->lock();
        if (c.second != Moment::BeforeTheStopsTurn) {
            ASSERT_TRUE(test::eventually([&] { return handed_over().size() > handed_before; }));
            // Until its task moves the flow on, the handed-over recording waits at Stopping.
            ASSERT_EQ(desktop_.flow(), RecordingState::Stopping);
        }
        press_at(Moment::HandedOver);
        if (c.second == Moment::Transcribing) {
            desktop_.force_flow(RecordingState::Transcribing);
            press_at(Moment::Transcribing);
        }
        // Decided: what is left only waits for its time (the hint's, the second press's window).
        ASSERT_TRUE(test::eventually([&] { return runtime_.running_tasks() == clock_->sleepers(); }));
        {
            const auto held = dictations_->lock();
            EXPECT_EQ(dictations_->live(held) == nullptr, c.cancels);
        }
        EXPECT_EQ(desktop_.flow() == RecordingState::Idle, c.cancels);
        EXPECT_EQ(desktop_.escape_taken(), !c.cancels);
        EXPECT_EQ(decider_.escape().first_seen(), !c.cancels);
        desktop_.release_escape(EscapeRelease::AfterStop);
        decider_.escape().forget();
        clock_->advance(kEscapeSecondPressWindow);
        settle();
    }
}

}  // namespace
}  // namespace tavrin::dictation
