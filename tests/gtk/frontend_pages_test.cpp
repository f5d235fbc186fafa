// The built pages (pill, toast, dashboard, onboarding) in WebKitGTK through the real app scheme
// and bridge, run under Xvfb: native events drive them, their command calls reach the host,
// the recorder takes real X key events, no page reports a content-security violation, and
// axe-core faults nothing in any state (contrast as WebKit draws it, names, landmarks).
// Screenshots of each look go to the build folder for review.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "content_security_policy.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/page_policy.hpp"
#include "page_test_harness.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/resident_memory.hpp"
#include "violation_probe.hpp"
#include "web_view_snapshot.hpp"
#include "x11_test_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;
using fw::gtk::testing::XKeyboard;
using tavrin::test::kViolationProbe;
namespace fs = std::filesystem;

// Every wait that names no time of its own uses this bound: wait_call by default, and read_until,
// deliver_until, take_keyboard_focus and the memory case's loops as their overall limit.
constexpr std::chrono::milliseconds kDeadline = 20s;

// Picks the Content-Type from the file's extension alone. The match is exact and case-sensitive,
// so "app.JS" or a name with no extension falls back to application/octet-stream. For example,
// "assets/index.js" gives ".js" and so "text/javascript".
std::string mime_of(const fs::path& file) {
    // Built once, on the first call, and then only read.
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},  {".json", "application/json"},
    };
    // extension() keeps the leading dot ("pill.html" gives ".html"), which is why the keys carry
    // it. A name such as "LICENSE" gives an empty extension and finds nothing.
    auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
}

// Serves the front end's build output and answers the commands the pages call.
class PagesHost final : public tavrin::test::PageOnlyHost {
public:
    // The root that every asset path is resolved against.
    explicit PagesHost(fs::path dist) : dist_(std::move(dist)) {}

    // A command holds at most one of an answer or a failure. Setting one removes the other, so a
    // later set_answer after set_failure makes the command succeed again, and the reverse.
    void set_answer(const std::string& command, Json answer) {
        std::lock_guard lock(mutex_);
        failures_.erase(command);
        answers_[command] = std::move(answer);
    }

    // The command fails with `text`, as the native side's commands do.
    void set_failure(const std::string& command, std::string text) {
        // Erasing any answer keeps the two maps exclusive; page_invoke would otherwise see both
        // and reject anyway, because it checks the failure first.
        std::lock_guard lock(mutex_);
        answers_.erase(command);
        failures_[command] = std::move(text);
    }

    // Copies the configured outcome while holding the lock, then records and settles the call
    // after releasing it. A resolver that runs page code therefore never runs with mutex_ held.
    void page_invoke(fw::Invoke call) override {
        std::optional<Json> answer;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            auto found = answers_.find(call.command);
            if (found != answers_.end()) answer = found->second;
            auto failing = failures_.find(call.command);
            if (failing != failures_.end()) failure = failing->second;
        }
        // Every call is recorded, whether it succeeds, fails or is unknown, so wait_call and count
        // see rejected saves too.
        calls_.add({call.command, call.args});
        // A configured failure wins over everything, and the page sees the rejection text
        // unchanged.
        if (failure) {
            call.resolver.reject(*failure);
        } else if (call.command == "report" || answer) {
            call.resolver.resolve(answer.value_or(Json()));
        } else {
            // Any other command left unconfigured is refused with text such as "Command
            // get_settings not found", so a page sees a rejection rather than a call that never
            // settles.
            call.resolver.reject("Command " + call.command + " not found");
        }
    }

    // Resolves the request under dist_. Any path containing "..", even inside a name such as
    // "a..b.js", and anything that is not a regular file (a missing file, a directory) gives
    // nullopt.
    std::optional<fw::Asset> asset(const std::string& path) override {
        const fs::path file = (dist_ / path).lexically_normal();
        if (path.find("..") != std::string::npos || !fs::is_regular_file(file)) return std::nullopt;
        // Reads the whole file into the body; the type comes from mime_of.
        return fw::Asset{mime_of(file), tavrin::test::read_file(file)};
    }

    // As the program's scheme answers: fresh nonces and the pages' policy on every HTML page.
    fw::AssetResponse serve_asset(const std::string& path) override {
        // A missing asset is passed on as nullopt, and make_asset_response decides what that
        // request gets.
        return fw::make_asset_response(asset(path), tavrin::content_security_policy());
    }

    // The first call of `command` whose arguments satisfy `match`, waited for up to the deadline.
    std::optional<Json> wait_call(const std::string& command, std::function<bool(const Json&)> match = nullptr,
                                  std::chrono::milliseconds within = kDeadline) {
        // A null match accepts any arguments. Callers that wait for "report" match on the step
        // number, because every report has the same command and only the step tells one reading
        // from another.
        auto found = calls_.wait(
            [&](const Call& call) { return call.first == command && (!match || match(call.second)); }, within);
        // Nothing matching within the time gives nullopt; the caller decides whether that fails
        // the case.
        if (!found) return std::nullopt;
        return found->second;
    }

    // Counts the recorded calls of the command so far. The toast case compares a count taken
    // before an event with one taken after it to see a new call.
    std::size_t count(const std::string& command) {
        return calls_.count([&](const Call& call) { return call.first == command; });
    }

private:
    using Call = std::pair<std::string, Json>;

    // The build's output folder, fixed at construction.
    fs::path dist_;
    // Guards answers_ and failures_ only; calls_ is used outside it.
    std::mutex mutex_;
    // Command name to the JSON it resolves with; a null JSON value is a valid answer.
    std::map<std::string, Json> answers_;
    std::map<std::string, std::string> failures_;
    // Each invoke as (command, arguments), in arrival order, read by wait_call and count.
    tavrin::test::Collected<Call> calls_;
};

// What the test reads back from a page: the probe's reports and what is on screen.
constexpr const char* kReportScript = R"JS(
(() => {
  const q = (s) => document.querySelector(s);
  const all = (s) => Array.from(document.querySelectorAll(s));
  const bar = q('[data-testid="feedback-bar"]');
  const pill = q('[data-testid="recording-pill"]');
  const box = q('[data-testid="hotkey-box"]');
  window.__TAVRIN__.invoke("report", {
    step: STEP,
    violations: window.__violations || [],
    loaded: document.readyState,
    look: pill ? pill.dataset.look : null,
    barHeights: all('[data-testid="level-bar"]').map((b) => b.getBoundingClientRect().height),
    capsule: pill ? (() => { const r = pill.firstElementChild.getBoundingClientRect(); return [r.width, r.height]; })() : null,
    toastView: bar ? bar.dataset.view : null,
    toastText: (q('[data-testid="feedback-text"]') || {}).textContent || null,
    barBackground: bar ? getComputedStyle(bar).backgroundColor : null,
    editing: !!box,
    caps: box ? Array.from(box.querySelectorAll("kbd")).map((k) => k.textContent) : [],
    capsInDisplay: all('[data-testid="key-caps"] kbd').map((k) => k.textContent),
    title: document.title,
    text: document.body ? document.body.innerText : "",
    mode: (q('[role="radio"][data-state="on"]') || {}).textContent || null,
    microphone: (q('[data-testid="microphone-picker"]') || {}).textContent || null,
    microphones: all('[role="option"]').map((o) => o.textContent),
    startup: (q('[role="switch"]') || { dataset: {} }).dataset.state || null,
    rootChildren: (q("#root") || { childElementCount: 0 }).childElementCount,
    loadFailure: (q('[data-testid="settings-load-failure"]') || {}).textContent || null,
    toasts: all("[data-sonner-toast]").map((t) => ({
      type: t.dataset.type,
      rich: t.dataset.richColors,
      mounted: t.dataset.mounted,
      opacity: getComputedStyle(t).opacity,
      box: (() => { const r = t.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })(),
      icon: (t.querySelector("[data-icon] [data-testid]") || { dataset: {} }).dataset.testid || null,
      text: t.textContent,
    })),
    focused: document.hasFocus(),
    focusedControl: document.activeElement ? document.activeElement.getAttribute("aria-label") : null,
  });
})();
)JS";

// Runs axe-core (already evaluated in the page) on the whole document; each violation with the
// elements it names and why.
constexpr const char* kAxeScript = R"JS(
(() => {
  const answer = (axe) => window.__TAVRIN__.invoke("report", { step: STEP, axe });
  if (!window.axe) { answer("axe-core is not in the page"); return; }
  // A notice still fading in has the blended colours of its fade: let every finite
  // animation and transition end first (a new one may start a frame after another ends).
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  const settled = async () => {
    for (let round = 0; round < 20; ++round) {
      await frame();
      await frame();
      const running = document.getAnimations().filter(
          (a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity);
      if (running.length === 0) return;
      await Promise.all(running.map((a) => a.finished.catch(() => {})));
    }
  };
  settled().then(() => window.axe.run(document, { resultTypes: ["violations"] })).then(
    (result) => answer(result.violations.map((v) => ({
      rule: v.id,
      nodes: v.nodes.map((n) => n.target.join(" ") + ": " + n.failureSummary),
    }))),
    (error) => answer("axe-core failed: " + String(error)));
})();
)JS";

// Each case gets a fresh backend attached to host_, opens its windows through open, and drives
// them from inside run. Readings come back as "report" calls numbered by steps_.
class FrontendPagesTest : public ::testing::Test {
protected:
    // Checks its preconditions first, then wires the backend to the host and answers the commands
    // every page calls as it starts.
    void SetUp() override {
        // An ASSERT in SetUp ends the case before any backend or window is made.
        ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
        ASSERT_TRUE(fs::is_regular_file(fs::path(TAVRIN_FRONTEND_DIST) / "pill.html"))
            << "build the tavrin_frontend target first";
        // The backend holds a pointer to host_ from here on, so host_ must outlive it; declaration
        // order below sees to that.
        backend_ = fw::gtk::make_backend();
        backend_->attach(&host_);
        // These answers are set before any page loads, so a page's first calls already find them.
        // Cases add to them or replace them before calling run.
        host_.set_answer("plugin:os|os_type", "linux");
        host_.set_answer("hide_toast_window", nullptr);
        host_.set_answer("get_current_recording_state", Json{{"state", "idle"}, {"error", nullptr}});
        // Created up front so every screenshot in the case can be written without checking for the
        // folder.
        fs::create_directories(TAVRIN_SCREENSHOT_DIR);
    }

    // All window work happens inside the scenario given to run_with_driver; the int it returns is
    // passed back unchanged.
    int run(std::function<void()> scenario) { return tavrin::test::run_with_driver(*backend_, nullptr, scenario); }

    // The title "test-" plus the label is how screenshot finds the window again, so the two must
    // stay in step. probe is the page's only initialization script: by default the violation
    // probe, which fills window.__violations, while the memory case passes its own.
    std::shared_ptr<fw::WindowBackend> open(const std::string& label, const std::string& page, double width,
                                            double height, const char* probe = kViolationProbe) {
        fw::WindowOptions options;
        options.label = label;
        options.url = fw::WebviewUrl::app(page);
        options.title = "test-" + label;
        options.width = width;
        options.height = height;
        options.decorations = false;
        options.initialization_scripts = {probe};
        return tavrin::test::open_window(*backend_, options);
    }

    // What the page shows now.
    std::optional<Json> report(fw::WindowBackend& window) {
        // A new step number for each reading. STEP in the script becomes this number, so the reply
        // can be told apart from earlier readings that arrive late.
        const int step = ++steps_;
        // A failed eval gives no reading; callers treat that the same way as a reading that never
        // arrived.
        if (!window.eval(tavrin::test::numbered(kReportScript, "STEP", step)).ok()) return std::nullopt;
        // A script evaluated before the page has loaded is lost; the caller asks again.
        return host_.wait_call(
            "report", [&](const Json& args) { return args.value("step", 0) == step; }, 2s);
    }

    // Reads the page until `done` holds for what it shows; the last reading either way.
    Json read_until(fw::WindowBackend& window, std::function<bool(const Json&)> done) {
        // Polls every 50 ms up to kDeadline. last keeps the most recent good reading, so a round
        // whose report is lost does not blank what the failure message prints.
        Json last;
        const bool reached = tavrin::test::eventually(
            [&] {
                // After a fatal failure, returning true stops the polling at once. The check below
                // then returns without adding a second failure.
                if (HasFatalFailure()) return true;
                auto seen = report(window);
                if (seen) last = *seen;
                return seen.has_value() && done(last);
            },
            kDeadline, 50ms);
        // On success the reading that satisfied done is returned. On timeout the case fails but
        // still gets the last reading, so later EXPECTs print something useful.
        if (reached && !HasFatalFailure()) return last;
        ADD_FAILURE() << "the page never got there; it last showed " << last.dump();
        return last;
    }

    // Sends an event until the page shows what it causes: a page registers its listeners
    // shortly after it loads, and an event sent before then is not seen.
    Json deliver_until(fw::WindowBackend& window, const std::string& event, const std::string& payload,
                       std::function<bool(const Json&)> done) {
        // The event is sent again on every round until done holds, so a page may receive it
        // several times. The payloads used here (a state, a level of 0.9) give the same result
        // when repeated.
        Json last;
        const bool shown = tavrin::test::eventually(
            [&] {
                // Each round sends the event first and reads afterwards; done is therefore judged
                // on a reading taken after at least one delivery.
                backend_->deliver_event(event, payload);
                auto seen = report(window);
                if (seen) last = *seen;
                return seen.has_value() && done(last);
            },
            kDeadline, 50ms);
        // Unlike read_until, this does not check HasFatalFailure, so a fatal failure inside report
        // keeps the loop going until kDeadline.
        if (shown) return last;
        ADD_FAILURE() << event << " never showed; the page last showed " << last.dump();
        return last;
    }

    // Gives the window the keyboard focus and waits until the page has it: X keys go to the
    // focused window, and a focus asked for before the window is mapped is lost, so it is asked
    // again until the page reports it.
    bool take_keyboard_focus(fw::WindowBackend& window) {
        // Asks for focus both natively and from inside the page on every round. Their results are
        // ignored because the page's own report of document.hasFocus() is what counts.
        Json last;
        const bool focused = tavrin::test::eventually(
            [&] {
                if (HasFatalFailure()) return true;
                (void)window.set_focus();
                (void)window.eval("window.focus();");
                auto seen = report(window);
                if (seen) last = *seen;
                // "focused" is document.hasFocus() from kReportScript.
                return seen.has_value() && shows(last, "focused", true);
            },
            kDeadline, 50ms);
        // Returns false after recording the failure, so callers can ASSERT on it and stop before
        // sending keys to the wrong window.
        if (focused && !HasFatalFailure()) return true;
        ADD_FAILURE() << "the page never got the keyboard focus; it last showed " << last.dump();
        return false;
    }

    // Saves what the window shows as a PNG in the screenshot folder, once the page has drawn
    // its current state (two animation frames later).
    void screenshot(fw::WindowBackend& window, const std::string& label, const std::string& name) {
        // First waits for the page to report that its current state is drawn, with its own step
        // number, so the snapshot does not catch a frame from before the change.
        const int step = ++steps_;
        ASSERT_TRUE(window.eval(tavrin::test::report_when_drawn("step", step)).ok());
        ASSERT_TRUE(host_.wait_call("report", [&](const Json& args) { return args.value("step", 0) == step; }));
        // The promise is shared with the posted task. If the wait below times out and this
        // function returns, the task still owns the promise it will set.
        auto saved = std::make_shared<std::promise<bool>>();
        const std::string title = "test-" + label;
        const fs::path file = fs::path(TAVRIN_SCREENSHOT_DIR) / (name + ".png");
        // The snapshot starts on the backend's own thread through post; this thread only waits on
        // the future.
        backend_->post([saved, title, file] { tavrin::test::start_web_view_snapshot(title, file, true, saved); });
        auto result = saved->get_future();
        // ASSERT ends the helper here on a timeout, without calling get() on a future that is not
        // ready.
        ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
        EXPECT_TRUE(result.get()) << "no screenshot of " << label << " for " << name;
    }

    // A missing key reads as null. For example, a reading without "look" never shows "idle", and
    // shows(s, "look", nullptr) is true for it.
    static bool shows(const Json& seen, const char* key, const Json& value) { return seen.value(key, Json()) == value; }

    // What axe-core faults in the page as it is now: an empty list when nothing.
    Json axe_violations(fw::WindowBackend& window) {
        // Read once per process and kept for every later case. An unreadable file gives an empty
        // string, which is reported below as a string rather than an array.
        static const std::string axe_source = tavrin::test::read_file(TAVRIN_AXE_SCRIPT);
        // Every early return is a string, never an array. expect_accessible then fails with that
        // text instead of passing on an empty list.
        if (axe_source.empty()) return "axe-core not found at " TAVRIN_AXE_SCRIPT;
        // The library must be evaluated in the page before kAxeScript runs, because the script
        // looks for window.axe.
        if (!window.eval(axe_source).ok()) return "axe-core could not be evaluated";
        const int step = ++steps_;
        // kAxeScript itself waits for running animations and transitions before running axe, so
        // this eval returns long before the answer arrives.
        if (!window.eval(tavrin::test::numbered(kAxeScript, "STEP", step)).ok()) return "axe-core did not run";
        auto answer = host_.wait_call("report", [&](const Json& args) { return args.value("step", 0) == step; });
        // "axe" holds either the array of violations or the script's error string. An answer
        // without it becomes "no answer", so that case fails as well.
        return answer ? answer->value("axe", Json("no answer")) : Json("axe-core never answered");
    }
    // `widget`: a window of one status line over the user's work (the pill, the toast), which
    // has no document for a heading to head.
    void expect_accessible(fw::WindowBackend& window, const std::string& state, bool widget = false) {
        // Filtering applies only to an array: a string error from axe_violations passes through
        // and still fails the comparison below.
        Json violations = axe_violations(window);
        // For a widget only the page-has-heading-one rule is dropped; every other rule still
        // counts.
        if (widget && violations.is_array()) {
            Json kept = Json::array();
            for (const auto& violation : violations)
                if (violation.value("rule", "") != "page-has-heading-one") kept.push_back(violation);
            violations = kept;
        }
        // The state names the moment in the failure message, since one case checks several.
        EXPECT_EQ(violations, Json::array()) << state;
    }

    // Declared before backend_, so it is built first and destroyed after the backend that holds a
    // pointer to it.
    PagesHost host_{TAVRIN_FRONTEND_DIST};
    std::unique_ptr<fw::Backend> backend_;
    // One counter for readings, screenshots, axe runs and the broken-words check, so every STEP
    // number in a case is unique.
    int steps_ = 0;
};

// The pill's four looks in turn: idle, listening, transcribing, and idle again after a state
// change.
TEST_F(FrontendPagesTest, PillFollowsTheRecordingEventsInEachLook) {
    run([&] {
        auto pill = open("pill", "pill.html", 120, 50);
        ASSERT_TRUE(pill);
        // The pill asks for the recording state as it starts; SetUp answers idle, which the first
        // reading must show.
        ASSERT_TRUE(host_.wait_call("get_current_recording_state")) << "the pill never asked for the state";
        Json seen = read_until(*pill, [](const Json& s) { return shows(s, "look", "idle"); });
        EXPECT_EQ(seen["title"], "Tavrin Recording");
        // Width: four 5 px bars and three 5 px gaps make 35 px, and 10 px of padding each side
        // brings it to 55.
        EXPECT_EQ(seen["capsule"], Json::array({55, 20})) << "four 5 px bars 5 px apart in 10 px padding";
        // Idle, every bar sits at its 5 px floor.
        EXPECT_EQ(seen["barHeights"], Json::array({5, 5, 5, 5}));
        screenshot(*pill, "pill", "pill-idle");
        expect_accessible(*pill, "the idle pill", true);

        deliver_until(*pill, "recording-started", "null", [](const Json& s) { return shows(s, "look", "listening"); });
        // With a level of 0.9 the second bar must pass 9 px. The loop below holds every bar at 10
        // px or less, so the bars stay between 5 and 10.
        seen = deliver_until(*pill, "audio-level", "0.9", [](const Json& s) {
            auto heights = s.value("barHeights", Json::array());
            return heights.size() == 4 && heights[1].get<double>() > 9.0;
        });
        for (const auto& height : seen["barHeights"]) EXPECT_LE(height.get<double>(), 10.0);
        screenshot(*pill, "pill", "pill-listening");
        expect_accessible(*pill, "the listening pill", true);

        deliver_until(*pill, "transcription-started", "null",
                      [](const Json& s) { return shows(s, "look", "transcribing"); });
        // Transcribing drops the meter back to 5 px bars, whatever the last level was.
        seen = read_until(*pill, [](const Json& s) { return s["barHeights"] == Json::array({5, 5, 5, 5}); });
        screenshot(*pill, "pill", "pill-transcribing");

        // The payload is the same idle record the pill fetched at start, sent this time as an
        // event.
        deliver_until(*pill, "recording-state-changed", R"({"state":"idle","error":null})",
                      [](const Json& s) { return shows(s, "look", "idle"); });
        // Any reading carries "violations", so this takes the next one and checks the probe's list
        // gathered over the whole case.
        seen = read_until(*pill, [](const Json& s) { return s.contains("violations"); });
        EXPECT_EQ(seen["violations"], Json::array()) << "the pill broke its content security policy";
    });
}

// The toast's views, in order: message, working, success, error, and a plain message, with the
// window hidden after each outcome.
TEST_F(FrontendPagesTest, ToastShowsEachStateAndHidesItsWindow) {
    run([&] {
        auto toast = open("toast", "toast.html", 400, 48);
        ASSERT_TRUE(toast);
        Json seen = read_until(*toast, [](const Json& s) { return shows(s, "toastView", "message"); });
        EXPECT_EQ(seen["title"], "Tavrin Feedback");
        // Black is the computed colour string WebKit reports; any other value means the page is
        // drawn without its stylesheet.
        EXPECT_EQ(seen["barBackground"], "rgb(0, 0, 0)") << "the bundled stylesheet did not apply";

        // The payload is a JSON empty string. Success here also shows that the page's listeners
        // are registered, so later events are sent only once.
        deliver_until(*toast, "action-started", R"("")",
                      [](const Json& s) { return shows(s, "toastText", "Working on it"); });
        // A tool name changes the progress text: createTask shows "Creating task".
        backend_->deliver_event("action-tool", R"({"tool_name":"createTask"})");
        read_until(*toast, [](const Json& s) { return shows(s, "toastText", "Creating task"); });
        screenshot(*toast, "toast", "toast-in-progress");
        expect_accessible(*toast, "the toast of an action in progress", true);

        backend_->deliver_event("action-complete", R"("Invoice INV-7 sent")");
        read_until(*toast, [](const Json& s) { return shows(s, "toastView", "success"); });
        screenshot(*toast, "toast", "toast-success");
        expect_accessible(*toast, "the toast of a completed action", true);
        // The page asks to hide its window after an outcome; SetUp answers hide_toast_window with
        // null.
        EXPECT_TRUE(host_.wait_call("hide_toast_window")) << "the page never hid its window after the outcome";
        // The page returns to the message view with no text once the outcome has been shown.
        read_until(*toast, [](const Json& s) { return shows(s, "toastView", "message") && s["toastText"].is_null(); });

        backend_->deliver_event("action-error",
                                R"({"step_name":"Action","details":"Session expired. Please re-login to Tavrin."})");
        seen = read_until(*toast, [](const Json& s) { return shows(s, "toastView", "error"); });
        EXPECT_EQ(seen["toastText"], "Session expired. Please re-login to Tavrin.");
        screenshot(*toast, "toast", "toast-error");
        expect_accessible(*toast, "the toast of a failed action", true);
        read_until(*toast, [](const Json& s) { return shows(s, "toastView", "message"); });

        // Counting hides before the message is sent lets the wait below require a new hide, not
        // one left over from the success.
        const auto hides_before = host_.count("hide_toast_window");
        backend_->deliver_event("info", R"("Please provide a command after 'Hey Yix' 👋")");
        read_until(*toast,
                   [](const Json& s) { return shows(s, "toastText", "Please provide a command after 'Hey Yix' 👋"); });
        screenshot(*toast, "toast", "toast-message");
        expect_accessible(*toast, "the toast of a message", true);
        // Both must hold: the text cleared and at least one hide_toast_window call after
        // hides_before.
        seen = read_until(*toast, [&](const Json& s) {
            return s["toastText"].is_null() && host_.count("hide_toast_window") > hides_before;
        });
        EXPECT_EQ(seen["violations"], Json::array()) << "the toast broke its content security policy";
    });
}

// Real X key events go into the hotkey recorder on the dashboard. The saved chord must reach the
// native side in its stored form, and the focus must stay on the row's button.
TEST_F(FrontendPagesTest, RecorderOnTheDashboardRecordsRealKeys) {
    // Answered before run, so the dashboard's first settings fetch finds it.
    host_.set_answer("get_settings", Json{{"hotkey", "CommandOrControl+Shift+Space"},
                                          {"recording_mode", "toggle"},
                                          {"selected_microphone", nullptr},
                                          {"language", "en"},
                                          {"launch_at_startup", false},
                                          {"onboarding_completed", true},
                                          {"check_updates_automatically", true}});
    host_.set_answer("set_global_shortcut", nullptr);
    host_.set_answer("save_settings", nullptr);
    run([&] {
        auto dashboard = open("dashboard", "index.html", 900, 700);
        ASSERT_TRUE(dashboard);
        Json seen = read_until(*dashboard, [](const Json& s) { return !s["capsInDisplay"].empty(); });
        // "CommandOrControl" shows as "Ctrl" in the key caps.
        EXPECT_EQ(seen["capsInDisplay"], Json::array({"Ctrl", "Shift", "Space"}));
        ASSERT_TRUE(dashboard->set_focus().ok());
        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Change hotkey"]').click();)").ok());
        read_until(*dashboard, [](const Json& s) { return shows(s, "editing", true); });

        // XKeyboard sends keys through the X server to whichever window has the focus, which is
        // why take_keyboard_focus comes first.
        XKeyboard keyboard;
        ASSERT_TRUE(keyboard.ok());
        // The page must have the keyboard focus before the keys go down.
        ASSERT_TRUE(take_keyboard_focus(*dashboard));
        // Holds Control and Alt and presses k.
        keyboard.chord({XK_Control_L, XK_Alt_L}, XK_k);
        seen = read_until(*dashboard, [](const Json& s) { return !s["caps"].empty(); });
        // The cap shows the lowercase letter, while the shortcut sent below spells it "K".
        EXPECT_EQ(seen["caps"], Json::array({"Ctrl", "Alt", "k"}));
        screenshot(*dashboard, "dashboard", "recorder-candidate");
        expect_accessible(*dashboard, "the recorder holding a candidate");

        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Save hotkey"]').click();)").ok());
        // The shortcut is registered before the record is saved; both must arrive.
        auto registered = host_.wait_call("set_global_shortcut");
        ASSERT_TRUE(registered) << "saving never reached the native side";
        EXPECT_EQ((*registered)["shortcut"], "CommandOrControl+Alt+K");
        auto saved = host_.wait_call("save_settings");
        ASSERT_TRUE(saved);
        EXPECT_EQ((*saved)["settings"]["hotkey"], "CommandOrControl+Alt+K");
        // The keyboard stays in the recorder's row, on its own button.
        seen = read_until(*dashboard, [](const Json& s) { return shows(s, "editing", false); });
        // focusedControl is the aria-label of document.activeElement.
        EXPECT_EQ(seen["focusedControl"], "Change hotkey") << "the focus fell out of the row after the save";
        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Change hotkey"]').click();)").ok());
        read_until(*dashboard, [](const Json& s) { return shows(s, "editing", true); });
        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Cancel"]').click();)").ok());
        seen = read_until(*dashboard, [](const Json& s) { return shows(s, "editing", false); });
        EXPECT_EQ(seen["focusedControl"], "Change hotkey") << "the focus fell out of the row after the cancel";
        seen = read_until(*dashboard, [](const Json& s) { return s.contains("violations"); });
        EXPECT_EQ(seen["violations"], Json::array()) << "the dashboard broke its content security policy";
    });
}

// Walks the dashboard through mode, microphone, hotkey and update dialog, checking the arguments
// each native call receives.
TEST_F(FrontendPagesTest, DashboardChangesModeMicrophoneAndHotkeyOnTheNativeSide) {
    // "theme" is a key the page does not edit. It is included so the saved record can be checked
    // for keys passed through unchanged.
    const Json stored = {{"hotkey", "CommandOrControl+Shift+Space"},
                         {"recording_mode", "toggle"},
                         {"selected_microphone", "USB Headset"},
                         {"language", "en"},
                         {"launch_at_startup", false},
                         {"onboarding_completed", true},
                         {"check_updates_automatically", false},
                         {"theme", "system"}};
    host_.set_answer("get_settings", stored);
    host_.set_answer("save_settings", nullptr);
    host_.set_answer(
        "get_auth_tokens",
        Json{{"access_token", "tok"}, {"user_id", "u-1"}, {"business_domain", "acme"}, {"business_id", nullptr}});
    // The picker adds a "Default" entry ahead of these, so three options appear once it opens.
    host_.set_answer("get_audio_devices", Json::array({"USB Headset", "Built-in Audio Analog Stereo"}));
    host_.set_answer("set_audio_device", nullptr);
    host_.set_answer("set_global_shortcut", nullptr);
    host_.set_answer("check_microphone_permission", true);
    host_.set_answer("check_accessibility_permission", true);
    host_.set_answer("plugin:autostart|is_enabled", true);
    // The version shows as "v1.0.3" in the page text; waiting for it means the page's start-up
    // calls have been answered.
    host_.set_answer("plugin:app|version", "1.0.3");
    host_.set_answer("dashboard_ready", nullptr);
    run([&] {
        auto dashboard = open("dashboard", "index.html", 900, 700);
        ASSERT_TRUE(dashboard);
        // Both must hold, so every asynchronous load the later checks rely on has finished.
        Json seen = read_until(*dashboard, [](const Json& s) {
            return s.value("text", "").find("v1.0.3") != std::string::npos && shows(s, "microphone", "USB Headset");
        });
        EXPECT_EQ(seen["mode"], "Toggle");
        EXPECT_EQ(seen["startup"], "checked");
        EXPECT_EQ(seen["capsInDisplay"], Json::array({"Ctrl", "Shift", "Space"}));
        for (const char* text : {"Settings", "Toggle Hotkey", "English (en)", "Voice Commands", "Launch at Startup",
                                 "Check for Updates", "Reset App Data"}) {
            EXPECT_NE(seen.value("text", "").find(text), std::string::npos) << "no " << text << " on the dashboard";
        }
        EXPECT_EQ(seen.value("text", "").find("Enable TavrinYix AI"), std::string::npos)
            << "signed in, yet the banner shows";
        // Answered with null in this case; the wait only confirms the page made the call.
        EXPECT_TRUE(host_.wait_call("dashboard_ready")) << "the page never said it was ready for the kept warnings";
        screenshot(*dashboard, "dashboard", "dashboard");
        expect_accessible(*dashboard, "the dashboard");

        // The radios are found by their text, since the script has no other handle on them.
        ASSERT_TRUE(
            dashboard
                ->eval(
                    R"([...document.querySelectorAll('[role="radio"]')].find((r) => r.textContent === "Push to Talk").click();)")
                .ok());
        // The match on recording_mode skips any other save_settings call and waits for the one
        // with the new mode.
        auto saved = host_.wait_call("save_settings", [](const Json& args) {
            return args["settings"].value("recording_mode", "") == "push_to_talk";
        });
        ASSERT_TRUE(saved) << "the mode never reached the native side";
        EXPECT_EQ((*saved)["settings"]["theme"], "system") << "keys the page does not edit must travel unchanged";
        seen = read_until(*dashboard, [](const Json& s) {
            return s.value("text", "").find("Push-to-Talk Key") != std::string::npos;
        });
        EXPECT_EQ(seen["mode"], "Push to Talk");

        // The picker's search takes real typing; Enter picks the first match.
        ASSERT_TRUE(dashboard->set_focus().ok());
        ASSERT_TRUE(
            dashboard->eval("window.focus(); document.querySelector('[data-testid=\"microphone-picker\"]').click();")
                .ok());
        // Three options means the list is open with "Default" first.
        seen = read_until(*dashboard, [](const Json& s) { return s["microphones"].size() == 3; });
        ASSERT_TRUE(take_keyboard_focus(*dashboard));
        EXPECT_EQ(seen["microphones"], Json::array({"Default", "USB Headset", "Built-in Audio Analog Stereo"}));
        XKeyboard keyboard;
        ASSERT_TRUE(keyboard.ok());
        // Typing "built" leaves only the one device whose name contains it.
        keyboard.type("built");
        read_until(*dashboard,
                   [](const Json& s) { return s["microphones"] == Json::array({"Built-in Audio Analog Stereo"}); });
        screenshot(*dashboard, "dashboard", "dashboard-microphone-search");
        expect_accessible(*dashboard, "the microphone list");
        // Enter picks the first, and only, match.
        keyboard.press(XK_Return);
        auto device = host_.wait_call("set_audio_device");
        ASSERT_TRUE(device) << "the chosen microphone never reached the native side";
        // The native call's argument is named deviceName.
        EXPECT_EQ((*device)["deviceName"], "Built-in Audio Analog Stereo");
        // An empty option list means the picker has closed; the notice text confirms the change
        // was handled.
        read_until(*dashboard, [](const Json& s) {
            return s["microphones"].empty() &&
                   s.value("text", "").find("Microphone changed to: Built-in Audio Analog Stereo") != std::string::npos;
        });
        // The native side stores the choice and announces it; the page shows it after reloading.
        Json stored_now = stored;
        stored_now["recording_mode"] = "push_to_talk";
        stored_now["selected_microphone"] = "Built-in Audio Analog Stereo";
        host_.set_answer("get_settings", stored_now);
        deliver_until(*dashboard, "audio-device-changed", "null",
                      [](const Json& s) { return shows(s, "microphone", "Built-in Audio Analog Stereo"); });

        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Change hotkey"]').click();)").ok());
        read_until(*dashboard, [](const Json& s) { return shows(s, "editing", true); });
        ASSERT_TRUE(take_keyboard_focus(*dashboard));
        // Control, Shift and F8 are sent as X keys; the cap reads "F8".
        keyboard.chord({XK_Control_L, XK_Shift_L}, XK_F8);
        read_until(*dashboard, [](const Json& s) { return s["caps"] == Json::array({"Ctrl", "Shift", "F8"}); });
        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Save hotkey"]').click();)").ok());
        auto registered = host_.wait_call("set_global_shortcut");
        ASSERT_TRUE(registered) << "the recorded hotkey never reached the native side";
        EXPECT_EQ((*registered)["shortcut"], "CommandOrControl+Shift+F8");
        // The match on the new hotkey skips the earlier mode save.
        saved = host_.wait_call("save_settings", [](const Json& args) {
            return args["settings"].value("hotkey", "") == "CommandOrControl+Shift+F8";
        });
        ASSERT_TRUE(saved);
        // The mode saved earlier travels with the hotkey save, so the page saves from the record
        // it reloaded.
        EXPECT_EQ((*saved)["settings"]["recording_mode"], "push_to_talk");
        seen = read_until(*dashboard, [](const Json& s) {
            return s["capsInDisplay"] == Json::array({"Ctrl", "Shift", "F8"}) &&
                   s.value("text", "").find("Hotkey updated successfully!") != std::string::npos;
        });
        screenshot(*dashboard, "dashboard", "dashboard-hotkey-saved");
        expect_accessible(*dashboard, "the dashboard with a success notice");
        EXPECT_EQ(seen["violations"], Json::array()) << "the dashboard broke its content security policy";

        // The tray's check finds an update: the window comes forward with the modal dialog,
        // whose scroll lock adds a style element of its own.
        host_.set_answer(
            "plugin:updater|check",
            Json{{"rid", 3}, {"version", "1.1.0"}, {"currentVersion", "1.0.3"}, {"body", "Faster uploads"}});
        host_.set_answer("plugin:window|show", nullptr);
        host_.set_answer("plugin:window|set_focus", nullptr);
        // Sent repeatedly until the dialog's heading appears.
        seen = deliver_until(*dashboard, "tray-check-updates", "null", [](const Json& s) {
            return s.value("text", "").find("Update Available") != std::string::npos;
        });
        auto shown = host_.wait_call("plugin:window|show");
        ASSERT_TRUE(shown);
        // The show call names the dashboard window by its label.
        EXPECT_EQ((*shown)["label"], "dashboard");
        screenshot(*dashboard, "dashboard", "dashboard-update-dialog");
        expect_accessible(*dashboard, "the update dialog");
        // The dialog adds a style element; a fresh reading confirms that broke no policy.
        seen = read_until(*dashboard, [](const Json& s) { return s.contains("violations"); });
        EXPECT_EQ(seen["violations"], Json::array()) << "the update dialog broke the content security policy";
    });
}

// A rejected settings load shows its reason and a Retry, Retry recovers the page, and a rejected
// save shows an error notice while the control goes back to the stored value.
TEST_F(FrontendPagesTest, DashboardSaysWhatFailedInsteadOfStayingBlank) {
    const Json stored = {{"hotkey", "CommandOrControl+Shift+Space"},
                         {"recording_mode", "toggle"},
                         {"selected_microphone", nullptr},
                         {"language", "en"},
                         {"launch_at_startup", false},
                         {"onboarding_completed", true},
                         {"check_updates_automatically", false}};
    // The first get_settings is rejected with this text, which must appear in the page's failure
    // message.
    host_.set_failure("get_settings", "Failed to read settings: the store is damaged");
    host_.set_answer(
        "get_auth_tokens",
        Json{{"access_token", "tok"}, {"user_id", "u-1"}, {"business_domain", "acme"}, {"business_id", nullptr}});
    host_.set_answer("get_audio_devices", Json::array({"USB Headset"}));
    host_.set_answer("check_microphone_permission", true);
    host_.set_answer("check_accessibility_permission", true);
    host_.set_answer("plugin:autostart|is_enabled", false);
    host_.set_answer("plugin:app|version", "1.0.3");
    host_.set_answer("dashboard_ready", nullptr);
    run([&] {
        auto dashboard = open("dashboard", "index.html", 900, 700);
        ASSERT_TRUE(dashboard);
        // loadFailure becomes a string once the failure block is on screen.
        Json seen = read_until(*dashboard, [](const Json& s) { return s["loadFailure"].is_string(); });
        const std::string failure = seen.value("loadFailure", "");
        EXPECT_NE(failure.find("Failed to load settings"), std::string::npos) << failure;
        EXPECT_NE(failure.find("Failed to read settings: the store is damaged"), std::string::npos) << failure;
        EXPECT_NE(failure.find("Retry"), std::string::npos) << failure;
        screenshot(*dashboard, "dashboard", "dashboard-load-failed");
        expect_accessible(*dashboard, "the dashboard whose settings failed to load");

        // set_answer also clears the failure, so the Retry below succeeds.
        host_.set_answer("get_settings", stored);
        ASSERT_TRUE(
            dashboard
                ->eval(
                    R"([...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Retry").click();)")
                .ok());
        // The failure block is gone and the mode control shows the stored "Toggle".
        seen = read_until(*dashboard,
                          [](const Json& s) { return s["loadFailure"].is_null() && shows(s, "mode", "Toggle"); });
        EXPECT_NE(seen.value("text", "").find("Launch at Startup"), std::string::npos);

        // A refused save: the user reads why, and the control shows what is stored.
        host_.set_failure("save_settings", "Failed to save settings: disk full");
        ASSERT_TRUE(
            dashboard
                ->eval(
                    R"([...document.querySelectorAll('[role="radio"]')].find((r) => r.textContent === "Push to Talk").click();)")
                .ok());
        // The save is attempted, and rejected, before the notice is looked for.
        ASSERT_TRUE(host_.wait_call("save_settings"));
        // Past the notice's entrance: in place and opaque.
        seen = read_until(*dashboard, [](const Json& s) {
            return s["toasts"].size() == 1 && s["toasts"][0].value("mounted", "") == "true" &&
                   s["toasts"][0].value("opacity", "") == "1";
        });
        const Json& notice = seen["toasts"][0];
        EXPECT_EQ(notice["type"], "error");
        EXPECT_EQ(notice["rich"], "true");
        EXPECT_EQ(notice["icon"], "toast-icon-error");
        EXPECT_NE(notice.value("text", "").find("Failed to change recording mode"), std::string::npos);
        EXPECT_NE(notice.value("text", "").find("Failed to save settings: disk full"), std::string::npos);
        // After the rejection the control shows the stored mode, not the one clicked.
        EXPECT_EQ(seen["mode"], "Toggle") << "the control shows a mode that was never stored";
        EXPECT_NE(seen.value("text", "").find("Toggle Hotkey"), std::string::npos);
        // box is [left, top, width, height] from getBoundingClientRect: a negative top or a zero
        // width fails.
        const Json& box = notice["box"];
        ASSERT_EQ(box.size(), 4u);
        EXPECT_GE(box[1].get<double>(), 0.0) << "the notice is above the window";
        EXPECT_GT(box[2].get<double>(), 0.0) << "the notice has no width";
        screenshot(*dashboard, "dashboard", "dashboard-save-failed");
        expect_accessible(*dashboard, "the dashboard with an error notice");
        seen = read_until(*dashboard, [](const Json& s) { return s.contains("violations"); });
        EXPECT_EQ(seen["violations"], Json::array()) << "the dashboard broke its content security policy";
    });
}

// Reports the words of the error notice that WebKit drew across more than one line.
constexpr const char* kBrokenWordsScript = R"JS(
(() => {
  const toast = document.querySelector('[data-sonner-toast][data-type="error"]');
  const broken = [];
  if (toast) {
    const walker = document.createTreeWalker(toast, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent;
      for (const match of text.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) broken.push(match[0]);
      }
    }
  }
  window.__TAVRIN__.invoke("report", { step: STEP, words: !!toast, broken });
})();
)JS";

// The native side changed the record while the dashboard was hidden (onboarding stored a
// hotkey and its completion): shown again, the page shows that record and saves from it.
TEST_F(FrontendPagesTest, DashboardShownAgainShowsAndKeepsWhatChangedWhileHidden) {
    // The first record; "onboarding_completed" starts false and changes while the window is
    // hidden.
    Json stored = {{"hotkey", "CommandOrControl+Shift+Space"},
                   {"recording_mode", "toggle"},
                   {"selected_microphone", nullptr},
                   {"language", "en"},
                   {"launch_at_startup", false},
                   {"onboarding_completed", false},
                   {"check_updates_automatically", false},
                   {"theme", "system"},
                   {"use_different_ptt_key", false}};
    host_.set_answer("get_settings", stored);
    host_.set_answer("save_settings", nullptr);
    host_.set_answer(
        "get_auth_tokens",
        Json{{"access_token", "tok"}, {"user_id", "u-1"}, {"business_domain", "acme"}, {"business_id", nullptr}});
    host_.set_answer("get_audio_devices", Json::array({"USB Headset"}));
    host_.set_answer("check_microphone_permission", true);
    host_.set_answer("check_accessibility_permission", true);
    host_.set_answer("plugin:autostart|is_enabled", false);
    host_.set_answer("plugin:app|version", "1.0.3");
    host_.set_answer("dashboard_ready", nullptr);
    run([&] {
        auto dashboard = open("dashboard", "index.html", 900, 700);
        ASSERT_TRUE(dashboard);
        read_until(*dashboard, [](const Json& s) {
            return s["capsInDisplay"] == Json::array({"Ctrl", "Shift", "Space"});
        });
        // Hiding the dashboard before the record changes mirrors a window left open in the
        // background.
        ASSERT_TRUE(dashboard->hide().ok());
        // Meanwhile the user works in another window, which has the keyboard focus.
        auto other = open("pill", "pill.html", 200, 60);
        ASSERT_TRUE(other);
        ASSERT_TRUE(take_keyboard_focus(*other));

        // A copy with a new hotkey and onboarding done, answered before show, so any fetch the
        // page makes when shown gets it.
        Json changed = stored;
        changed["hotkey"] = "CommandOrControl+Alt+K";
        changed["onboarding_completed"] = true;
        host_.set_answer("get_settings", changed);
        ASSERT_TRUE(dashboard->show().ok());
        // The window shown comes forward with the keyboard focus, as a desktop gives it.
        ASSERT_TRUE(take_keyboard_focus(*dashboard));
        // caps[1] of "Alt" can only come from the changed record; the first showed "Shift" there.
        read_until(*dashboard,
                   [](const Json& s) { return s["capsInDisplay"].size() == 3 && s["capsInDisplay"][1] == "Alt"; });

        ASSERT_TRUE(
            dashboard
                ->eval(
                    R"([...document.querySelectorAll('[role="radio"]')].find((r) => r.textContent === "Push to Talk").click();)")
                .ok());
        // All three values must be in the saved record, so the save builds on the reloaded record
        // rather than the first one.
        auto saved = host_.wait_call("save_settings");
        ASSERT_TRUE(saved) << "the mode never reached the native side";
        EXPECT_EQ((*saved)["settings"]["hotkey"], "CommandOrControl+Alt+K");
        EXPECT_EQ((*saved)["settings"]["onboarding_completed"], true);
        EXPECT_EQ((*saved)["settings"]["recording_mode"], "push_to_talk");

        // A refused hotkey: its reason reads whole, and a long path wraps at its separators.
        host_.set_failure("set_global_shortcut",
                          "failed to save store \"settings.json\": failed to create a temporary file beside "
                          "/home/someonewithaverylongname/.local/share/com.tavrin.desktop/settings.json: "
                          "Permission denied");
        // The same changed record as before.
        host_.set_answer("get_settings", changed);
        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Change hotkey"]').click();)").ok());
        read_until(*dashboard, [](const Json& s) { return shows(s, "editing", true); });
        ASSERT_TRUE(take_keyboard_focus(*dashboard));
        XKeyboard keyboard;
        ASSERT_TRUE(keyboard.ok());
        keyboard.chord({XK_Control_L, XK_Shift_L}, XK_F8);
        read_until(*dashboard, [](const Json& s) { return s["caps"] == Json::array({"Ctrl", "Shift", "F8"}); });
        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Save hotkey"]').click();)").ok());
        // The first error notice that is fully opaque, or null when none is yet.
        const auto error_notice = [](const Json& s) -> Json {
            for (const auto& toast : s["toasts"]) {
                if (toast.value("type", "") == "error" && toast.value("opacity", "") == "1") return toast;
            }
            return nullptr;
        };
        Json seen = read_until(*dashboard, [&](const Json& s) { return !error_notice(s).is_null(); });
        // rfind with position 0 tests the start: the notice must begin "Failed to save store" with
        // a capital F, while the rejection text begins in lower case.
        EXPECT_EQ(error_notice(seen).value("text", "").rfind("Failed to save store", 0), 0u) << error_notice(seen);
        EXPECT_EQ(seen["capsInDisplay"].size(), 3u);
        // The shortcut was refused, so the row keeps the Alt hotkey rather than the F8 candidate.
        EXPECT_EQ(seen["capsInDisplay"][1], "Alt") << "the row must show the hotkey that is live";
        // A numbered step like the readings, so this reply is told apart from report calls already
        // recorded.
        const int step = ++steps_;
        ASSERT_TRUE(dashboard->eval(tavrin::test::numbered(kBrokenWordsScript, "STEP", step)).ok());
        auto words = host_.wait_call("report", [&](const Json& args) { return args.value("step", 0) == step; });
        ASSERT_TRUE(words);
        // words is true only if the error notice was found; an empty broken list from a missing
        // notice would otherwise pass.
        EXPECT_EQ((*words)["words"], true);
        EXPECT_EQ((*words)["broken"], Json::array()) << "a word of the notice was broken across lines";
        screenshot(*dashboard, "dashboard", "dashboard-hotkey-not-saved");
    });
}

// The onboarding page loads, mounts and passes both the policy probe and axe.
TEST_F(FrontendPagesTest, OnboardingPageRendersWithoutViolations) {
    // A minimal record with only the hotkey is answered to the page's get_settings call.
    host_.set_answer("get_settings", Json{{"hotkey", "CommandOrControl+Shift+Space"}});
    run([&] {
        auto onboarding = open("onboarding", "onboarding.html", 900, 700);
        ASSERT_TRUE(onboarding);
        // A child under #root means the app has mounted; the page is not judged before that.
        Json seen = read_until(*onboarding, [](const Json& s) { return s.value("rootChildren", 0) > 0; });
        EXPECT_EQ(seen["title"], "Tavrin Setup");
        EXPECT_EQ(seen["violations"], Json::array());
        expect_accessible(*onboarding, "the onboarding's welcome");
    });
}

// Answers "report" with the probe's number from every page that hears "memory-probe": an event,
// rather than an evaluated script, whose text WebKit would keep once for each number.
constexpr const char* kMemoryProbe = R"JS(
if (window.__TAVRIN__) {
  window.__TAVRIN__.listen("memory-probe", (e) =>
    window.__TAVRIN__.invoke("report", { probe: e.payload, title: document.title }));
}
)JS";

// The anonymous memory of this process's web processes (the pages share one), in MB: other
// WebKit programs on the machine lower PSS and USS, never this.
double web_processes_anonymous_mb() {
    // Adds each process's anonymous bytes, found by name among this process's descendants,
    // converted to MB: 52428800 bytes counts as 50.
    double total = 0;
    for (pid_t pid : tavrin::test_support::descendants_named(::getpid(), "WebKitWebProces"))
        total += static_cast<double>(tavrin::test_support::anonymous_bytes(pid)) / (1024.0 * 1024.0);
    return total;
}

// A hundred dictations as the four pages see them, every page drawn: the pill shown, each state
// sent application-wide and once more through the pill, the level meter's events while the pill
// listens, the transcription, the pill hidden, and now and then a toast. What the pages' web
// process holds afterwards stays near what it held before the first: a page that kept a part of
// what each dictation sent it (or drew) would be far above. How near is the growth benchmark's
// figure (memory_growth_bench); this bound only catches a growth of that size coming back.
TEST_F(FrontendPagesTest, AHundredDictationsLeaveThePagesWebProcessNearItsIdleMemory) {
    // At 50 ms a level, twelve levels take 600 ms, and the transcription pause adds 150 ms more. A
    // hundred dictations thus sleep about 75 s in all.
    constexpr int kDictations = 100;
    constexpr int kLevelsPerDictation = 12;
    // Faster than the level meter's 100 ms, so that a hundred dictations fit in the case's time.
    constexpr auto kLevelPace = 50ms;
    // The most the web process may hold above its idle figure after all dictations.
    constexpr double kMostKeptMb = 64;
    host_.set_answer("get_settings", Json{{"hotkey", "CommandOrControl+Shift+Space"},
                                          {"recording_mode", "toggle"},
                                          {"selected_microphone", nullptr},
                                          {"language", "en"},
                                          {"launch_at_startup", false},
                                          {"onboarding_completed", true},
                                          {"check_updates_automatically", false},
                                          {"theme", "system"}});
    host_.set_answer("get_auth_tokens", Json{{"access_token", "tok"},
                                             {"user_id", "u-1"},
                                             {"business_domain", "acme"},
                                             {"business_id", nullptr}});
    host_.set_answer("get_audio_devices", Json::array({"USB Headset"}));
    host_.set_answer("check_microphone_permission", true);
    host_.set_answer("check_accessibility_permission", true);
    host_.set_answer("plugin:autostart|is_enabled", false);
    host_.set_answer("plugin:app|version", "1.0.3");
    host_.set_answer("dashboard_ready", nullptr);
    host_.set_answer("set_toast_window_height", nullptr);
    run([&] {
        // Each page gets the memory probe instead of the violation probe, so readings here carry
        // no violations list.
        auto open_page = [&](const std::string& label, const std::string& page, double width, double height) {
            return open(label, page, width, height, kMemoryProbe);
        };
        auto pill = open_page("pill", "pill.html", 120, 50);
        auto toast = open_page("toast", "toast.html", 400, 48);
        auto dashboard = open_page("dashboard", "index.html", 900, 700);
        auto onboarding = open_page("onboarding", "onboarding.html", 900, 700);
        ASSERT_TRUE(pill && toast && dashboard && onboarding);

        // The pill has handled what was sent before the probe (every page is sent the same, in
        // the same order, at the same time).
        int probes = 0;
        // Each call uses a new probe number. The event is resent every round with a 100 ms wait
        // for a report and no pause between rounds, until the pill's report with that number comes
        // back. A report with the pill's title is what counts.
        auto all_handled = [&] {
            const int probe = ++probes;
            return tavrin::test::eventually(
                [&] {
                    backend_->deliver_event("memory-probe", std::to_string(probe));
                    return host_
                        .wait_call(
                            "report",
                            [&](const Json& a) {
                                return a.value("probe", 0) == probe && a.value("title", "") == "Tavrin Recording";
                            },
                            100ms)
                        .has_value();
                },
                kDeadline, 0ms);
        };
        // The first probe also shows that every page has registered its listeners.
        ASSERT_TRUE(all_handled()) << "the pages never listened";

        // Each state is sent twice with the same payload, as the case's opening comment describes.
        auto state = [&](const char* name) {
            const std::string payload = std::string(R"({"state":")") + name + R"(","error":null})";
            backend_->deliver_event("recording-state-changed", payload);
            backend_->deliver_event("recording-state-changed", payload);
        };
        auto dictate = [&](int number) {
            (void)pill->show();
            state("starting");
            state("recording");
            backend_->deliver_event("recording-started", "null");
            for (int i = 0; i < kLevelsPerDictation; ++i) {
                // The level cycles through ten values from 0.1 to 0.82. For example, i=0 with
                // number=1 gives 0.18, and i=1 gives (7+1)%10=8, so 0.74.
                backend_->deliver_event("audio-level", std::to_string(0.1 + 0.08 * ((i * 7 + number) % 10)));
                // The pill draws its frames in between, as it does while the user speaks.
                std::this_thread::sleep_for(kLevelPace);
            }
            state("stopping");
            state("transcribing");
            backend_->deliver_event("transcription-started", "null");
            // A pause of 150 ms while transcribing.
            std::this_thread::sleep_for(3 * kLevelPace);
            state("idle");
            // Every fifth dictation (5, 10, ... 100) also shows the toast, twenty times in all.
            if (number % 5 == 0) {
                (void)toast->show();
                backend_->deliver_event("recording-too-short", R"("Recording too short")");
            }
            (void)pill->hide();
        };

        // What the pages hold once loaded and drawn, their engines' start-up collections done.
        double idle = 0;
        // Samples every 2 s until two readings in a row differ by under 1 MB. previous starts at
        // -1, so the first reading never counts as settled.
        ASSERT_TRUE(tavrin::test::eventually(
            [&, previous = -1.0]() mutable {
                idle = web_processes_anonymous_mb();
                const bool steady = previous > 0 && std::abs(idle - previous) < 1.0;
                previous = idle;
                return steady;
            },
            kDeadline, 2s))
            << "the pages' web process never settled";
        for (int number = 1; number <= kDictations; ++number) {
            dictate(number);
            // The probe after each dictation keeps the next one from starting before the pages
            // have handled this one.
            ASSERT_TRUE(all_handled()) << "dictation " << number << " was never handled";
        }
        // A first reading straight after the last dictation, kept if the loop below never reaches
        // the bound.
        double kept = web_processes_anonymous_mb() - idle;
        // Garbage the engine has not yet collected is not kept: it has a while to collect it.
        tavrin::test::eventually(
            [&] {
                kept = web_processes_anonymous_mb() - idle;
                return kept <= kMostKeptMb;
            },
            kDeadline, 500ms);
        // Both figures go into the test's recorded output, whether the case passes or fails.
        RecordProperty("idle_anonymous_mb", std::to_string(idle));
        RecordProperty("kept_anonymous_mb", std::to_string(kept));
        // Fails if, after collection had its time, the growth still exceeds the bound, and prints
        // both figures.
        EXPECT_LE(kept, kMostKeptMb) << "after " << kDictations << " dictations the pages' web process holds " << kept
                                     << " MB of anonymous memory more than the " << idle << " MB it held idle";
    });
}

}  // namespace
