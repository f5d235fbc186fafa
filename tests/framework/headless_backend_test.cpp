// The in-memory backend on its own: main loop, windows, monitors, shortcuts, tray, desktop
// services, the operation log and failure injection, seen through a recording host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "framework/headless/headless_backend.hpp"
#include "framework/panic.hpp"

namespace {

using fw::Json;
using fw::Shortcut;
using fw::Status;
using fw::WindowOptions;
using fw::headless::HeadlessBackend;
using ::testing::ElementsAre;

// The names the pages and addresses of these tests are written with.
const fw::PageNames kPages{"tavrin", "__TAVRIN__", "tavrin"};

// Records what the backend reports, with whether it came on the loop's thread.
class RecordingHost final : public fw::BackendHost {
public:
    // Keeps the backend so each note can ask whether it arrived on the loop's thread.
    explicit RecordingHost(HeadlessBackend& backend) : backend_(&backend) {}

    // Echoes the window, origin and arguments as the reply, so tests can see what a page call
    // carried.
    void page_invoke(fw::Invoke call) override {
        note("invoke " + call.command);
        call.resolver.resolve(Json{{"window", call.window_label}, {"origin", call.origin}, {"args", call.args}});
    }
    // Whether a requested close is prevented depends on the flag the test set before asking.
    void window_event(const std::string& label, fw::WindowEvent& event) override {
        note("window_event " + label);
        if (prevent_close_) event.prevent_close();
    }
    void window_destroyed(const std::string& label) override { note("destroyed " + label); }
    void shortcut_event(const Shortcut& shortcut, fw::ShortcutState state) override {
        note(std::string(state == fw::ShortcutState::Pressed ? "pressed " : "released ") + shortcut.key);
    }
    void tray_menu_event(const std::string& tray_id, const std::string& item_id) override {
        note("menu " + tray_id + " " + item_id);
    }
    void tray_icon_event(const std::string& tray_id, const fw::TrayEvent&) override { note("icon " + tray_id); }
    // Serves no assets: every asset lookup misses.
    std::optional<fw::Asset> asset(const std::string&) override { return std::nullopt; }
    fw::PageNames page_names() const override { return kPages; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Stays true only if every call so far came on the main thread; one call from another thread
    // clears it for good.
    bool all_on_main() const { return all_on_main_; }
    void prevent_close(bool prevent) { prevent_close_ = prevent; }

private:
    // The thread is checked before taking the lock, so a note made off the main thread is always
    // flagged.
    void note(std::string call) {
        if (!backend_->on_main_thread()) all_on_main_ = false;
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    HeadlessBackend* backend_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    // Atomic because note runs on the loop's thread while the test thread reads it.
    std::atomic<bool> all_on_main_{true};
    // Set on the test thread and read in window_event, which may run on the loop's thread.
    std::atomic<bool> prevent_close_{false};
};

// A 200 × 100 size, which the monitor test's placement arithmetic relies on.
WindowOptions options(std::string label) {
    WindowOptions made;
    made.label = std::move(label);
    made.url = fw::WebviewUrl::app("index.html");
    made.width = 200;
    made.height = 100;
    return made;
}

// Modifiers default to control+shift; pass 0 for a bare key.
Shortcut key(std::string name, std::uint8_t modifiers = fw::kModControl | fw::kModShift) {
    return Shortcut{modifiers, std::move(name)};
}

class HeadlessBackendTest : public ::testing::Test {
protected:
    // host_ is declared after backend_, so the backend it refers to already exists; attach makes
    // it the receiver of everything the backend reports.
    HeadlessBackendTest() : host_(backend_) { backend_.attach(&host_); }
    // Stops and joins the loop thread before the members go, since destroying a joinable
    // std::thread terminates the program.
    ~HeadlessBackendTest() override { stop(); }

    // Runs the loop on a thread of its own; returns once it runs.
    void start(std::function<void()> on_start = {}) {
        // Until the loop runs, this thread counts as the main one: wait for a posted job.
        std::promise<void> running;
        // running lives on this stack frame; that is only sound because start blocks until the job
        // has set it.
        backend_.post([&running] { running.set_value(); });
        // The exit code is stored atomically because it is written on the loop thread and read on
        // the test thread.
        loop_ = std::thread([this, on_start = std::move(on_start)] { exit_code_ = backend_.run_loop(on_start); });
        running.get_future().wait();
    }
    // Asks for exit code 0 and joins, but an earlier quit's code wins, so stop returns that code;
    // calling it again only returns the stored code.
    int stop() {
        if (loop_.joinable()) {
            backend_.quit(0);
            loop_.join();
        }
        return exit_code_;
    }
    // A failed creation is recorded as a non-fatal failure and returns nullptr, so the test
    // carries on.
    std::shared_ptr<fw::WindowBackend> create(WindowOptions made) {
        auto created = backend_.create_window(made);
        EXPECT_TRUE(created.ok()) << created.error();
        return created.ok() ? created.value() : nullptr;
    }

    HeadlessBackend backend_;
    RecordingHost host_;
    std::thread loop_;
    // Stays -1 until run_loop returns.
    std::atomic<int> exit_code_{-1};
};

// ---- main loop

TEST_F(HeadlessBackendTest, TheLoopRunsPostedWorkOnItsThreadInOrderAfterTheStartJob) {
    // Work posted before start runs after the start job, in posting order, on the loop's thread.
    std::vector<std::string> order;  // touched on the loop's thread only
    std::atomic<bool> all_on_loop{true};
    for (int i = 0; i < 3; ++i) {
        backend_.post([&, i] {
            if (!backend_.on_main_thread()) all_on_loop = false;
            order.push_back("job " + std::to_string(i));
        });
    }
    start([&] { order.push_back("start"); });
    bool ran_on_main = false;
    // run_on_main runs the job on the loop's thread; ran_on_main is read after drain without
    // further synchronisation.
    backend_.run_on_main([&] { ran_on_main = backend_.on_main_thread(); });
    ASSERT_TRUE(backend_.drain());

    EXPECT_TRUE(ran_on_main);
    EXPECT_TRUE(all_on_loop);
    // Once the loop runs on its own thread, the test thread no longer counts as the main one.
    EXPECT_FALSE(backend_.on_main_thread());
    EXPECT_THAT(order, ElementsAre("start", "job 0", "job 1", "job 2"));
}

// When quit is called twice, the first code, 3, wins; after the loop ends, posted work never runs,
// and drain still reports success.
TEST_F(HeadlessBackendTest, TheFirstExitCodeWinsAndLaterWorkIsDropped) {
    start();
    backend_.run_on_main([&] {
        backend_.quit(3);
        backend_.quit(0);
    });
    loop_.join();
    EXPECT_EQ(exit_code_, 3);
    EXPECT_FALSE(backend_.running());

    bool ran = false;
    backend_.post([&] { ran = true; });
    backend_.run_on_main([&] { ran = true; });  // returns: nothing will ever run it
    EXPECT_TRUE(backend_.drain());
    EXPECT_FALSE(ran);
}

// A quit asked before run_loop makes run_loop return its code at once, without running the start
// job.
TEST_F(HeadlessBackendTest, AnExitAskedBeforeTheLoopEndsItBeforeTheStartJob) {
    backend_.quit(7);
    bool started = false;
    EXPECT_EQ(backend_.run_loop([&] { started = true; }), 7);
    EXPECT_FALSE(started);
}

// An exception thrown by a job is reported to the panic hook with its message and the thread name
// "main", and the loop keeps running the jobs after it.
TEST_F(HeadlessBackendTest, AThrowingJobIsAPanicAndTheLoopGoesOn) {
    std::vector<std::string> panics;  // written on the loop's thread, read after it synchronised
    fw::set_panic_hook(
        [&](const fw::PanicInfo& info) { panics.push_back(info.message.value_or("?") + " in " + info.thread); });
    start();
    backend_.post([] { throw std::runtime_error("job failed"); });
    bool later = false;
    // Jobs run in order, so once this returns, the throwing job has already been handled.
    backend_.run_on_main([&] { later = true; });
    // Cleared at once because the hook refers to this test's local vector.
    fw::clear_panic_hook();
    EXPECT_TRUE(later);
    EXPECT_TRUE(backend_.running());
    EXPECT_THAT(panics, ElementsAre("job failed in main"));
}

// ---- windows

TEST_F(HeadlessBackendTest, AWindowStartsAsItsOptionsSay) {
    WindowOptions pill = options("pill");
    pill.visible = false;
    pill.always_on_top = true;
    pill.position = fw::LogicalPosition{30, 40};
    pill.initialization_scripts = {"window.a = 1", "window.b = 2"};
    ASSERT_NE(create(pill), nullptr);
    WindowOptions remote = options("remote");
    remote.url = fw::WebviewUrl::external("https://app.example/home");
    auto remote_window = create(remote);

    auto record = backend_.window("pill");
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->visible);
    EXPECT_FALSE(record->focused);
    EXPECT_TRUE(record->always_on_top);
    EXPECT_EQ(record->position.x, 30);
    EXPECT_EQ(record->position.y, 40);
    EXPECT_THAT(record->evaluated_scripts, ElementsAre("window.a = 1", "window.b = 2"));
    EXPECT_EQ(backend_.page("pill")->url(), "tavrin://localhost/index.html");
    EXPECT_EQ(backend_.page("pill")->origin(), kPages.origin());

    auto remote_record = backend_.window("remote");
    EXPECT_TRUE(remote_record->visible);
    // A visible new window takes the focus.
    EXPECT_TRUE(remote_record->focused);
    EXPECT_EQ(backend_.page("remote")->url(), "https://app.example/home");
    EXPECT_EQ(backend_.page("remote")->origin(), "https://app.example");

    ASSERT_TRUE(remote_window->eval("late()").ok());
    // The remote window had no initialisation scripts, so the later eval is its only entry.
    EXPECT_THAT(backend_.window("remote")->evaluated_scripts, ElementsAre("late()"));

    // A second window with a taken label fails and leaves the existing windows as they are.
    auto again = backend_.create_window(options("pill"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "a webview with label `pill` already exists");
    EXPECT_EQ(backend_.window_labels(), (std::vector<std::string>{"pill", "remote"}));
}

// The newest visible window takes the focus, set_focus moves it, and hiding a window drops its
// focus.
TEST_F(HeadlessBackendTest, FocusMovesBetweenWindowsAndHidingDropsIt) {
    auto main = create(options("main"));
    auto dashboard = create(options("dashboard"));
    EXPECT_FALSE(backend_.window("main")->focused);
    EXPECT_TRUE(backend_.window("dashboard")->focused);

    ASSERT_TRUE(main->set_focus().ok());
    EXPECT_TRUE(backend_.window("main")->focused);
    EXPECT_FALSE(backend_.window("dashboard")->focused);

    ASSERT_TRUE(main->hide().ok());
    EXPECT_FALSE(backend_.window("main")->focused);
    EXPECT_FALSE(main->is_visible().value());
}

TEST_F(HeadlessBackendTest, MonitorsDecidePlacementScaleAndSize) {
    // Without set_monitors, there is a single default monitor 1920 pixels wide.
    EXPECT_EQ(backend_.monitors().size(), 1U);
    EXPECT_EQ(backend_.primary_monitor()->size.width, 1920U);

    // Left: 1000 × 800 at the origin, scale 1; right: 2000 × 1600 starting at x 1000, scale 2.
    backend_.set_monitors(
        {fw::Monitor{"left", {0, 0}, {1000, 800}, 1.0}, fw::Monitor{"right", {1000, 0}, {2000, 1600}, 2.0}});
    WindowOptions centred = options("centred");
    centred.center = true;
    auto window = create(centred);
    EXPECT_EQ(backend_.window("centred")->position.x, 400);  // (1000 - 200) / 2
    EXPECT_EQ(backend_.window("centred")->position.y, 350);  // (800 - 100) / 2
    EXPECT_EQ(window->current_monitor().value()->name, "left");
    EXPECT_EQ(window->scale_factor().value(), 1.0);

    // At x 1500 the window lies on the right monitor, so its scale becomes 2 and its 200 × 100
    // size becomes 400 × 200 physical pixels.
    ASSERT_TRUE(window->set_position(fw::PhysicalPosition{1500, 10}).ok());
    EXPECT_EQ(window->current_monitor().value()->name, "right");
    EXPECT_EQ(window->scale_factor().value(), 2.0);
    EXPECT_EQ(window->outer_size().value().width, 400U);
    EXPECT_EQ(window->outer_size().value().height, 200U);
    ASSERT_TRUE(window->center().ok());
    EXPECT_EQ(backend_.window("centred")->position.x, 1800);  // 1000 + (2000 - 400) / 2
    EXPECT_EQ(backend_.window("centred")->position.y, 700);   // (1600 - 200) / 2

    // Off every screen: the primary one.
    ASSERT_TRUE(window->set_position(fw::PhysicalPosition{-5000, -5000}).ok());
    EXPECT_EQ(window->current_monitor().value()->name, "left");

    // With no monitors, current_monitor still succeeds but holds no monitor.
    backend_.set_monitors({});
    EXPECT_FALSE(backend_.primary_monitor().has_value());
    EXPECT_FALSE(window->current_monitor().value().has_value());
}

// Closing a window marks the handle closed, removes its record and page, and tells the host once;
// a second close fails and does not notify again.
TEST_F(HeadlessBackendTest, AClosedWindowIsGoneAndItsOperationsFail) {
    auto toast = create(options("toast"));
    ASSERT_TRUE(toast->close().ok());

    EXPECT_TRUE(toast->is_closed());
    EXPECT_FALSE(backend_.window("toast").has_value());
    EXPECT_EQ(backend_.page("toast"), nullptr);
    EXPECT_THAT(host_.calls(), ElementsAre("destroyed toast"));
    auto shown = toast->show();
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), fw::kWindowNotFound);
    EXPECT_FALSE(toast->close().ok());
    EXPECT_EQ(host_.calls().size(), 1U);
    // The label is free again.
    EXPECT_NE(create(options("toast")), nullptr);
}

// A requested close asks the host first: main is kept because the host prevents it, toast is
// destroyed, and an unknown label reaches the host not at all.
TEST_F(HeadlessBackendTest, ARequestedCloseAsksTheHostOnTheMainThread) {
    start();
    create(options("main"));
    create(options("toast"));
    host_.prevent_close(true);
    backend_.request_close("main");
    // The flag is switched between requests, which only works because each request has finished
    // its host call when it returns.
    host_.prevent_close(false);
    backend_.request_close("toast");
    backend_.request_close("missing");

    EXPECT_THAT(host_.calls(), ElementsAre("window_event main", "window_event toast", "destroyed toast"));
    EXPECT_TRUE(host_.all_on_main());
    EXPECT_EQ(backend_.window_labels(), std::vector<std::string>{"main"});
}

// The handler is asked for the first load too; a refused navigation keeps the page and its events,
// an allowed one starts a new document with no events, and an unknown window returns false without
// asking.
TEST_F(HeadlessBackendTest, TheNavigationHandlerSeesEveryAddressAndANewDocumentStartsEmpty) {
    std::vector<std::string> asked;
    WindowOptions gated = options("gated");
    gated.on_navigation = [&](const std::string& url) {
        asked.push_back(url);
        return url.rfind("tavrin://", 0) == 0;
    };
    create(gated);
    auto page = backend_.page("gated");
    // Puts an event straight into the page, so the test can see whether navigation clears it.
    page->deliver("old", nullptr);

    EXPECT_FALSE(backend_.navigate("gated", "https://evil.example/"));
    EXPECT_EQ(page->events().size(), 1U);
    EXPECT_TRUE(backend_.navigate("gated", "tavrin://localhost/onboarding.html"));
    EXPECT_EQ(page->url(), "tavrin://localhost/onboarding.html");
    EXPECT_TRUE(page->events().empty());
    EXPECT_FALSE(backend_.navigate("missing", "tavrin://localhost/"));
    EXPECT_THAT(asked, ElementsAre("tavrin://localhost/index.html", "https://evil.example/",
                                   "tavrin://localhost/onboarding.html"));
}

// ---- events and page calls

TEST_F(HeadlessBackendTest, EventsGoToEveryOpenPageOnceParsed) {
    create(options("a"));
    create(options("b"));
    // Payloads are parsed as JSON; "broken" cannot be parsed and reaches no page, nor the log.
    backend_.deliver_event("ready", R"({"k":[1,2]})");
    backend_.deliver_event("broken", "{not json");
    // Loses the first delivery of "dropped" only, so its second delivery, with payload true,
    // arrives.
    backend_.faults().fail("event", "lost", 1, "dropped");
    backend_.deliver_event("dropped", "null");
    backend_.deliver_event("dropped", "true");

    for (const char* label : {"a", "b"}) {
        auto events = backend_.page(label)->events();
        ASSERT_EQ(events.size(), 2U) << label;
        EXPECT_EQ(events[0].event, "ready");
        EXPECT_EQ(events[0].payload, Json::parse(R"({"k":[1,2]})"));
        EXPECT_EQ(events[1].event, "dropped");
        EXPECT_EQ(events[1].payload, Json(true));
        // With a zero timeout this succeeds only because "ready" has already arrived.
        EXPECT_TRUE(backend_.page(label)->wait_for_event("ready", std::chrono::milliseconds(0)));
    }
    // Only the deliveries that reached the pages are logged.
    EXPECT_EQ(backend_.oplog().entries(),
              (std::vector<std::string>{"window.create a", "window.create b", "event ready", "event dropped"}));
}

// The origin lowercases scheme and host, drops user info, and drops the default port 443; a page
// built with no host cannot complete a call.
TEST_F(HeadlessBackendTest, APageCallCarriesItsWindowAndOrigin) {
    WindowOptions remote = options("remote");
    remote.url = fw::WebviewUrl::external("HTTPS://User@App.Example:443/path");
    create(remote);
    auto reply = backend_.page("remote")->invoke("hand_over", Json{{"token", "t"}}).get();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(),
              (Json{{"window", "remote"}, {"origin", "https://app.example"}, {"args", {{"token", "t"}}}}));

    fw::headless::HeadlessPage orphan("lost", "tavrin://localhost/index.html", nullptr);
    EXPECT_FALSE(orphan.invoke("x").get().ok());
}

TEST(HeadlessPageOrigin, IsSchemeHostAndPortOfTheTopDocument) {
    // Default ports are dropped and others kept, IPv6 brackets stay, a URL in the query does not
    // change the origin, and about:, data: and file: pages all give "null".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tavrin://localhost/index.html", "tavrin://localhost"},
        {"https://app.example/a?b#c", "https://app.example"},
        {"https://app.example:8443/", "https://app.example:8443"},
        {"http://App.Example:80/x", "http://app.example"},
        {"https://user:pw@app.example/", "https://app.example"},
        {"http://[::1]:3000/", "http://[::1]:3000"},
        {"https://evil.example?x=https://app.example/", "https://evil.example"},
        {"about:blank", "null"},
        {"data:text/html,hi", "null"},
        {"file:///etc/passwd", "null"},
    };
    for (const auto& [url, origin] : cases) {
        fw::headless::HeadlessPage page("w", url, nullptr);
        EXPECT_EQ(page.origin(), origin) << url;
    }
}

// ---- shortcuts

TEST_F(HeadlessBackendTest, OnlyGrabbedShortcutsReachTheHostOnTheMainThread) {
    start();
    auto& shortcuts = backend_.shortcuts();
    backend_.occupy_shortcut(key("KeyK"));
    auto conflict = shortcuts.grab(key("KeyK"));
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.code(), fw::Errc::ShortcutTaken);
    // Shortcut names are written as modifiers joined with "+" before the key.
    EXPECT_EQ(conflict.error(), "conflict: control+shift+KeyK is already grabbed by another application");

    ASSERT_TRUE(shortcuts.grab(key("Space")).ok());
    ASSERT_TRUE(shortcuts.grab(key("Escape", 0)).ok());
    EXPECT_EQ(backend_.grabbed_shortcuts(), (std::vector<Shortcut>{key("Space"), key("Escape", 0)}));
    backend_.press(key("Space"));
    backend_.release(key("Space"));
    backend_.press(key("KeyK"));
    ASSERT_TRUE(shortcuts.release(key("Escape", 0)).ok());
    backend_.press(key("Escape", 0));

    EXPECT_THAT(host_.calls(), ElementsAre("pressed Space", "released Space"));
    EXPECT_TRUE(host_.all_on_main());
    EXPECT_EQ(backend_.grabbed_shortcuts(), std::vector<Shortcut>{key("Space")});
    // The failed grab leaves no log entry; a bare key is logged without modifiers.
    EXPECT_EQ(backend_.oplog().entries(),
              (std::vector<std::string>{"shortcut.grab control+shift+Space", "shortcut.grab Escape",
                                        "shortcut.release Escape"}));
}

// ---- tray

TEST_F(HeadlessBackendTest, TrayClicksReachTheHostForEnabledItemsOnly) {
    start();
    fw::TrayIconOptions icon;
    icon.id = "main";
    icon.tooltip = "Tavrin";
    icon.menu = {fw::MenuItem::normal("show", "Show"), fw::MenuItem::normal("busy", "Busy", false),
                 fw::MenuItem::check("ptt", "Push to talk", false),
                 fw::MenuItem::submenu("mics", "Microphone", true, {fw::MenuItem::normal("mic:1", "USB")}),
                 fw::MenuItem::separator()};
    auto& tray = backend_.tray();
    ASSERT_TRUE(tray.create(icon).ok());
    auto twice = tray.create(icon);
    ASSERT_FALSE(twice.ok());
    // Tray ids must be unique; a second create with the same id fails.
    EXPECT_EQ(twice.error(), "tray icon main already exists");
    EXPECT_TRUE(tray.exists("main"));
    EXPECT_FALSE(tray.exists("other"));

    for (const char* item : {"show", "busy", "ptt", "mics", "mic:1", "absent"}) backend_.click_tray_item("main", item);
    backend_.click_tray_item("other", "show");
    backend_.tray_icon_event("main", fw::TrayEvent{});
    backend_.tray_icon_event("other", fw::TrayEvent{});

    EXPECT_THAT(host_.calls(), ElementsAre("menu main show", "menu main ptt", "menu main mic:1", "icon main"));
    EXPECT_TRUE(host_.all_on_main());
    EXPECT_TRUE(backend_.tray_icon("main")->menu[2].checked);  // a check item flips when clicked

    ASSERT_TRUE(tray.set_tooltip("main", "Recording").ok());
    ASSERT_TRUE(tray.set_menu("main", {fw::MenuItem::normal("quit", "Quit")}).ok());
    EXPECT_EQ(backend_.tray_icon("main")->tooltip, "Recording");
    EXPECT_EQ(backend_.tray_icon("main")->menu, (fw::Menu{fw::MenuItem::normal("quit", "Quit")}));
    auto missing = tray.set_menu("other", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "tray icon other not found");
}

// ---- desktop services

TEST_F(HeadlessBackendTest, DesktopServicesAreRecorded) {
    ASSERT_TRUE(backend_.notifications().show("Tavrin", "Copied").ok());
    EXPECT_EQ(backend_.notifications_shown().size(), 1U);
    EXPECT_EQ(backend_.notifications_shown()[0].body, "Copied");

    EXPECT_FALSE(backend_.autostart().is_enabled().value());
    ASSERT_TRUE(backend_.autostart().enable().ok());
    EXPECT_TRUE(backend_.autostart_enabled());
    // The test side can overwrite the autostart state directly, and is_enabled reports it.
    backend_.set_autostart_enabled(false);
    EXPECT_FALSE(backend_.autostart().is_enabled().value());

    backend_.queue_dialog_answer(false);
    EXPECT_FALSE(backend_.dialogs().ask("Update", "Install now?").value());
    // Once the queue of answers is empty, ask answers true.
    EXPECT_TRUE(backend_.dialogs().ask("Update", "Install now?").value());

    ASSERT_TRUE(backend_.url_launcher().launch("https://tavrin.example/help").ok());
    EXPECT_EQ(backend_.opened_urls(), std::vector<std::string>{"https://tavrin.example/help"});
}

// ---- failure injection

struct InjectedCase {
    std::string operation;
    std::string subject;
    std::function<Status(HeadlessBackend&, fw::WindowBackend&)> act;
    // True while nothing has changed.
    std::function<bool(HeadlessBackend&, fw::WindowBackend&)> unchanged;
};

TEST_F(HeadlessBackendTest, AnInjectedFailureFailsTheOperationAndChangesNothing) {
    // Turns a Result<T> into a Status, so that query operations fit the same action signature.
    const auto status_of = [](auto result) -> Status {
        if (result.ok()) return {};
        return fw::err(result.error());
    };
    fw::TrayIconOptions icon;
    icon.id = "main";
    icon.tooltip = "before";
    const std::vector<InjectedCase> cases = {
        {"window.show", "w", [](auto&, auto& w) { return w.show(); },
         [](auto& b, auto&) { return !b.window("w")->visible; }},
        {"window.focus", "w", [](auto&, auto& w) { return w.set_focus(); },
         [](auto& b, auto&) { return !b.window("w")->focused; }},
        {"window.center", "w", [](auto&, auto& w) { return w.center(); },
         [](auto& b, auto&) { return b.window("w")->position.x == 5; }},
        {"window.set_position", "w",
         [](auto&, auto& w) {
             return w.set_position({9, 9});
         },
         [](auto& b, auto&) { return b.window("w")->position.x == 5; }},
        {"window.set_always_on_top", "w", [](auto&, auto& w) { return w.set_always_on_top(true); },
         [](auto& b, auto&) { return !b.window("w")->always_on_top; }},
        {"window.eval", "w", [](auto&, auto& w) { return w.eval("x()"); },
         [](auto& b, auto&) { return b.window("w")->evaluated_scripts.empty(); }},
        {"window.close", "w", [](auto&, auto& w) { return w.close(); },
         [](auto& b, auto& w) { return !w.is_closed() && b.window("w").has_value(); }},
        {"window.is_visible", "w", [&](auto&, auto& w) { return status_of(w.is_visible()); },
         [](auto&, auto&) { return true; }},
        {"window.create", "extra", [&](auto& b, auto&) { return status_of(b.create_window(options("extra"))); },
         [](auto& b, auto&) { return !b.window("extra").has_value(); }},
        {"shortcut.grab", "control+shift+Space", [](auto& b, auto&) { return b.shortcuts().grab(key("Space")); },
         [](auto& b, auto&) { return b.grabbed_shortcuts().empty(); }},
        {"tray.create", "main", [&](auto& b, auto&) { return b.tray().create(icon); },
         [](auto& b, auto&) { return !b.tray().exists("main"); }},
        {"notification.show", "Tavrin", [](auto& b, auto&) { return b.notifications().show("Tavrin", "x"); },
         [](auto& b, auto&) { return b.notifications_shown().empty(); }},
        {"autostart.enable", "", [](auto& b, auto&) { return b.autostart().enable(); },
         [](auto& b, auto&) { return !b.autostart_enabled(); }},
        {"autostart.is_enabled", "", [&](auto& b, auto&) { return status_of(b.autostart().is_enabled()); },
         [](auto&, auto&) { return true; }},
        {"dialog.ask", "Update", [&](auto& b, auto&) { return status_of(b.dialogs().ask("Update", "?")); },
         [](auto&, auto&) { return true; }},
        {"url.launch", "https://x.example/",
         [](auto& b, auto&) { return b.url_launcher().launch("https://x.example/"); },
         [](auto& b, auto&) { return b.opened_urls().empty(); }},
    };
    // Each case uses a fresh backend with window w hidden at 5,5, so checks such as !visible or
    // position.x == 5 mean the failed action changed nothing.
    for (const auto& c : cases) {
        HeadlessBackend backend;
        WindowOptions made = options("w");
        made.visible = false;
        made.position = fw::LogicalPosition{5, 5};
        auto window = backend.create_window(made).value();
        // The log is cleared after setup, so only entries from the case's own actions are counted.
        backend.oplog().clear();
        backend.faults().fail(c.operation, "injected " + c.operation, 1, c.subject);

        auto failed = c.act(backend, *window);
        ASSERT_FALSE(failed.ok()) << c.operation;
        EXPECT_EQ(failed.error(), "injected " + c.operation);
        EXPECT_TRUE(c.unchanged(backend, *window)) << c.operation;
        // A failed operation leaves no log entry.
        EXPECT_TRUE(backend.oplog().entries().empty()) << c.operation;
        // One failure only: the next attempt goes through and is logged.
        EXPECT_TRUE(c.act(backend, *window).ok()) << c.operation;
        // Every case, queries included, writes exactly one log entry when it succeeds.
        EXPECT_EQ(backend.oplog().entries().size(), 1U) << c.operation;
    }
}

}  // namespace
