// The gtk backend in real windows and web views (run under Xvfb): pages call commands
// through the bridge and get replies from other threads, native events reach page
// listeners, navigation and close requests are gated, window operations cross threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/private_files.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "page_test_harness.hpp"
#include "support/eventually.hpp"
#include "support/scoped_test_env.hpp"

namespace {

// The names the pages and addresses of these tests are written with.
const fw::PageNames kPages{"tavrin", "__TAVRIN__", "tavrin"};

using namespace std::chrono_literals;
using fw::Json;

// Every wait in this file gives up after this long. TestHost, NavigationLog and eventually then
// return false or nullopt instead of hanging the test.
constexpr auto kDeadline = 20s;

// A copy of one Invoke without its resolver. Calls can then be inspected after the loop and its
// windows are gone.
struct PageCall {
    std::string command;
    Json args;
    std::string window_label;
    std::string origin;
};

// A host that serves the test's pages, answers "ping" from a thread of its own after a
// short delay and "report" at once, and records everything it is told.
class TestHost final : public fw::BackendHost {
public:
    // Joins each "ping" worker before the host's members go away. A std::thread still joinable at
    // destruction calls std::terminate, and each worker holds a resolver that it uses 50ms after
    // starting.
    ~TestHost() override {
        for (auto& worker : workers_) worker.join();
    }

    // Set before the first window opens.
    fw::PageNames names = kPages;

    // A later page for the same path replaces the earlier one.
    void add_page(const std::string& path, const std::string& mime, const std::string& body) {
        std::lock_guard lock(mutex_);
        assets_[path] = fw::Asset{mime, body};
    }
    // window_event reads this flag on each close request, so a change affects only requests that
    // arrive after it.
    void set_prevent_close(bool prevent) {
        std::lock_guard lock(mutex_);
        prevent_close_ = prevent;
    }

    // The call is recorded and waiters are woken before any dispatch, so rejected and held calls
    // appear in calls() too. The command name then picks one of four replies.
    void page_invoke(fw::Invoke call) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({call.command, call.args, call.window_label, call.origin});
        }
        changed_.notify_all();
        // The worker replies with the argument doubled: {"value": 2} gives {"value": 4}, which the
        // first test checks. A missing "value" counts as 0. The resolver is copied into the
        // thread, so the reply can come after page_invoke has returned.
        if (call.command == "ping") {
            const int value = call.args.value("value", 0);
            std::lock_guard lock(mutex_);
            // workers_ is changed under the same mutex as everything else, so the destructor's
            // joins see every thread that was started.
            workers_.emplace_back([resolver = call.resolver, value] {
                std::this_thread::sleep_for(50ms);
                resolver.resolve(Json{{"value", value * 2}});
            });
        } else if (call.command == "report") {
            // Resolves with null at once, so the page's await on "report" finishes and the script
            // goes on.
            call.resolver.resolve(nullptr);
        } else if (call.command.rfind("hold", 0) == 0) {
            {
                // rfind(..., 0) == 0 is a prefix test, so any command starting with "hold" is
                // parked here. It is stored by its full name, replacing an earlier resolver of
                // that name, until release answers it.
                std::lock_guard lock(mutex_);
                held_[call.command] = call.resolver;
            }
            changed_.notify_all();
        } else {
            // The page sees this text as its rejection value, for example "unknown command
            // no_such_command".
            call.resolver.reject("unknown command " + call.command);
        }
    }

    // Only close requests are recorded. They are recorded even when prevented, which is why the
    // navigation test expects two "gated" entries for one destroyed window.
    void window_event(const std::string& label, fw::WindowEvent& event) override {
        std::lock_guard lock(mutex_);
        // Checked under the lock so the record and the prevent decision use the same
        // prevent_close_ value.
        if (event.kind() != fw::WindowEventKind::CloseRequested) return;
        close_requests_.push_back(label);
        if (prevent_close_) event.prevent_close();
    }
    // Wakes wait_destroyed, which looks for the label in destroyed_.
    void window_destroyed(const std::string& label) override {
        {
            std::lock_guard lock(mutex_);
            destroyed_.push_back(label);
        }
        changed_.notify_all();
    }
    // These three callbacks are ignored: no test here uses shortcuts or the tray through the host.
    void shortcut_event(const fw::Shortcut&, fw::ShortcutState) override {}
    void tray_menu_event(const std::string&, const std::string&) override {}
    void tray_icon_event(const std::string&, const fw::TrayEvent&) override {}
    // Returns a copy of names on each call, so a test must set names before the backend first
    // asks, as the field's comment requires.
    fw::PageNames page_names() const override { return names; }

    // Every requested path is logged before the lookup, including misses. A miss returns nullopt,
    // which the first test expects to surface as a 404 for "missing.txt".
    std::optional<fw::Asset> asset(const std::string& path) override {
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        auto found = assets_.find(path);
        if (found == assets_.end()) return std::nullopt;
        return found->second;
    }

    // These accessors return copies taken under the lock. Tests can iterate them while backend
    // threads keep appending.
    std::vector<PageCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> close_requests() const {
        std::lock_guard lock(mutex_);
        return close_requests_;
    }
    std::vector<std::string> destroyed() const {
        std::lock_guard lock(mutex_);
        return destroyed_;
    }
    std::vector<std::string> requested_assets() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

    // The first "report" call whose step (and page, when given) match; waits up to the deadline.
    std::optional<PageCall> wait_report(const std::string& step, const std::string& page = {}) const {
        std::optional<PageCall> found;
        std::unique_lock lock(mutex_);
        // The predicate rescans all calls on every wakeup, so a report that came before the wait
        // is found at once, and the earliest match wins. For example, wait_report("loaded",
        // "start") skips a report whose page is "allowed". found stays empty on timeout.
        changed_.wait_for(lock, kDeadline, [&] {
            for (const auto& call : calls_) {
                if (call.command != "report" || call.args.value("step", "") != step) continue;
                if (!page.empty() && call.args.value("page", "") != page) continue;
                found = call;
                return true;
            }
            return false;
        });
        return found;
    }
    bool wait_destroyed(const std::string& label) const {
        std::unique_lock lock(mutex_);
        // Returns wait_for's predicate result: true once the label is in destroyed_, false after
        // kDeadline.
        return changed_.wait_for(lock, kDeadline, [&] {
            return std::find(destroyed_.begin(), destroyed_.end(), label) != destroyed_.end();
        });
    }
    bool wait_held(const std::string& command) const {
        std::unique_lock lock(mutex_);
        // True once a "hold…" call of this exact name has been parked by page_invoke.
        return changed_.wait_for(lock, kDeadline, [&] { return held_.count(command) > 0; });
    }
    // Answers a call held back by a command named "hold…"; false when none has arrived.
    bool release(const std::string& command, const Json& value) {
        std::unique_lock lock(mutex_);
        // Waits for the held call rather than failing at once, because the page may not have
        // called yet.
        if (!changed_.wait_for(lock, kDeadline, [&] { return held_.count(command) > 0; })) return false;
        auto resolver = held_[command];
        // Unlocked before resolving so the reply is not sent while holding the mutex that
        // page_invoke and the other callbacks also take.
        lock.unlock();
        // The entry stays in held_, so releasing the same command again finds the same resolver.
        // The result is whatever resolve returns.
        return resolver.resolve(value);
    }

private:
    // One mutex guards every container and flag below. It is mutable so the const waiters can lock
    // it. changed_ is notified on calls, holds and destroys, but not on close requests or asset
    // requests, so nothing waits on those two.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, fw::Asset> assets_;
    std::vector<PageCall> calls_;
    std::vector<std::string> close_requests_;
    std::vector<std::string> destroyed_;
    std::vector<std::string> requested_;
    std::vector<std::thread> workers_;
    std::map<std::string, fw::Resolver> held_;
    bool prevent_close_ = false;
};

// Asks the navigation handler's questions into a list the test can wait on.
class NavigationLog {
public:
    // Logs each asked URL and allows it unless "forbidden" appears anywhere in it. So
    // forbidden.html and forbidden-first.html are refused, and start.html and allowed.html pass.
    bool decide(const std::string& url) {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(url);
        }
        changed_.notify_all();
        return url.find("forbidden") == std::string::npos;
    }
    bool wait_asked(const std::string& url) {
        std::unique_lock lock(mutex_);
        // Matches the whole URL exactly, so a test must wait on the full scheme-and-host address.
        return changed_.wait_for(lock, kDeadline,
                                 [&] { return std::find(asked_.begin(), asked_.end(), url) != asked_.end(); });
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
};

// Each test gets a fresh host and backend. host_ is declared first, so backend_ is destroyed
// before it, and the host's worker joins happen after the backend is gone.
class GtkBackendTest : public ::testing::Test {
protected:
    // An ASSERT in SetUp ends the test before the body runs when no display is available. The host
    // is attached before any window exists.
    void SetUp() override {
        ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
        backend_ = fw::gtk::make_backend();
        backend_->attach(&host_);
    }

    // Runs the loop on this thread; `scenario` runs on a thread of its own once the loop
    // has started, and the loop ends when it returns. Every wait inside is bounded.
    int run(std::function<void()> on_start, std::function<void()> scenario) {
        // on_start and scenario are passed through unchanged. The returned code is what tests
        // compare with 0.
        return tavrin::test::run_with_driver(*backend_, on_start, scenario);
    }

    static fw::WindowOptions page_window(const std::string& label, const std::string& page) {
        return tavrin::test::small_window(label, fw::WebviewUrl::app(page));
    }

    std::shared_ptr<fw::WindowBackend> open(const fw::WindowOptions& options) {
        return tavrin::test::open_window(*backend_, options);
    }

    TestHost host_;
    std::unique_ptr<fw::Backend> backend_;
};

// The script's awaited steps run in order. The fetch of a page that is not served, a rejected
// command, a listener removed before any event, a live listener, a ping answered from a worker
// thread, and finally one "pong" report carrying all results.
TEST_F(GtkBackendTest, PageCallsGetRepliesFromOtherThreadsAndNativeEventsReachListeners) {
    host_.add_page("index.html", "text/html",
                   R"(<!doctype html><meta charset="utf-8"><script type="module" src="assets/app.js"></script>)");
    host_.add_page("assets/app.js", "text/javascript", R"JS(
const bridge = window.__TAVRIN__;
const missing = await fetch("missing.txt").then((r) => r.status, (e) => "fetch failed: " + e);
const rejected = await bridge.invoke("no_such_command").then(() => "resolved", (e) => e);
const unlisten = await bridge.listen("native-hello", () => bridge.invoke("report", { step: "unlistened" }));
unlisten();
await bridge.listen("native-hello", (event) =>
  bridge.invoke("report", { step: "event", event: event.event, payload: event.payload }));
const reply = await bridge.invoke("ping", { value: 2 });
await bridge.invoke("report", {
  step: "pong", reply, missing, rejected, initialized: window.__INITIALIZED__ === true,
  replaced: (() => { try { window.__TAVRIN__ = null; } catch (e) {} return window.__TAVRIN__ !== bridge; })(),
});
)JS");
    auto options = page_window("round-trip", "index.html");
    // Checks that the bridge object exists when the initialization script runs. The test expects
    // __INITIALIZED__ to be true.
    options.initialization_scripts = {"window.__INITIALIZED__ = (typeof window.__TAVRIN__ === 'object');"};

    std::shared_ptr<fw::WindowBackend> window;
    // window keeps the handle until the test ends.
    const int code = run([&] { window = open(options); },
                         [&] {
                             auto pong = host_.wait_report("pong");
                             ASSERT_TRUE(pong) << "the page never reported the ping's reply";
                             // The page sent value 2; the host worker doubled it.
                             EXPECT_EQ(pong->args["reply"], Json({{"value", 4}}));
                             EXPECT_EQ(pong->args["missing"], 404);
                             EXPECT_EQ(pong->args["rejected"], "unknown command no_such_command");
                             EXPECT_EQ(pong->args["initialized"], true)
                                 << "initialization scripts run after the bridge";
                             EXPECT_EQ(pong->args["replaced"], false) << "pages cannot replace the bridge";

                             // The payload is JSON text. The page's listener is expected to
                             // receive it parsed, as the object {"n": 1}.
                             backend_->deliver_event("native-hello", R"({"n":1})");
                             auto event = host_.wait_report("event");
                             ASSERT_TRUE(event) << "the page's listener never saw the native event";
                             EXPECT_EQ(event->args["event"], "native-hello");
                             EXPECT_EQ(event->args["payload"], Json({{"n", 1}}));
                         });
    EXPECT_EQ(code, 0);

    // Read after run returns, so no backend thread is still adding calls.
    const auto calls = host_.calls();
    std::vector<std::string> commands;
    for (const auto& call : calls) {
        commands.push_back(call.command);
        EXPECT_EQ(call.window_label, "round-trip") << call.command;
        EXPECT_EQ(call.origin, "tavrin://localhost") << call.command;
    }
    // fetch never goes through invoke, and the unlistened listener never fires. That leaves
    // exactly these four commands: the rejected one, the ping, the "pong" report and the "event"
    // report.
    EXPECT_EQ(commands, (std::vector<std::string>{"no_such_command", "ping", "report", "report"}));
    for (const auto& call : calls) EXPECT_NE(call.args.value("step", ""), "unlistened");
    const auto requested = host_.requested_assets();
    EXPECT_NE(std::find(requested.begin(), requested.end(), "missing.txt"), requested.end());
}

// Events sent while the page is busy wait for it, and reach its listeners in the order sent,
// as many as were sent, whatever the page was doing meanwhile.
TEST_F(GtkBackendTest, EventsSentWhileThePageIsBusyAllArriveInOrder) {
    // The "busy" listener blocks the page's script for 300ms. Events sent during that spin must
    // queue rather than be dropped or reordered.
    host_.add_page("index.html", "text/html", R"(<!doctype html><meta charset="utf-8"><script>
const bridge = window.__TAVRIN__;
const seen = [];
bridge.listen("tick", (event) => {
  seen.push(event.payload);
  if (event.payload === "last") bridge.invoke("report", { step: "ticks", seen });
});
bridge.listen("busy", () => {
  const until = Date.now() + 300;
  while (Date.now() < until) {}
});
bridge.invoke("report", { step: "listening" });
</script>)");
    run([&] { open(page_window("busy", "index.html")); },
        [&] {
            ASSERT_TRUE(host_.wait_report("listening"));
            // Sent first, so all the ticks after it arrive while the page is spinning.
            backend_->deliver_event("busy", "null");
            Json sent = Json::array();
            // 200 numbered ticks plus "last", 201 events in all. sent mirrors them, so the final
            // comparison checks count and order together.
            for (int i = 0; i < 200; ++i) {
                backend_->deliver_event("tick", std::to_string(i));
                sent.push_back(i);
            }
            // A JSON string literal, quotes included, so the page's payload equals the string
            // "last".
            backend_->deliver_event("tick", R"("last")");
            sent.push_back("last");
            auto ticks = host_.wait_report("ticks");
            ASSERT_TRUE(ticks) << "the events sent while the page was busy never all arrived";
            EXPECT_EQ(ticks->args["seen"], sent);
        });
}

TEST_F(GtkBackendTest, TheHostsPageNamesNameTheSchemeTheBridgeAndItsChannel) {
    host_.names = fw::PageNames{"fwtest", "__FWTEST__", "fwtestChannel"};
    host_.add_page("index.html", "text/html", R"(<!doctype html><meta charset="utf-8"><script>
window.__FWTEST__.invoke("report", {
  step: "named", href: location.href, other: typeof window.__TAVRIN__,
  channel: typeof window.webkit.messageHandlers.fwtestChannel,
});
</script>)");
    std::shared_ptr<fw::WindowBackend> window;
    const int code = run([&] { window = open(page_window("named", "index.html")); },
                         [&] {
                             auto named = host_.wait_report("named");
                             ASSERT_TRUE(named) << "the page never reached the bridge under its own names";
                             EXPECT_EQ(named->args["href"], "fwtest://localhost/index.html");
                             EXPECT_EQ(named->args["other"], "undefined");
                             EXPECT_EQ(named->args["channel"], "object");
                             EXPECT_EQ(named->origin, "fwtest://localhost");
                         });
    EXPECT_EQ(code, 0);
}

TEST_F(GtkBackendTest, OnlyTheTopFrameHasTheBridgeAndOtherFramesCannotCall) {
    // The iframe is sandboxed with scripts allowed but no same-origin, so it runs in an opaque
    // origin. Reading window.parent.__TAVRIN__ therefore throws, giving "blocked". The frame also
    // posts two messages with a guessed token.
    host_.add_page("frames.html", "text/html", R"(<!doctype html><meta charset="utf-8">
<script>
window.addEventListener("message", (e) => {
  window.__TAVRIN__.invoke("report", Object.assign({ step: "frame" }, e.data));
});
</script>
<iframe sandbox="allow-scripts" src="frame.html"></iframe>)");
    host_.add_page("frame.html", "text/html", R"(<!doctype html><meta charset="utf-8"><script>
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrin;
if (channel) {
  channel.postMessage(JSON.stringify({ token: "guess", kind: "hello" }));
  channel.postMessage(JSON.stringify({ token: "guess", kind: "invoke", id: 1, cmd: "stolen", args: {} }));
}
let parentBridge;
try { parentBridge = typeof window.parent.__TAVRIN__; } catch (e) { parentBridge = "blocked"; }
window.parent.postMessage({ channel: !!channel, bridge: typeof window.__TAVRIN__,
  initialized: typeof window.__INITIALIZED__, parentBridge }, "*");
</script>)");
    auto options = page_window("frames", "frames.html");
    // Expected to run only in the top frame; the frame reports __INITIALIZED__ as undefined.
    options.initialization_scripts = {"window.__INITIALIZED__ = true;"};

    std::shared_ptr<fw::WindowBackend> window;
    run([&] { window = open(options); },
        [&] {
            auto frame = host_.wait_report("frame");
            ASSERT_TRUE(frame) << "the frame never reported";
            // Subframes reach the message handler itself; the token is what keeps them out.
            EXPECT_EQ(frame->args["channel"], true);
            EXPECT_EQ(frame->args["bridge"], "undefined");
            EXPECT_EQ(frame->args["initialized"], "undefined");
            EXPECT_EQ(frame->args["parentBridge"], "blocked");
        });
    // Every call that reached the host came from the top frame's origin, and the frame's "stolen"
    // invoke never arrived.
    for (const auto& call : host_.calls()) {
        EXPECT_NE(call.command, "stolen") << "a call posted by a subframe reached the host";
        EXPECT_EQ(call.origin, "tavrin://localhost");
    }
}

TEST_F(GtkBackendTest, NavigationHandlerGatesLoadsAndPreventedClosesKeepTheWindow) {
    // Every page shares this script: "go" navigates to the payload URL, "still-there" reports the
    // current title, and each load reports "loaded".
    const std::string script = R"(<script>
const bridge = window.__TAVRIN__;
bridge.listen("go", (event) => { location.href = event.payload; });
bridge.listen("still-there", () => bridge.invoke("report", { step: "still-there", page: document.title }));
bridge.invoke("report", { step: "loaded", page: document.title });
</script>)";
    host_.add_page("start.html", "text/html", "<!doctype html><title>start</title>" + script);
    host_.add_page("forbidden.html", "text/html", "<!doctype html><title>forbidden</title>" + script);
    host_.add_page("allowed.html", "text/html", "<!doctype html><title>allowed</title>" + script);
    host_.add_page("forbidden-first.html", "text/html", "<!doctype html><title>forbidden-first</title>" + script);

    NavigationLog navigation;
    auto options = page_window("gated", "start.html");
    options.on_navigation = [&](const std::string& url) { return navigation.decide(url); };
    // Its first page's name contains "forbidden", so the handler refuses the very first load of
    // this window.
    auto refused_first = page_window("refused-first", "forbidden-first.html");
    refused_first.on_navigation = options.on_navigation;

    std::shared_ptr<fw::WindowBackend> window;
    std::shared_ptr<fw::WindowBackend> refused;
    run([&] { window = open(options); },
        [&] {
            // Opened from the scenario thread while the other window was opened from on_start, so
            // both paths go through the navigation handler.
            refused = open(refused_first);
            ASSERT_TRUE(host_.wait_report("loaded", "start")) << "the first page never loaded";
            EXPECT_TRUE(navigation.wait_asked("tavrin://localhost/start.html")) << "the first load is gated too";

            // The page sets location.href, and the handler refuses it. The "still-there" report
            // from "start" then shows the old document still runs.
            backend_->deliver_event("go", R"("tavrin://localhost/forbidden.html")");
            ASSERT_TRUE(navigation.wait_asked("tavrin://localhost/forbidden.html"));
            backend_->deliver_event("still-there", "null");
            EXPECT_TRUE(host_.wait_report("still-there", "start")) << "the refused navigation replaced the page";

            backend_->deliver_event("go", R"("tavrin://localhost/allowed.html")");
            ASSERT_TRUE(host_.wait_report("loaded", "allowed")) << "an allowed navigation did not load";

            // A close the host prevents keeps the window, and its page, alive.
            host_.set_prevent_close(true);
            // With closing prevented, close() still succeeds as a call, but the window stays open,
            // visible and scripted.
            ASSERT_TRUE(window->close().ok());
            EXPECT_FALSE(window->is_closed());
            auto visible = window->is_visible();
            ASSERT_TRUE(visible.ok());
            EXPECT_TRUE(visible.value());
            backend_->deliver_event("still-there", "null");
            EXPECT_TRUE(host_.wait_report("still-there", "allowed"));

            host_.set_prevent_close(false);
            // The second request is not prevented. The window is destroyed, and each later
            // operation on the handle fails with kWindowNotFound.
            ASSERT_TRUE(window->close().ok());
            EXPECT_TRUE(host_.wait_destroyed("gated"));
            EXPECT_TRUE(window->is_closed());
            auto shown = window->show();
            ASSERT_FALSE(shown.ok());
            EXPECT_EQ(shown.error(), fw::kWindowNotFound);
            auto gone = window->is_visible();
            ASSERT_FALSE(gone.ok());
            EXPECT_EQ(gone.error(), fw::kWindowNotFound);
            EXPECT_EQ(window->close().error(), fw::kWindowNotFound);
        });

    // Both close requests were recorded, the prevented one and the accepted one, but only one
    // destroy.
    EXPECT_EQ(host_.close_requests(), (std::vector<std::string>{"gated", "gated"}));
    EXPECT_EQ(host_.destroyed(), (std::vector<std::string>{"gated"}));
    for (const auto& call : host_.calls()) {
        EXPECT_NE(call.args.value("page", ""), "forbidden") << "the refused page loaded";
        EXPECT_NE(call.args.value("page", ""), "forbidden-first") << "the refused first page loaded";
    }
    const auto requested = host_.requested_assets();
    // The refused first page was never fetched from the host, and its window stays open with
    // nothing loaded.
    EXPECT_EQ(std::find(requested.begin(), requested.end(), "forbidden-first.html"), requested.end())
        << "a refused first page must not even be requested";
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->is_closed());
}

TEST_F(GtkBackendTest, RepliesNeverReachALaterDocument) {
    // Both documents number their calls from 1: the first one's late reply must not settle
    // the second one's call of the same number.
    host_.add_page("first.html", "text/html", R"(<!doctype html><script>
window.__TAVRIN__.invoke("hold_first");
location.href = "second.html";
</script>)");
    // first.html starts hold_first and navigates away at once. second.html's hold_second is then
    // the first call of a new document.
    host_.add_page("second.html", "text/html", R"(<!doctype html><script>
window.__TAVRIN__.invoke("hold_second").then(
  (got) => window.__TAVRIN__.invoke("report", { step: "second", got }));
</script>)");

    run([&] { open(page_window("documents", "first.html")); },
        [&] {
            // Once hold_second has arrived, the first document is gone and its call is still held.
            ASSERT_TRUE(host_.wait_held("hold_second")) << "the second document never called";
            // The stale reply is released first. If replies were matched only by call number, it
            // would settle the second document's call with {"from": "first"}.
            ASSERT_TRUE(host_.release("hold_first", Json{{"from", "first"}}));
            ASSERT_TRUE(host_.release("hold_second", Json{{"from", "second"}}));
            auto second = host_.wait_report("second");
            ASSERT_TRUE(second);
            EXPECT_EQ(second->args["got"], Json({{"from", "second"}}));
        });
}

TEST_F(GtkBackendTest, WindowOptionsAndOperationsWorkFromAnotherThread) {
    host_.add_page("pill.html", "text/html", "<!doctype html><title>pill</title>");
    // Every option here differs from what a plain window would use. This checks they are accepted
    // when the window is created from a non-loop thread.
    auto options = page_window("pill", "pill.html");
    options.width = 120;
    options.height = 50;
    options.resizable = false;
    options.decorations = false;
    options.transparent = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.closable = false;
    options.visible = false;
    options.focused = false;

    run(nullptr, [&] {
        ASSERT_FALSE(backend_->on_main_thread());
        auto window = open(options);  // created from this thread: posted to the loop and waited for
        ASSERT_TRUE(window);
        // A second window with the same label is refused with this exact message.
        auto duplicate = backend_->create_window(options);
        ASSERT_FALSE(duplicate.ok());
        EXPECT_EQ(duplicate.error(), "a window with label `pill` already exists");

        // visible = false in the options, so the window starts hidden until show().
        EXPECT_EQ(window->is_visible().value(), false);
        EXPECT_EQ(window->is_closable().value(), false);
        ASSERT_TRUE(window->show().ok());
        EXPECT_EQ(window->is_visible().value(), true);
        auto size = window->outer_size();
        ASSERT_TRUE(size.ok());
        // With decorations off, the outer size is expected to equal the requested 120×50.
        EXPECT_EQ(size.value().width, 120u);
        EXPECT_EQ(size.value().height, 50u);
        EXPECT_EQ(window->scale_factor().value(), 1.0);
        EXPECT_TRUE(window->set_always_on_top(false).ok());
        EXPECT_TRUE(window->set_position(fw::PhysicalPosition{40, 60}).ok());
        EXPECT_TRUE(window->center().ok());
        EXPECT_TRUE(window->set_focus().ok());
        EXPECT_TRUE(window->eval("document.title = 'evaluated';").ok());

        // The test expects one 1920×1080 screen at scale 1, as the X display it runs on is set up.
        auto monitor = window->current_monitor();
        ASSERT_TRUE(monitor.ok());
        ASSERT_TRUE(monitor.value().has_value());
        EXPECT_EQ(monitor.value()->size.width, 1920u);
        EXPECT_EQ(monitor.value()->size.height, 1080u);
        EXPECT_EQ(monitor.value()->scale_factor, 1.0);

        auto monitors = backend_->monitors();
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_EQ(monitors[0].size.width, 1920u);
        auto primary = backend_->primary_monitor();
        ASSERT_TRUE(primary);
        EXPECT_EQ(primary->size.height, 1080u);

        ASSERT_TRUE(window->hide().ok());
        EXPECT_EQ(window->is_visible().value(), false);
    });
}

TEST_F(GtkBackendTest, LoopRunsPostedJobsInOrderAndQuitsWithTheCodeAskedFor) {
    host_.add_page("index.html", "text/html", "<!doctype html>");
    std::vector<int> order;
    bool start_on_main = false;
    bool jobs_on_main = true;
    std::shared_ptr<fw::WindowBackend> window;

    std::thread poster;
    // run_loop is called directly so its on_start can check the thread it runs on.
    const int code = backend_->run_loop([&] {
        start_on_main = backend_->on_main_thread();
        window = open(page_window("loop", "index.html"));
        // The poster thread queues 50 jobs and then two quit requests. The expected order and exit
        // code 7 show that jobs posted before the quit all run, in order, and the first quit wins.
        poster = std::thread([&] {
            for (int i = 0; i < 50; ++i)
                backend_->post([&, i] {
                    // order and jobs_on_main are only touched by jobs on the loop thread. They are
                    // read after run_loop returns and the poster is joined.
                    jobs_on_main = jobs_on_main && backend_->on_main_thread();
                    order.push_back(i);
                });
            backend_->quit(7);
            backend_->quit(9);  // the first request decides the exit code
        });
    });
    // The poster must be joined before its std::thread is destroyed, or std::terminate is called.
    poster.join();
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(start_on_main);
    EXPECT_TRUE(jobs_on_main);
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);

    // With the loop gone, a call from another thread fails instead of waiting forever.
    ASSERT_TRUE(window);
    fw::Status shown;
    // show() is called from a fresh thread after the loop ended. It is expected to return this
    // error rather than block on a loop that no longer runs.
    std::thread late([&] { shown = window->show(); });
    late.join();
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "the event loop is not running");
}

TEST(GtkBackendServices, ServicesThatNeedTheApplicationsNameRefuseWithoutItAndUrlsAreChecked) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    // No host is attached here, so the autostart service has no application identifier to use.
    auto backend = fw::gtk::make_backend();
    EXPECT_EQ(backend->name(), "gtk");
    // No application attached: no identifier to name the autostart entry by.
    EXPECT_EQ(backend->autostart().enable().error(), "the application has no identifier to name its autostart entry");
    EXPECT_FALSE(backend->autostart().is_enabled().ok());
    // The grab is expected to fail with this message for a key name it does not know.
    EXPECT_EQ(backend->shortcuts().grab(fw::Shortcut{fw::kModControl, "NoSuchKey"}).error(), "unknown key `NoSuchKey`");
    EXPECT_FALSE(backend->tray().exists("main"));
    // Only web, mail and phone addresses reach the launcher.
    EXPECT_FALSE(backend->url_launcher().launch("file:///etc/passwd").ok());
    EXPECT_FALSE(backend->url_launcher().launch("--help").ok());
}

TEST(GtkBackendServices, UrlsGoToXdgOpenAsOneArgumentWithoutAShell) {
    namespace fs = std::filesystem;
    const tavrin::test::TempDir temp("tavrin-xdg");
    const fs::path& dir = temp.path();
    const fs::path record = dir / "argv.txt";
    {
        // The fake xdg-open writes each argument on its own line into "partial" and then renames
        // it to the record file. The record therefore appears only once complete, which is what
        // eventually polls for.
        std::ofstream fake(dir / "xdg-open");
        fake << "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\n' \"$arg\" >> '" << (dir / "partial").string()
             << "'; done\nmv '" << (dir / "partial").string() << "' '" << record.string() << "'\n";
    }
    // Owner read, write and execute only, enough for the fake to run from PATH.
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // The temp directory is put first on PATH, so a lookup of xdg-open by name finds the fake.
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

    auto backend = fw::gtk::make_backend();
    // The URL holds shell substitution, backticks, ";" and "|". Run through a shell, it would
    // create a file called "pwned" and split into more than one command.
    const std::string url = "https://example.com/a?b=$(touch${IFS}pwned)&c=`id`;d|e";
    auto launched = backend->url_launcher().launch(url);
    // PATH is restored before the assertion, so a failed launch does not leave PATH changed for
    // later tests.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(launched.ok()) << launched.error();

    (void)tavrin::test::eventually([&] { return fs::exists(record); }, kDeadline, 10ms);
    std::ifstream in(record);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // Exactly one argument, byte for byte the URL, and neither place where "pwned" could appear
    // has it.
    EXPECT_EQ(args, std::vector<std::string>{url});
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(GtkBackendServices, ALaunchedBrowserGetsTheUsersMaskNotTheProgramsPrivateOne) {
    namespace fs = std::filesystem;
    const tavrin::test::TempDir temp("tavrin-xdg");
    const fs::path& dir = temp.path();
    const fs::path record = dir / "umask.txt";
    {
        std::ofstream fake(dir / "xdg-open");
        fake << "#!/bin/sh\numask > '" << (dir / "partial").string() << "'\nmv '" << (dir / "partial").string() << "' '"
             << record.string() << "'\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

    // umask returns the previous mask, which is kept to restore at the end. 022 becomes the user's
    // mask that keep_new_files_private then replaces for this process.
    const mode_t users_mask = ::umask(022);
    fw::private_files::keep_new_files_private();
    auto backend = fw::gtk::make_backend();
    auto launched = backend->url_launcher().launch("https://example.com/");
    // Restored right after the launch, before any assertion can end the test.
    fw::private_files::restore_inherited_mask();
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(launched.ok()) << launched.error();

    (void)tavrin::test::eventually([&] { return fs::exists(record); }, kDeadline, 10ms);
    std::ifstream in(record);
    std::string mask;
    std::getline(in, mask);
    // The fake's umask is expected to be the user's 022, not the private mask. sh's umask prints
    // it as four octal digits.
    EXPECT_EQ(mask, "0022");
    ::umask(users_mask);
}

}  // namespace
