// The framework's contracts as the application relies on them, on the headless backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>

#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/headless/headless_backend.hpp"
#include "support/eventually.hpp"
#include "support/scoped_test_env.hpp"

namespace {

// The framework's own test application names its pages itself.
const fw::PageNames kPages{"headless", "__HEADLESS__", "headless"};

using fw::AppBuilder;
using fw::AppContext;
using fw::AppHandle;
using fw::Json;
using fw::Status;
using fw::WindowOptions;
using fw::headless::HeadlessBackend;
using fw::headless::HeadlessRunner;
using tavrin::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Thread-safe list of what happened, in order.
class Journal {
public:
    // Takes the lock because plugin init, the setup callback and posted jobs append from the
    // loop's thread while the test thread may be reading.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so the caller can inspect it while other threads keep
    // appending.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    // Mutable so that the const entries() can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Plugin that does nothing but write "init <name>" into a shared journal when initialised and
// report success, so tests can read the order in which plugins were initialised.
class RecordingPlugin final : public fw::Plugin {
public:
    // Holds the journal by pointer and does not own it.
    RecordingPlugin(std::string name, Journal& journal) : name_(std::move(name)), journal_(&journal) {}
    std::string name() const override { return name_; }
    Status init(AppHandle&) override {
        journal_->add("init " + name_);
        return {};
    }

private:
    std::string name_;
    Journal* journal_;
};

// Options for a window that loads index.html from the app's own assets; tests pass visible = false
// for windows that must start hidden, such as the pill and the toast.
WindowOptions window_options(std::string label, bool visible = true) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = fw::WebviewUrl::app("index.html");
    options.visible = visible;
    return options;
}

// Builds the application on a fresh headless backend and runs its loop on a thread.
class HeadlessApp : public ::testing::Test {
protected:
    // The raw pointer is taken before ownership of the backend moves into the builder, so tests
    // can still drive the backend directly after the move; stores go into a fresh temporary folder
    // for each test.
    HeadlessApp() {
        auto owned = std::make_unique<HeadlessBackend>();
        backend_ = owned.get();
        builder_.emplace(std::move(owned));
        builder_->store_directory(stores_.path());
    }

    // Plugins, handlers and hooks must be registered through this before start() builds the app.
    AppBuilder& builder() { return *builder_; }

    // Call once per test, after all builder configuration and before app(), runner() or any window
    // access; the windows passed here exist as soon as it returns.
    void start(std::vector<WindowOptions> windows = {}) {
        AppContext context;
        context.identifier = "com.example.headless";
        context.product_name = "Headless";
        context.version = "1.0.0";
        context.windows = std::move(windows);
        context.pages = kPages;
        // A failed build stops the test here with the builder's error text.
        auto built = builder_->build(std::move(context));
        ASSERT_TRUE(built.ok()) << built.error();
        // The runner gets the built app together with the same backend the builder was given, and
        // it drives that app's loop.
        runner_ = std::make_unique<HeadlessRunner>(std::move(built).value(), backend_);
        // Tests reach the app through this handle; it stays default-constructed until start()
        // runs.
        app_ = runner_->handle();
    }

    HeadlessBackend& backend() { return *backend_; }
    AppHandle& app() { return app_; }
    HeadlessRunner& runner() { return *runner_; }

    TempDir stores_{"headless-app"};
    // Non-owning; the unique_ptr that owned the backend was moved into the builder.
    HeadlessBackend* backend_ = nullptr;
    // Optional so the builder can be emplaced in the constructor body, once the backend it needs
    // has been made.
    std::optional<AppBuilder> builder_;
    // Stopped (in the destructor) before the folders it uses go.
    std::unique_ptr<HeadlessRunner> runner_;
    AppHandle app_;
};

// The expected order is plugin init, then the setup callback, then work posted before start; setup
// must run on the loop's thread, and that thread is not the test's.
TEST_F(HeadlessApp, SetupRunsOnTheMainThreadBeforeAnythingElse) {
    Journal journal;
    std::atomic<bool> setup_on_main{false};
    std::thread::id setup_thread;
    builder().plugin(std::make_unique<RecordingPlugin>("first", journal));
    builder().setup([&](AppHandle& app) {
        // Both the app handle and the backend must agree that setup runs on the main thread; the
        // result goes into an atomic because it is written on the loop's thread.
        setup_on_main = app.on_main_thread() && backend().on_main_thread();
        setup_thread = std::this_thread::get_id();
        journal.add("setup");
        return Status{};
    });
    // Work queued before the loop runs waits for the set-up.
    backend().post([&] { journal.add("posted"); });
    start();
    // drain() must succeed before the journal is read, so that the posted job has had its chance
    // to run.
    ASSERT_TRUE(backend().drain());

    EXPECT_THAT(journal.entries(), ElementsAre("init first", "setup", "posted"));
    EXPECT_TRUE(setup_on_main);
    // Once the loop runs, the setup thread and the test thread differ, so the test thread no
    // longer counts as the main thread.
    EXPECT_NE(setup_thread, std::this_thread::get_id());
    EXPECT_FALSE(app().on_main_thread());
}

// Plugins are initialised in the order they were added, and the operation log shows their init
// entries in that same order.
TEST_F(HeadlessApp, PluginsInitialiseInRegistrationOrder) {
    Journal journal;
    for (const char* name : {"os", "log", "store", "shell"}) {
        builder().plugin(std::make_unique<RecordingPlugin>(name, journal));
    }
    start();
    EXPECT_THAT(journal.entries(), ElementsAre("init os", "init log", "init store", "init shell"));
    const auto& log = backend().oplog();
    // The search for the shell entry starts at the os entry's index, so it only succeeds if shell
    // comes at or after os in the log.
    auto os = log.index_of("plugin.init os");
    ASSERT_TRUE(os.has_value());
    auto shell = log.index_of("plugin.init shell", *os);
    EXPECT_TRUE(shell.has_value());
}

// The value lets the test tell which of two managed instances was kept.
struct Counter {
    int value = 0;
};
// Never registered, so a lookup must fail and its error must name the type.
struct NeverManaged {};

TEST_F(HeadlessApp, ManagedStateIsRegisteredOnceAndAMissingStateNamesItsType) {
    start();
    EXPECT_TRUE(app().manage(std::make_shared<Counter>(Counter{1})));
    // A second manage of the same type returns false and keeps the first instance, which is why
    // value is still 1 below.
    EXPECT_FALSE(app().manage(std::make_shared<Counter>(Counter{2})));
    auto counter = app().state<Counter>();
    ASSERT_TRUE(counter.ok());
    EXPECT_EQ(counter.value()->value, 1);

    auto missing = app().state<NeverManaged>();
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), HasSubstr("NeverManaged"));
    // try_state gives nullptr where state gives an error.
    EXPECT_EQ(app().try_state<NeverManaged>(), nullptr);
}

// An app-wide emit and an emit through one window both reach all three pages, hidden ones
// included, in the order they were sent.
TEST_F(HeadlessApp, EventsReachEveryPageOfEveryWindow) {
    start({window_options("main"), window_options("pill", false), window_options("toast", false)});

    ASSERT_TRUE(app().emit("app-wide", Json{{"n", 1}}).ok());
    auto pill = app().get_window("pill");
    ASSERT_TRUE(pill.has_value());
    // Emitting through the pill window still reaches main and toast, as the loop below checks.
    ASSERT_TRUE(pill->emit("through-pill", "hello").ok());

    for (const char* label : {"main", "pill", "toast"}) {
        auto page = backend().page(label);
        ASSERT_NE(page, nullptr) << label;
        auto events = page->events();
        ASSERT_EQ(events.size(), 2U) << label;
        EXPECT_EQ(events[0].event, "app-wide");
        EXPECT_EQ(events[0].payload, (Json{{"n", 1}}));
        EXPECT_EQ(events[1].event, "through-pill");
        EXPECT_EQ(events[1].payload, Json("hello"));
    }
}

// A handle taken before close stays usable as an object, but emitting through it fails with
// kWindowNotFound and delivers nothing to the other pages.
TEST_F(HeadlessApp, EmitThroughAMissingWindowFails) {
    start({window_options("main"), window_options("toast")});
    auto toast = app().get_window("toast");
    ASSERT_TRUE(toast.has_value());
    ASSERT_TRUE(toast->close().ok());

    auto sent = toast->emit("after-close", nullptr);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), fw::kWindowNotFound);
    EXPECT_TRUE(backend().page("main")->events_named("after-close").empty());
}

// Empty names and names with a space, a semicolon, a dot or a non-ASCII letter are rejected;
// hyphens, colons, slashes and underscores are accepted.
TEST_F(HeadlessApp, InvalidEventNamesFail) {
    start({window_options("main")});
    for (const char* name : {"", "has space", "semi;colon", "dot.ted", "ümlaut"}) {
        auto sent = app().emit(name, nullptr);
        EXPECT_FALSE(sent.ok()) << '"' << name << '"';
    }
    for (const char* name : {"recording-state-changed", "tray:menu", "a/b_c"}) {
        EXPECT_TRUE(app().emit(name, nullptr).ok()) << name;
    }
    // Only the three accepted names reach the page, which shows the rejected emits delivered
    // nothing.
    EXPECT_EQ(backend().page("main")->events().size(), 3U);
}

// The access check sees every call with its origin and can refuse it before the handler runs; a
// handler that returns false makes the call "not found".
TEST_F(HeadlessApp, TheAccessCheckRefusesBeforeTheDispatcherAndUnknownCommandsAreNotFound) {
    std::atomic<int> dispatched{0};
    std::vector<std::string> checked_origins;
    std::mutex checked_mutex;
    // The check can run on the loop's thread, hence the mutex around the origins it records.
    builder().access_check([&](const fw::Invoke& call) {
        std::lock_guard lock(checked_mutex);
        checked_origins.push_back(call.origin);
        return call.command != "secret";
    });
    builder().invoke_handler([&](AppHandle&, fw::Invoke& call) {
        ++dispatched;
        // Returning false means the command was not handled, which the page sees as "Command
        // <name> not found".
        if (call.command != "echo") return false;
        call.resolver.resolve(Json{{"window", call.window_label}, {"args", call.args}});
        return true;
    });
    start({window_options("main")});
    auto page = backend().page("main");

    auto refused = page->invoke("secret").get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Command secret not allowed by ACL");
    // The count is still 0, which proves the refused call never reached the handler.
    EXPECT_EQ(dispatched, 0);

    auto unknown = page->invoke("nope").get();
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Command nope not found");

    auto echoed = page->invoke("echo", Json{{"x", 2}}).get();
    ASSERT_TRUE(echoed.ok()) << echoed.error();
    EXPECT_EQ(echoed.value(), (Json{{"window", "main"}, {"args", {{"x", 2}}}}));
    // Two calls were dispatched, "nope" and "echo"; "secret" was stopped by the check.
    EXPECT_EQ(dispatched, 2);

    std::lock_guard lock(checked_mutex);
    // Three calls came from the app's own page, so each recorded origin equals kPages.origin().
    EXPECT_THAT(checked_origins, ElementsAre(kPages.origin(), kPages.origin(), kPages.origin()));
}

// A page that calls faster than it is answered: a few of its calls are answered at a time, the
// next wait their turn in the order they came, those beyond are refused at once, and another
// window's calls go on meanwhile.
TEST_F(HeadlessApp, APagesCallsBeyondItsShareWaitInOrderAndBeyondItsLineAreRefused) {
    std::mutex mutex;
    std::vector<std::pair<int, fw::Resolver>> held;
    builder().invoke_handler([&](AppHandle&, fw::Invoke& call) {
        // echo is answered at once with the window's label, and the result of resolve also serves
        // as the "handled" return value.
        if (call.command == "echo") return call.resolver.resolve(call.window_label);
        if (call.command != "hold") return false;
        std::lock_guard lock(mutex);
        // A copy of the resolver is kept so the test can answer the call later; answering through
        // the copy completes the page's future, as the loop below shows.
        held.emplace_back(call.args["n"].get<int>(), call.resolver);
        return true;
    });
    start({window_options("main"), window_options("dashboard")});
    // Snapshot, taken under the lock, of the numbers the handler has received so far, in arrival
    // order.
    const auto held_numbers = [&] {
        std::lock_guard lock(mutex);
        std::vector<int> numbers;
        for (const auto& entry : held) numbers.push_back(entry.first);
        return numbers;
    };

    constexpr int kAtOnce = 6;
    constexpr int kWaiting = 64;
    // 80 calls: 6 answered at once, 64 waiting in line, and 10 more beyond the line.
    constexpr int kCalls = kAtOnce + kWaiting + 10;
    std::vector<std::future<fw::Result<Json>>> replies;
    for (int n = 0; n < kCalls; ++n) replies.push_back(backend().page("main")->invoke("hold", Json{{"n", n}}));
    // Calls 70 to 79 must be refused promptly, without the handler ever seeing them; the 10-second
    // wait is only an upper bound.
    for (int n = kAtOnce + kWaiting; n < kCalls; ++n) {
        ASSERT_EQ(replies[n].wait_for(std::chrono::seconds(10)), std::future_status::ready) << n;
        const auto refused = replies[n].get();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), fw::command_refused_text("hold"));
    }
    // At this point only calls 0 to 5 have reached the handler.
    std::vector<int> expected(kAtOnce);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(held_numbers(), expected);
    // The dashboard's call is answered while main's calls are still held, so the limit applies to
    // each page on its own.
    auto other = backend().page("dashboard")->invoke("echo").get();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(other.value(), "dashboard");

    // Each answer lets the next waiting call in, oldest first.
    for (int answered = 0; answered < kAtOnce + kWaiting; ++answered) {
        // The resolver is copied out under the lock and resolved outside it, because the handler
        // needs the same mutex to record the next call that gets let in.
        fw::Resolver resolver;
        {
            std::lock_guard lock(mutex);
            ASSERT_LT(static_cast<std::size_t>(answered), held.size());
            resolver = held[answered].second;
        }
        resolver.resolve(answered);
        EXPECT_EQ(replies[answered].get().value(), Json(answered));
        // Answering call k lets call k + 6 in while k + 6 < 70: answering 0 admits 6, answering 63
        // admits 69, and answering 64 to 69 admits nothing.
        if (answered + kAtOnce < kAtOnce + kWaiting) {
            expected.push_back(answered + kAtOnce);
            // Polls until the newly admitted call has reached the handler, since that happens on
            // another thread.
            ASSERT_TRUE(tavrin::test::eventually([&] { return held_numbers().size() == expected.size(); },
                                                 std::chrono::seconds(10)));
        }
    }
    // Final list 0 to 69 in order, which proves the waiting calls were let in oldest first.
    EXPECT_EQ(held_numbers(), expected);
    // Its line is empty again: a new call is answered at once.
    auto again = backend().page("main")->invoke("echo").get();
    ASSERT_TRUE(again.ok()) << again.error();
}

// The reply comes from a spawned task after a sleep on a virtual clock; the first resolve delivers
// its value and returns true, and the second returns false and changes nothing.
TEST_F(HeadlessApp, AReplyFromAnotherThreadAfterADelayArrivesOnceAndASecondReplyIsIgnored) {
    auto clock = std::make_shared<fw::VirtualClock>();
    std::atomic<int> first_sent{-1};
    std::atomic<int> second_sent{-1};
    // With a virtual clock, sleep only ends when the test advances the clock.
    builder().clock(clock);
    builder().invoke_handler([&](AppHandle& app, fw::Invoke& call) {
        if (call.command != "slow") return false;
        fw::Resolver resolver = call.resolver;
        // The handle and the resolver are captured by value so they outlive the handler's return;
        // the counters are captured by reference and read only after wait_idle.
        app.spawn("slow reply", [app, resolver, &first_sent, &second_sent] {
            fw::this_task::sleep(app.runtime(), std::chrono::seconds(2));
            first_sent = resolver.resolve("first") ? 1 : 0;
            second_sent = resolver.resolve("second") ? 1 : 0;
        });
        return true;
    });
    start({window_options("main")});

    auto reply = backend().page("main")->invoke("slow");
    // Waits until the task is actually sleeping; an advance made before that would not end its
    // sleep.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // A zero timeout just checks that the reply is still pending while the clock has not moved.
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(2));

    auto result = reply.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), Json("first"));
    // Waits for the spawned task to finish, so both counters have been written before they are
    // read.
    ASSERT_TRUE(app().runtime().wait_idle());
    EXPECT_EQ(first_sent, 1);
    EXPECT_EQ(second_sent, 0);
}

// After close, the old handle reports exists() false, and every operation on it, a second close
// included, fails with kWindowNotFound.
TEST_F(HeadlessApp, WindowReferencesGoStaleWhenTheWindowIsClosed) {
    start({window_options("main"), window_options("toast")});
    auto toast = app().get_window("toast");
    ASSERT_TRUE(toast.has_value());
    ASSERT_TRUE(toast->exists());
    ASSERT_TRUE(toast->close().ok());

    EXPECT_FALSE(toast->exists());
    EXPECT_FALSE(app().get_window("toast").has_value());
    EXPECT_FALSE(backend().window("toast").has_value());
    EXPECT_EQ(backend().window_labels(), std::vector<std::string>{"main"});
    // Each operation runs while this vector is being built, in the order listed, after the window
    // has closed.
    const std::vector<std::pair<const char*, Status>> operations = {
        {"show", toast->show()},     {"hide", toast->hide()},
        {"close", toast->close()},   {"set_focus", toast->set_focus()},
        {"center", toast->center()}, {"set_position", toast->set_position(fw::PhysicalPosition{1, 2})},
        {"eval", toast->eval("1")},
    };
    for (const auto& [name, status] : operations) {
        ASSERT_FALSE(status.ok()) << name;
        EXPECT_EQ(status.error(), fw::kWindowNotFound) << name;
    }
    // is_visible returns a Result rather than a Status, so it is checked on its own.
    auto visible = toast->is_visible();
    ASSERT_FALSE(visible.ok());
    EXPECT_EQ(visible.error(), fw::kWindowNotFound);
}

// The hook is asked on each close request; preventing the close keeps the window, and a close that
// is not prevented destroys it.
TEST_F(HeadlessApp, TheWindowEventHookDecidesWhetherARequestedCloseHappens) {
    std::vector<std::string> asked;
    builder().on_window_event([&](const fw::Window& window, fw::WindowEvent& event) {
        // Other event kinds pass through untouched.
        if (event.kind() != fw::WindowEventKind::CloseRequested) return;
        asked.push_back(window.label());
        // Closing the main window only hides it.
        if (window.label() == "main") {
            event.prevent_close();
            (void)window.hide();
        }
    });
    start({window_options("main"), window_options("dashboard")});

    // asked is read right after these calls without locking, so the test expects the hook to have
    // run by the time request_close returns.
    backend().request_close("main");
    backend().request_close("dashboard");

    EXPECT_THAT(asked, ElementsAre("main", "dashboard"));
    auto main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(app().get_window("main").has_value());
    EXPECT_FALSE(backend().window("dashboard").has_value());
    EXPECT_FALSE(app().get_window("dashboard").has_value());
}

// The navigation handler decides the first load as well as later navigations; a refused first load
// leaves about:blank, and a page's origin follows whatever document it ends up showing.
TEST_F(HeadlessApp, TheNavigationHandlerGatesTheFirstLoadAndLaterNavigations) {
    std::vector<std::string> origins;
    std::mutex origins_mutex;
    builder().access_check([&](const fw::Invoke& call) {
        std::lock_guard lock(origins_mutex);
        origins.push_back(call.origin);
        // Every call is refused; the check is here only to record the origins.
        return false;
    });
    // Allows any URL that starts with the allowed prefix.
    const auto allowed = [](const std::string& url) { return url.rfind("https://allowed.example", 0) == 0; };
    WindowOptions remote = window_options("remote");
    remote.url = fw::WebviewUrl::external("https://allowed.example:8443/app?x=1");
    remote.on_navigation = allowed;
    WindowOptions refused = window_options("refused");
    refused.url = fw::WebviewUrl::external("https://elsewhere.example/");
    refused.on_navigation = allowed;
    start({remote, refused});

    EXPECT_EQ(backend().page("remote")->url(), "https://allowed.example:8443/app?x=1");
    // The first load was refused, so the page shows about:blank instead.
    EXPECT_EQ(backend().page("refused")->url(), "about:blank");

    // A refused navigation returns false and leaves the current document in place.
    EXPECT_FALSE(backend().navigate("remote", "https://elsewhere.example/phish"));
    EXPECT_EQ(backend().page("remote")->url(), "https://allowed.example:8443/app?x=1");
    EXPECT_TRUE(backend().navigate("refused", "https://allowed.example/signin"));
    EXPECT_EQ(backend().page("refused")->url(), "https://allowed.example/signin");

    (void)backend().page("remote")->invoke("anything").get();
    (void)backend().page("refused")->invoke("anything").get();
    std::lock_guard lock(origins_mutex);
    // The origin keeps the non-default port 8443 and drops path and query; the refused window's
    // origin comes from the document it navigated to.
    EXPECT_THAT(origins, ElementsAre("https://allowed.example:8443", "https://allowed.example"));
}

TEST_F(HeadlessApp, AnInjectedShowFailureLeavesTheWindowHidden) {
    start({window_options("pill", false), window_options("toast", false)});
    // One failure of window.show, limited to the subject "pill"; other windows and later attempts
    // are not affected.
    backend().faults().fail("window.show", "compositor is gone", 1, "pill");
    auto pill = app().get_window("pill");
    auto toast = app().get_window("toast");
    ASSERT_TRUE(pill.has_value() && toast.has_value());

    auto shown = pill->show();
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "compositor is gone");
    // The failed show leaves the window hidden and writes nothing to the operation log.
    EXPECT_FALSE(pill->is_visible().value());
    EXPECT_FALSE(backend().oplog().contains("window.show pill"));
    // Only the pill, and only once.
    EXPECT_TRUE(toast->show().ok());
    EXPECT_TRUE(pill->show().ok());
    EXPECT_TRUE(pill->is_visible().value());
}

// Each operation adds its entry to the log; the log is cleared after start so only this test's
// actions are checked.
TEST_F(HeadlessApp, TheOperationLogRecordsOperationsInOrder) {
    start();
    backend().oplog().clear();
    auto pill = app().create_window(window_options("pill", false));
    ASSERT_TRUE(pill.ok()) << pill.error();
    ASSERT_TRUE(pill.value().set_position(fw::PhysicalPosition{10, 20}).ok());
    ASSERT_TRUE(pill.value().set_always_on_top(true).ok());
    ASSERT_TRUE(pill.value().show().ok());
    ASSERT_TRUE(app().emit("recording-started", nullptr).ok());
    ASSERT_TRUE(app().notifications().show("Tavrin", "ready").ok());
    ASSERT_TRUE(app().autostart().enable().ok());
    ASSERT_TRUE(pill.value().hide().ok());

    const std::vector<std::string> expected = {
        "window.create pill",
        "window.set_position pill 10,20",
        "window.set_always_on_top pill true",
        "window.show pill",
        "event recording-started",
        "notification.show Tavrin",
        "autostart.enable",
        "window.hide pill",
    };
    // Each match moves the search one past itself, so entries must come in this order, though
    // unrelated entries may sit between them.
    std::size_t from = 0;
    for (const auto& entry : expected) {
        auto at = backend().oplog().index_of(entry, from);
        // On failure, the whole log is printed to help find the misplaced entry.
        ASSERT_TRUE(at.has_value()) << entry << " missing or out of order in:\n"
                                    << ::testing::PrintToString(backend().oplog().entries());
        from = *at + 1;
    }
}

// exit(3) ends the loop; the runner reports 3, stop() returns the same code, and the backend is no
// longer running.
TEST_F(HeadlessApp, ExitEndsTheLoopWithItsCode) {
    start({window_options("main")});
    app().exit(3);
    ASSERT_TRUE(runner().wait_exit());
    EXPECT_EQ(runner().exit_code(), 3);
    // stop() after the loop has already ended still returns the recorded code.
    EXPECT_EQ(runner().stop(), 3);
    EXPECT_FALSE(backend().running());
}

// The headless backend stands for a whole desktop in this process: a restart ends the loop with
// exit code 0 instead of running the program anew, and the log tells it from an exit.
TEST_F(HeadlessApp, ARestartEndsTheLoopWithoutRunningTheProgramAgain) {
    // restart logs "app.restart" and never an "app.exit 0" entry, even though the loop ends with
    // code 0.
    start({window_options("main")});
    app().restart();
    ASSERT_TRUE(runner().wait_exit());
    EXPECT_EQ(runner().exit_code(), 0);
    EXPECT_TRUE(backend().oplog().contains("app.restart"));
    EXPECT_FALSE(backend().oplog().contains("app.exit 0"));
}

}  // namespace
