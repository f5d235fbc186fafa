// How the backend's web views draw: the options choose the CPU for embedded pages, for outside
// pages, for both or for neither, and an embedded page drawn by the CPU still loads, runs its
// script and calls the host.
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
        if (path != "index.html") return std::nullopt;
        return fw::Asset{"text/html", "<!doctype html><meta charset=\"utf-8\"><body>drawn<script>" +
                                          tavrin::test::report_when_drawn("drawn", 1) + "</script>"};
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
    bool embedded_in_software;
    bool outside_in_software;
};

class WebViewDrawing : public ::testing::TestWithParam<DrawingCase> {};

TEST_P(WebViewDrawing, EachKindOfPageDrawsAsItsOptionSays) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    const DrawingCase& drawing = GetParam();
    // The test command switches compositing off for every page; here WebKit's own choice is
    // what the options are told apart from.
    const tavrin::test::ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
    fw::gtk::GtkBackendOptions options;
    options.embedded_pages_drawn_in_software = drawing.embedded_in_software;
    options.outside_pages_drawn_in_software = drawing.outside_in_software;
    DrawingHost host;
    auto backend = fw::gtk::make_backend(options);
    backend->attach(&host);

    std::map<std::string, std::optional<WebKitHardwareAccelerationPolicy>> policies;
    std::optional<WebKitHardwareAccelerationPolicy> webkit_default;
    std::optional<Json> drawn;
    tavrin::test::run_with_driver(
        *backend,
        [&] {
            tavrin::test::open_window(*backend, tavrin::test::small_window("embedded", fw::WebviewUrl::app("index.html")));
            tavrin::test::open_window(*backend, tavrin::test::small_window("outside", fw::WebviewUrl::external(kOutsideAddress)));
        },
        [&] {
            drawn = host.reports.wait([](const Json& report) { return report.contains("drawn"); }, kDeadline);
            // Both web views exist once the loop has started the held pages.
            tavrin::test::eventually(
                [&] {
                    std::promise<bool> looked;
                    backend->post([&] {
                        WebKitSettings* fresh = webkit_settings_new();
                        webkit_default = webkit_settings_get_hardware_acceleration_policy(fresh);
                        g_object_unref(fresh);
                        policies["embedded"] = policy_of("embedded");
                        policies["outside"] = policy_of("outside");
                        looked.set_value(policies["embedded"] && policies["outside"]);
                    });
                    return looked.get_future().get();
                },
                kDeadline, 10ms);
        });
    backend.reset();

    EXPECT_TRUE(drawn) << "the embedded page never reported that it had drawn";
    ASSERT_TRUE(policies["embedded"] && policies["outside"]) << "a window never got its web view";
    // WebKit's own choice (that of fresh settings), unless the options ask for the CPU.
    ASSERT_TRUE(webkit_default);
    ASSERT_NE(*webkit_default, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "the case could not tell the two apart";
    EXPECT_EQ(*policies["embedded"],
              drawing.embedded_in_software ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : *webkit_default);
    EXPECT_EQ(*policies["outside"],
              drawing.outside_in_software ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : *webkit_default);
}

INSTANTIATE_TEST_SUITE_P(Options, WebViewDrawing,
                         ::testing::Values(DrawingCase{"WebKitsChoice", false, false},
                                           DrawingCase{"EmbeddedPagesOnCpu", true, false},
                                           DrawingCase{"OutsidePagesOnCpu", false, true},
                                           DrawingCase{"AllPagesOnCpu", true, true}),
                         [](const ::testing::TestParamInfo<DrawingCase>& drawing) { return std::string(drawing.param.name); });

}  // namespace
