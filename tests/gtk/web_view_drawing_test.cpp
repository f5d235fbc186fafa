// How the backend's web views draw: WebKit's own choice, outside pages on the CPU, or every page
// on the CPU as the program asks; in each, two embedded pages that share their web process (as
// the program's do) load, run their script and call the host, on a display with GLX.
// WebKit reads its compositing switch once per process: each case runs in a process of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "../support/scoped_test_env.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "page_test_harness.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;

constexpr auto kDeadline = 20s;
// Nothing listens there: the outside window's page fails, its web view stays.
constexpr const char* kOutsideAddress = "http://127.0.0.1:9/";

class DrawingHost final : public tavrin::test::PageOnlyHost {
public:
    void page_invoke(fw::Invoke call) override {
        if (tavrin::test::take_report(reports, call)) return;
        call.resolver.reject("unknown command " + call.command);
    }
    std::optional<fw::Asset> asset(const std::string& path) override {
        const std::string key = path == "index.html" ? "drawn" : path == "second.html" ? "second" : "";
        if (key.empty()) return std::nullopt;
        return fw::Asset{"text/html", "<!doctype html><meta charset=\"utf-8\"><body>drawn<script>" +
                                          tavrin::test::report_when_drawn(key, 1) + "</script>"};
    }
    tavrin::test::Reports reports;
};

// The hardware-acceleration policy of the web view in the window titled `title`; nothing while
// the window has no web view yet. Main thread only.
std::optional<WebKitHardwareAccelerationPolicy> policy_of(const std::string& title) {
    std::optional<WebKitHardwareAccelerationPolicy> policy;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* shown = gtk_window_get_title(window);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (!shown || title != shown || !child || !WEBKIT_IS_WEB_VIEW(child)) continue;
        policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)));
    }
    g_list_free(toplevels);
    return policy;
}

struct DrawingCase {
    const char* name;
    // As the program starts: every page on the CPU.
    bool all_on_cpu;
    bool outside_in_software;
};

class WebViewDrawing : public ::testing::TestWithParam<DrawingCase> {};

TEST_P(WebViewDrawing, EachKindOfPageDrawsAsItsOptionSays) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    const DrawingCase& drawing = GetParam();
    // The GTK cases draw as the program does (every page on the CPU); here WebKit's own choice
    // is what the options are told apart from, so each case starts from it.
    const tavrin::test::ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
    if (drawing.all_on_cpu) fw::gtk::draw_pages_on_the_cpu();
    fw::gtk::GtkBackendOptions options;
    options.outside_pages_drawn_in_software = drawing.outside_in_software;
    DrawingHost host;
    auto backend = fw::gtk::make_backend(options);
    backend->attach(&host);

    std::map<std::string, std::optional<WebKitHardwareAccelerationPolicy>> policies;
    std::optional<WebKitHardwareAccelerationPolicy> webkit_default;
    std::optional<Json> drawn;
    std::optional<Json> second_drawn;
    tavrin::test::run_with_driver(
        *backend,
        [&] {
            tavrin::test::open_window(*backend,
                                      tavrin::test::small_window("embedded", fw::WebviewUrl::app("index.html")));
            // Made second, it shares the first one's web process.
            tavrin::test::open_window(*backend,
                                      tavrin::test::small_window("second", fw::WebviewUrl::app("second.html")));
            tavrin::test::open_window(*backend,
                                      tavrin::test::small_window("outside", fw::WebviewUrl::external(kOutsideAddress)));
        },
        [&] {
            drawn = host.reports.wait([](const Json& report) { return report.contains("drawn"); }, kDeadline);
            second_drawn = host.reports.wait([](const Json& report) { return report.contains("second"); }, kDeadline);
            // Both web views exist once the loop has started the held pages.
            tavrin::test::eventually(
                [&] {
                    std::promise<bool> looked;
                    backend->post([&] {
                        WebKitSettings* fresh = webkit_settings_new();
                        webkit_default = webkit_settings_get_hardware_acceleration_policy(fresh);
                        g_object_unref(fresh);
                        for (const char* title : {"embedded", "second", "outside"}) policies[title] = policy_of(title);
                        looked.set_value(policies["embedded"] && policies["second"] && policies["outside"]);
                    });
                    return looked.get_future().get();
                },
                kDeadline, 10ms);
        });
    backend.reset();

    EXPECT_TRUE(drawn) << "the first embedded page never reported that it had drawn";
    EXPECT_TRUE(second_drawn) << "the embedded page beside it never reported that it had drawn";
    ASSERT_TRUE(policies["embedded"] && policies["second"] && policies["outside"]) << "a window never got its web view";
    ASSERT_TRUE(webkit_default);
    if (drawing.all_on_cpu) {
        EXPECT_EQ(*webkit_default, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "compositing was not switched off";
        for (const char* title : {"embedded", "second", "outside"})
            EXPECT_EQ(*policies[title], WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << title;
        return;
    }
    // WebKit's own choice (that of fresh settings), unless the options ask for the CPU.
    ASSERT_NE(*webkit_default, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "the case could not tell the two apart";
    EXPECT_EQ(*policies["embedded"], *webkit_default);
    EXPECT_EQ(*policies["second"], *webkit_default);
    EXPECT_EQ(*policies["outside"],
              drawing.outside_in_software ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : *webkit_default);
}

INSTANTIATE_TEST_SUITE_P(Options, WebViewDrawing,
                         ::testing::Values(DrawingCase{"WebKitsChoice", false, false},
                                           DrawingCase{"OutsidePagesOnCpu", false, true},
                                           DrawingCase{"AllPagesOnCpuAsTheProgramDraws", true, false}),
                         [](const ::testing::TestParamInfo<DrawingCase>& drawing) {
                             return std::string(drawing.param.name);
                         });

}  // namespace
