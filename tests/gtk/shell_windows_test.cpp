// The desktop shell's windows on a real X display under a real window manager: the pill and
// the toast keep their sizes whatever their pages hold, sit on every workspace above the rest
// without a taskbar entry, and never take the keyboard focus from the application being typed
// in, not even when clicked; the pages' window, onboarding, permission, dialog and os calls
// answer through the real bridge, and the welcome reaches the session's notification server.
// Every window comes back where it belongs at each show, whole inside the work area, at a
// scale of 1 and of 2.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "commands/mod.hpp"
#include "commands/toast.hpp"
#include "fake_notification_server.hpp"
#include "page_test_harness.hpp"
#include "x11_test_desktop.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/plugins.hpp"
#include "state/app_state.hpp"
#include "state/floating_window.hpp"
#include "state/window_manager.hpp"
#include "support/eventually.hpp"
#include "support/scoped_test_env.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;
using fw::gtk::testing::click_at;
using fw::gtk::testing::window_manager_running;
using tavrin::test::eventually;

// Each look asks the X server (or runs a command), so it looks less often.
constexpr std::chrono::milliseconds kDeadline = 20s;
constexpr std::chrono::milliseconds kPoll = 20ms;

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (size_t n = ::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The client window with exactly this title, as the window manager lists it.
std::string window_id(const std::string& title) {
    std::istringstream ids(output_of("xdotool search --name '^" + title + "$' 2>/dev/null"));
    std::string id;
    ids >> id;
    return id;
}

std::optional<std::pair<int, int>> inner_size(const std::string& id) {
    const std::string info = output_of("xwininfo -id " + id + " 2>/dev/null");
    auto number_after = [&](const std::string& key) -> std::optional<int> {
        auto at = info.find(key);
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(info.substr(at + key.size()));
    };
    auto width = number_after("Width: ");
    auto height = number_after("Height: ");
    if (!width || !height) return std::nullopt;
    return std::make_pair(*width, *height);
}

std::pair<int, int> absolute_corner(const std::string& id) {
    const std::string info = output_of("xwininfo -id " + id + " 2>/dev/null");
    auto value = [&](const std::string& key) {
        auto at = info.find(key);
        return at == std::string::npos ? 0 : std::stoi(info.substr(at + key.size()));
    };
    return {value("Absolute upper-left X:  "), value("Absolute upper-left Y:  ")};
}

std::string property(const std::string& id, const std::string& name) {
    return output_of("xprop -id " + id + " " + name + " 2>/dev/null");
}

bool viewable(const std::string& id) {
    return output_of("xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos;
}

// A window's frame as X has it: the client's place and size widened by the margins the
// window manager announces (_NET_FRAME_EXTENTS: left, right, top, bottom), in screen pixels.
struct Frame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& frame) {
    return out << frame.width << "x" << frame.height << " at " << frame.x << "," << frame.y;
}

std::optional<Frame> frame_of(const std::string& id) {
    if (id.empty() || !viewable(id)) return std::nullopt;
    const auto size = inner_size(id);
    if (!size) return std::nullopt;
    const auto [x, y] = absolute_corner(id);
    int margins[4] = {0, 0, 0, 0};
    const std::string extents = property(id, "_NET_FRAME_EXTENTS");
    if (auto at = extents.find("= "); at != std::string::npos) {
        std::istringstream numbers(extents.substr(at + 2));
        char comma = 0;
        numbers >> margins[0] >> comma >> margins[1] >> comma >> margins[2] >> comma >> margins[3];
    }
    return Frame{x - margins[0], y - margins[2], size->first + margins[0] + margins[1],
                 size->second + margins[2] + margins[3]};
}

// The root window's work area of the first desktop (_NET_WORKAREA), in screen pixels.
std::optional<Frame> work_area() {
    const std::string area = output_of("xprop -root _NET_WORKAREA 2>/dev/null");
    const auto at = area.find("= ");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream numbers(area.substr(at + 2));
    Frame found;
    char comma = 0;
    if (!(numbers >> found.x >> comma >> found.y >> comma >> found.width >> comma >> found.height)) return std::nullopt;
    return found;
}

bool inside(const Frame& frame, const Frame& area) {
    return frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
           frame.y + frame.height <= area.y + area.height;
}

// The Motif functions the window tells the window manager it allows (the second number).
std::optional<unsigned long> motif_functions(const std::string& id) {
    const std::string hints = property(id, "_MOTIF_WM_HINTS");
    const auto comma = hints.find(", ");
    if (comma == std::string::npos) return std::nullopt;
    return std::stoul(hints.substr(comma + 2), nullptr, 16);
}

// Pages far taller and wider than their windows: the windows must not grow with them.
std::string tall_page(const std::string& name) {
    return "<!doctype html><html><head><title>" + name +
           "</title></head><body style=\"margin:0\"><div style=\"width:700px;height:900px\">" + name +
           "</div><script>"
           "document.addEventListener('mousedown', () => window.__TAVRIN__.invoke('report', {step: 'clicked', page: '" +
           name +
           "'}));"
           "window.addEventListener('load', () => window.__TAVRIN__.invoke('report', {step: 'loaded', page: '" +
           name + "'}));</script></body></html>";
}

// The reports of the pages and the answers of their calls, for the driver thread.
class Reports : public tavrin::test::Reports {
public:
    std::optional<Json> wait(const std::function<bool(const Json&)>& match) {
        return tavrin::test::Reports::wait(match, kDeadline);
    }
    bool loaded(const std::string& page) {
        return wait([&](const Json& r) { return r.value("step", "") == "loaded" && r.value("page", "") == page; })
            .has_value();
    }
    bool clicked(const std::string& page) {
        return wait([&](const Json& r) { return r.value("step", "") == "clicked" && r.value("page", "") == page; })
            .has_value();
    }
};

class ShellWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
        if (!window_manager_running()) {
            if (getenv("TAVRIN_REQUIRE_WM")) FAIL() << "no window manager runs on this display";
            GTEST_SKIP() << "no window manager runs on this display (scripts/test starts one)";
        }
    }

    // The application's own declared windows and command table with test pages; `scenario`
    // runs on a thread of its own while the loop runs here, and the loop ends with it.
    void run(std::function<void(fw::AppHandle&)> scenario) {
        fw::AppContext context = tavrin::build_app_context();
        std::map<std::string, std::string> pages = {{"index.html", tall_page("dashboard")},
                                                    {"onboarding.html", tall_page("onboarding")},
                                                    {"pill.html", tall_page("pill")},
                                                    {"toast.html", tall_page("toast")}};
        context.assets = [pages](const std::string& path) -> std::optional<fw::Asset> {
            std::string key = path;
            while (!key.empty() && key.front() == '/') key.erase(key.begin());
            auto found = pages.find(key);
            if (found == pages.end()) return std::nullopt;
            return fw::Asset{"text/html; charset=utf-8", found->second};
        };
        fw::AppBuilder builder(fw::gtk::make_backend());
        builder.store_directory(data_)
            .plugin(fw::plugins::os_info())
            .plugin(fw::plugins::dialog())
            .plugin(fw::plugins::notification())
            .invoke_handler([this](fw::AppHandle& app, fw::Invoke& call) {
                return tavrin::test::take_report(reports_, call) || tavrin::commands::invoke_handler(app, call);
            });
        tavrin::test::run_with_driver(builder, std::move(context), nullptr, scenario);
    }

    // Calls a command from the dashboard's page; the answer as the page saw it.
    Json call_from_page(fw::AppHandle& app, const std::string& command, const Json& args = Json::object()) {
        const std::string id = std::to_string(++calls_);
        const std::string script = "window.__TAVRIN__.invoke(" + Json(command).dump() + ", " + args.dump() +
                                   ").then(r => window.__TAVRIN__.invoke('report', {step: 'answer', id: '" + id +
                                   "', ok: true, value: r === undefined ? null : r}), e => "
                                   "window.__TAVRIN__.invoke('report', {step: 'answer', id: '" +
                                   id + "', ok: false, value: String(e)}));";
        auto dashboard = app.get_window("dashboard");
        if (!dashboard || !dashboard->eval(script)) return Json{{"ok", false}, {"value", "no dashboard"}};
        auto answer =
            reports_.wait([&](const Json& r) { return r.value("step", "") == "answer" && r.value("id", "") == id; });
        if (!answer) return Json{{"ok", false}, {"value", "no answer to " + command}};
        return Json{{"ok", answer->at("ok")}, {"value", answer->at("value")}};
    }

    // Shows and hides the pill, the toast, the onboarding and the dashboard several times, as a
    // run of voice actions and a user's visits do, and checks each frame as X reports it after
    // every show: the pill where its Part puts it, the toast centred just above it, the other
    // two centred; each whole inside the work area.
    void check_every_show(fw::AppHandle& app) {
        const auto monitor = app.primary_monitor();
        ASSERT_TRUE(monitor.has_value());
        const auto area = work_area();
        ASSERT_TRUE(area.has_value()) << "the window manager announced no work area";
        const double scale = monitor->scale_factor;
        // In logical pixels, as the Parts count: the pill's default place, kept inside the area.
        const double width = monitor->size.width / scale;
        const double height = monitor->size.height / scale;
        const auto physical = [&](double x, double y, double w, double h) {
            return Frame{static_cast<int>(x * scale), static_cast<int>(y * scale), static_cast<int>(w * scale),
                         static_cast<int>(h * scale)};
        };
        const double area_bottom = (area->y + area->height) / scale;
        const double area_right = (area->x + area->width) / scale;
        const double pill_x = std::clamp((width - 120) / 2, area->x / scale, area_right - 120);
        const double pill_y = std::clamp(height - 70, area->y / scale, area_bottom - 50);
        const Frame pill_frame = physical(pill_x, pill_y, 120, 50);
        const Frame toast_frame = physical(pill_x + 60 - 200, pill_y - 6 - 48, 400, 48);
        const Frame two_line_toast = physical(pill_x + 60 - 200, pill_y - 6 - 68, 400, 68);

        // Made where the program makes it: over the pill's unclamped default place.
        auto toast = app.create_window(tavrin::floating_window_options(
            "toast", "toast.html", "Feedback", 400, 48, fw::LogicalPosition{(width - 120) / 2 - 140, height - 70 - 54}));
        ASSERT_TRUE(toast.ok()) << toast.error();
        const Json ok_null = {{"ok", true}, {"value", nullptr}};
        std::optional<Frame> seen;
        const auto frame_becomes = [&](const std::string& title, const Frame& wanted) {
            return eventually([&] { return (seen = frame_of(window_id(title))) == wanted; }, kDeadline, kPoll);
        };
        for (int round = 1; round <= 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_EQ(call_from_page(app, "show_pill_widget"), ok_null);
            EXPECT_TRUE(frame_becomes("Recording", pill_frame)) << "pill: " << (seen ? *seen : Frame{});
            // A voice action's toast, and its page asking for a second line and back.
            tavrin::show_toast_with_message(app, "info", "Working on it", 60000);
            EXPECT_TRUE(frame_becomes("Feedback", toast_frame)) << "toast: " << (seen ? *seen : Frame{});
            EXPECT_EQ(call_from_page(app, "set_toast_window_height", {{"height", 68}}), ok_null);
            EXPECT_TRUE(frame_becomes("Feedback", two_line_toast)) << "two lines: " << (seen ? *seen : Frame{});
            EXPECT_EQ(call_from_page(app, "set_toast_window_height", {{"height", 48}}), ok_null);
            EXPECT_TRUE(frame_becomes("Feedback", toast_frame)) << "one line: " << (seen ? *seen : Frame{});
            EXPECT_EQ(call_from_page(app, "hide_toast_window"), ok_null);
            EXPECT_TRUE(eventually([&] { return !frame_of(window_id("Feedback")); }, kDeadline, kPoll));
            // The next action's first message may size the hidden window before it is shown, or
            // find it the right size already and leave it alone.
            if (round % 2 == 0) {
                EXPECT_EQ(call_from_page(app, "set_toast_window_height", {{"height", 48}}), ok_null);
            }
            ASSERT_EQ(call_from_page(app, "hide_pill_widget"), ok_null);
            EXPECT_TRUE(eventually([&] { return !frame_of(window_id("Recording")); }, kDeadline, kPoll));
        }

        const auto centred_inside = [&](const std::string& title) {
            return eventually(
                [&] {
                    seen = frame_of(window_id(title));
                    if (!seen || !inside(*seen, *area)) return false;
                    const int slack = static_cast<int>(scale) + 1;
                    return std::abs(seen->x - (area->x + (area->width - seen->width) / 2)) <= slack &&
                           std::abs(seen->y - (area->y + (area->height - seen->height) / 2)) <= slack;
                },
                kDeadline, kPoll);
        };
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("onboarding, round " + std::to_string(round));
            ASSERT_EQ(call_from_page(app, "show_onboarding_window"), ok_null);
            EXPECT_TRUE(centred_inside("Tavrin Setup")) << (seen ? *seen : Frame{}) << " in " << *area;
            ASSERT_TRUE(app.get_window("onboarding")->hide().ok());
            EXPECT_TRUE(eventually([&] { return !frame_of(window_id("Tavrin Setup")); }, kDeadline, kPoll));
        }
        // The dashboard comes back where it was each time.
        std::optional<Frame> first;
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("dashboard, round " + std::to_string(round));
            ASSERT_TRUE(app.get_window("dashboard")->show().ok());
            if (!first) {
                EXPECT_TRUE(centred_inside("Tavrin")) << (seen ? *seen : Frame{}) << " in " << *area;
                first = seen;
            } else {
                EXPECT_TRUE(frame_becomes("Tavrin", *first)) << (seen ? *seen : Frame{});
            }
            ASSERT_TRUE(app.get_window("dashboard")->hide().ok());
            EXPECT_TRUE(eventually([&] { return !frame_of(window_id("Tavrin")); }, kDeadline, kPoll));
        }
        // The main window as the program makes it (a local page stands in for the web
        // application), shown, centred and focused by "Go to dashboard" right after its show.
        fw::WindowOptions main;
        main.label = "main";
        main.url = fw::WebviewUrl::app("index.html");
        main.title = "Main";
        main.width = 1200;
        main.height = 800;
        main.min_width = 800;
        main.min_height = 600;
        main.center = true;
        main.visible = false;
        ASSERT_TRUE(app.create_window(main).ok());
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("main window, round " + std::to_string(round));
            ASSERT_EQ(call_from_page(app, "complete_onboarding"), ok_null);
            EXPECT_TRUE(centred_inside("Main")) << (seen ? *seen : Frame{}) << " in " << *area;
            ASSERT_TRUE(app.get_window("main")->hide().ok());
            EXPECT_TRUE(eventually([&] { return !frame_of(window_id("Main")); }, kDeadline, kPoll));
        }
    }

    Reports reports_;
    tavrin::test::TempDir temp_{"tavrin-shell"};
    const std::filesystem::path data_ = temp_.path();
    int calls_ = 0;
};

// A GTK window with a text entry that holds the keyboard focus, as the user's editor would.
struct FocusTarget {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
};

bool entry_has_focus(fw::AppHandle& app, const FocusTarget& target) {
    return app.run_on_main(
        [&] { return gtk_window_is_active(GTK_WINDOW(target.window)) && gtk_widget_has_focus(target.entry); });
}

TEST_F(ShellWindowsTest, ThePillFloatsOverEveryWorkspaceWithoutTakingTheFocusAndKeepsItsSize) {
    run([this](fw::AppHandle& app) {
        ASSERT_TRUE(reports_.loaded("dashboard"));
        FocusTarget target = app.run_on_main([] {
            FocusTarget made;
            made.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(made.window), "Editor");
            gtk_window_set_default_size(GTK_WINDOW(made.window), 400, 200);
            made.entry = gtk_entry_new();
            gtk_container_add(GTK_CONTAINER(made.window), made.entry);
            gtk_widget_show_all(made.window);
            gtk_window_present(GTK_WINDOW(made.window));
            gtk_widget_grab_focus(made.entry);
            return made;
        });
        ASSERT_TRUE(eventually([&] { return entry_has_focus(app, target); }, kDeadline, kPoll))
            << "the editor never got the focus";

        const Json shown = call_from_page(app, "show_pill_widget");
        ASSERT_EQ(shown, (Json{{"ok", true}, {"value", nullptr}}));
        ASSERT_TRUE(reports_.loaded("pill"));
        std::string pill;
        ASSERT_TRUE(eventually([&] { return !(pill = window_id("Recording")).empty(); }, kDeadline, kPoll));

        EXPECT_TRUE(eventually([&] { return inner_size(pill) == std::make_pair(120, 50); }, kDeadline, kPoll))
            << output_of("xwininfo -id " + pill);
        EXPECT_TRUE(eventually(
            [&] {
                const std::string now = property(pill, "_NET_WM_STATE");
                return now.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
                       now.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
            },
            kDeadline, kPoll))
            << property(pill, "_NET_WM_STATE");
        // On every workspace: the desktop number that means all of them.
        EXPECT_TRUE(
            eventually([&] { return property(pill, "_NET_WM_DESKTOP").find("= 4294967295") != std::string::npos; },
                       kDeadline, kPoll))
            << property(pill, "_NET_WM_DESKTOP");
        EXPECT_TRUE(entry_has_focus(app, target)) << "showing the pill took the focus";

        const auto [x, y] = absolute_corner(pill);
        click_at(x + 60, y + 25);
        ASSERT_TRUE(reports_.clicked("pill")) << "the click never reached the pill";
        EXPECT_TRUE(entry_has_focus(app, target)) << "clicking the pill took the focus";

        // The toast under the same rules, and both sizes still hold once both pages are shown.
        auto toast = app.create_window(
            tavrin::floating_window_options("toast", "toast.html", "Feedback", 400, 48, fw::LogicalPosition{760, 950}));
        ASSERT_TRUE(toast.ok()) << toast.error();
        ASSERT_TRUE(toast.value().show().ok());
        ASSERT_TRUE(reports_.loaded("toast"));
        std::string toast_id;
        ASSERT_TRUE(eventually([&] { return !(toast_id = window_id("Feedback")).empty(); }, kDeadline, kPoll));
        EXPECT_TRUE(eventually([&] { return inner_size(toast_id) == std::make_pair(400, 48); }, kDeadline, kPoll))
            << output_of("xwininfo -id " + toast_id);
        EXPECT_TRUE(inner_size(pill) == std::make_pair(120, 50)) << output_of("xwininfo -id " + pill);
        EXPECT_TRUE(entry_has_focus(app, target)) << "showing the toast took the focus";

        // On another workspace the editor is gone from the screen and the pill is still there.
        const std::string editor = window_id("Editor");
        (void)output_of("xdotool set_desktop 2");
        EXPECT_TRUE(eventually([&] { return !viewable(editor); }, kDeadline, kPoll)) << "the workspace never changed";
        EXPECT_TRUE(viewable(pill)) << "the pill stayed behind on the first workspace";
        (void)output_of("xdotool set_desktop 0");
    });
}

TEST_F(ShellWindowsTest, TheDeclaredWindowsAreFixedAndRefuseMinimizeAndMaximize) {
    run([this](fw::AppHandle& app) {
        ASSERT_TRUE(reports_.loaded("dashboard"));
        ASSERT_TRUE(app.get_window("dashboard")->show().ok());
        std::string dashboard;
        ASSERT_TRUE(eventually([&] { return !(dashboard = window_id("Tavrin")).empty(); }, kDeadline, kPoll));
        EXPECT_TRUE(eventually([&] { return inner_size(dashboard) == std::make_pair(900, 700); }, kDeadline, kPoll))
            << output_of("xwininfo -id " + dashboard);
        std::string actions;
        ASSERT_TRUE(eventually(
            [&] {
                actions = property(dashboard, "_NET_WM_ALLOWED_ACTIONS");
                return actions.find("_NET_WM_ACTION_CLOSE") != std::string::npos;
            },
            kDeadline, kPoll))
            << actions;
        EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
        EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << actions;
        // Told as the list of what is allowed (move, close), the form every window manager reads.
        constexpr unsigned long kMove = 0x4, kClose = 0x20;
        EXPECT_EQ(motif_functions(dashboard), kMove | kClose) << property(dashboard, "_MOTIF_WM_HINTS");

        // openbox offers minimize to every normal window whatever the hints say; asked to, it
        // minimizes a window that allows it, and the dashboard comes straight back.
        app.run_on_main([] {
            GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(other), "Other");
            gtk_window_set_default_size(GTK_WINDOW(other), 300, 200);
            gtk_widget_show_all(other);
        });
        std::string other;
        ASSERT_TRUE(
            eventually([&] { return !(other = window_id("Other")).empty() && viewable(other); }, kDeadline, kPoll));
        (void)output_of("xdotool windowminimize " + dashboard + " windowminimize " + other);
        // The window manager handles the requests in order: once the other window is minimized
        // it has minimized the dashboard too.
        ASSERT_TRUE(eventually([&] { return !viewable(other); }, kDeadline, kPoll)) << "openbox minimized nothing";
        EXPECT_TRUE(eventually([&] { return viewable(dashboard); }, kDeadline, kPoll))
            << "the dashboard stayed minimized";
    });
}

TEST_F(ShellWindowsTest, ThePagesCallsAnswerThroughTheBridge) {
    fw::gtk::testing::FakeNotificationServer notifications;
    run([&](fw::AppHandle& app) {
        ASSERT_TRUE(reports_.loaded("dashboard"));
        struct Case {
            const char* command;
            Json args;
            Json answer;
        };
        const Json ok_null = {{"ok", true}, {"value", nullptr}};
        const Json ok_true = {{"ok", true}, {"value", true}};
        const Case cases[] = {
            {"check_microphone_permission", Json::object(), ok_true},
            {"request_microphone_permission", Json::object(), ok_true},
            {"check_accessibility_permission", Json::object(), ok_true},
            {"request_accessibility_permission", Json::object(), ok_true},
            {"test_automation_permission", Json::object(), ok_true},
            {"request_notification_permission", Json::object(), ok_true},
            {"plugin:os|os_type", Json::object(), {{"ok", true}, {"value", "linux"}}},
            {"show_pill_widget", Json::object(), ok_null},
            {"hide_pill_widget", Json::object(), ok_null},
            {"close_pill_widget", Json::object(), ok_null},
            {"close_pill_widget", Json::object(), ok_null},
            {"focus_main_window", Json::object(), ok_null},
            {"complete_onboarding", Json::object(), ok_null},
            {"show_onboarding_window", Json::object(), ok_null},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command);
            EXPECT_EQ(call_from_page(app, c.command, c.args), c.answer);
        }
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& seen : notifications.seen()) {
                    if (seen.summary == "Tavrin is ready!" && seen.body == "You'll receive notifications here.")
                        return true;
                }
                return false;
            },
            kDeadline, kPoll))
            << "the welcome never reached the notification server";
        // Completed, then re-created by the reset: 800 x 600, titled for the setup.
        std::string wizard;
        ASSERT_TRUE(eventually([&] { return !(wizard = window_id("Tavrin Setup")).empty(); }, kDeadline, kPoll));
        EXPECT_TRUE(eventually([&] { return inner_size(wizard) == std::make_pair(800, 600); }, kDeadline, kPoll))
            << output_of("xwininfo -id " + wizard);
    });
}

// A panel along the bottom of the screen that windows must keep clear of, as a desktop's
// taskbar is: a dock window with its strut (in screen pixels). Main thread only.
GtkWidget* bottom_panel(int screen_width, int screen_height, int height) {
    GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(panel), "Panel");
    gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
    const int scale = gtk_widget_get_scale_factor(panel);
    gtk_window_set_default_size(GTK_WINDOW(panel), screen_width / scale, height / scale);
    gtk_window_move(GTK_WINDOW(panel), 0, (screen_height - height) / scale);
    gtk_window_stick(GTK_WINDOW(panel));
    gtk_widget_realize(panel);
    // left, right, top, bottom, then the start and end of each along its edge.
    const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_width - 1};
    gdk_property_change(gtk_widget_get_window(panel), gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(strut), 12);
    gtk_widget_show(panel);
    return panel;
}

TEST_F(ShellWindowsTest, EveryWindowComesBackWhereItBelongsAtEachShow) {
    run([this](fw::AppHandle& app) {
        ASSERT_TRUE(reports_.loaded("dashboard"));
        check_every_show(app);
    });
}

TEST_F(ShellWindowsTest, WindowsStayWholeInsideASmallWorkArea) {
    run([this](fw::AppHandle& app) {
        ASSERT_TRUE(reports_.loaded("dashboard"));
        const auto monitor = app.primary_monitor();
        ASSERT_TRUE(monitor.has_value());
        const int width = static_cast<int>(monitor->size.width);
        const int height = static_cast<int>(monitor->size.height);
        // Leaves less height than the onboarding window and its frame ask for (openbox takes
        // struts of up to half the screen).
        const int panel = height - 600;
        GtkWidget* dock = app.run_on_main([&] { return bottom_panel(width, height, panel); });
        ASSERT_TRUE(eventually([&] { return work_area() == Frame{0, 0, width, height - panel}; }, kDeadline, kPoll))
            << output_of("xprop -root _NET_WORKAREA");
        check_every_show(app);
        app.run_on_main([dock] { gtk_widget_destroy(dock); });
    });
}

// GDK reads the scale once, when it opens the display: this case needs a process of its own,
// as ctest gives it.
class ScaledShellWindowsTest : public ShellWindowsTest {
protected:
    void SetUp() override {
        ::setenv("GDK_SCALE", "2", 1);
        ShellWindowsTest::SetUp();
    }
};

TEST_F(ScaledShellWindowsTest, WindowsAtAScaleOfTwoStayWholeOnTheScreen) {
    run([this](fw::AppHandle& app) {
        ASSERT_TRUE(reports_.loaded("dashboard"));
        const auto monitor = app.primary_monitor();
        ASSERT_TRUE(monitor.has_value());
        if (monitor->scale_factor != 2) GTEST_SKIP() << "GTK was opened at another scale earlier in this process";
        check_every_show(app);
    });
}

TEST_F(ShellWindowsTest, AQuestionShowsThePagesTitleKindAndLabels) {
    run([this](fw::AppHandle& app) {
        ASSERT_TRUE(reports_.loaded("dashboard"));
        struct Seen {
            std::string title;
            GtkMessageType type = GTK_MESSAGE_OTHER;
            std::vector<std::string> buttons;
        };
        std::optional<Seen> seen;
        std::thread answerer([&] {
            (void)eventually(
                [&] {
                    seen = app.run_on_main([]() -> std::optional<Seen> {
                        GList* toplevels = gtk_window_list_toplevels();
                        std::optional<Seen> found;
                        for (GList* item = toplevels; item; item = item->next) {
                            if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
                                continue;
                            GtkWidget* dialog = GTK_WIDGET(item->data);
                            Seen now;
                            now.title = gtk_window_get_title(GTK_WINDOW(dialog));
                            g_object_get(dialog, "message-type", &now.type, nullptr);
                            for (const gint response : {GTK_RESPONSE_NO, GTK_RESPONSE_YES}) {
                                GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
                                if (button && GTK_IS_BUTTON(button))
                                    now.buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
                            }
                            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
                            found = now;
                            break;
                        }
                        g_list_free(toplevels);
                        return found;
                    });
                    return seen.has_value();
                },
                kDeadline, kPoll);
        });
        const Json answer = call_from_page(app, "plugin:dialog|ask",
                                           {{"message", "This action cannot be undone."},
                                            {"title", "Reset App Data"},
                                            {"kind", "warning"},
                                            {"yesButtonLabel", "Reset Everything"},
                                            {"noButtonLabel", "Cancel"}});
        answerer.join();
        EXPECT_EQ(answer, (Json{{"ok", true}, {"value", true}}));
        ASSERT_TRUE(seen.has_value()) << "no dialog appeared";
        EXPECT_EQ(seen->title, "Reset App Data");
        EXPECT_EQ(seen->type, GTK_MESSAGE_WARNING);
        EXPECT_EQ(seen->buttons, (std::vector<std::string>{"Cancel", "Reset Everything"}));
    });
}

}  // namespace
