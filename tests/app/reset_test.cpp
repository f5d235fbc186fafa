// reset_app_data against real folders: the application's XDG folders in a temporary home,
// the stores in its data folder, and the registry tool faked (or really missing).
#include "commands/reset.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/auth.hpp"
#include "commands/mod.hpp"
#include "framework/plugins.hpp"
#include "services/system_tool.hpp"
#include "utils/log_config.hpp"
#include "settings_fixture.hpp"
#include "support/command_call.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using fw::Json;
using fw::log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Log target that the reset command files its messages under; the tests filter captured log lines
// by it, so it has to match the command's target exactly.
constexpr const char* kResetTarget = "tavrin_app_lib::commands::reset";
constexpr const char* kIdentifier = "com.tavrin.resettest";

// Stands in for the process tool: it records every call and returns the same preset answer each
// time. The tests use it to choose an exit of zero, a non-zero exit, or a launch error.
class FakeTool final : public services::SystemTool {
public:
    explicit FakeTool(fw::Result<int> answer) : answer_(std::move(answer)) {}
    // The call is recorded before the answer is returned, so it is logged even when the answer is
    // an error.
    fw::Result<int> run(const std::string& program, const std::vector<std::string>& args) override {
        calls.push_back({program, args});
        return answer_;
    }
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<Call> calls;

private:
    fw::Result<int> answer_;
};

// The defaults give the plain layout, with the stock identifier and separate cache and data bases.
struct ResetAppOptions {
    std::string identifier = kIdentifier;
    // The cache folder's base is the data folder's: an environment that makes them meet.
    bool cache_in_data = false;
    // The program's own file log in the application's log folder; the previous sink comes
    // back when the application goes.
    bool file_log = false;
};

// The XDG folders of one test, a running application whose stores sit in its data folder
// (no override), with AppState and AuthState (key file beside the stores) managed.
class ResetApp {
public:
    // The folders come first, then the environment, then the app build. The environment is
    // therefore in place before the app is built and before the key file path is taken from
    // data_dir(). The ScopedEnv objects stay in env_ for the object's whole life.
    explicit ResetApp(ResetAppOptions options = {}) : identifier_(options.identifier) {
        // The "bin" folder stays empty and later becomes the whole PATH.
        for (const char* sub : {"home", "data", "state", "cache", "tmp", "bin"})
            fs::create_directories(dir_.path() / sub);
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", (dir_.path() / "home").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir_.path() / "data").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", (dir_.path() / "state").string()));
        // With cache_in_data, XDG_CACHE_HOME points at the data base, so the app's cache folder
        // and its data folder are the same path.
        env_.emplace_back(std::make_unique<ScopedEnv>(
            "XDG_CACHE_HOME", (dir_.path() / (options.cache_in_data ? "data" : "cache")).string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", (dir_.path() / "tmp").string()));
        // No "reg" tool anywhere, whatever the machine has.
        env_.emplace_back(std::make_unique<ScopedEnv>("PATH", (dir_.path() / "bin").string()));

        // A raw pointer is kept before ownership moves into the builder; backend(), call(),
        // events() and the runner all reach the backend through it afterwards.
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        backend_ = backend.get();
        // Only one window is declared, labelled "dashboard"; call() and events() address pages by
        // that label.
        fw::AppContext context{identifier_, "Reset Test", "1.0.3", {}, {}, {}};
        fw::WindowOptions dashboard;
        dashboard.label = "dashboard";
        dashboard.url = fw::WebviewUrl::app("index.html");
        context.windows.push_back(dashboard);
        fw::AppBuilder builder(std::move(backend));
        builder.invoke_handler(commands::invoke_handler);
        // With file_log, the logging plugin writes to the day's file in the log folder, and
        // to_stdout is turned off.
        if (options.file_log) {
            fw::plugins::LogConfig log = make_log_config();
            log.to_stdout = false;
            builder.plugin(fw::plugins::logging(std::move(log)));
        }
        auto app = builder.build(std::move(context));
        // A failed build throws, so construction fails the test rather than leaving runner_ empty.
        if (!app.ok()) throw std::runtime_error(app.error());
        runner_ = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), backend_);

        // The token key file sits in the data folder beside the stores, under kTokenKeyFileName;
        // later tests check that it survives the reset.
        auto keys = std::make_shared<services::FileTokenKeySource>(data_dir() / services::kTokenKeyFileName);
        auth_ = std::make_shared<commands::AuthState>(std::make_shared<services::TokenProtector>(keys));
        // Both states are managed on the handle, so commands that look up AppState or AuthState
        // through it find them.
        handle().manage(state::AppState::create());
        handle().manage(auth_);
    }
    // The runner is stopped first. Then the sink captured at construction is put back, undoing any
    // sink the logging plugin installed.
    ~ResetApp() {
        runner_->stop();
        fw::log::set_sink(previous_sink_);
    }
    ResetApp(const ResetApp&) = delete;
    ResetApp& operator=(const ResetApp&) = delete;

    fw::AppHandle handle() const { return runner_->handle(); }
    fw::headless::HeadlessBackend& backend() { return *backend_; }
    commands::AuthState& auth() { return *auth_; }

    // With an empty identifier these paths collapse onto the bases themselves: data/, cache/ and
    // state/logs.
    fs::path data_dir() const { return dir_.path() / "data" / identifier_; }
    fs::path log_dir() const { return dir_.path() / "state" / identifier_ / "logs"; }
    fs::path cache_dir() const { return dir_.path() / "cache" / identifier_; }
    // Where the web views keep local storage and the like.
    fs::path webview_dir() const { return data_dir() / "webview"; }
    fs::path root() const { return dir_.path(); }

    // Runs the reset directly with the injected tool instead of going through the page command.
    commands::ResetResult reset(services::SystemTool& tool) {
        auto app = handle();
        return commands::reset_app_data(app, tool);
    }
    // Goes through the backend and the command handler the way the "dashboard" page would,
    // argument checking included.
    fw::Result<Json> call(const std::string& command, Json args = Json::object()) {
        return test::call_command(*backend_, "dashboard", command, std::move(args));
    }
    // Queued events are drained first so the page's event list is complete before it is read.
    std::vector<Json> events(const std::string& name) {
        backend_->drain();
        std::vector<Json> out;
        for (const auto& event : backend_->page("dashboard")->events_named(name)) out.push_back(event.payload);
        return out;
    }

private:
    // Members are built in declaration order, so the temporary folder exists first and is
    // destroyed last. previous_sink_ is captured before the constructor body runs, and so before
    // any logging plugin is added.
    TempDir dir_{"tavrin-reset"};
    std::shared_ptr<fw::log::Sink> previous_sink_ = fw::log::sink();
    std::string identifier_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::headless::HeadlessRunner> runner_;
    std::shared_ptr<commands::AuthState> auth_;
};

// Every result checked here ends with these two labels, after the labels of the places actually
// cleared.
const std::vector<std::string> kFixedLabels = {"System permissions (N/A on Windows)", "Runtime state"};

// Appends the fixed labels to the given list. For example, {"Settings store"} becomes {"Settings
// store", "System permissions (N/A on Windows)", "Runtime state"}.
std::vector<std::string> with_fixed(std::vector<std::string> labels) {
    labels.insert(labels.end(), kFixedLabels.begin(), kFixedLabels.end());
    return labels;
}

// The two stores are rewritten as empty objects, not deleted. Since the tool exits non-zero, there
// is no registry label, and one app-reset event with a null payload reaches the page.
TEST(ResetAppData, WithOnlyTheTwoStoresTheyAreEmptiedAndTheFixedLabelsFollow) {
    ResetApp app;
    write_bytes(app.data_dir() / "settings.json", R"({"hotkey": "Alt+K", "onboarding_completed": true})");
    write_bytes(app.data_dir() / "transcriptions.json", R"({"entries": [1, 2]})");
    FakeTool tool(1);  // the key does not exist
    CapturedLog log;

    const auto result = app.reset(tool);
    EXPECT_TRUE(result.success);
    EXPECT_THAT(result.errors, IsEmpty());
    EXPECT_EQ(result.cleared_items, with_fixed({"Settings store", "Transcriptions store"}));
    EXPECT_EQ(Json::parse(read_file(app.data_dir() / "settings.json")), Json::object());
    EXPECT_EQ(Json::parse(read_file(app.data_dir() / "transcriptions.json")), Json::object());

    ASSERT_EQ(tool.calls.size(), 1U);
    EXPECT_EQ(tool.calls[0].program, "reg");
    EXPECT_THAT(tool.calls[0].args, ElementsAre("delete", std::string("HKCU\\Software\\") + kIdentifier, "/f"));

    // Exactly these two messages appear under the reset target, in this order.
    EXPECT_THAT(log.messages(kResetTarget),
                ElementsAre("Starting app data reset", "App data reset completed successfully"));
    EXPECT_THAT(app.events(commands::kAppResetEvent), ElementsAre(Json(nullptr)));
}

TEST(ResetAppData, RemovesEveryPlaceInOrderAndTheCredentialsSurvive) {
    ResetApp app;
    auto handle = app.handle();
    // Storing credentials creates auth.json and the key file in the data folder, so the test can
    // check that both survive the reset.
    ASSERT_TRUE(commands::set_mcp_credentials(handle, "secret-token", "u1", "acme", "b1").ok());
    write_bytes(app.data_dir() / "stores" / "old.json", "{}");
    write_bytes(app.data_dir() / "recordings" / "a.mp3", "ID3");
    write_bytes(app.data_dir() / "secure.dat", "keys");
    write_bytes(app.cache_dir() / "blob", "x");
    write_bytes(app.log_dir() / "hey-yix-2025-01-01.log", "line\n");
    write_bytes(app.webview_dir() / "localstorage" / "tavrin_localhost_0.localstorage", "x");
    // The exact bytes are kept so the check after the reset proves the file was not rewritten.
    const std::string auth_before = read_file(app.data_dir() / "auth.json");
    FakeTool tool(0);

    const auto result = app.reset(tool);
    EXPECT_TRUE(result.success);
    EXPECT_THAT(result.errors, IsEmpty());
    // The labels come out in the order the steps run; "Registry settings" is present because the
    // tool answered 0.
    EXPECT_EQ(result.cleared_items, with_fixed({"Settings store", "Transcriptions store", "Stores directory",
                                                "Audio recordings", "Secure storage (API keys)", "Cache directory",
                                                "Registry settings", "Application logs", "WebView2 cache"}));
    // Each of these places must be gone after the reset: the stores folder, the recordings,
    // secure.dat, and the cache, log and web view folders.
    for (const auto& gone : {app.data_dir() / "stores", app.data_dir() / "recordings", app.data_dir() / "secure.dat",
                             app.cache_dir(), app.log_dir(), app.webview_dir()}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }

    // The "auth" store, its key and the memory copy are all still there, and load back.
    EXPECT_EQ(read_file(app.data_dir() / "auth.json"), auth_before);
    EXPECT_TRUE(fs::exists(app.data_dir() / services::kTokenKeyFileName));
    const commands::AuthTokens expected{"secret-token", "u1", "acme", "b1"};
    EXPECT_EQ(app.auth().read_credentials(), expected);
    // Clearing the in-memory copy and forgetting every open store forces the load to read
    // auth.json and its key from disk again.
    app.auth().clear_credentials();
    handle.stores().forget_all();
    ASSERT_TRUE(commands::load_credentials_from_store(handle).ok());
    EXPECT_EQ(app.auth().read_credentials(), expected);
}

// The logger holds the day's file open while step 8 removes its folder: the rest of the run,
// the reset's own closing line included, goes to a fresh folder and file of the same name.
TEST(ResetAppData, RecordsAfterTheLogFolderWentAreInTheNewDaysFile) {
    // Turns on the program's own file log for this application.
    ResetApp app({.file_log = true});
    // The day's file name depends only on the local date, so the file written before the reset and
    // the one after share a path.
    const fs::path day_file = app.log_dir() / daily_log_file_name(local_today());
    fw::log::info("tavrin_app_lib", "before the reset");
    // Checks that file logging works before the reset; otherwise the absence check further down
    // would prove nothing.
    ASSERT_NE(read_file(day_file).find("before the reset"), std::string::npos);
    FakeTool tool(1);

    const auto result = app.reset(tool);
    EXPECT_TRUE(result.success);
    EXPECT_NE(std::find(result.cleared_items.begin(), result.cleared_items.end(), "Application logs"),
              result.cleared_items.end());
    fw::log::info("tavrin_app_lib", "after the reset");

    const std::string fresh = read_file(day_file);
    // The old line is missing, so the file at this path is a new one and not the file that was
    // held open.
    EXPECT_EQ(fresh.find("before the reset"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("[INFO][tavrin_app_lib::commands::reset] App data reset completed successfully"),
              std::string::npos)
        << fresh;
    EXPECT_NE(fresh.find("after the reset"), std::string::npos) << fresh;
    // The log folder was recreated with mode 0700. Masking with 0777 drops the file-type bits
    // before the comparison.
    struct stat info {};
    ASSERT_EQ(::stat(app.log_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

// The three cases are exit 0, exit 1 and a launch error. Only the first earns the label, and none
// of them counts as a reset error.
TEST(ResetAppData, TheRegistryStepOnlyCountsAToolThatEndedWithZero) {
    const std::pair<fw::Result<int>, bool> cases[] = {
        {0, true},
        {1, false},
        {fw::Result<int>(fw::err("No such file or directory")), false},
    };
    // Each case gets a fresh application and folders, so no label carries over between cases.
    for (const auto& [answer, labelled] : cases) {
        ResetApp app;
        FakeTool tool(answer);
        const auto result = app.reset(tool);
        EXPECT_TRUE(result.success);
        EXPECT_EQ(std::count(result.cleared_items.begin(), result.cleared_items.end(), "Registry settings"),
                  labelled ? 1 : 0);
    }
}

// PATH holds only the empty bin folder, so the one-argument overload finds no reg tool. The
// outcome matches a non-zero exit: no registry label and no error.
TEST(ResetAppData, WithoutARegToolTheRealCommandReportsNeitherLabelNorError) {
    ResetApp app;
    auto handle = app.handle();
    const auto result = commands::reset_app_data(handle);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.cleared_items, with_fixed({"Settings store", "Transcriptions store"}));
}

// Makes `folder` impossible to remove for this process: a file in it marked immutable
// (root ignores permissions), or a folder without write permission. Undone at the end.
class UndeletableFolder {
public:
    // Writes held/open.log, then either sets the immutable flag on it when running as root, or
    // drops write permission on held otherwise. Either way, neither held nor the folder above it
    // can be removed.
    explicit UndeletableFolder(const fs::path& folder) : held_(folder / "held") {
        write_bytes(held_ / "open.log", "busy\n");
        if (::geteuid() == 0) {
            const int fd = ::open((held_ / "open.log").c_str(), O_RDONLY);
            int flags = 0;
            // The current flags are read first so the immutable bit is OR-ed in without clearing
            // any others. ready_ is set only if the write back succeeded.
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags |= FS_IMMUTABLE_FL;
                immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            if (fd >= 0) ::close(fd);
            ready_ = immutable_;
        } else {
            // Mode 0500 keeps read and search but removes write, so the entries inside held cannot
            // be unlinked.
            ready_ = ::chmod(held_.c_str(), 0500) == 0;
        }
    }
    // Undoes the hold so the temporary folder can be deleted at the end of the test.
    ~UndeletableFolder() {
        if (immutable_) {
            const int fd = ::open((held_ / "open.log").c_str(), O_RDONLY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                // Clears only the immutable bit and leaves the file's other flags as they were.
                flags &= ~FS_IMMUTABLE_FL;
                (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        } else {
            (void)::chmod(held_.c_str(), 0700);
        }
    }
    bool ready() const { return ready_; }

private:
    fs::path held_;
    bool immutable_ = false;
    bool ready_ = false;
};

TEST(ResetAppData, ALogFolderThatCannotBeRemovedIsAnErrorAndTheLaterStepsStillRun) {
    ResetApp app;
    // A web view file gives a later step something to remove, which shows the reset goes on past
    // the failed log step.
    write_bytes(app.webview_dir() / "state", "x");
    UndeletableFolder held(app.log_dir());
    // Some file systems refuse both holds, and then the test is skipped rather than failed.
    if (!held.ready()) GTEST_SKIP() << "this file system cannot hold a file against removal";
    FakeTool tool(1);
    CapturedLog log;

    const auto result = app.reset(tool);
    EXPECT_FALSE(result.success);
    ASSERT_EQ(result.errors.size(), 1U);
    EXPECT_THAT(result.errors[0], StartsWith("Failed to clear logs: "));
    // Besides the fixed prefix, the message must carry a non-empty reason.
    EXPECT_GT(result.errors[0].size(), std::string("Failed to clear logs: ").size());
    EXPECT_EQ(result.cleared_items, with_fixed({"Settings store", "Transcriptions store", "WebView2 cache"}));
    EXPECT_FALSE(fs::exists(app.webview_dir()));
    // The closing warning includes the error count.
    EXPECT_TRUE(log.has(Level::Warn, kResetTarget, "App data reset completed with 1 errors"));
    // The app-reset event is still sent when the reset has errors.
    EXPECT_THAT(app.events(commands::kAppResetEvent), ElementsAre(Json(nullptr)));
}

// A damaged file fails every open of its store; the reset is the user's way out, so it goes.
TEST(ResetAppData, AStoreThatCannotBeSavedIsAnErrorAndOneThatCannotBeOpenedIsRemoved) {
    ResetApp app;
    // Truncated JSON, so every attempt to open this store fails.
    const std::string damaged = R"({"entries": [1, oops)";
    write_bytes(app.data_dir() / "transcriptions.json", damaged);
    // Injects a "disk full" failure into store.save for the settings store.
    app.backend().faults().fail("store.save", "disk full", 1, "settings");
    FakeTool tool(1);

    const auto result = app.reset(tool);
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.errors, ElementsAre("Failed to save cleared settings store: disk full"));
    // The settings label is missing because its save failed. The transcriptions store still earns
    // its label, because removing the damaged file counts as clearing it.
    EXPECT_EQ(result.cleared_items, with_fixed({"Transcriptions store"}));
    EXPECT_FALSE(fs::exists(app.data_dir() / "transcriptions.json"));
}

TEST(ResetAppData, NoRemovalReachesTheStoreFolderWhateverTheEnvironmentSays) {
    // The cache folder resolves to the data folder itself.
    ResetApp app(ResetAppOptions{kIdentifier, true});
    auto handle = app.handle();
    // The credentials put auth.json and the key file in the data folder, which is also the cache
    // folder in this test.
    ASSERT_TRUE(commands::set_mcp_credentials(handle, "secret-token", "u1", "acme", "b1").ok());
    FakeTool tool(1);

    const auto result = app.reset(tool);
    EXPECT_TRUE(result.success);
    // No "Cache directory" label appears: the cache path equals the data folder, and that folder
    // is left in place.
    EXPECT_EQ(result.cleared_items, with_fixed({"Settings store", "Transcriptions store"}));
    EXPECT_TRUE(fs::exists(app.data_dir() / "auth.json"));
    EXPECT_TRUE(fs::exists(app.data_dir() / services::kTokenKeyFileName));
}

TEST(ResetAppData, AnIdentifierThatIsNoPlainNameRemovesNothingOutsideTheStores) {
    // An empty identifier makes the cache and log paths land on the shared bases themselves.
    ResetApp app(ResetAppOptions{"", false});
    // These files stand for other apps' data, placed exactly where the empty identifier's cache
    // and log paths point.
    write_bytes(app.root() / "cache" / "other-app" / "blob", "x");
    write_bytes(app.root() / "state" / "logs" / "other.log", "x");
    // The tool would answer 0, so an empty call list shows the registry step was skipped and did
    // not merely fail.
    FakeTool tool(0);

    const auto result = app.reset(tool);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.cleared_items, with_fixed({"Settings store", "Transcriptions store"}));
    EXPECT_TRUE(fs::exists(app.root() / "cache" / "other-app" / "blob"));
    EXPECT_TRUE(fs::exists(app.root() / "state" / "logs" / "other.log"));
    // Not even the registry's whole software key.
    EXPECT_THAT(tool.calls, IsEmpty());
}

TEST(ResetAppData, PagesGetTheRecordWithItsKeysInOrder) {
    ResetApp app;
    auto reply = app.call("reset_app_data");
    ASSERT_TRUE(reply.ok()) << reply.error();
    std::vector<std::string> keys;
    // The keys are collected in the order items() yields them, to check the field order the page
    // receives.
    for (const auto& item : reply.value().items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("success", "errors", "cleared_items"));
    EXPECT_EQ(reply.value()["success"], Json(true));
    // Four labels: the two stores plus the two fixed ones.
    EXPECT_EQ(reply.value()["cleared_items"].size(), 4U);

    // A command missing a required argument is refused before its handler runs, and the error
    // names the key.
    auto refused = app.call("set_global_shortcut");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "invalid args `shortcut` for command `set_global_shortcut`: command set_global_shortcut missing "
              "required key shortcut");
}

TEST(SystemTool, RunsAProgramWithItsArgumentsAndNoShell) {
    services::ProcessSystemTool tool;
    // The program's exit code comes back as the value rather than as an error.
    auto code = tool.run("sh", {"-c", "exit 3"});
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code.value(), 3);

    // Taken literally: no shell reads the ";" or the "$".
    auto same = tool.run("test", {"a;$(false)", "=", "a;$(false)"});
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(same.value(), 0);

    // Nothing of ours stays open in the tool.
    const int ours = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(ours, 0);
    auto inherited = tool.run("sh", {"-c", "[ -e /proc/self/fd/" + std::to_string(ours) + " ]"});
    ::close(ours);
    ASSERT_TRUE(inherited.ok()) << inherited.error();
    EXPECT_EQ(inherited.value(), 1);

    // A program that cannot be started yields an error carrying the system's message rather than
    // an exit code.
    auto missing = tool.run("tavrin-no-such-tool", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace tavrin::test
