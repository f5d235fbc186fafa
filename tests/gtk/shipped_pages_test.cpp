// The setup wizard and the update dialog as the program ships them, in WebKitGTK under Xvfb:
// the application's own declared windows, pages, content security policy and command table.
// A real key press records the wizard's hotkey, Continue registers it with the X server and
// stores it, and "Go to dashboard" completes the onboarding, which closes the window; a found
// update shows the dashboard with a dialog that Escape does not close. Screenshots of each
// step go to the build folder for review.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app_context.hpp"
#include "commands/mod.hpp"
#include "commands/onboarding.hpp"
#include "commands/settings.hpp"
#include "content_security_policy.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/plugins.hpp"
#include "page_test_harness.hpp"
#include "support/eventually.hpp"
#include "support/scoped_test_env.hpp"
#include "violation_probe.hpp"
#include "web_view_snapshot.hpp"
#include "x11_test_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;
using fw::gtk::testing::XKeyboard;
using tavrin::test::eventually;
using tavrin::test::kViolationProbe;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kDeadline = 20s;
constexpr std::chrono::milliseconds kPoll = 50ms;

// The declared windows' titles, by label (what the snapshots look for).
const std::map<std::string, std::string> kTitles = {{"onboarding", "Tavrin Setup"}, {"dashboard", "Tavrin"}};

// Run in the wizard: how each step looked as it was put in, before its fade moved it on. Read
// when the page inserts it rather than at the next frame, which a busy machine draws late.
constexpr const char* kFirstLookProbe = R"JS(
window.__firstLook = {};
(function () {
  const look = () => {
    const step = document.querySelector('[data-testid^="step-"]');
    const name = step && step.dataset.testid.slice(5);
    if (name && !(name in window.__firstLook)) {
      const style = getComputedStyle(step);
      window.__firstLook[name] = { opacity: Number(style.opacity), x: new DOMMatrix(style.transform).m41 };
    }
  };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true });
  look();
})();
)JS";

// What the test reads back from a page.
constexpr const char* kReadScript = R"JS(
(() => {
  const step = document.querySelector('[data-testid^="step-"]');
  const mark = document.querySelector('[data-testid="success-mark"]');
  const box = document.querySelector('[data-testid="hotkey-box"]');
  const dialog = document.querySelector('[role="dialog"]');
  const scope = dialog || document;
  window.__TAVRIN__.invoke("report", {
    id: ID,
    title: document.title,
    step: step ? step.dataset.testid.slice(5) : null,
    opacity: step ? getComputedStyle(step).opacity : null,
    transform: step ? getComputedStyle(step).transform : null,
    markTransform: mark ? getComputedStyle(mark).transform : null,
    headings: Array.from(document.querySelectorAll("h1, h2")).map((h) => h.textContent),
    buttons: Array.from(scope.querySelectorAll("button")).map((b) => ({ text: b.textContent.trim(), disabled: b.disabled })),
    caps: Array.from(document.querySelectorAll('[data-testid="key-caps"] kbd, [data-testid="hotkey-box"] kbd')).map((k) => k.textContent),
    editing: !!box,
    dialog: dialog ? dialog.textContent : null,
    dialogOpacity: dialog ? getComputedStyle(dialog).opacity : null,
    alert: dialog && dialog.querySelector('[role="alert"]') ? dialog.querySelector('[role="alert"]').textContent : null,
    escapes: window.__escapes || 0,
    firstLook: window.__firstLook || {},
    viewport: [window.innerWidth, window.innerHeight],
    contentHeight: step ? Math.ceil(step.getBoundingClientRect().bottom) + 24 : 0,
    violations: window.__violations || [],
  });
})();
)JS";

// A text field of a reading, empty when the page had none (null).
std::string text(const Json& seen, const char* key) {
    auto found = seen.find(key);
    return found != seen.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::vector<std::string> button_texts(const Json& seen) {
    std::vector<std::string> texts;
    for (const auto& button : seen.value("buttons", Json::array())) texts.push_back(text(button, "text"));
    return texts;
}

bool button_enabled(const Json& seen, const std::string& label) {
    for (const auto& button : seen.value("buttons", Json::array())) {
        if (text(button, "text") == label) return !button.value("disabled", true);
    }
    return false;
}

// A command answered by the test instead of a plug-in: its answer, or the text it fails with;
// a held call waits for `release`.
struct Scripted {
    Json answer;
    std::optional<std::string> failure;
    bool held = false;
};

void answer(const Scripted& scripted, const fw::Resolver& resolver) {
    if (scripted.failure) {
        resolver.reject(*scripted.failure);
    } else {
        resolver.resolve(scripted.answer);
    }
}

class ShippedPagesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)"; }

    // Commands the test answers itself (plug-ins this harness leaves out), by name.
    void script(const std::string& command, Scripted scripted) {
        std::lock_guard lock(mutex_);
        scripted_[command] = std::move(scripted);
    }

    std::vector<Json> calls(const std::string& command) {
        std::lock_guard lock(mutex_);
        return called_[command];
    }

    // Answers the held calls of `command` as scripted, and no longer holds new ones.
    void release(const std::string& command) {
        std::vector<fw::Resolver> waiting;
        Scripted scripted;
        {
            std::lock_guard lock(mutex_);
            scripted_[command].held = false;
            scripted = scripted_[command];
            waiting.swap(held_[command]);
        }
        for (const auto& resolver : waiting) answer(scripted, resolver);
    }

    // The application's declared windows, pages and commands; `shown` is shown as set-up
    // would, and the loop ends with `scenario`.
    void run(const std::string& shown, std::function<void(fw::AppHandle&)> scenario) {
        fw::AppContext context = tavrin::build_app_context();
        for (auto& window : context.windows) window.initialization_scripts.push_back(kViolationProbe);
        fw::AppBuilder builder(fw::gtk::make_backend());
        builder.store_directory(data_)
            .content_security_policy(tavrin::content_security_policy())
            .plugin(fw::plugins::os_info())
            .plugin(fw::plugins::notification())
            .plugin(fw::plugins::global_shortcut([](fw::AppHandle&, const fw::Shortcut&, fw::ShortcutState) {}))
            .invoke_handler([this](fw::AppHandle& app, fw::Invoke& call) {
                if (tavrin::test::take_report(reports_, call)) return true;
                std::optional<Scripted> scripted;
                {
                    std::lock_guard lock(mutex_);
                    called_[call.command].push_back(call.args);
                    if (auto found = scripted_.find(call.command); found != scripted_.end()) {
                        if (found->second.held) {
                            held_[call.command].push_back(call.resolver);
                            return true;
                        }
                        scripted = found->second;
                    }
                }
                if (!scripted) return tavrin::commands::invoke_handler(app, call);
                answer(*scripted, call.resolver);
                return true;
            });
        const auto show = [&shown](fw::AppHandle& app, tavrin::state::AppState&) {
            if (auto window = app.get_window(shown)) (void)window->show();
        };
        tavrin::test::run_with_driver(builder, std::move(context), show, scenario);
    }

    // What the page of window `label` shows now, or nothing when it could not answer.
    std::optional<Json> read(const fw::AppHandle& app, const std::string& label) {
        auto window = app.get_window(label);
        if (!window) return std::nullopt;
        const int id = ++reads_;
        if (!window->eval(tavrin::test::numbered(kReadScript, "ID", id))) return std::nullopt;
        return reports_.wait([&](const Json& r) { return r.value("id", 0) == id; }, 2s);
    }

    // Reads the page until `done` holds, doing `nudge` before each look; the last reading.
    Json until(const fw::AppHandle& app, const std::string& label, const std::function<bool(const Json&)>& done,
               const std::function<void()>& nudge = nullptr) {
        Json last;
        const bool reached = eventually(
            [&] {
                if (nudge) nudge();
                auto seen = read(app, label);
                if (seen) last = *seen;
                return seen && done(*seen);
            },
            kDeadline, kPoll);
        EXPECT_TRUE(reached) << label << " never got there; it last showed " << last.dump();
        return last;
    }

    // A wizard step whose fade has ended: fully opaque, in place.
    Json shown_step(const fw::AppHandle& app, const std::string& step) {
        return until(app, "onboarding", [&](const Json& s) {
            return text(s, "step") == step && text(s, "opacity") == "1" && text(s, "transform") == "none";
        });
    }

    void eval(const fw::AppHandle& app, const std::string& label, const std::string& script) {
        auto window = app.get_window(label);
        ASSERT_TRUE(window) << label;
        ASSERT_TRUE(window->eval(script).ok()) << script;
    }

    void click(const fw::AppHandle& app, const std::string& label, const std::string& button) {
        eval(app, label,
             "Array.from(document.querySelectorAll('button')).find((b) => b.textContent.trim() === " +
                 Json(button).dump() + ").click();");
    }

    // Once the page has drawn what it shows (two animation frames later).
    void screenshot(const fw::AppHandle& app, const std::string& label, const std::string& name) {
        const int id = ++reads_;
        eval(app, label, tavrin::test::report_when_drawn("drawn", id));
        ASSERT_TRUE(reports_.wait([&](const Json& r) { return r.value("drawn", 0) == id; }, kDeadline));
        EXPECT_TRUE(tavrin::test::save_web_view_snapshot(app, kTitles.at(label),
                                                         fs::path(TAVRIN_SCREENSHOT_DIR) / (name + ".png")))
            << "no screenshot " << name;
    }

    tavrin::test::TempDir temp_{"tavrin-shipped-pages"};
    const fs::path data_ = temp_.path();

private:
    std::mutex mutex_;
    tavrin::test::Reports reports_;
    std::map<std::string, Scripted> scripted_;
    std::map<std::string, std::vector<Json>> called_;
    std::map<std::string, std::vector<fw::Resolver>> held_;
    int reads_ = 0;
};

TEST_F(ShippedPagesTest, TheWizardRunsToTheDashboardAndItsWindowCloses) {
    run("onboarding", [this](fw::AppHandle& app) {
        Json seen = shown_step(app, "welcome");
        EXPECT_EQ(seen["title"], "Tavrin Setup");
        EXPECT_EQ(seen["headings"],
                  Json::array({"Welcome to Tavrin", "Unified App", "Automation", "Meet Yix", "Natural Interaction"}));
        EXPECT_EQ(button_texts(seen), std::vector<std::string>{"Get Started"});
        screenshot(app, "onboarding", "onboarding-welcome");

        eval(app, "onboarding", kFirstLookProbe);
        click(app, "onboarding", "Get Started");
        seen = shown_step(app, "features");
        // It faded in from the right: nearly transparent and about 20 px off at first.
        const Json first = seen["firstLook"]["features"];
        EXPECT_LT(first.value("opacity", 1.0), 0.5) << first.dump();
        EXPECT_GT(first.value("x", 0.0), 10.0) << first.dump();
        EXPECT_EQ(seen["caps"], Json::array({"Ctrl", "Shift", "Space"})) << "the default hotkey of fresh settings";
        screenshot(app, "onboarding", "onboarding-features");

        // A new hotkey from real key presses; Back and Continue wait while the recorder edits.
        eval(app, "onboarding", R"(document.querySelector('[title="Change hotkey"]').click();)");
        seen = until(app, "onboarding", [](const Json& s) { return s.value("editing", false); });
        EXPECT_FALSE(button_enabled(seen, "Continue"));
        EXPECT_FALSE(button_enabled(seen, "Back"));
        ASSERT_TRUE(app.get_window("onboarding")->set_focus().ok());
        eval(app, "onboarding", "window.focus();");
        XKeyboard keyboard;
        ASSERT_TRUE(keyboard.ok());
        keyboard.chord({XK_Control_L, XK_Alt_L}, XK_o);
        until(app, "onboarding", [](const Json& s) { return s["caps"] == Json::array({"Ctrl", "Alt", "o"}); });
        screenshot(app, "onboarding", "onboarding-features-recording");
        eval(app, "onboarding", R"(document.querySelector('[title="Save hotkey"]').click();)");
        seen = until(app, "onboarding",
                     [](const Json& s) { return !s.value("editing", true) && button_enabled(s, "Continue"); });
        EXPECT_EQ(seen["caps"], Json::array({"Ctrl", "Alt", "o"}));

        click(app, "onboarding", "Continue");
        seen = shown_step(app, "success");
        EXPECT_EQ(seen["headings"], Json::array({"You're all set!"}));
        EXPECT_EQ(button_texts(seen), std::vector<std::string>{"Go to dashboard"});
        // The tile's pulse has ended where it began.
        seen = until(app, "onboarding", [](const Json& s) { return text(s, "markTransform") == "none"; });
        screenshot(app, "onboarding", "onboarding-success");

        // Registered with the X server and stored, with the onboarding marked done.
        auto stored = tavrin::commands::get_settings(app);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored.value().hotkey, "CommandOrControl+Alt+O");
        EXPECT_TRUE(stored.value().onboarding_completed);
        auto registered = app.global_shortcuts().parse("CommandOrControl+Alt+O");
        ASSERT_TRUE(registered);
        EXPECT_TRUE(app.global_shortcuts().is_registered(registered.value()));

        EXPECT_EQ(seen["violations"], Json::array()) << "the wizard broke its content security policy";
        // The policy is in force: a style element without the page's nonce is refused.
        eval(app, "onboarding",
             "document.head.appendChild(Object.assign(document.createElement('style'), "
             "{ textContent: 'body { color: red }' }));");
        until(app, "onboarding", [](const Json& s) { return !s["violations"].empty(); });
        click(app, "onboarding", "Go to dashboard");
        EXPECT_TRUE(eventually([&] { return !app.get_window("onboarding"); }, kDeadline, kPoll))
            << "complete_onboarding did not close the wizard";

        // Asked for again from the dashboard: a new, smaller window that starts over and still
        // holds the whole first step.
        ASSERT_TRUE(tavrin::commands::show_onboarding_window(app).ok());
        ASSERT_TRUE(eventually([&] { return app.get_window("onboarding").has_value(); }, kDeadline, kPoll));
        seen = shown_step(app, "welcome");
        EXPECT_EQ(seen["viewport"], Json::array({800, 600}));
        EXPECT_LE(seen.value("contentHeight", 10000), 600) << "the welcome step does not fit the window";
        screenshot(app, "onboarding", "onboarding-welcome-again");
        click(app, "onboarding", "Get Started");
        seen = shown_step(app, "features");
        EXPECT_EQ(seen["caps"], Json::array({"Ctrl", "Alt", "o"})) << "the stored hotkey, not the default";
    });
}

TEST_F(ShippedPagesTest, AFoundUpdateShowsTheDashboardWithADialogThatStays) {
    script("plugin:updater|check", {Json{{"rid", 1},
                                         {"version", "9.9.0"},
                                         {"currentVersion", "1.0.3"},
                                         {"date", nullptr},
                                         {"body", "Faster dictation"},
                                         {"rawJson", Json::object()}},
                                    std::nullopt});
    script("plugin:updater|download_and_install", {Json(), "the package request failed with HTTP status 404", true});
    script("plugin:process|restart", {Json(), std::nullopt});
    run("none", [this](fw::AppHandle& app) {
        // The dashboard starts hidden; the tray's check finds the update and brings it up.
        Json seen = until(
            app, "dashboard", [](const Json& s) { return !text(s, "dialog").empty(); },
            [&] { (void)app.emit("tray-check-updates", nullptr); });
        EXPECT_NE(text(seen, "dialog").find("🎉Update Available"), std::string::npos) << seen.dump();
        EXPECT_NE(text(seen, "dialog").find("A new version is ready to install"), std::string::npos);
        EXPECT_NE(text(seen, "dialog").find("v9.9.0"), std::string::npos);
        EXPECT_EQ(button_texts(seen), (std::vector<std::string>{"📋View full changelog", "Update Now"}));
        EXPECT_TRUE(eventually(
            [&] {
                auto visible = app.get_window("dashboard")->is_visible();
                return visible && visible.value();
            },
            kDeadline, kPoll))
            << "the found update did not show the dashboard";
        until(app, "dashboard", [](const Json& s) { return text(s, "dialogOpacity") == "1"; });
        screenshot(app, "dashboard", "update-dialog");

        // Escape from the keyboard leaves it open.
        ASSERT_TRUE(app.get_window("dashboard")->set_focus().ok());
        eval(app, "dashboard", "window.focus();");
        eval(app, "dashboard",
             "window.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.__escapes = "
             "(window.__escapes || 0) + 1; }, true);");
        XKeyboard keyboard;
        ASSERT_TRUE(keyboard.ok());
        keyboard.press(XK_Escape);
        until(app, "dashboard", [](const Json& s) { return s.value("escapes", 0) > 0; });
        seen = read(app, "dashboard").value_or(Json::object());
        EXPECT_FALSE(text(seen, "dialog").empty()) << "Escape closed the update dialog";

        click(app, "dashboard", "Update Now");
        seen = until(app, "dashboard", [](const Json& s) {
            const auto shown = button_texts(s);
            return std::find(shown.begin(), shown.end(), "Downloading update...Please wait a bit") != shown.end();
        });
        EXPECT_EQ(button_texts(seen),
                  (std::vector<std::string>{"📋View full changelog", "Downloading update...Please wait a bit"}));
        EXPECT_FALSE(button_enabled(seen, "📋View full changelog"));
        screenshot(app, "dashboard", "update-dialog-downloading");
        const auto installs = calls("plugin:updater|download_and_install");
        ASSERT_EQ(installs.size(), 1u);
        EXPECT_EQ(installs[0]["rid"], 1);
        EXPECT_EQ(installs[0]["onEvent"].get<std::string>().rfind("__CHANNEL__:", 0), 0u) << installs[0].dump();

        release("plugin:updater|download_and_install");
        seen = until(app, "dashboard", [](const Json& s) { return !text(s, "alert").empty(); });
        EXPECT_EQ(seen["alert"], "Failed to download update. Please check your connection.");
        EXPECT_TRUE(button_enabled(seen, "Update Now"));
        EXPECT_TRUE(calls("plugin:process|restart").empty());
        screenshot(app, "dashboard", "update-dialog-error");
        EXPECT_EQ(seen["violations"], Json::array()) << "the dashboard broke its content security policy";
    });
}

}  // namespace
