// The embedded pages' protections in a real web view (under Xvfb): the content security
// policy with its per-response nonces, the capability table fed with the origin the bridge
// reports from the committed document, and the gate that keeps local windows at home.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "capability_table.hpp"
#include "content_security_policy.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/page_policy.hpp"
#include "page_test_harness.hpp"
#include "state/navigation_gates.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;
using tavrin::test::SeenCall;

constexpr auto kDeadline = 20s;
// Granted to every local window; here the page's way of reporting what it saw.
constexpr const char* kReportCommand = "debug_transcription_flow";

// Serves pages with this build's policy and checks every call against this build's table,
// as the application core does; granted calls other than the report are not found.
class PolicyHost final : public tavrin::test::ServingHost {
public:
    PolicyHost() : ServingHost(kReportCommand, kDeadline) {}
    fw::AssetResponse serve_asset(const std::string& path) override {
        return fw::make_asset_response(asset(path), tavrin::content_security_policy());
    }

protected:
    bool allows(const fw::Invoke& call) override { return tavrin::capability_table().allows(call); }
};

class PageSecurityTest : public tavrin::test::PageTest<PolicyHost> {
protected:
    static fw::WindowOptions window(const std::string& label, fw::WebviewUrl url) {
        return tavrin::test::small_window(label, std::move(url));
    }
};

TEST_F(PageSecurityTest, OnlyCodeWithTheResponsesNonceRunsAndOtherHostsScriptsAreRefused) {
    host_.add_page("index.html", R"(<!doctype html><meta charset="utf-8">
<style nonce="__CSP_STYLE_NONCE__">body { color: rgb(1, 2, 3); }</style>
<script nonce="__CSP_SCRIPT_NONCE__">
  window.violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.blockedURI));
  window.withNonce = true;
</script>
<script>window.withoutNonce = true;</script>
<script src="https://scripts.elsewhere.example/x.js"></script>
<script src="/assets/own.js"></script>
<script nonce="__CSP_SCRIPT_NONCE__">
  window.addEventListener("load", () => setTimeout(() => window.__TAVRIN__.invoke("debug_transcription_flow", {
    step: "csp", withNonce: window.withNonce === true, withoutNonce: window.withoutNonce === true,
    ownScript: window.ownScript === true, color: getComputedStyle(document.body).color,
    violations: window.violations,
    nonceAttribute: document.scripts[0].nonce,
  }), 0));
</script>)");
    host_.add_page("assets/own.js", "window.ownScript = true;", "text/javascript");

    const int code = run([&] { open(window("dashboard", fw::WebviewUrl::app("index.html"))); },
                         [&] {
                             auto report = host_.wait_report("csp");
                             ASSERT_TRUE(report) << "the page never reported";
                             EXPECT_EQ(report->args["withNonce"], true);
                             EXPECT_EQ(report->args["withoutNonce"], false) << "an inline script without the nonce ran";
                             EXPECT_EQ(report->args["ownScript"], true);
                             EXPECT_EQ(report->args["color"], "rgb(1, 2, 3)")
                                 << "the style with the nonce did not apply";
                             const std::string violations = report->args["violations"].dump();
                             EXPECT_NE(violations.find("scripts.elsewhere.example"), std::string::npos) << violations;
                             EXPECT_NE(violations.find("inline"), std::string::npos) << violations;
                             EXPECT_NE(report->args["nonceAttribute"], "__CSP_SCRIPT_NONCE__");
                         });
    EXPECT_EQ(code, 0);
}

TEST_F(PageSecurityTest, TheTableDecidesWithTheCommittedOriginOfTheCaller) {
    // A local page in the dashboard: granted commands pass, show_notification is refused.
    host_.add_page("index.html", R"(<!doctype html><meta charset="utf-8"><script nonce="__CSP_SCRIPT_NONCE__">
  const answer = (cmd) => window.__TAVRIN__.invoke(cmd).then(() => "resolved", (e) => e);
  Promise.all([answer("show_notification"), answer("get_transcription_history"), answer(""), answer("no_such_command")])
    .then(([notify, history, empty, unknown]) =>
      window.__TAVRIN__.invoke("debug_transcription_flow", { step: "local", notify, history, empty, unknown }));
</script>)");

    // A foreign page on loopback in "main": it can call nothing and tells its server so.
    httplib::Server server;
    std::mutex mutex;
    std::condition_variable told;
    std::optional<std::string> remote_answer;
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"(<!doctype html><script>
  window.__TAVRIN__.invoke("show_notification", { title: "t", body: "b" }).then(() => "resolved", (e) => e)
    .then((answer) => fetch("/told?answer=" + encodeURIComponent(answer)));
</script>)",
                             "text/html");
    });
    server.Get("/told", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            remote_answer = request.get_param_value("answer");
        }
        told.notify_all();
        response.set_content("ok", "text/plain");
    });
    // One request per connection: the stop would first wait out the keep-alive of the web
    // engine's idle connection.
    server.set_keep_alive_max_count(1);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string remote_url = "http://127.0.0.1:" + std::to_string(port) + "/";

    const int code = run(
        [&] {
            open(window("dashboard", fw::WebviewUrl::app("index.html")));
            open(window("main", fw::WebviewUrl::external(remote_url)));
        },
        [&] {
            auto local = host_.wait_report("local");
            ASSERT_TRUE(local) << "the local page never reported";
            EXPECT_EQ(local->args["notify"], "Command show_notification not allowed by ACL");
            EXPECT_EQ(local->args["history"], "Command get_transcription_history not found");
            // An empty name is answered as any name that is no command.
            EXPECT_EQ(local->args["unknown"], "Command no_such_command not allowed by ACL");
            EXPECT_EQ(local->args["empty"], "Command  not allowed by ACL");
            EXPECT_EQ(local->origin, tavrin::page_names().origin());

            std::unique_lock lock(mutex);
            ASSERT_TRUE(told.wait_for(lock, kDeadline, [&] { return remote_answer.has_value(); }))
                << "the remote page never told its server";
            EXPECT_EQ(*remote_answer, "Command show_notification not allowed by ACL");
        });
    EXPECT_EQ(code, 0);
    server.stop();
    serving.join();

    auto remote = host_.wait_call([](const SeenCall& call) { return call.window_label == "main"; });
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->origin, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(remote->allowed);
}

TEST_F(PageSecurityTest, ALocalWindowStaysHomeAndOffersNoScriptedLinkToTheBrowser) {
    host_.add_page("index.html",
                   R"(<!doctype html><meta charset="utf-8"><a id="out" href="https://elsewhere.example/">out</a>
<script nonce="__CSP_SCRIPT_NONCE__">
  window.addEventListener("load", () => {
    if (sessionStorage.getItem("tried")) {
      window.__TAVRIN__.invoke("debug_transcription_flow", { step: "came-back" });
      return;
    }
    sessionStorage.setItem("tried", "1");
    document.getElementById("out").click();
    location.href = "file:///etc/hostname";
    setTimeout(() => { location.href = "tavrin://localhost/index.html"; }, 300);
  });
</script>)");
    std::mutex mutex;
    std::vector<std::string> asked;
    std::vector<std::string> offered;
    auto options = window("dashboard", fw::WebviewUrl::app("index.html"));
    options.on_navigation = [&](const std::string& url) {
        std::lock_guard lock(mutex);
        asked.push_back(url);
        return tavrin::local_window_may_navigate(url);
    };
    options.open_externally = [&](const std::string& url) {
        std::lock_guard lock(mutex);
        offered.push_back(url);
        return false;
    };
    const int code =
        run([&] { open(options); }, [&] { EXPECT_TRUE(host_.wait_report("came-back")) << "the window left its page"; });
    EXPECT_EQ(code, 0);
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "https://elsewhere.example/"), asked.end());
    // WebKit itself refuses file: pages to our scheme's pages before asking the gate; either way
    // the page came back above without having left.
    EXPECT_TRUE(offered.empty()) << "a scripted navigation was offered to the browser: " << offered.front();
}

}  // namespace
