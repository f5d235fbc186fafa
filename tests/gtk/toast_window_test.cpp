// The toast window as the program ships it (embedded page, command table, window options) in
// WebKitGTK under Xvfb: a text of one line keeps the window at 400×48; a longer one makes the
// page ask for more height, and the window grows upwards, with its width and bottom edge kept,
// until the whole text fits in up to three lines; a longer text ends after three lines. Each
// look is saved as a PNG in the build folder and read back: no line of the text and no part of
// the bar touches the window's top or bottom edge.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "commands/mod.hpp"
#include "commands/toast_window_size.hpp"
#include "content_security_policy.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/image.hpp"
#include "page_test_harness.hpp"
#include "state/floating_window.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/scoped_test_env.hpp"
#include "violation_probe.hpp"
#include "web_view_snapshot.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;
using tavrin::test::eventually;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kDeadline = 20s;
constexpr std::chrono::milliseconds kPoll = 50ms;
constexpr fw::LogicalPosition kToastPosition{760, 950};

constexpr const char* kReadScript = R"JS(
(() => {
  const text = document.querySelector('[data-testid="feedback-text"]');
  window.__TAVRIN__.invoke("report", {
    id: ID,
    text: text ? text.textContent : null,
    label: text ? text.getAttribute("aria-label") : null,
    clamped: text ? text.scrollHeight > text.clientHeight + 1 : false,
    lines: text ? Math.round(text.scrollHeight / parseFloat(getComputedStyle(text).lineHeight)) : 0,
    viewport: [window.innerWidth, window.innerHeight],
    violations: window.__violations || [],
  });
})();
)JS";

// Rows of the picture: where the bar is (any opaque pixel) and where the text is (bright
// pixels right of the label, separator and icon).
struct Rows {
    std::vector<bool> bar;
    std::vector<bool> text;
};

Rows read_rows(const fw::RgbaImage& image) {
    Rows rows{std::vector<bool>(image.height), std::vector<bool>(image.height)};
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* pixel = &image.rgba[(y * image.width + x) * 4];
            if (pixel[3] > 128) rows.bar[y] = true;
            if (x >= 110 && pixel[3] > 200 && pixel[0] > 200 && pixel[1] > 200 && pixel[2] > 200) rows.text[y] = true;
        }
    }
    return rows;
}

// Runs of consecutive text rows: the lines the picture shows.
int text_lines(const std::vector<bool>& text) {
    int lines = 0;
    for (std::size_t y = 0; y < text.size(); ++y) lines += text[y] && (y == 0 || !text[y - 1]) ? 1 : 0;
    return lines;
}

// A voice action's outcome of `words` words.
std::string outcome_of(int words) {
    const std::vector<std::string> all = {"Created", "the",     "invoice", "for",      "Acme",    "Corp",
                                          "emailed", "it",      "to",      "billing",  "and",     "scheduled",
                                          "a",       "call",    "for",     "Tuesday",  "at",      "ten",
                                          "with",    "the",     "account", "manager",  "and",     "finance"};
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (!text.empty()) text += ' ';
        text += all[static_cast<std::size_t>(i) % all.size()];
    }
    return text;
}

class ToastWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
        fs::create_directories(TAVRIN_SCREENSHOT_DIR);
    }

    // The program's toast window and command table over the embedded pages.
    void run(std::function<void(fw::AppHandle&)> scenario) {
        fw::AppContext context = tavrin::build_app_context();
        context.windows.clear();
        fw::AppBuilder builder(fw::gtk::make_backend());
        builder.store_directory(data_)
            .content_security_policy(tavrin::content_security_policy())
            .invoke_handler([this](fw::AppHandle& app, fw::Invoke& call) {
                return tavrin::test::take_report(reports_, call) || tavrin::commands::invoke_handler(app, call);
            });
        const auto create_toast = [](fw::AppHandle& app, tavrin::state::AppState&) {
            auto options = tavrin::floating_window_options("toast", "toast.html", "Feedback", tavrin::kToastWidth,
                                                           tavrin::kToastHeight, kToastPosition);
            options.initialization_scripts.push_back(tavrin::test::kViolationProbe);
            auto toast = app.create_window(std::move(options));
            ASSERT_TRUE(toast.ok()) << toast.error();
            ASSERT_TRUE(toast.value().show().ok());
        };
        tavrin::test::run_with_driver(builder, std::move(context), create_toast, scenario);
    }

    std::optional<Json> read(const fw::AppHandle& app) {
        auto toast = app.get_window("toast");
        const int id = ++reads_;
        if (!toast || !toast->eval(tavrin::test::numbered(kReadScript, "ID", id))) return std::nullopt;
        return reports_.wait([&](const Json& r) { return r.value("id", 0) == id; }, 2s);
    }

    // Sends the event until the page shows what it causes (its listeners come a moment after it
    // loads), then reads it until `done` holds; the last reading.
    Json show_until(const fw::AppHandle& app, const std::string& event, const Json& payload,
                    const std::function<bool(const Json&)>& done) {
        Json last;
        const bool reached = eventually(
            [&] {
                (void)app.emit(event, payload);
                auto seen = read(app);
                if (seen) last = *seen;
                return seen && done(*seen);
            },
            kDeadline, kPoll);
        EXPECT_TRUE(reached) << "the toast never got there; it last showed " << last.dump();
        return last;
    }

    // Logical bounds of the toast window: x, y, width, height.
    static std::vector<double> bounds(const fw::AppHandle& app) {
        auto toast = app.get_window("toast");
        auto position = toast->outer_position();
        auto size = toast->outer_size();
        if (!position || !size) return {};
        return {static_cast<double>(position.value().x), static_cast<double>(position.value().y),
                static_cast<double>(size.value().width), static_cast<double>(size.value().height)};
    }

    // Once the page has drawn what it shows, its picture with a transparent background.
    std::optional<fw::RgbaImage> screenshot(const fw::AppHandle& app, const std::string& name) {
        const int id = ++reads_;
        auto toast = app.get_window("toast");
        if (!toast || !toast->eval(tavrin::test::report_when_drawn("drawn", id))) return std::nullopt;
        if (!reports_.wait([&](const Json& r) { return r.value("drawn", 0) == id; }, kDeadline)) return std::nullopt;
        const fs::path file = fs::path(TAVRIN_SCREENSHOT_DIR) / (name + ".png");
        auto saved = std::make_shared<std::promise<bool>>();
        auto done = saved->get_future();
        app.run_on_main([&] { tavrin::test::start_web_view_snapshot("Feedback", file, true, saved); });
        if (done.wait_for(kDeadline) != std::future_status::ready || !done.get()) return std::nullopt;
        const std::string png = tavrin::test::read_file(file);
        const std::vector<std::uint8_t> bytes(png.begin(), png.end());
        auto image = fw::decode_png(bytes);
        if (!image) return std::nullopt;
        return std::move(image.value());
    }

    tavrin::test::Reports reports_;
    tavrin::test::TempDir temp_{"tavrin-toast"};
    const fs::path data_ = temp_.path();
    int reads_ = 0;
};

TEST_F(ToastWindowTest, TheWindowGrowsForTheWholeTextAndNoLineTouchesItsEdges) {
    struct Case {
        int lines;        // of the text
        int words;        // that make that many lines in the bar
        int shown_lines;  // on screen
        double height;    // of the window
    };
    const std::vector<Case> cases = {{1, 4, 1, 48}, {2, 8, 2, 68}, {3, 18, 3, 88}, {5, 28, 3, 88}};
    run([&](fw::AppHandle& app) {
        const double bottom = kToastPosition.y + tavrin::kToastHeight;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.lines) + " lines");
            const std::string text = outcome_of(c.words);
            // An action in progress stays on screen until the next action event.
            Json seen = show_until(app, "action-started", text, [&](const Json& s) {
                return s["text"] == text && s["viewport"][1] == c.height;
            });
            ASSERT_EQ(seen["lines"], c.lines) << "the text makes another number of lines: " << text;
            EXPECT_EQ(seen["label"], text) << "the accessible name holds the whole text";
            EXPECT_EQ(seen["clamped"], c.lines > 3) << "only a text above three lines is cut short";
            EXPECT_TRUE(eventually(
                [&] {
                    return bounds(app) ==
                           std::vector<double>{kToastPosition.x, bottom - c.height, tavrin::kToastWidth, c.height};
                },
                kDeadline, kPoll))
                << "the window grows upwards from where its bottom edge was";

            auto image = screenshot(app, "toast-lines-" + std::to_string(c.lines));
            ASSERT_TRUE(image) << "no screenshot";
            ASSERT_EQ(image->height, static_cast<std::uint32_t>(c.height));
            ASSERT_EQ(image->width, static_cast<std::uint32_t>(tavrin::kToastWidth));
            const Rows rows = read_rows(*image);
            EXPECT_FALSE(rows.bar.front()) << "the bar touches the window's top edge";
            EXPECT_FALSE(rows.bar.back()) << "the bar touches the window's bottom edge";
            EXPECT_FALSE(rows.text.front() || rows.text.back()) << "a line of text touches an edge";
            EXPECT_EQ(text_lines(rows.text), c.shown_lines);
        }

        // After the outcome and its three seconds the window is back to one line.
        show_until(app, "action-complete", "Done it", [](const Json& s) { return s["viewport"][1] == 48; });
        EXPECT_TRUE(eventually(
            [&] {
                return bounds(app) == std::vector<double>{kToastPosition.x, kToastPosition.y, 400, 48};
            },
            kDeadline, kPoll));
        auto last = read(app);
        ASSERT_TRUE(last);
        EXPECT_EQ((*last)["violations"], Json::array()) << "the toast broke its content security policy";
    });
}

}  // namespace
