/*
 * Tests the plug-in layer of the app builder: the log-rotation helpers, the logging plug-in that
 * writes filtered records into an owner-only file, the order in which plug-ins initialise and how
 * one failure stops the build, the state plug-ins leave behind, and the page commands, access
 * check, dialogs and global shortcuts of a running app. Every app runs on the headless backend,
 * whose operation log, queued answers, injected faults and recorded side effects show what a real
 * desktop would have done. Each test works in its own temporary folder, and the logging tests
 * reset the global log sink so records do not reach later tests.
 */
#include "framework/plugins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "framework/desktop.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/log.hpp"
#include "support/command_call.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_test_env.hpp"

namespace {

using tavrin::test::listing;
using tavrin::test::read_file;
using tavrin::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes exactly as given, with no newline translation.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// 2025-12-02 03:04:05 UTC.
std::chrono::system_clock::time_point fixed_now() {
    using namespace std::chrono;
    // A fixed instant lets the expected rotated names be written out literally.
    return sys_days{year{2025} / December / 2} + hours{3} + minutes{4} + seconds{5};
}

// ---------------------------------------------------------------- rotation

TEST(LogRotation, RotatedNameCarriesTheUtcTimeAfterTheStem) {
    // The stamp goes between the stem and the extension, with dashes inside the date and time and
    // an underscore between them; a name with no extension simply gets the stamp at the end.
    EXPECT_EQ(fw::plugins::rotated_log_name("/logs/hey-yix-2025-12-01.log", fixed_now()),
              fs::path("/logs/hey-yix-2025-12-01_2025-12-02_03-04-05.log"));
    EXPECT_EQ(fw::plugins::rotated_log_name("/logs/plain", fixed_now()), fs::path("/logs/plain_2025-12-02_03-04-05"));
}

TEST(LogRotation, OnlyAFileLargerThanTheLimitMoves) {
    struct Case {
        std::uintmax_t size;
        bool moves;
    };
    // Sizes one above the limit, exactly at it, and zero: only a file strictly larger than the
    // limit moves, so exactly 10'000'000 bytes stays in place.
    const Case cases[] = {{10'000'001, true}, {10'000'000, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh folder for each case, so a file rotated in one case cannot affect the next.
        TempDir dir{"tavrin-plugins"};
        const fs::path file = dir.path() / "hey-yix-2025-12-01.log";
        { std::ofstream(file, std::ios::binary); }
        // Sets the size directly instead of writing that many bytes.
        fs::resize_file(file, c.size);

        // A result of true means the file was moved, and false means it was left alone.
        auto moved = fw::plugins::rotate_log_if_needed(file, 10'000'000, fixed_now());
        ASSERT_TRUE(moved.ok()) << moved.error();
        EXPECT_EQ(moved.value(), c.moves);
        const fs::path rotated = dir.path() / "hey-yix-2025-12-01_2025-12-02_03-04-05.log";
        if (c.moves) {
            EXPECT_FALSE(fs::exists(file));
            ASSERT_TRUE(fs::exists(rotated));
            // The rotated copy has the same size, so the file was moved whole and not truncated.
            EXPECT_EQ(fs::file_size(rotated), c.size);
        } else {
            EXPECT_EQ(fs::file_size(file), c.size);
            EXPECT_FALSE(fs::exists(rotated));
        }
    }
}

// A log that does not exist yet counts as nothing to rotate, not as a failure.
TEST(LogRotation, MissingFileIsNotAnError) {
    TempDir dir{"tavrin-plugins"};
    auto moved = fw::plugins::rotate_log_if_needed(dir.path() / "none.log", 10, fixed_now());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_FALSE(moved.value());
}

// Both texts are longer than the 4-byte limit used below, so each call rotates.
TEST(LogRotation, AnOccupiedRotatedNameMovesTheOlderFileToBakAndNothingIsDeleted) {
    TempDir dir{"tavrin-plugins"};
    const fs::path file = dir.path() / "day.log";
    const fs::path rotated = dir.path() / "day_2025-12-02_03-04-05.log";
    write(file, "current contents");
    write(rotated, "older rotation");

    // value_or(false) turns an error into a failed assertion instead of a throw from value().
    ASSERT_TRUE(fw::plugins::rotate_log_if_needed(file, 4, fixed_now()).value_or(false));
    EXPECT_EQ(read_file(rotated), "current contents");
    EXPECT_EQ(read_file(dir.path() / "day_2025-12-02_03-04-05.log.bak"), "older rotation");

    // A third start in the same second: the ".bak" is taken too, and still nothing is lost.
    write(file, "third contents");
    // The rotated name and its .bak are both taken now, so the occupied rotated file moves to the
    // first free name with an added .bak, which is .bak.bak, and the existing .bak is left
    // untouched.
    ASSERT_TRUE(fw::plugins::rotate_log_if_needed(file, 4, fixed_now()).value_or(false));
    EXPECT_EQ(read_file(rotated), "third contents");
    EXPECT_EQ(read_file(dir.path() / "day_2025-12-02_03-04-05.log.bak"), "older rotation");
    EXPECT_EQ(read_file(dir.path() / "day_2025-12-02_03-04-05.log.bak.bak"), "current contents");
    // The live file is gone after the rotation, and only the three rotated names remain.
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"day_2025-12-02_03-04-05.log", "day_2025-12-02_03-04-05.log.bak",
                                        "day_2025-12-02_03-04-05.log.bak.bak"}));
}

// ---------------------------------------------------------------- the logging plug-in

class LoggingPluginTest : public ::testing::Test {
protected:
    // The logging plug-in installs a global sink; dropping it keeps later tests from writing into
    // this test's folder.
    void TearDown() override { fw::log::set_sink(nullptr); }

    // The store directory lies inside the temporary folder, so a build never touches real user
    // data.
    fw::Result<fw::App> build_with(fw::plugins::LogConfig config) {
        fw::AppBuilder builder(std::make_unique<fw::headless::HeadlessBackend>());
        builder.store_directory(dir_.path() / "data").plugin(fw::plugins::logging(std::move(config)));
        // The fourth field, the window list, is empty, so the build declares no windows.
        return builder.build(fw::AppContext{"com.tavrin.logtest", "Log Test", "1.0.0", {}, {}, {}});
    }

    TempDir dir_{"tavrin-plugins"};
};

TEST_F(LoggingPluginTest, FileGetsFilteredRecordsInTheGivenLayoutAfterRotatingAnOversizedFile) {
    const fs::path logs = dir_.path() / "logs" / "nested";
    fs::create_directories(logs);
    const fs::path file = logs / "app.log";
    { std::ofstream(file, std::ios::binary); }
    // One byte over the 100-byte limit set below, so the build has to rotate the file before it
    // opens a new one.
    fs::resize_file(file, 101);

    fw::plugins::LogConfig config;
    config.level = fw::log::Level::Info;
    config.to_stdout = false;
    config.file_name = "app.log";
    config.directory = logs;
    config.max_file_size = 100;
    // Any target containing noisy is dropped, whatever its level.
    config.filter = [](std::string_view target) { return target.find("noisy") == std::string_view::npos; };
    config.format = [](fw::log::Level level, std::string_view target, std::string_view message) {
        return std::string("<") + fw::log::level_name(level) + "|" + std::string(target) + "> " + std::string(message);
    };
    auto app = build_with(std::move(config));
    ASSERT_TRUE(app.ok()) << app.error();

    // Of these four records, the first passes, the error is dropped by the filter even though its
    // level is high enough, the debug is below Info, and the warn shows doubled braces coming out
    // single.
    fw::log::info("app::commands", "kept {}", 1);
    fw::log::error("app::noisy::meter", "dropped by the filter");
    fw::log::debug("app::commands", "dropped by the level");
    fw::log::warn("app::commands", "braces {{}} stay");
    // Records may be buffered, so the sink is flushed before the file is read.
    if (auto sink = fw::log::sink()) sink->flush();

    EXPECT_EQ(read_file(file), "<INFO|app::commands> kept 1\n<WARN|app::commands> braces {} stay\n");
    // The oversized file was moved aside, whole, before the new one was begun.
    std::uintmax_t rotated_sizes = 0;
    // The rotated name carries the current time, so the file is found by elimination rather than
    // by name.
    for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path() != file) rotated_sizes += entry.file_size();
    }
    EXPECT_EQ(rotated_sizes, 101u);
    // Exactly the new file and one rotated file, so nothing extra was created and nothing was
    // lost.
    EXPECT_EQ(listing(logs).size(), 2u);
}

TEST_F(LoggingPluginTest, AppendsToAFileWithinTheLimit) {
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    // This small file is within the default limit, so it is appended to and not rotated.
    write(logs / "day.log", "earlier line\n");

    fw::plugins::LogConfig config;
    config.to_stdout = false;
    config.file_name = "day.log";
    config.directory = logs;
    auto app = build_with(std::move(config));
    ASSERT_TRUE(app.ok()) << app.error();
    fw::log::info("t", "later line");
    if (auto sink = fw::log::sink()) sink->flush();

    const std::string text = read_file(logs / "day.log");
    // rfind at position 0 checks that the file still starts with the earlier line, which means it
    // was opened for appending.
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    // The default layout: [date][time][LEVEL][target] message.
    EXPECT_NE(text.find("][INFO][t] later line\n"), std::string::npos);
    EXPECT_EQ(listing(logs), std::vector<std::string>{"day.log"});
}

TEST_F(LoggingPluginTest, FoldersItCreatesAndTheFileAreTheUsersAloneWhateverTheMask) {
    // A mask of 022 would leave group and others able to read, so 0600 and 0700 below can only
    // come from the plug-in setting the modes itself; the old mask is restored at the end.
    const mode_t mask = ::umask(022);
    const fs::path logs = dir_.path() / "state" / "com.tavrin.logtest" / "logs";
    fw::plugins::LogConfig config;
    config.to_stdout = false;
    config.file_name = "day.log";
    config.directory = logs;
    ASSERT_TRUE(build_with(config).ok());
    fw::log::info("t", "a line");
    // Dropping the sink closes the file before its mode is read.
    fw::log::set_sink(nullptr);

    auto mode_of = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(logs / "day.log"), 0600u);
    // These are the three folders the build created under the temporary folder, checked from the
    // innermost outward.
    for (const fs::path& folder : {logs, logs.parent_path(), logs.parent_path().parent_path()}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    // A file and folder left readable by an older version are closed at the next start.
    fs::permissions(logs / "day.log",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Opens the logs folder to group and others; the second build below must tighten the folder
    // and the file back to owner-only.
    fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(build_with(config).ok());
    fw::log::set_sink(nullptr);
    EXPECT_EQ(mode_of(logs / "day.log"), 0600u);
    EXPECT_EQ(mode_of(logs), 0700u);
    ::umask(mask);
}

// ---------------------------------------------------------------- plug-in order and failures

class RecordingPlugin final : public fw::Plugin {
public:
    using Init = std::function<fw::Status(fw::AppHandle&)>;
    // calls is shared by all plug-ins of a test, so their init order lands in one vector; init is
    // optional extra work whose status becomes the plug-in's result.
    RecordingPlugin(std::string name, std::shared_ptr<std::vector<std::string>> calls, Init init = nullptr)
        : name_(std::move(name)), calls_(std::move(calls)), init_(std::move(init)) {}
    std::string name() const override { return name_; }
    fw::Status init(fw::AppHandle& app) override {
        // The name is recorded before init_ runs, so a plug-in that fails or throws still shows
        // that it was started.
        calls_->push_back(name_);
        return init_ ? init_(app) : fw::Status{};
    }

private:
    std::string name_;
    std::shared_ptr<std::vector<std::string>> calls_;
    Init init_;
};

// Declares one hidden window labelled dashboard that loads index.html; the order and command tests
// look it up by that label.
fw::AppContext context_with_dashboard() {
    fw::WindowOptions dashboard;
    dashboard.label = "dashboard";
    dashboard.url = fw::WebviewUrl::app("index.html");
    dashboard.visible = false;
    return fw::AppContext{"com.tavrin.plugintest", "Plugin Test", "1.0.0", {dashboard}, {}, {}};
}

class PluginOrderTest : public ::testing::Test {
protected:
    TempDir dir_{"tavrin-plugins"};
    std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(PluginOrderTest, PluginsInitialiseInRegistrationOrderBeforeTheDeclaredWindows) {
    // Starts as true, so the test passes only if the alpha plug-in really ran its check and found
    // no window.
    bool dashboard_seen_by_a_plugin = true;
    auto backend = std::make_unique<fw::headless::HeadlessBackend>();
    // The raw pointer is taken before ownership moves into the builder, so the operation log can
    // still be read after the build.
    auto* headless = backend.get();
    fw::AppBuilder builder(std::move(backend));
    builder.store_directory(dir_.path())
        .plugin(std::make_unique<RecordingPlugin>("zeta", calls_))
        .plugin(std::make_unique<RecordingPlugin>("alpha", calls_,
                                                  [&](fw::AppHandle& app) {
                                                      dashboard_seen_by_a_plugin =
                                                          app.get_window("dashboard").has_value();
                                                      return fw::Status{};
                                                  }))
        .plugin(std::make_unique<RecordingPlugin>("mid", calls_));
    auto app = builder.build(context_with_dashboard());
    ASSERT_TRUE(app.ok()) << app.error();

    // Registration order, not name order: zeta, alpha, mid.
    EXPECT_EQ(*calls_, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    std::vector<std::string> recorded;
    for (const auto& entry : headless->oplog().entries()) {
        // rfind at position 0 keeps only the entries that start with plugin.init.
        if (entry.rfind("plugin.init ", 0) == 0) recorded.push_back(entry);
    }
    EXPECT_EQ(recorded, (std::vector<std::string>{"plugin.init zeta", "plugin.init alpha", "plugin.init mid"}));
    // Plug-ins ran before the declared window existed, yet the window is present once the build
    // finishes.
    EXPECT_FALSE(dashboard_seen_by_a_plugin);
    EXPECT_TRUE(app.value().handle().get_window("dashboard").has_value());
}

TEST_F(PluginOrderTest, AFailingPluginFailsTheBuildAndTheLaterOnesNeverStart) {
    struct Case {
        const char* what;
        RecordingPlugin::Init init;
        std::string expected;
    };
    // A returned error and a thrown exception end up as the same message, with the plug-in name in
    // backquotes.
    const Case cases[] = {
        {"returns an error", [](fw::AppHandle&) -> fw::Status { return fw::err("no socket"); },
         "failed to initialize plugin `second`: no socket"},
        {"throws", [](fw::AppHandle&) -> fw::Status { throw std::runtime_error("exploded"); },
         "failed to initialize plugin `second`: exploded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The shared vector is reused across cases, so it is emptied first.
        calls_->clear();
        fw::AppBuilder builder(std::make_unique<fw::headless::HeadlessBackend>());
        builder.store_directory(dir_.path())
            .plugin(std::make_unique<RecordingPlugin>("first", calls_))
            .plugin(std::make_unique<RecordingPlugin>("second", calls_, c.init))
            .plugin(std::make_unique<RecordingPlugin>("third", calls_));
        auto app = builder.build(context_with_dashboard());
        ASSERT_FALSE(app.ok());
        EXPECT_EQ(app.error(), c.expected);
        // The build stops at the first failure, so third never starts.
        EXPECT_EQ(*calls_, (std::vector<std::string>{"first", "second"}));
    }
}

TEST_F(PluginOrderTest, ADeclaredWindowThatCannotBeCreatedFailsTheBuild) {
    auto backend = std::make_unique<fw::headless::HeadlessBackend>();
    // The fault fires on every window.create for the dashboard label; the build reports the
    // backend's text unchanged, even though the plug-in has already initialised.
    backend->faults().fail("window.create", "no display", fw::headless::FaultInjector::kAlways, "dashboard");
    fw::AppBuilder builder(std::move(backend));
    builder.store_directory(dir_.path()).plugin(std::make_unique<RecordingPlugin>("only", calls_));
    auto app = builder.build(context_with_dashboard());
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error(), "no display");
    EXPECT_EQ(*calls_, std::vector<std::string>{"only"});
}

// ---------------------------------------------------------------- plug-in state and commands

TEST_F(PluginOrderTest, NotificationAndUpdaterPluginsLeaveTheirManagedState) {
    fw::AppBuilder builder(std::make_unique<fw::headless::HeadlessBackend>());
    fw::plugins::UpdaterConfig updates;
    updates.endpoint = "https://updates.example/latest.json";
    updates.public_key = "KEY";
    builder.store_directory(dir_.path())
        .plugin(fw::plugins::notification())
        .plugin(fw::plugins::updater(updates));
    auto app = builder.build(fw::AppContext{"com.tavrin.statetest", "State Test", "1.0.0", {}, {}, {}});
    ASSERT_TRUE(app.ok()) << app.error();
    auto handle = app.value().handle();
    // try_state gives null when no state of that type was managed, so a non-null result shows the
    // plug-in registered its state.
    EXPECT_NE(handle.try_state<fw::plugins::NotificationPluginState>(), nullptr);
    // The updater keeps its whole config as managed state, so the fields read back as given.
    auto config = handle.try_state<fw::plugins::UpdaterConfig>();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->endpoint, "https://updates.example/latest.json");
    EXPECT_EQ(config->public_key, "KEY");
}

// ---------------------------------------------------------------- plug-ins on a running app

class RunningPluginsTest : public ::testing::Test {
protected:
    // Builds and runs an app with the desktop plug-ins and the declared window "dashboard".
    void start(fw::AccessCheck check = nullptr, fw::ShortcutHandler handler = nullptr) {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        // Kept before the backend moves into the builder, so tests can drive and inspect it later.
        backend_ = backend.get();
        fw::AppBuilder builder(std::move(backend));
        builder.store_directory(dir_.path())
            .plugin(fw::plugins::os_info())
            .plugin(fw::plugins::shell())
            .plugin(fw::plugins::dialog())
            .plugin(fw::plugins::autostart())
            .plugin(fw::plugins::process())
            .plugin(fw::plugins::global_shortcut(std::move(handler)))
            .access_check(std::move(check));
        auto app = builder.build(context_with_dashboard());
        ASSERT_TRUE(app.ok()) << app.error();
        runner_ = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), backend_);
    }
    fw::Result<fw::Json> invoke(const std::string& command, fw::Json args = fw::Json::object()) {
        // Every command is sent as if it came from the dashboard window's page.
        return tavrin::test::call_command(*backend_, "dashboard", command, std::move(args));
    }

    TempDir dir_{"tavrin-plugins"};
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::headless::HeadlessRunner> runner_;
};

TEST_F(RunningPluginsTest, PageCommandsOfThePluginsAndTheCore) {
    start();
    // The next dialog answer is no, which the dialog ask row expects as false.
    backend_->queue_dialog_answer(false);
    struct Case {
        std::string command;
        fw::Json args;
        std::optional<fw::Json> result;  // none: an error
        std::string error;
    };
    // The rows cover plain results, shell open refusing a non-web scheme, an unknown window label,
    // and a command that no registered plug-in provides.
    const Case cases[] = {
        {"plugin:app|version", fw::Json::object(), fw::Json("1.0.0"), ""},
        {"plugin:os|os_type", fw::Json::object(), fw::Json("linux"), ""},
        {"plugin:shell|open", {{"path", "https://example.com/page"}}, fw::Json(nullptr), ""},
        {"plugin:shell|open",
         {{"path", "file:///etc/passwd"}},
         std::nullopt,
         "refused to open \"file:///etc/passwd\": only http, https, mailto and tel addresses may be opened"},
        {"plugin:dialog|ask", {{"title", "Reset App Data"}, {"message", "Sure?"}}, fw::Json(false), ""},
        {"plugin:autostart|enable", fw::Json::object(), fw::Json(nullptr), ""},
        {"plugin:autostart|is_enabled", fw::Json::object(), fw::Json(true), ""},
        {"plugin:window|hide", {{"label", "dashboard"}}, fw::Json(nullptr), ""},
        {"plugin:window|show", {{"label", "nowhere"}}, std::nullopt, "window not found"},
        {"plugin:store|get", fw::Json::object(), std::nullopt, "Command plugin:store|get not found"},
    };
    for (const auto& c : cases) {
        // The trace names the command and its arguments, so a failing row can be identified.
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto reply = invoke(c.command, c.args);
        if (c.result) {
            ASSERT_TRUE(reply.ok()) << reply.error();
            EXPECT_EQ(reply.value(), *c.result);
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error(), c.error);
        }
    }
    // Only the allowed address reached the backend; the refused one was never opened.
    EXPECT_EQ(backend_->opened_urls(), std::vector<std::string>{"https://example.com/page"});
    EXPECT_TRUE(backend_->autostart_enabled());
    // The hide command took effect on the backend's window.
    EXPECT_FALSE(backend_->window("dashboard")->visible);
}

TEST_F(RunningPluginsTest, AQuestionIsAskedAsThePageWordedIt) {
    start();
    const fw::Json reset = {{"message", "Are you absolutely sure?"},
                            {"title", "Reset App Data"},
                            {"kind", "warning"},
                            {"yesButtonLabel", "Reset Everything"},
                            {"noButtonLabel", "Cancel"}};
    ASSERT_TRUE(invoke("plugin:dialog|ask", reset).ok());
    // Missing fields fall back: the title becomes the app name from the context, the kind becomes
    // Info, and ask uses Yes and No, while confirm uses Ok and Cancel.
    ASSERT_TRUE(invoke("plugin:dialog|ask", {{"message", "Go on?"}}).ok());
    ASSERT_TRUE(invoke("plugin:dialog|confirm", {{"message", "Really?"}, {"kind", "error"}}).ok());
    auto bad_kind = invoke("plugin:dialog|ask", {{"message", "?"}, {"kind", "shout"}});
    ASSERT_FALSE(bad_kind.ok());
    // An unknown kind is rejected before any question is shown, so only three questions are
    // recorded.
    EXPECT_EQ(bad_kind.error(), "invalid args `kind`: unknown dialog kind \"shout\"");

    const auto asked = backend_->questions_asked();
    ASSERT_EQ(asked.size(), 3U);
    using Kind = fw::Question::Kind;
    const std::tuple<std::string, std::string, Kind, std::string, std::string> expected[] = {
        {"Reset App Data", "Are you absolutely sure?", Kind::Warning, "Reset Everything", "Cancel"},
        {"Plugin Test", "Go on?", Kind::Info, "Yes", "No"},
        {"Plugin Test", "Really?", Kind::Error, "Ok", "Cancel"},
    };
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [title, message, kind, yes, no] = expected[i];
        EXPECT_EQ(asked[i].title, title);
        EXPECT_EQ(asked[i].message, message);
        EXPECT_EQ(asked[i].kind, kind);
        EXPECT_EQ(asked[i].yes_label, yes);
        EXPECT_EQ(asked[i].no_label, no);
    }
}

TEST_F(RunningPluginsTest, RefusedCallsNeverReachAPlugin) {
    // The check returns false only for shell open, so every other command still passes.
    start([](const fw::Invoke& call) { return call.command != "plugin:shell|open"; });
    auto reply = invoke("plugin:shell|open", {{"path", "https://example.com"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Command plugin:shell|open not allowed by ACL");
    // The refusal comes before the plug-in is reached, so no address was opened.
    EXPECT_TRUE(backend_->opened_urls().empty());
}

TEST_F(RunningPluginsTest, ProcessExitEndsTheLoopWithTheAskedCode) {
    start();
    auto reply = invoke("plugin:process|exit", {{"code", 7}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    // wait_exit returns true once the loop has ended, and the code the page asked for becomes the
    // exit code.
    ASSERT_TRUE(runner_->wait_exit());
    EXPECT_EQ(runner_->exit_code(), 7);
}

TEST_F(RunningPluginsTest, GlobalShortcutsGoToTheHandlerOnTheMainThreadWhileRegistered) {
    struct Seen {
        std::string shortcut;
        fw::ShortcutState state;
        bool on_main;
    };
    auto seen = std::make_shared<std::vector<Seen>>();
    // The handler records whether each call ran on the main thread; seen is a shared pointer so it
    // stays alive for both the lambda and the test.
    start(nullptr, [seen](fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState state) {
        seen->push_back({shortcut.to_string(), state, app.on_main_thread()});
    });
    auto& shortcuts = runner_->handle().global_shortcuts();
    auto hotkey = shortcuts.parse("CommandOrControl+Shift+Space");
    ASSERT_TRUE(hotkey.ok()) << hotkey.error();
    // The messages below use the shortcut's canonical text, not the parsed string.
    const std::string text = hotkey.value().to_string();

    ASSERT_TRUE(shortcuts.register_shortcut(hotkey.value()).ok());
    // A second registration of the same shortcut fails with ShortcutTaken and keeps the first
    // registration.
    auto again = shortcuts.register_shortcut(hotkey.value());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.code(), fw::Errc::ShortcutTaken);
    EXPECT_EQ(again.error(), "HotKey already registered: " + text);
    EXPECT_TRUE(shortcuts.is_registered(hotkey.value()));

    backend_->press(hotkey.value());
    backend_->release(hotkey.value());
    // drain processes the queued events, so the handler has run before the checks.
    ASSERT_TRUE(backend_->drain());
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[0].shortcut, text);
    EXPECT_EQ((*seen)[0].state, fw::ShortcutState::Pressed);
    EXPECT_EQ((*seen)[1].state, fw::ShortcutState::Released);
    EXPECT_TRUE((*seen)[0].on_main && (*seen)[1].on_main);

    ASSERT_TRUE(shortcuts.unregister(hotkey.value()).ok());
    EXPECT_FALSE(shortcuts.is_registered(hotkey.value()));
    // Unregistering also releases the backend's grab, and a second unregister fails.
    EXPECT_TRUE(backend_->grabbed_shortcuts().empty());
    auto missing = shortcuts.unregister(hotkey.value());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "HotKey not registered: " + text);
}

TEST_F(RunningPluginsTest, AGrabTheDesktopRefusesIsPassedOnAndNotRegistered) {
    start();
    auto& shortcuts = runner_->handle().global_shortcuts();
    auto hotkey = shortcuts.parse("Alt+KeyK");
    ASSERT_TRUE(hotkey.ok()) << hotkey.error();
    // The backend marks this shortcut as held by another application, so the grab is refused.
    backend_->occupy_shortcut(hotkey.value());
    auto registered = shortcuts.register_shortcut(hotkey.value());
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error(),
              "conflict: " + hotkey.value().to_string() + " is already grabbed by another application");
    // A refused grab leaves no registration behind.
    EXPECT_FALSE(shortcuts.is_registered(hotkey.value()));
}

// ---------------------------------------------------------------- a failing set-up

TEST(AppSetup, AFailingSetUpLogsAtTargetFwAndEndsTheLoopWithCodeOne) {
    tavrin::test::CapturedLog log;
    TempDir dir{"tavrin-plugins"};
    auto backend = std::make_unique<fw::headless::HeadlessBackend>();
    auto* raw = backend.get();
    fw::AppBuilder builder(std::move(backend));
    // The build still succeeds because the setup step runs later, once the loop starts.
    builder.store_directory(dir.path()).setup([](fw::AppHandle&) -> fw::Status { return fw::err("no tray"); });
    auto app = builder.build(fw::AppContext{"com.tavrin.setuptest", "Setup Test", "1.0.0", {}, {}, {}});
    ASSERT_TRUE(app.ok()) << app.error();
    fw::headless::HeadlessRunner runner(std::move(app.value()), raw);
    // The setup failure ends the loop without any command, with exit code 1.
    ASSERT_TRUE(runner.wait_exit());
    EXPECT_EQ(runner.exit_code(), 1);
    bool logged = false;
    // Some record must be at Error level, under target fw, and contain the setup's message.
    for (const auto& record : log.records()) {
        logged |= record.level == fw::log::Level::Error && record.target == "fw" &&
                  record.message.find("no tray") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

}  // namespace
