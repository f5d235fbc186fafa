// A web process that ends: each window it drew says so in one error line and loads its page
// again as a new document, whose bridge answers as at the first load; past the third end within
// a minute the page comes back after a back-off and the user is told once; an end during the
// shut-down is no crash and brings nothing back; children an earlier image left are reaped.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "fake_notification_server.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/log.hpp"
#include "framework/termination.hpp"
#include "page_test_harness.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;

constexpr auto kDeadline = 30s;
// Short for the test; the program waits a minute, then five.
constexpr auto kBackoff = 1500ms;

class EndingHost final : public tavrin::test::PageOnlyHost {
public:
    void page_invoke(fw::Invoke call) override {
        if (tavrin::test::take_report(reports, call)) return;
        call.resolver.reject("unknown command " + call.command);
    }
    // Each page reports its own key once it has drawn, through the bridge.
    std::optional<fw::Asset> asset(const std::string& path) override {
        const std::string key = path == "first.html" ? "first" : path == "second.html" ? "second" : "";
        if (key.empty()) return std::nullopt;
        return fw::Asset{"text/html", "<!doctype html><meta charset=\"utf-8\"><body>" + key + "<script>" +
                                          tavrin::test::report_when_drawn(key, 1) + "</script>"};
    }
    std::size_t drawn(const std::string& key) {
        return reports.count([&](const Json& report) { return report.contains(key); });
    }
    tavrin::test::Reports reports;
};

// The web view of the window titled `title`, or null. Main thread only.
WebKitWebView* view_of(const std::string& title) {
    WebKitWebView* view = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        const char* shown = gtk_window_get_title(GTK_WINDOW(item->data));
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (shown && title == shown && child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return view;
}

// Runs `job` on the loop's thread and waits for its answer.
template <class T>
T on_loop(fw::Backend& backend, std::function<T()> job) {
    std::promise<T> answer;
    backend.post([&] { answer.set_value(job()); });
    return answer.get_future().get();
}

class LogCapture {
public:
    LogCapture() : previous_(fw::log::sink()), sink_(std::make_shared<fw::log::MemorySink>()) {
        fw::log::set_sink(sink_);
    }
    ~LogCapture() { fw::log::set_sink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::size_t errors_with(const std::string& text) const { return lines_with(fw::log::Level::Error, text); }
    std::size_t lines_with(fw::log::Level level, const std::string& text) const {
        std::size_t found = 0;
        for (const auto& record : sink_->records())
            found += record.level == level && record.message.find(text) != std::string::npos;
        return found;
    }

private:
    std::shared_ptr<fw::log::Sink> previous_;
    std::shared_ptr<fw::log::MemorySink> sink_;
};

// Two windows whose shared web process ends `ends` times, each time once both have drawn again.
struct EndingPages {
    EndingHost host;
    std::unique_ptr<fw::Backend> backend;

    explicit EndingPages(fw::gtk::GtkBackendOptions options) : backend(fw::gtk::make_backend(std::move(options))) {
        backend->attach(&host);
    }
    void open_both() {
        tavrin::test::open_window(*backend, tavrin::test::small_window("first", fw::WebviewUrl::app("first.html")));
        tavrin::test::open_window(*backend, tavrin::test::small_window("second", fw::WebviewUrl::app("second.html")));
    }
    bool end_process() {
        return on_loop<bool>(*backend, [] {
            WebKitWebView* view = view_of("first");
            if (!view) return false;
            webkit_web_view_terminate_web_process(view);
            return true;
        });
    }
    bool drawn(std::size_t times) {
        return tavrin::test::eventually(
            [&] { return host.drawn("first") >= times && host.drawn("second") >= times; }, kDeadline, 10ms);
    }
    bool loading() {
        return on_loop<bool>(*backend, [] {
            return webkit_web_view_is_loading(view_of("first")) || webkit_web_view_is_loading(view_of("second"));
        });
    }
};

fw::gtk::GtkBackendOptions short_backoff() {
    fw::gtk::GtkBackendOptions options;
    options.reload_wait_first = kBackoff;
    options.reload_wait_later = kBackoff;
    return options;
}

TEST(WebProcessEndTest, APageWhoseProcessEndsTooOftenComesBackAfterABackOffAndTheUserIsToldOnce) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    fw::gtk::testing::FakeNotificationServer notifications;
    const LogCapture log;
    EndingPages pages(short_backoff());
    const std::string backing_off = "more than 3 times within a minute: the page is loaded again in 1 s";
    bool first_loads = false;
    int reloaded_at_once = 0;
    bool backed_off = false;
    bool waited = false;
    bool back_after_backoff = false;
    bool back_again = false;
    tavrin::test::run_with_driver(
        *pages.backend, [&] { pages.open_both(); },
        [&] {
            first_loads = pages.drawn(1);
            if (!first_loads) return;
            // Three ends within the minute: each page is back at once.
            for (std::size_t end = 1; end <= 3; ++end) {
                if (!pages.end_process() || !pages.drawn(end + 1)) return;
                ++reloaded_at_once;
            }
            // The fourth: the pages wait.
            if (!pages.end_process()) return;
            backed_off = tavrin::test::eventually([&] { return log.errors_with(backing_off) == 2; }, kDeadline, 10ms);
            waited = !pages.loading() && pages.host.drawn("first") == 4 && pages.host.drawn("second") == 4;
            back_after_backoff = pages.drawn(5);
            // And again: a second back-off, and still one notice.
            for (std::size_t end = 6; end <= 9 && back_after_backoff; ++end) {
                if (!pages.end_process() || !pages.drawn(end)) return;
            }
            back_again = back_after_backoff;
        });
    pages.backend.reset();

    ASSERT_TRUE(first_loads) << "the pages never drew";
    EXPECT_EQ(reloaded_at_once, 3) << "a page was not loaded again at once after its web process ended";
    for (const char* label : {"first", "second"}) {
        EXPECT_GE(log.errors_with(std::string("window ") + label +
                                  ": its web process ended (ended by the program); loading the page again"),
                  3u)
            << label;
    }
    EXPECT_TRUE(backed_off) << "the fourth end within a minute was not told";
    EXPECT_TRUE(waited) << "a page was loaded again at once after its fourth end within a minute";
    EXPECT_TRUE(back_after_backoff) << "the pages never came back after the back-off";
    EXPECT_TRUE(back_again) << "the pages never came back after the second back-off";
    EXPECT_EQ(log.errors_with(backing_off), 4u);
    std::size_t told = 0;
    for (const auto& seen : notifications.seen()) told += seen.summary == "Windows could not be shown";
    EXPECT_EQ(told, 1u) << "the user was not told exactly once";
}

TEST(WebProcessEndTest, AProcessThatEndsDuringTheShutDownIsNoCrashAndBringsNothingBack) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    const LogCapture log;
    // As main does: the signal is heard by the watcher, and taken here as an application would.
    fw::note_termination_signals();
    fw::detail::set_termination_target([] { fw::detail::termination_taken(); });
    EndingPages pages(short_backoff());
    bool first_loads = false;
    bool said = false;
    bool still_loading = true;
    tavrin::test::run_with_driver(
        *pages.backend, [&] { pages.open_both(); },
        [&] {
            first_loads = pages.drawn(1);
            if (!first_loads) return;
            // The desktop ends the session: the program hears SIGTERM as its web process goes.
            ::kill(::getpid(), SIGTERM);
            if (!pages.end_process()) return;
            said = tavrin::test::eventually(
                [&] { return log.lines_with(fw::log::Level::Info, "its web process ended during the shut-down") == 2; },
                kDeadline, 10ms);
            still_loading = pages.loading();
        });
    pages.backend.reset();
    fw::detail::set_termination_target({});

    ASSERT_TRUE(first_loads) << "the pages never drew";
    EXPECT_TRUE(said) << "the end during the shut-down was not told as such";
    EXPECT_EQ(log.errors_with("its web process ended"), 0u) << "an end during the shut-down was told as a crash";
    EXPECT_FALSE(still_loading) << "a page was loaded again during the shut-down";
    EXPECT_EQ(pages.host.drawn("first"), 1u);
}

// The state letter of /proc/<pid>/stat, or none once the process is gone (reaped).
std::optional<char> process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return std::nullopt;
    return line[name_end + 2];
}

TEST(WebProcessEndTest, ChildrenAnEarlierImageLeftAreReapedWhenTheyEnd) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    // As a restart in place leaves them: children this image never started and knows nothing of.
    const pid_t early = ::fork();
    ASSERT_GE(early, 0);
    if (early == 0) ::_exit(0);
    const pid_t later = ::fork();
    ASSERT_GE(later, 0);
    if (later == 0) {
        ::usleep(300 * 1000);
        ::_exit(0);
    }
    ASSERT_TRUE(tavrin::test::eventually([&] { return process_state(early) == 'Z'; }, kDeadline, 10ms))
        << "the first child never ended";
    fw::gtk::reap_inherited_children();
    EndingHost host;
    auto backend = fw::gtk::make_backend();
    backend->attach(&host);
    bool reaped = false;
    tavrin::test::run_with_driver(*backend, [] {}, [&] {
        reaped = tavrin::test::eventually([&] { return !process_state(early) && !process_state(later); }, kDeadline,
                                          10ms);
    });
    backend.reset();
    EXPECT_TRUE(reaped) << "a child was left a zombie: " << process_state(early).value_or('-')
                        << process_state(later).value_or('-');
}

}  // namespace
