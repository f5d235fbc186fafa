// The development sign-in: scripts/dev-sign-in serves its page on loopback, the main window
// loads it from the development host, and the credentials typed into it reach the program
// through set_mcp_credentials behind the capability table. A development table admits the
// page's origin; a release table refuses the same call and nothing is stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "capability_table.hpp"
#include "commands/auth.hpp"
#include "commands/mod.hpp"
#include "config/build_config.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "services/token_protection.hpp"
#include "state/app_state.hpp"
#include "state/navigation_gates.hpp"
#include "support/case_name.hpp"
#include "support/scoped_test_env.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::PrintTo;

// The script as a developer starts it, on a free port; it prints the address to load.
class SignInServer {
public:
    // Starts the sign-in script as a child process with its stdout on a pipe and reads only its
    // first line. If the pipe or fork fails, or that line lacks the prefix, url() stays empty,
    // which the test checks first.
    SignInServer() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        // In the child, stdout becomes the pipe's write end and exec replaces the process; the
        // exit status 127 is reached only when exec fails.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("python3", "python3", TAVRIN_DEV_SIGN_IN_SCRIPT, "--port", "0", "--dev-host",
                     config::kDevelopmentHost, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end, so fgets sees end of file rather than waiting if
        // the child exits without printing.
        FILE* lines = ::fdopen(out[0], "r");
        char line[512];
        if (lines && std::fgets(line, sizeof line, lines)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            const std::string prefix = "TAVRIN_URL=";
            if (text.starts_with(prefix)) url_ = text.substr(prefix.size());
        }
        if (lines) std::fclose(lines);
    }
    // pid_ is -1 when the pipe or fork failed, so no process is signalled; otherwise the child is
    // terminated and reaped.
    ~SignInServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string url_;
};

// What the page reported through the "report" command.
struct Outcome {
    std::string state;  // the page's: "done" or "failed"
    std::string text;
};

// Carries the page's report from the invoke handler to the driver thread and the test thread. Only
// the latest report is kept.
class Reports {
public:
    void add(Outcome outcome) {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        changed_.notify_all();
    }
    // Waits up to limit for a report and returns whatever is held then, which may be nothing; with
    // zero it just reads the current value.
    std::optional<Outcome> wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
        return outcome_;
    }
    bool arrived() {
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Outcome> outcome_;
};

// Fills the form as a developer would and submits it, once the page is there; then reports
// what the page said.
constexpr const char* kSignInScript = R"((() => {
  const form = document.getElementById("sign-in");
  if (!form || window.signInStarted) return;
  window.signInStarted = true;
  const values = { accessToken: "dev-token-1", userId: "user-7", businessDomain: "acme.example", businessId: "biz-3" };
  for (const [id, value] of Object.entries(values)) document.getElementById(id).value = value;
  form.requestSubmit();
  const waiting = setInterval(() => {
    const state = document.body.dataset.state;
    if (!state) return;
    clearInterval(waiting);
    window.__TAVRIN__.invoke("report", { state, text: document.getElementById("status").textContent });
  }, 20);
})();)";

// development chooses which capability table is parsed and what outcome is expected.
struct BuildCase {
    std::string name;
    bool development;
};

class DevSignInTest : public ::testing::TestWithParam<BuildCase> {
protected:
    // A missing display fails the test here, before any window is made.
    void SetUp() override { ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)"; }

    // Each test gets its own directory for the store, the token key and auth.json.
    tavrin::test::TempDir temp_{"tavrin-dev-sign-in"};
    const fs::path data_ = temp_.path();
};

TEST_P(DevSignInTest, ThePageHandsTheCredentialsOverOnlyInADevelopmentBuild) {
    const bool development = GetParam().development;
    SignInServer server;
    ASSERT_FALSE(server.url().empty()) << "scripts/dev-sign-in printed no address";
    ASSERT_TRUE(server.url().starts_with("http://signin." + std::string(config::kDevelopmentHost) + ":"))
        << server.url();
    // The development build's own main-window gate takes the page; a release build's does not.
    EXPECT_TRUE(main_window_may_navigate_in(server.url(), true));
    EXPECT_FALSE(main_window_may_navigate_in(server.url(), false));

    // The embedded capabilities JSON bytes are read as text and parsed for the build under test.
    auto table = parse_capability_table(std::string(reinterpret_cast<const char*>(config::capabilities_json().data()),
                                                    config::capabilities_json().size()),
                                        development);
    ASSERT_TRUE(table.ok()) << table.error();
    // The key file lives in data_, so the stored token can be checked below as protected.
    auto protector =
        std::make_shared<services::TokenProtector>(std::make_shared<services::FileTokenKeySource>(data_ / "token.key"));
    auto auth = std::make_shared<commands::AuthState>(protector);
    Reports reports;

    fw::AppBuilder builder(fw::gtk::make_backend());
    builder.store_directory(data_)
        .access_check([&](const fw::Invoke& call) { return call.command == "report" || table.value().allows(call); })
        .invoke_handler([&](fw::AppHandle& app, fw::Invoke& call) {
            // Records the page's state and status text and resolves its call; any other command
            // goes to the program's own handlers. "report" passes the access check whatever the
            // table says, so a release build can still report that the page failed.
            if (call.command == "report") {
                reports.add({call.args.value("state", ""), call.args.value("text", "")});
                call.resolver.resolve(nullptr);
                return true;
            }
            return commands::invoke_handler(app, call);
        });
    // Declared outside setup so it outlives that lambda and can be joined after run returns.
    std::thread driver;
    builder.setup([&](fw::AppHandle& app) -> fw::Status {
        app.manage(state::AppState::create());
        app.manage(auth);
        fw::WindowOptions options;
        options.label = "main";
        options.url = fw::WebviewUrl::external(server.url());
        options.title = "Tavrin";
        options.width = 800;
        options.height = 600;
        options.on_navigation = [](const std::string& url) { return main_window_may_navigate_in(url, true); };
        auto main = app.create_window(std::move(options));
        if (!main) return fw::err(main.error());
        // Evaluates the script every 100 ms because the page may not be loaded yet; the script's
        // own guard makes sure the form is submitted once. After a report arrives, or after 30 s,
        // the app exits, which ends run below.
        driver = std::thread([&reports, window = main.value(), app]() mutable {
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            while (!reports.arrived() && std::chrono::steady_clock::now() < give_up) {
                (void)window.eval(kSignInScript);
                std::this_thread::sleep_for(100ms);
            }
            app.exit(0);
        });
        return {};
    });
    auto app =
        builder.build(fw::AppContext{"com.tavrin.devsignin", "Dev Sign In", "1.0.3", {}, {}, tavrin::page_names()});
    ASSERT_TRUE(app.ok()) << app.error();
    (void)app.value().run();
    if (driver.joinable()) driver.join();

    // The driver has finished, so any report is already held and a zero wait is enough.
    auto outcome = reports.wait(0s);
    ASSERT_TRUE(outcome.has_value()) << "the page never answered";
    if (development) {
        EXPECT_EQ(outcome->state, "done") << outcome->text;
        // The four typed values arrive in order: token, user, domain, business id.
        EXPECT_EQ(auth->read_credentials(), (commands::AuthTokens{"dev-token-1", "user-7", "acme.example", "biz-3"}));
        // Kept for the next start, the token protected.
        std::ifstream file(data_ / "auth.json");
        const fw::Json stored = fw::Json::parse(file, nullptr, false);
        ASSERT_TRUE(stored.is_object());
        EXPECT_EQ(stored.value("user_id", ""), "user-7");
        EXPECT_EQ(stored.value("business_domain", ""), "acme.example");
        ASSERT_TRUE(stored.contains("access_token"));
        // The saved access token differs from the typed one, so it was not written in plain text.
        EXPECT_NE(stored["access_token"], fw::Json("dev-token-1"));
    } else {
        EXPECT_EQ(outcome->state, "failed") << outcome->text;
        // The release table refused the call, so nothing is held in memory and no file is written.
        EXPECT_EQ(auth->read_credentials(), commands::AuthTokens{});
        EXPECT_FALSE(fs::exists(data_ / "auth.json"));
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, DevSignInTest,
                         ::testing::Values(BuildCase{"Development", true}, BuildCase{"Release", false}),
                         test_support::CaseName());

}  // namespace
}  // namespace tavrin::test
