// A web process that ends: each window it drew says so in one error line and loads its page
// again as a new document, whose bridge answers as at the first load; the third end within a
// minute is said and the page is left.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/log.hpp"
#include "page_test_harness.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;

constexpr auto kDeadline = 30s;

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
    std::size_t errors_with(const std::string& text) const {
        std::size_t found = 0;
        for (const auto& record : sink_->records())
            found += record.level == fw::log::Level::Error && record.message.find(text) != std::string::npos;
        return found;
    }

private:
    std::shared_ptr<fw::log::Sink> previous_;
    std::shared_ptr<fw::log::MemorySink> sink_;
};

TEST(WebProcessEndTest, EachPageIsLoadedAgainUntilItsProcessEndsThreeTimesWithinAMinute) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    const LogCapture log;
    EndingHost host;
    auto backend = fw::gtk::make_backend();
    backend->attach(&host);

    // The process both pages share ends; both have drawn `times` times once it is back.
    const auto end_process = [&] {
        return on_loop<bool>(*backend, [] {
            WebKitWebView* view = view_of("first");
            if (!view) return false;
            webkit_web_view_terminate_web_process(view);
            return true;
        });
    };
    const auto drawn_again = [&](std::size_t times) {
        return tavrin::test::eventually([&] { return host.drawn("first") >= times && host.drawn("second") >= times; },
                                        kDeadline, 10ms);
    };
    bool first_loads = false;
    bool reloaded_once = false;
    bool reloaded_twice = false;
    bool gave_up = false;
    bool still_loading = true;
    tavrin::test::run_with_driver(
        *backend,
        [&] {
            tavrin::test::open_window(*backend, tavrin::test::small_window("first", fw::WebviewUrl::app("first.html")));
            tavrin::test::open_window(*backend,
                                      tavrin::test::small_window("second", fw::WebviewUrl::app("second.html")));
        },
        [&] {
            first_loads = drawn_again(1);
            if (!first_loads || !end_process()) return;
            reloaded_once = drawn_again(2);
            if (!reloaded_once || !end_process()) return;
            reloaded_twice = drawn_again(3);
            if (!reloaded_twice || !end_process()) return;
            gave_up = tavrin::test::eventually(
                [&] { return log.errors_with("3 times within a minute: the page is not loaded again") == 2; },
                kDeadline, 10ms);
            // Had a load been asked for with the line, it would have started before this job runs.
            still_loading = on_loop<bool>(*backend, [] {
                return webkit_web_view_is_loading(view_of("first")) || webkit_web_view_is_loading(view_of("second"));
            });
        });
    backend.reset();

    ASSERT_TRUE(first_loads) << "the pages never drew";
    EXPECT_TRUE(reloaded_once) << "a page was not loaded again after its web process ended";
    EXPECT_TRUE(reloaded_twice) << "a page was not loaded again after its web process ended a second time";
    for (const char* label : {"first", "second"}) {
        EXPECT_EQ(log.errors_with(std::string("window ") + label +
                                  ": its web process ended (ended by the program); loading the page again"),
                  2u)
            << label;
    }
    EXPECT_TRUE(gave_up) << "the third end within a minute was not told";
    EXPECT_FALSE(still_loading) << "a page was loaded again after its third end within a minute";
    EXPECT_EQ(host.drawn("first"), 3u);
    EXPECT_EQ(host.drawn("second"), 3u);
}

}  // namespace
