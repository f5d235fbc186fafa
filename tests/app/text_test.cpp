// Text insertion on the headless backend, on virtual time: clipboard, read-back, the Ctrl+V
// keystroke and its retry, one insertion at a time, failures, panics and aborts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/text.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "state_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace {

using namespace std::chrono_literals;
using fw::log::Level;
using tavrin::commands::kTextTarget;
using tavrin::commands::TEXT_INSERTION_IN_PROGRESS;
using tavrin::test::CapturedLog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Real wall-clock bound, unlike the virtual time of the SteppedClock: it limits how long join()
// and the busy-wait in the two-insertion test may block before the test gives up.
constexpr auto kRealDeadline = 10s;

using tavrin::test_support::SteppedClock;

// One insert_text or copy running as its own task; its answer once it returned.
class Call {
public:
    // state_ is set by its default member initializer before this body runs, and the task captures
    // its own copy of the shared_ptr, so the answer can still be stored if the Call is moved or
    // destroyed first.
    Call(fw::AppHandle app, std::function<fw::Status(fw::AppHandle&)> body) {
        task_ = app.spawn("text-call", [state = state_, app, body = std::move(body)]() mutable {
            // When the task is aborted before body returns, nothing is stored and answer() stays
            // empty; the abort tests rely on that.
            auto answer = body(app);
            std::lock_guard lock(state->mutex);
            state->answer = std::move(answer);
        });
    }
    // Reports the task's state, not whether an answer was stored; run_until predicates poll it
    // while virtual time moves.
    bool finished() const { return task_.is_finished(); }
    std::optional<fw::Status> answer() const {
        std::lock_guard lock(state_->mutex);
        return state_->answer;
    }
    void abort() const { task_.abort(); }
    // Waits in real time, up to kRealDeadline, and returns false if the task has not ended by
    // then.
    bool join() const { return task_.join(kRealDeadline); }

private:
    struct State {
        std::mutex mutex;
        std::optional<fw::Status> answer;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    fw::TaskHandle task_;
};

// Turns an answer into one comparable string: "<no answer>" for an aborted caller, "ok" on
// success, otherwise the error message.
std::string status_text(const std::optional<fw::Status>& status) {
    if (!status) return "<no answer>";
    return status->ok() ? "ok" : status->error();
}

class TextApp {
public:
    // options(clock_) can use clock_ here because clock_ is declared above app_ and so is already
    // constructed; backend_ is declared after app_ and points into it.
    TextApp() : app_(options(clock_)), backend_(&app_.backend()) {
        // The stand-in for the focused application: it pastes the clipboard on Ctrl+V.
        backend_->on_key_event([this](const fw::KeyEvent& event) {
            // Each key event's time is read from the virtual clock, so key_offsets can be checked
            // against the waits insert_text makes.
            const auto at = clock_->now();
            std::lock_guard lock(mutex_);
            key_times_.push_back(at);
            // control_down_ follows the last Control_L event. A v pressed after Ctrl was released
            // therefore counts as no paste, as in the real application.
            if (event.key == "Control_L") control_down_ = event.direction == fw::KeyDirection::Down;
            if (event.key == "v" && event.direction == fw::KeyDirection::Down && control_down_) {
                // A paste records whatever the clipboard holds at the moment V goes down; an empty
                // clipboard records nothing.
                if (auto text = backend_->clipboard_text()) pasted_.push_back(*text);
            }
        });
    }
    fw::AppHandle handle() const { return app_.handle(); }
    fw::headless::HeadlessBackend& backend() { return *backend_; }
    SteppedClock& clock() { return *clock_; }

    // The text is copied into the lambda, so the caller's string may go away while the task runs.
    Call insert(const std::string& text) {
        return Call(handle(), [text](fw::AppHandle& app) { return tavrin::commands::insert_text(app, text); });
    }
    Call insert(const std::string& text, const tavrin::commands::PasteGate& gate) {
        return Call(handle(),
                    [text, gate](fw::AppHandle& app) { return tavrin::commands::insert_text(app, text, gate); });
    }

    // The clipboard and key entries of the operation log, in order.
    std::vector<std::string> input_log() const {
        // rfind(prefix, 0) == 0 is a starts-with test; window and other operations in the log are
        // dropped.
        std::vector<std::string> out;
        for (auto& entry : backend_->oplog().entries()) {
            if (entry.rfind("clipboard.", 0) == 0 || entry.rfind("key ", 0) == 0) out.push_back(entry);
        }
        return out;
    }
    std::size_t key_entries() const {
        std::size_t count = 0;
        for (auto& entry : input_log()) count += entry.rfind("key ", 0) == 0 ? 1 : 0;
        return count;
    }
    // Virtual milliseconds of each key event after `start`.
    std::vector<long> key_offsets(fw::Clock::time_point start) {
        // Durations are truncated to whole milliseconds: a key 200 ms after start gives 200.
        std::lock_guard lock(mutex_);
        std::vector<long> out;
        for (auto at : key_times_) {
            out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count()));
        }
        return out;
    }
    std::vector<std::string> pasted() {
        // A copy is returned under the lock because the key handler appends from the task that
        // sends the keys.
        std::lock_guard lock(mutex_);
        return pasted_;
    }
    std::vector<fw::Json> paste_errors() {
        std::vector<fw::Json> out;
        // Only the "main" page is read, which is the only page the options below create.
        for (auto& event : backend_->page("main")->events_named("paste-error")) out.push_back(event.payload);
        return out;
    }

private:
    static tavrin::test::TestAppOptions options(std::shared_ptr<SteppedClock> clock) {
        // A single "main" page; the stepped clock handed in makes every sleep in the app wait on
        // virtual time.
        tavrin::test::TestAppOptions options = tavrin::test::state_app_options({"main"});
        options.identifier = "com.tavrin.texttest";
        options.name = "Text Test";
        options.version = "1.0.0";
        options.clock = std::move(clock);
        return options;
    }

    std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
    std::mutex mutex_;
    std::vector<fw::Clock::time_point> key_times_;
    bool control_down_ = false;
    std::vector<std::string> pasted_;
    // Last: it stops before what the key handler records goes.
    tavrin::test::TestApp app_;
    // Raw pointer into app_, valid only while app_ lives.
    fw::headless::HeadlessBackend* backend_;
};

void expect_text_never_logged(CapturedLog& log, const std::string& text) {
    // Fails for any captured record that contains the inserted text, so the text itself must never
    // reach the log, only its length.
    for (const auto& record : log.sink().records()) {
        EXPECT_EQ(record.message.find(text), std::string::npos) << record.message;
    }
}

// Ctrl is pressed first and released last, around one press and release of V.
const std::vector<std::string> kKeystroke = {"key Control_L down", "key v down", "key v up", "key Control_L up"};

TEST(InsertText, PastesThroughClipboardAndCtrlVOnItsWaits) {
    CapturedLog log;
    TextApp app;
    const std::string text = "Grüße aus Köln ✓";  // 16 characters
    // The clipboard starts with other text, and the oplog is cleared so input_log sees only the
    // insertion's operations.
    ASSERT_TRUE(app.backend().clipboard().set_text("what was there before").ok());
    app.backend().oplog().clear();

    // Offsets are measured from before the call is spawned, so the 50 ms waited before the chain
    // is included.
    const auto start = app.clock().now();
    auto call = app.insert(text);
    // Drives the stepped clock until the call has finished, failing the test if it cannot get
    // there.
    ASSERT_TRUE(app.clock().run_until([&] { return call.finished(); }));

    EXPECT_EQ(status_text(call.answer()), "ok");
    EXPECT_FALSE(TEXT_INSERTION_IN_PROGRESS.load());
    std::vector<std::string> expected = {"clipboard.set", "clipboard.get"};
    expected.insert(expected.end(), kKeystroke.begin(), kKeystroke.end());
    EXPECT_THAT(app.input_log(), ElementsAreArray(expected));
    // 50 ms before the chain, 50 after setting, 2 x 50 before the keys, 50 after each key.
    EXPECT_THAT(app.key_offsets(start), ElementsAre(200, 250, 300, 350));
    // The last key at 350 ms is followed by its own 50 ms wait: 350 + 50 = 400.
    EXPECT_EQ(app.clock().now() - start, 400ms);
    EXPECT_THAT(app.pasted(), ElementsAre(text));
    // The clipboard keeps the inserted text afterwards; what was there before is not put back.
    EXPECT_EQ(app.backend().clipboard_text(), text);
    EXPECT_TRUE(app.paste_errors().empty());

    EXPECT_TRUE(log.has(Level::Info, kTextTarget, "Set clipboard content: 16 characters"));
    EXPECT_TRUE(log.has(Level::Info, kTextTarget, "Clipboard content verified: 16 characters"));
    EXPECT_TRUE(log.has(Level::Info, kTextTarget, "=== PASTE CHAIN START ==="));
    EXPECT_TRUE(log.has(Level::Debug, kTextTarget, "Platform: linux"));
    EXPECT_TRUE(log.has(Level::Debug, kTextTarget, "Linux paste attempt 1/2"));
    EXPECT_TRUE(log.has(Level::Debug, kTextTarget, "Linux paste simulation completed on attempt 1"));
    EXPECT_TRUE(log.has(Level::Info, kTextTarget, "=== PASTE SUCCESS in 300ms ==="));
    expect_text_never_logged(log, text);
}

TEST(InsertText, TwoInsertionsAtOnceLetOnlyOneThrough) {
    CapturedLog log;
    TextApp app;
    // Both reach insert_text together.
    auto gate = std::make_shared<std::latch>(2);
    auto together = [gate](std::string text) {
        return [gate, text](fw::AppHandle& handle) {
            gate->arrive_and_wait();
            return tavrin::commands::insert_text(handle, text);
        };
    };
    Call first(app.handle(), together("first words"));
    Call second(app.handle(), together("second words"));
    // Time stands still until the refused one has answered: the other waits on the clock.
    const auto give_up = std::chrono::steady_clock::now() + kRealDeadline;
    // Ends as soon as either call has finished or the real deadline has passed; run_until below
    // then drives the clock for the one still waiting.
    while (!first.finished() && !second.finished() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(app.clock().run_until([&] { return first.finished() && second.finished(); }));

    // A set, because which of the two calls wins is not fixed.
    const std::set<std::string> answers = {status_text(first.answer()), status_text(second.answer())};
    EXPECT_EQ(answers, (std::set<std::string>{"ok", "Text insertion already in progress"}));
    EXPECT_TRUE(log.has(Level::Warn, kTextTarget, "Text insertion already in progress, skipping duplicate request"));
    std::vector<std::string> expected = {"clipboard.set", "clipboard.get"};
    expected.insert(expected.end(), kKeystroke.begin(), kKeystroke.end());
    // Only one clipboard set and one keystroke appear: the refused call touched neither.
    EXPECT_THAT(app.input_log(), ElementsAreArray(expected));
    EXPECT_EQ(app.pasted().size(), 1U);
    EXPECT_FALSE(TEXT_INSERTION_IN_PROGRESS.load());

    // The flag is free again for the next one.
    auto third = app.insert("third words");
    ASSERT_TRUE(app.clock().run_until([&] { return third.finished(); }));
    EXPECT_EQ(status_text(third.answer()), "ok");
}

struct FailureCase {
    std::string name;
    // Configures the backend's faults before the insertion starts.
    std::function<void(fw::FaultInjector&)> inject;
    std::string answer;
    std::vector<std::string> input_log;
    // Number of "paste-error" events the main page must hear.
    std::size_t paste_errors;
    std::vector<std::string> log_lines;  // must all be there, in any order
};

TEST(InsertText, FailuresComeBackAndLeaveTheClipboardAsDocumented) {
    const std::string text = "note to self";
    const std::string refused = "XTest refused the key event";
    // When every key send is refused, no key entry is logged, only the clipboard steps.
    std::vector<std::string> refused_twice = {"clipboard.set", "clipboard.get"};
    // A refused V: the Ctrl already pressed is released again, so it is never left held.
    std::vector<std::string> retried = {"clipboard.set", "clipboard.get", "key Control_L down", "key Control_L up"};
    retried.insert(retried.end(), kKeystroke.begin(), kKeystroke.end());
    // With only V refused, each attempt logs a Ctrl press and its release, twice over.
    const std::vector<std::string> v_refused_twice = {"clipboard.set",    "clipboard.get",      "key Control_L down",
                                                      "key Control_L up", "key Control_L down", "key Control_L up"};

    const std::vector<FailureCase> cases = {
        {"the clipboard cannot be set",
         [](fw::FaultInjector& faults) { faults.fail("clipboard.set", "the clipboard is held by another program"); },
         "Failed to set clipboard: the clipboard is held by another program",
         {},
         0,
         {}},
        {"every key event is refused",
         [&](fw::FaultInjector& faults) { faults.fail("key.send", refused); },
         "Failed to paste: \"" + refused + "\"",
         refused_twice,
         1,
         {"Linux paste attempt 1/2", "Linux paste attempt 2/2",
          "Failed to send event KeyPress(Control_L): \"" + refused + "\"",
          "Linux paste attempt 1 failed: \"" + refused + "\", retrying...",
          "Linux paste failed after 2 attempts: \"" + refused + "\"",
          "=== PASTE FAILED in 150ms: Failed to paste: \"" + refused + "\" ==="}},
        {"V refused in both attempts",
         [&](fw::FaultInjector& faults) { faults.fail("key.send", refused, fw::FaultInjector::kAlways, "v"); },
         "Failed to paste: \"" + refused + "\"",
         v_refused_twice,
         1,
         {"Failed to send event KeyPress(v): \"" + refused + "\"",
          "=== PASTE FAILED in 250ms: Failed to paste: \"" + refused + "\" ==="}},
        {"one refused V is pasted on the second attempt",
         [&](fw::FaultInjector& faults) { faults.fail("key.send", refused, 1, "v"); },
         "ok",
         retried,
         0,
         {"Failed to send event KeyPress(v): \"" + refused + "\"", "Linux paste simulation completed on attempt 2",
          "=== PASTE SUCCESS in 400ms ==="}},
        {"a failed read-back does not stop the paste",
         [](fw::FaultInjector& faults) { faults.fail("clipboard.get", "no owner answered", 1); },
         "ok",
         {"clipboard.set", "key Control_L down", "key v down", "key v up", "key Control_L up"},
         0,
         {"=== PASTE SUCCESS in 300ms ==="}},
    };
    // Each case gets its own app and log, so a fault or a captured line cannot carry over to the
    // next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        TextApp app;
        // The third argument of fail bounds how often the fault fires (kAlways or once) and the
        // fourth narrows it to one key, as the "v" cases show.
        c.inject(app.backend().faults());
        auto call = app.insert(text);
        ASSERT_TRUE(app.clock().run_until([&] { return call.finished(); }));

        EXPECT_EQ(status_text(call.answer()), c.answer);
        EXPECT_THAT(app.input_log(), ElementsAreArray(c.input_log));
        EXPECT_FALSE(TEXT_INSERTION_IN_PROGRESS.load());
        const auto errors = app.paste_errors();
        // ASSERT rather than EXPECT, because errors[0] is read below.
        ASSERT_EQ(errors.size(), c.paste_errors);
        // Only a keystroke that failed after the clipboard was set says so by its code.
        if (call.answer() && !call.answer()->ok()) {
            // A failure to set the clipboard gives another code and no event; only keystroke
            // failures carry KeystrokeFailed and a paste-error event.
            EXPECT_EQ(call.answer()->code() == tavrin::commands::PasteErrc::KeystrokeFailed, c.paste_errors > 0);
        }
        if (!errors.empty()) {
            EXPECT_EQ(errors[0], fw::Json("Paste failed - copied to clipboard"));
        }
        // Whatever got past setting the clipboard leaves the text there.
        if (!c.input_log.empty()) {
            // A case with an empty input_log is the one where setting the clipboard failed, so the
            // clipboard is not checked there.
            EXPECT_EQ(app.backend().clipboard_text(), text);
        }
        for (const auto& line : c.log_lines) {
            bool found = false;
            // Exact match on whole messages under kTextTarget, in any order; other lines may be
            // present too.
            for (const auto& message : log.messages(kTextTarget)) found = found || message == line;
            EXPECT_TRUE(found) << line;
        }
        expect_text_never_logged(log, text);
    }
}

TEST(InsertText, PanicInsideTheChainIsReportedOnceAndComesBackAsTaskFailed) {
    std::vector<std::string> reported;
    std::mutex reported_mutex;
    // Collects the message of every panic reported while the hook is set; reported is guarded
    // because the panic happens on a task.
    fw::set_panic_hook([&](const fw::PanicInfo& info) {
        std::lock_guard lock(reported_mutex);
        reported.push_back(info.message.value_or("<none>"));
    });
    {
        TextApp app;
        // Replaces the fixture's key handler, so the very first key event panics; the log
        // therefore ends at the Ctrl press.
        app.backend().on_key_event([](const fw::KeyEvent&) { fw::panic("the focused application crashed"); });
        auto call = app.insert("private words");
        ASSERT_TRUE(app.clock().run_until([&] { return call.finished(); }));

        // The panic comes back to the caller as an ordinary error that wraps the panic message.
        EXPECT_EQ(status_text(call.answer()),
                  "Task failed: task panicked with message \"the focused application crashed\"");
        // The in-progress flag is released even though the chain ended by panicking.
        EXPECT_FALSE(TEXT_INSERTION_IN_PROGRESS.load());
        EXPECT_THAT(app.input_log(), ElementsAre("clipboard.set", "clipboard.get", "key Control_L down"));
    }
    // The hook is cleared only after the app in the block above has been destroyed; reported must
    // then hold exactly one message.
    fw::clear_panic_hook();
    EXPECT_THAT(reported, ElementsAre("the focused application crashed"));
}

TEST(InsertText, AbortDuringEitherWaitFreesTheFlagAndAStartedChainRunsOn) {
    struct AbortCase {
        std::string name;
        bool after_chain_started;
    };
    for (const auto& c : std::vector<AbortCase>{{"before the chain", false}, {"while the chain runs", true}}) {
        SCOPED_TRACE(c.name);
        TextApp app;
        auto call = app.insert("half said");
        // The call now waits on virtual time, before the chain has touched the clipboard.
        ASSERT_TRUE(app.clock().wait_for_sleeper());
        if (c.after_chain_started) {
            // Steps time until the clipboard was set, then waits for the next sleep, so the abort
            // lands during a wait inside the chain.
            ASSERT_TRUE(app.clock().run_until([&] { return app.backend().oplog().contains("clipboard.set"); }));
            ASSERT_TRUE(app.clock().wait_for_sleeper());
        }
        call.abort();
        ASSERT_TRUE(call.join());
        // An aborted caller stores no answer at all.
        EXPECT_FALSE(call.answer().has_value());
        // The flag is free as soon as the caller is gone, in both cases.
        EXPECT_FALSE(TEXT_INSERTION_IN_PROGRESS.load());

        if (c.after_chain_started) {
            // The chain that had already started finishes the full keystroke after its caller was
            // aborted.
            ASSERT_TRUE(app.clock().run_until([&] { return app.key_entries() == kKeystroke.size(); }));
            EXPECT_THAT(app.pasted(), ElementsAre("half said"));
        } else {
            // Nothing is left running to touch the clipboard.
            EXPECT_FALSE(app.clock().step(50ms));
            EXPECT_TRUE(app.input_log().empty());
        }
    }
}

// A paste with a gate, as a dictation pastes: withdrawn before its keystroke it puts back what it
// replaced; its chain keeps the process-wide flag until it has ended, even once its caller was
// aborted (the dictation superseded), so no newer insertion overlaps its keystroke or its
// putting back.
TEST(InsertText, AGatedPasteKeepsTheFlagUntilItsChainEndsAndAWithdrawalPutsTheClipboardBack) {
    struct GateCase {
        std::string name;
        // The answer of the gate's second function, asked before the keystroke: false withdraws
        // the paste.
        bool keys_allowed;
        // The caller is aborted once the desktop saw this operation; none: it waits to the end.
        std::optional<std::string> abort_after;
        // Copied by the user while the chain ran, before its gate was asked.
        std::optional<std::string> copied_meanwhile;
        std::string answer;
        std::string clipboard_after;
        std::vector<std::string> pasted;
    };
    const std::string before = "what was there before";
    const std::string text = "words of a dictation";
    // Answer a withdrawn paste returns to its caller.
    const std::string withdrawn = tavrin::commands::kPasteWithdrawnError;
    const std::vector<GateCase> cases = {
        {"withdrawn before the keystroke", false, std::nullopt, std::nullopt, withdrawn, before, {}},
        {"withdrawn after the user copied", false, std::nullopt, "copied meanwhile", withdrawn, "copied meanwhile", {}},
        {"caller aborted mid-keystroke", true, "key Control_L down", std::nullopt, "<no answer>", text, {text}},
        {"caller aborted, then withdrawn", false, "clipboard.set", std::nullopt, "<no answer>", before, {}},
        {"pasted", true, std::nullopt, std::nullopt, "ok", text, {text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextApp app;
        ASSERT_TRUE(app.backend().clipboard().set_text(before).ok());
        app.backend().oplog().clear();
        // The first function always answers true; the second may first put the user's copy on the
        // clipboard, then answers keys_allowed.
        tavrin::commands::PasteGate gate{[] { return true; },
                                         [&app, c] {
                                             if (c.copied_meanwhile) {
                                                 (void)app.backend().clipboard().set_text(*c.copied_meanwhile);
                                             }
                                             return c.keys_allowed;
                                         }};
        auto call = app.insert(text, gate);
        if (c.abort_after) {
            // Waits until that operation is in the oplog, then for the next sleep, so the caller
            // is aborted during a wait of the chain.
            ASSERT_TRUE(app.clock().run_until([&] { return app.backend().oplog().contains(*c.abort_after); }));
            ASSERT_TRUE(app.clock().wait_for_sleeper());
            call.abort();
            ASSERT_TRUE(call.join());
            // The chain runs on, and no other insertion gets in meanwhile.
            EXPECT_TRUE(TEXT_INSERTION_IN_PROGRESS.load());
            auto other = app.insert("other words");
            // The other insertion is refused without waiting on the clock, so it can be joined
            // without advancing time.
            ASSERT_TRUE(other.join());
            EXPECT_EQ(status_text(other.answer()), "Text insertion already in progress");
        }
        // Both conditions are needed: an aborted caller is finished long before its chain lets go
        // of the flag.
        ASSERT_TRUE(app.clock().run_until([&] { return call.finished() && !TEXT_INSERTION_IN_PROGRESS.load(); }));

        EXPECT_EQ(status_text(call.answer()), c.answer);
        // A withdrawal puts back the earlier text, but leaves a copy the user made meanwhile in
        // place.
        EXPECT_EQ(app.backend().clipboard_text(), c.clipboard_after);
        EXPECT_EQ(app.pasted(), c.pasted);
        // A withdrawn paste sends no key at all; a pasted one sends exactly the four of
        // kKeystroke.
        EXPECT_EQ(app.key_entries(), c.pasted.empty() ? 0u : kKeystroke.size());
    }
}

TEST(CopyTextToClipboard, RunsAtOnceDuringAnInsertionAndReportsFailures) {
    CapturedLog log;
    TextApp app;
    auto insertion = app.insert("dictated words");
    // The insertion now sleeps before its chain and holds the flag while the copy below runs.
    ASSERT_TRUE(app.clock().wait_for_sleeper());
    ASSERT_TRUE(TEXT_INSERTION_IN_PROGRESS.load());

    auto handle = app.handle();
    // Copying neither waits for the insertion nor takes its flag, and logs nothing under
    // kTextTarget.
    EXPECT_TRUE(tavrin::commands::copy_text_to_clipboard(handle, "copied from the page").ok());
    EXPECT_EQ(app.backend().clipboard_text(), "copied from the page");
    EXPECT_TRUE(TEXT_INSERTION_IN_PROGRESS.load());
    EXPECT_TRUE(log.messages(kTextTarget).empty());

    // Fails just this one set, so the insertion's own clipboard set still succeeds later.
    app.backend().faults().fail("clipboard.set", "the clipboard is held by another program", 1);
    EXPECT_EQ(status_text(tavrin::commands::copy_text_to_clipboard(handle, "again")),
              "Failed to set clipboard: the clipboard is held by another program");

    ASSERT_TRUE(app.clock().run_until([&] { return insertion.finished(); }));
    EXPECT_EQ(status_text(insertion.answer()), "ok");
    // The insertion set its text after the copy, so the copied text does not survive it.
    EXPECT_EQ(app.backend().clipboard_text(), "dictated words");
    EXPECT_THAT(app.pasted(), ElementsAre("dictated words"));
}

}  // namespace
