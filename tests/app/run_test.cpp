/*
 * Tests the program's entry `run` from start to end, each time in a forked child inside a
 * sandboxed home, on the headless backend. Probe plug-ins are registered after the program's own
 * plug-ins. Once set-up is idle they write what the backend recorded and what the environment
 * holds, then end the loop with a code of their own, so the parent can tell that exit apart from
 * `run` returning. The parent then reads the child's stdout, its stderr and the day's log file
 * back. Further tests cover building the context on its own thread, the generated application
 * context, and the window-close and second-launch callbacks in a running headless application.
 */
#include "lib.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "shell/startup_windows.hpp"
#include "config/build_config.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/log.hpp"
#include "framework/termination.hpp"
#include "utils/log_config.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_test_env.hpp"

namespace tavrin {
namespace {

using tavrin::test::read_file;
using tavrin::test::Sandbox;

namespace fs = std::filesystem;

// getline drops each newline, and a trailing newline yields no empty last element.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Matches line ends, because each log line starts with a date, time, level and target.
bool contains_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
    for (const auto& line : lines) {
        if (line.ends_with(tail)) return true;
    }
    return false;
}

// A private home, XDG folders and a working folder deep enough for a search of parent folders.
Sandbox make_sandbox() { return Sandbox("tavrin-run", "work/project/sub"); }

struct ChildResult {
    // Remains -1 when fork or waitpid fails.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `body` in a forked process inside the sandbox, since `run` ends the process (or leaves
// a logger, a socket and environment changes behind): its exit code, stdout and stderr.
ChildResult run_in_child(const Sandbox& box, const std::function<int()>& body) {
    // The child writes its stdout and stderr into these files; the parent reads them after the
    // child is reaped.
    const fs::path out = box.root() / "out" / "stdout.txt";
    const fs::path err = box.root() / "out" / "stderr.txt";
    // Flushing before fork keeps buffered stdio text from being written by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        test::use_private_home(box.root());
        ::unsetenv("TAVRIN_RUN_TEST_MARK");
        // Exit codes 90 and 91 mark set-up failures in the child, apart from any code the body
        // returns.
        if (::chdir(box.cwd().c_str()) != 0) ::_exit(90);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd < 0 || err_fd < 0) ::_exit(91);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // If run ends the process itself, this return is never reached, and the loop's exit code
        // becomes the child's.
        const int code = body();
        // _exit skips stdio flushing, so the redirected output must be flushed here.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ChildResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        // A child killed by a signal is reported as 128 plus the signal number, the shell's
        // convention.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The files are read even if the child failed, so failures can print what it wrote.
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

// Registered after the program's own plug-ins: once set-up has run and its tasks have ended,
// writes what the backend saw done and what the environment holds, then asks for exit code 7.
class ProbePlugin final : public fw::Plugin {
public:
    // The backend is not owned here; run owns it for the life of the loop.
    ProbePlugin(fs::path out, fw::headless::HeadlessBackend* backend) : out_(std::move(out)), backend_(backend) {}
    std::string name() const override { return "probe"; }
    fw::Status init(fw::AppHandle& app) override {
        // Posting defers the work until the loop runs; the lambda captures copies of the handle,
        // path and pointer.
        app.post([app, out = out_, backend = backend_] {
            // Set-up's tasks (the sound library's start among them) take many seconds on a busy
            // machine; ending the loop while one still runs would cut its records short.
            const bool idle = app.runtime().wait_idle(std::chrono::minutes(2));
            // "still busy" means the two-minute wait ran out with tasks still running.
            std::ofstream(out / "idle.txt") << (idle ? "idle" : "still busy");
            std::ofstream oplog(out / "oplog.txt");
            for (const auto& entry : backend->oplog().entries()) oplog << entry << "\n";
            const char* mark = std::getenv("TAVRIN_RUN_TEST_MARK");
            std::ofstream(out / "env.txt") << (mark ? mark : "<unset>");
            // 7 is distinct from the 50 the test bodies return, so it proves the loop's exit code
            // ended the process.
            app.exit(7);
        });
        return {};
    }

private:
    fs::path out_;
    fw::headless::HeadlessBackend* backend_;
};

class FailingPlugin final : public fw::Plugin {
public:
    std::string name() const override { return "failing-probe"; }
    // Failing init makes the build fail with "failed to initialize plugin `failing-probe`: probe
    // refused".
    fw::Status init(fw::AppHandle&) override { return fw::err("probe refused"); }
};

// Asks for the end of the program the way a desktop backend does on SIGTERM, once the loop runs.
class TerminatorPlugin final : public fw::Plugin {
public:
    std::string name() const override { return "terminator"; }
    fw::Status init(fw::AppHandle& app) override {
        // Posted, so the request comes from inside the running loop.
        app.post([] { fw::request_termination(); });
        return {};
    }
};

// Date, time, a level of ERROR, WARN or INFO, and a target of letters, underscores and colons,
// then the message.
const std::regex kLogLine(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(ERROR|WARN|INFO)\]\[[A-Za-z_:]+\] .*)");

TEST(RunTest, StartsOnTheHeadlessBackendAndEndsWithTheLoopsExitCode) {
    const Sandbox box = make_sandbox();
    // The .env sits two folders above the working folder work/project/sub, so run has to search
    // parent folders to find it.
    std::ofstream(box.root() / "work" / ".env") << "TAVRIN_RUN_TEST_MARK=from-dotenv\n";
    fs::create_directories(box.log_dir());
    // An old dated log file that start-up's clean-up should delete.
    std::ofstream(box.log_dir() / "hey-yix-2000-01-01.log") << "old\n";

    const ChildResult child = run_in_child(box, [&] {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        auto* headless = backend.get();
        fw::Error error = run(std::move(backend), [&](fw::AppBuilder& builder) {
            builder.plugin(std::make_unique<ProbePlugin>(box.root() / "out", headless));
        });
        std::fprintf(stderr, "run returned: %s\n", error.message.c_str());
        // Reached only if run returns; the expected exit code of 7 shows it did not.
        return 50;
    });

    ASSERT_EQ(child.exit_code, 7) << child.err;
    EXPECT_EQ(read_file(box.root() / "out" / "idle.txt"), "idle");
    const auto out = lines_of(child.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "Loaded .env file from: " + (box.root() / "work" / ".env").string());
    EXPECT_EQ(read_file(box.root() / "out" / "env.txt"), "from-dotenv");

    std::vector<std::string> inits;
    for (const auto& entry : lines_of(read_file(box.root() / "out" / "oplog.txt"))) {
        // 12 is the length of "plugin.init ", leaving just the plug-in name.
        if (entry.starts_with("plugin.init ")) inits.push_back(entry.substr(12));
    }
    // The program's plug-ins come first in this order; the probe, added through the builder
    // callback, comes last.
    EXPECT_EQ(inits, (std::vector<std::string>{"os", "log", "store", "shell", "dialog", "single-instance", "autostart",
                                               "updater", "process", "notification", "global-shortcut", "probe"}));

    ASSERT_TRUE(fs::exists(box.day_file())) << box.day_file();
    const auto file = lines_of(read_file(box.day_file()));
    ASSERT_FALSE(file.empty());
    for (const auto& line : file) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    EXPECT_TRUE(contains_line_ending(file, "[INFO][tavrin_app_lib] 🚀 App setup START - version: 1.0.3"));
    EXPECT_TRUE(contains_line_ending(file, "[INFO][tavrin_app_lib::utils::logger] 🚀 PANIC_HANDLER_SETUP STARTING"));
    EXPECT_TRUE(contains_line_ending(file, "[INFO][tavrin_app_lib] ✅ Panic handler configured"));
    EXPECT_TRUE(contains_line_ending(file, "[INFO][tavrin_app_lib::utils::logger] 🚀 STARTUP_CHECKS STARTING"));
    EXPECT_TRUE(contains_line_ending(
        file, "[INFO][tavrin_app_lib::commands::logs] Deleted old log file: hey-yix-2000-01-01.log"));
    // Written before the logger existed: discarded.
    for (const auto& line : file) {
        // These markers are written before the logger exists, so they must never reach the log
        // file.
        EXPECT_EQ(line.find("LIFECYCLE"), std::string::npos) << line;
        EXPECT_EQ(line.find("ENV_FILE_LOAD"), std::string::npos) << line;
        EXPECT_EQ(line.find("FILE LOAD"), std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(box.log_dir() / "hey-yix-2000-01-01.log"));
    // The same records go to standard output, after the .env line.
    EXPECT_TRUE(contains_line_ending(out, "[INFO][tavrin_app_lib] 🚀 App setup START - version: 1.0.3"));
}

TEST(RunTest, WithoutADotEnvFileItSaysSoAndStartsNormally) {
    const Sandbox box = make_sandbox();
    // Walks from the working folder up to the root and skips the test if any .env is found there,
    // since run would load it.
    for (fs::path dir = box.cwd();; dir = dir.parent_path()) {
        if (fs::exists(dir / ".env")) GTEST_SKIP() << "a .env file exists above the test folder: " << dir;
        // At the root, parent_path returns the path itself.
        if (dir == dir.parent_path()) break;
    }
    const ChildResult child = run_in_child(box, [&] {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        auto* headless = backend.get();
        (void)run(std::move(backend), [&](fw::AppBuilder& builder) {
            builder.plugin(std::make_unique<ProbePlugin>(box.root() / "out", headless));
        });
        return 50;
    });
    ASSERT_EQ(child.exit_code, 7) << child.err;
    EXPECT_EQ(read_file(box.root() / "out" / "idle.txt"), "idle");
    const auto out = lines_of(child.out);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out[0].starts_with("No .env file found or error loading it: ")) << out[0];
    // Some reason text must follow the fixed prefix.
    EXPECT_GT(out[0].size(), std::string("No .env file found or error loading it: ").size());
    EXPECT_TRUE(fs::exists(box.day_file()));
}

TEST(RunTest, ABuildFailureIsLoggedPrintedAndReturned) {
    const Sandbox box = make_sandbox();
    const ChildResult child = run_in_child(box, [&] {
        fw::Error error = run(std::make_unique<fw::headless::HeadlessBackend>(),
                              [](fw::AppBuilder& builder) { builder.plugin(std::make_unique<FailingPlugin>()); });
        // The message goes to a file, and the body returns 0, so an exit code of 0 shows that run
        // returned.
        std::ofstream(box.root() / "out" / "error.txt") << error.message;
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const std::string framework_error = "failed to initialize plugin `failing-probe`: probe refused";
    EXPECT_EQ(read_file(box.root() / "out" / "error.txt"), framework_error);
    // The failure is printed to stderr as exactly one line.
    EXPECT_EQ(child.err, "Tavrin failed to build: " + framework_error + "\n");

    const auto file = lines_of(read_file(box.day_file()));
    ASSERT_GE(file.size(), 2u);
    // The next-to-last log line carries the failure. The last carries the stage and the start-up
    // time in milliseconds.
    EXPECT_TRUE(file[file.size() - 2].ends_with(
        "[ERROR][tavrin_app_lib::utils::logger] ❌ APPLICATION_BUILD FAILED: error while building the desktop "
        "application: " +
        framework_error))
        << file[file.size() - 2];
    EXPECT_TRUE(std::regex_match(
        file.back(), std::regex(R"(.*\[ERROR\]\[tavrin_app_lib::utils::logger\] Application build failed \| )"
                                R"(stage=application_build, total_startup_time_ms=\d+)")))
        << file.back();
}

// Set-up runs on the loop, after the build proper; a failure there must end the start the same
// way, with the records in the log and the line on standard error, on any backend.
TEST(RunTest, ASetUpFailureIsLoggedPrintedAndReturnedLikeABuildFailure) {
    const Sandbox box = make_sandbox();
    const ChildResult child = run_in_child(box, [&] {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        // Tray creation fails on every try, so set-up fails on the loop after the build proper.
        backend->faults().fail("tray.create", "no tray host", fw::headless::FaultInjector::kAlways, "main");
        fw::Error error = run(std::move(backend));
        std::ofstream(box.root() / "out" / "error.txt") << error.message;
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const std::string error = read_file(box.root() / "out" / "error.txt");
    // The error holds the injected text; the rest of its wording is not fixed by this test.
    EXPECT_NE(error.find("no tray host"), std::string::npos) << error;
    EXPECT_EQ(child.err, "Tavrin failed to build: " + error + "\n");

    const auto file = lines_of(read_file(box.day_file()));
    EXPECT_TRUE(contains_line_ending(file,
                                     "[ERROR][tavrin_app_lib::utils::logger] ❌ APPLICATION_BUILD FAILED: error while "
                                     "building the desktop application: " +
                                         error));
    const std::regex context_line(R"(.*\[ERROR\]\[tavrin_app_lib::utils::logger\] Application build failed \| )"
                                  R"(stage=application_build, total_startup_time_ms=\d+)");
    EXPECT_TRUE(std::any_of(file.begin(), file.end(),
                            [&](const std::string& line) { return std::regex_match(line, context_line); }));
    // Set-up never reaches its completion record.
    EXPECT_EQ(read_file(box.day_file()).find("App setup COMPLETED"), std::string::npos);
}

// What the desktop's SIGTERM does on the real backend: the tray's Quit, exit code 0.
TEST(RunTest, ATerminationRequestEndsTheLoopAsTheTraysQuitDoes) {
    const Sandbox box = make_sandbox();
    const ChildResult child = run_in_child(box, [&] {
        fw::Error error = run(std::make_unique<fw::headless::HeadlessBackend>(),
                              [](fw::AppBuilder& builder) { builder.plugin(std::make_unique<TerminatorPlugin>()); });
        std::fprintf(stderr, "run returned: %s\n", error.message.c_str());
        return 50;
    });
    // Exit code 0 rather than 50 shows that run ended the process itself.
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_NE(read_file(box.day_file()).find("termination requested by the desktop"), std::string::npos);
}

// SIGTERM while the application is still being built (before any loop could hear it): noted,
// and taken once the loop runs, before anything is set up.
TEST(RunTest, ATerminationSignalBeforeTheLoopEndsTheStartBeforeSetUp) {
    const Sandbox box = make_sandbox();
    const ChildResult child = run_in_child(box, [&] {
        // After this the two raised signals are only noted, so the child survives them.
        fw::note_termination_signals();
        for (const int signal : {SIGTERM, SIGINT}) ::raise(signal);
        fw::Error error = run(std::make_unique<fw::headless::HeadlessBackend>());
        std::fprintf(stderr, "run returned: %s\n", error.message.c_str());
        return 50;
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
    const std::string log = read_file(box.day_file());
    EXPECT_NE(log.find("termination requested by the desktop"), std::string::npos) << log;
    // The noted request ends the start before set-up writes its first record.
    EXPECT_EQ(log.find("App setup START"), std::string::npos) << log;
}

TEST(ContextThreadTest, BuildsOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack_size = 0;
    // Linux limits thread names to 16 bytes, so 32 bytes is enough.
    char name[32] = {};
    const fw::AppContext context = build_context_on_large_stack([&] {
        pthread_attr_t attributes;
        // pthread_getattr_np is a GNU extension that reports the running thread's attributes, its
        // stack size among them.
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stack_size);
            pthread_attr_destroy(&attributes);
        }
        pthread_getname_np(pthread_self(), name, sizeof name);
        fw::AppContext built;
        built.identifier = "built-on-its-thread";
        return built;
    });
    EXPECT_EQ(context.identifier, "built-on-its-thread");
    // At least, since the stack size may be rounded up.
    EXPECT_GE(stack_size, kContextThreadStackSize);
    EXPECT_STREQ(name, "app-context");
}

TEST(ContextThreadDeathTest, APanicWhileBuildingEndsTheProcessWith101) {
    // The threadsafe style re-runs the test binary in the child, as a death test that starts a
    // thread needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A throw inside the builder must end the process with code 101, with the quoted text on
    // stderr.
    EXPECT_EXIT((void)build_context_on_large_stack([]() -> fw::AppContext { throw std::runtime_error("bad config"); }),
                ::testing::ExitedWithCode(101), "panicked: creating the generated application context failed");
}

TEST(AppContextTest, DeclaresIdentityHiddenWindowsAndPlaceholderPages) {
    const fw::AppContext context = build_app_context();
    EXPECT_EQ(context.identifier, "com.tavrin.desktop");
    EXPECT_EQ(context.product_name, "Tavrin");
    EXPECT_EQ(context.version, "1.0.3");
    ASSERT_EQ(context.windows.size(), 2u);
    EXPECT_EQ(context.windows[0].label, "dashboard");
    EXPECT_EQ(context.windows[0].url.kind, fw::WebviewUrl::Kind::App);
    EXPECT_EQ(context.windows[0].url.value, "index.html");
    EXPECT_EQ(context.windows[1].label, "onboarding");
    EXPECT_EQ(context.windows[1].url.value, "onboarding.html");
    for (const auto& window : context.windows) EXPECT_FALSE(window.visible) << window.label;
    ASSERT_TRUE(context.assets);
    // A leading slash, and names without an extension, must still resolve to HTML pages.
    for (const char* path : {"index.html", "/index.html", "onboarding.html", "pill", "toast"}) {
        auto asset = context.assets(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_TRUE(asset->mime_type.starts_with("text/html")) << path;
        EXPECT_NE(asset->bytes.find("<html"), std::string::npos) << path;
    }
    // An unknown path gives an empty result.
    EXPECT_FALSE(context.assets("assets/missing.js"));
}

// The window-close rule and the second-launch callback, in a running headless application.
class WindowCallbacksTest : public ::testing::Test {
protected:
    // Builds an app whose windows all share one visibility. backend_ stays a non-owning pointer,
    // valid while runner_ holds the app.
    void start(const std::vector<std::string>& labels, bool visible) {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        backend_ = backend.get();
        fw::AppBuilder builder(std::move(backend));
        // The program's own window-event handler, the one under test.
        builder.on_window_event(on_window_event);
        fw::AppContext context;
        context.identifier = "com.tavrin.window-callbacks-test";
        for (const auto& label : labels) {
            fw::WindowOptions options;
            options.label = label;
            options.url = fw::WebviewUrl::app("index.html");
            options.visible = visible;
            context.windows.push_back(options);
        }
        auto built = builder.build(std::move(context));
        ASSERT_TRUE(built) << built.error();
        runner_ = std::make_unique<fw::headless::HeadlessRunner>(std::move(built.value()), backend_);
    }
    // Ends the running application before the fixture's other members are destroyed.
    void TearDown() override { runner_.reset(); }

    test::CapturedLog log_;
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::headless::HeadlessRunner> runner_;
};

// main and dashboard are hidden and kept; every other window really closes and is gone from the
// backend.
TEST_F(WindowCallbacksTest, ClosingMainOrDashboardHidesItOthersClose) {
    start({"main", "dashboard", "pill", "toast", "onboarding"}, true);
    for (const std::string label : {"main", "dashboard"}) {
        backend_->request_close(label);
        auto record = backend_->window(label);
        ASSERT_TRUE(record) << label;
        EXPECT_FALSE(record->closed) << label;
        EXPECT_FALSE(record->visible) << label;
        EXPECT_TRUE(log_.any_contains(label + " window hidden instead of closed")) << label;
    }
    for (const std::string label : {"pill", "toast", "onboarding"}) {
        backend_->request_close(label);
        EXPECT_FALSE(backend_->window(label)) << label;
        EXPECT_TRUE(backend_->oplog().contains("window.close " + label)) << label;
    }
}

// If hiding fails, the close is still refused, the window stays visible, and an Error record is
// logged.
TEST_F(WindowCallbacksTest, AFailedHideLeavesTheWindowAsItWas) {
    start({"main"}, true);
    backend_->faults().fail("window.hide", "hide refused", fw::headless::FaultInjector::kAlways, "main");
    backend_->request_close("main");
    auto record = backend_->window("main");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->closed);
    EXPECT_TRUE(record->visible);
    bool logged = false;
    for (const auto& r : log_.records()) {
        logged |= r.level == fw::log::Level::Error && r.target == "tavrin_app_lib" &&
                  r.message == "Failed to hide main window: hide refused";
    }
    EXPECT_TRUE(logged);
}

TEST_F(WindowCallbacksTest, ASecondLaunchShowsThenFocusesMain) {
    start({"main", "dashboard"}, false);
    // Cleared so only the second launch's operations are looked up.
    backend_->oplog().clear();
    backend_->run_on_main([&] {
        auto app = runner_->handle();
        // The arguments and working folder are passed but play no part in the checks.
        on_second_instance(app, {"tavrin", "--ignored"}, "/somewhere");
    });
    auto record = backend_->window("main");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->visible);
    EXPECT_TRUE(record->focused);
    const auto shown = backend_->oplog().index_of("window.show main");
    const auto focused = backend_->oplog().index_of("window.focus main");
    ASSERT_TRUE(shown && focused);
    EXPECT_LT(*shown, *focused);
    // Only main is shown; dashboard stays hidden.
    EXPECT_FALSE(backend_->window("dashboard")->visible);
}

TEST_F(WindowCallbacksTest, ASecondLaunchIgnoresFailuresAndAMissingMain) {
    start({"main"}, false);
    // Only the first show fails; focus must still be attempted.
    backend_->faults().fail("window.show", "show refused", 1, "main");
    backend_->run_on_main([&] {
        auto app = runner_->handle();
        on_second_instance(app, {}, "/");
    });
    EXPECT_TRUE(backend_->oplog().contains("window.focus main"));

    // With main gone, a second launch must perform no operation at all.
    backend_->run_on_main([&] { (void)runner_->handle().get_window("main")->close(); });
    backend_->oplog().clear();
    backend_->run_on_main([&] {
        auto app = runner_->handle();
        on_second_instance(app, {}, "/");
    });
    EXPECT_TRUE(backend_->oplog().entries().empty());
}

TEST(DefaultWebAppUrlTest, WarnsAndReturnsTheBuiltInOrigin) {
    test::CapturedLog log;
    // The argument is the reason the variable could not be read; the URL returned is the built-in
    // one.
    const std::string url = default_web_app_url("environment variable not found");
    const auto records = log.records();
    EXPECT_EQ(url, config::kWebAppUrl);
    EXPECT_TRUE(url.starts_with("https://"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, fw::log::Level::Warn);
    EXPECT_EQ(records[0].target, "tavrin_app_lib");
    EXPECT_EQ(records[0].message, "TAVRIN_URL not set, using default");
}

}  // namespace
}  // namespace tavrin
