// Hostile pages in real web views (under Xvfb): messages posted straight to the bridge's
// handler by a frame without the token (too deep, too large, ill-formed, with control
// characters and line feeds in their names, by the hundred) and oversized calls of the top
// document's own bridge; and top-level navigations to addresses without a server of their own,
// in a window of embedded pages and in one of a remote site, with the retry page a window
// gets when its page fails or is refused.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/gtk/gtk_backend.hpp"
#include "page_test_harness.hpp"
#include "support/case_name.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;
using tavrin::test::SeenCall;
using tavrin::test_support::PrintTo;

constexpr auto kDeadline = 60s;
constexpr const char* kBridgeTarget = "framework::gtk";

// Serves the test's pages, answers "report" and records every call that reaches it.
class HostilePagesHost final : public tavrin::test::ServingHost {
public:
    HostilePagesHost() : ServingHost("report", kDeadline) {}
};

class HostilePagesTest : public tavrin::test::PageTest<HostilePagesHost> {
protected:
    // The bridge's refusal lines, in order.
    std::vector<std::string> refusal_lines() const {
        std::vector<std::string> lines;
        for (const auto& message : log_.messages(kBridgeTarget)) {
            if (message.find("refused a bridge message") != std::string::npos) lines.push_back(message);
        }
        return lines;
    }

    tavrin::test::CapturedLog log_;
};

// Each hostile message in a burst of its own (a second and a half apart), then a burst of many.
constexpr const char* kHostileFrame = R"(<!doctype html><meta charset="utf-8"><script>
const channel = window.webkit.messageHandlers.tavrin;
const post = (message) => channel.postMessage(message);
const call = (cmd, args) => JSON.stringify({ token: "guess", kind: "invoke", id: 1, cmd, args });
const pause = () => new Promise((done) => setTimeout(done, 1500));
const deep = "[".repeat(30000) + "]".repeat(30000);
const table = [
  () => post('{"token":"guess","kind":"invoke","id":1,"cmd":"deep","args":' + deep + "}"),
  () => post(call("huge", { text: "x".repeat(64 * 1024 * 1024) })),
  () => post('{"token":"guess","kind":"invoke","id":1,"cmd":"bad\uD800utf8","args":{}}'),
  () => post(call("ctl\u0001\u001b[31mred\u007f", {})),
  () => post(call("x\n[2099-01-01][00:00:00][ERROR][tavrin_app_lib::commands::auth] FORGED: token", {})),
  () => post("not json at all"),
];
(async () => {
  for (const send of table) { send(); await pause(); }
  for (let i = 0; i < 500; i++) post(call("many", {}));
  await pause();
  post(call("after", {}));
  await pause();
  window.parent.postMessage("frame-done", "*");
})();
</script>)";

constexpr const char* kHostileTop = R"(<!doctype html><meta charset="utf-8"><script>
const bridge = window.__TAVRIN__;
const answer = (promise) => promise.then(() => "resolved", (error) => String(error));
let nested = {};
for (let i = 0; i < 100; i++) nested = { n: nested };
window.addEventListener("message", async (event) => {
  if (event.data !== "frame-done") return;
  const deep = await answer(bridge.invoke("deep_call", nested));
  const huge = await answer(bridge.invoke("huge_call", { text: "y".repeat(2 * 1024 * 1024) }));
  // A burst of its own, after the deep call's.
  await new Promise((done) => setTimeout(done, 1500));
  const surrogate = await answer(bridge.invoke("surrogate_call", { text: "a\uD800b" }));
  bridge.invoke("report", { step: "done", deep, huge, surrogate });
});
</script><iframe sandbox="allow-scripts" src="frame.html"></iframe>)";

TEST_F(HostilePagesTest, HostileMessagesAreRefusedWithOneShortLineEachBurstAndNothingOfThemRuns) {
    host_.add_page("index.html", kHostileTop);
    host_.add_page("frame.html", kHostileFrame);
    auto options = tavrin::test::small_window("dashboard", fw::WebviewUrl::app("index.html"));

    const int code = run([&] { open(options); },
                         [&] {
                             auto done = host_.wait_report("done");
                             ASSERT_TRUE(done) << "the page never finished: the program went down or stalled";
                             EXPECT_EQ(done->args["deep"], "the call's arguments nest deeper than 64 levels");
                             EXPECT_EQ(done->args["huge"], "the call's message exceeds the 1048576-byte limit");
                             EXPECT_EQ(done->args["surrogate"], "the call's message is not valid JSON");
                         });
    EXPECT_EQ(code, 0);

    for (const char* command : {"deep", "huge", "many", "after", "deep_call", "huge_call", "surrogate_call"})
        EXPECT_EQ(host_.calls_named(command), 0u) << command << " reached the host";

    const auto lines = refusal_lines();
    std::size_t bytes = 0;
    for (const auto& record : log_.records()) {
        bytes += record.message.size();
        EXPECT_EQ(record.message.find_first_of("\n\r"), std::string::npos) << record.message.substr(0, 300);
        EXPECT_EQ(record.message.find('\x1b'), std::string::npos) << record.message.substr(0, 300);
    }
    EXPECT_LT(bytes, 64u * 1024) << "the log grew with the messages";

    // One line per burst: six single messages, the burst of 500 and the one after it, and the
    // top's deep and unreadable calls, each a second and a half apart. A slow engine joins some of them (the
    // 64 MB message can take longer than the pauses to arrive), so the lines vary; what must
    // hold is that every refused message is told, in a line of its own or in a later line's count.
    EXPECT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_LE(lines.size(), 10u) << ::testing::PrintToString(lines);
    constexpr std::size_t kRefused = 6 + 500 + 1 + 1 + 1;
    constexpr std::string_view kHeldNote = " more refused since the last line";
    std::size_t told = 0;
    std::size_t held_told = 0;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind("window dashboard: refused a bridge message from tavrin://localhost: ", 0), 0u);
        EXPECT_LT(line.size(), 400u);
        if (line.find("[2099-01-01]") != std::string::npos) {
            EXPECT_NE(line.find("(command x\\n[2099-01-01][00:00:00][ERROR]"), std::string::npos);
        }
        ++told;
        if (const auto note = line.find(kHeldNote); note != std::string::npos) {
            ++held_told;
            const auto count_start = line.rfind("; ", note);
            ASSERT_NE(count_start, std::string::npos);
            told += std::stoul(line.substr(count_start + 2, note - count_start - 2));
        }
    }
    EXPECT_GE(held_told, 1u) << "the burst's held messages were never counted";
    EXPECT_EQ(told, kRefused) << ::testing::PrintToString(lines);
    const auto has = [&](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("(command deep_call)"));
    EXPECT_TRUE(has("not valid JSON (command surrogate_call)"));
    EXPECT_TRUE(has("nest deeper than 64 levels (command deep)"));
}

// ---- navigations

// A page that follows "go" to the address it is given (a blob address it makes itself), and
// reports that it is still the page it was.
constexpr const char* kNavigatingPage = R"(<!doctype html><meta charset="utf-8"><title>home</title><script>
const bridge = window.__TAVRIN__;
bridge.listen("go", (event) => {
  const target = event.payload === "blob"
    ? URL.createObjectURL(new Blob(["<title>blob</title><p>taken</p>"], { type: "text/html" }))
    : event.payload;
  location.href = target;
});
bridge.listen("still-there", (event) => bridge.invoke("report", { step: "still-there-" + event.payload,
  page: document.title, address: location.href }));
bridge.invoke("report", { step: "loaded", page: document.title });
</script>)";

const char* const kNowhereTargets[] = {"about:blank", "data:text/html,<title>data</title><p>taken</p>", "blob"};

// Each target in turn; after each the page must still be the one that was loaded.
void expect_stays_home(fw::Backend& backend, HostilePagesHost& host, const std::string& home_address) {
    int round = 0;
    for (const char* target : kNowhereTargets) {
        SCOPED_TRACE(target);
        backend.deliver_event("go", Json(target).dump());
        // Long enough for a navigation that was let through to commit.
        std::this_thread::sleep_for(500ms);
        backend.deliver_event("still-there", Json(std::to_string(round)).dump());
        auto report = host.wait_report("still-there-" + std::to_string(round));
        ASSERT_TRUE(report) << "the page is gone";
        EXPECT_EQ(report->args["page"], "home");
        EXPECT_EQ(report->args["address"], home_address);
        ++round;
    }
}

TEST_F(HostilePagesTest, AWindowOfEmbeddedPagesRefusesAddressesWithoutAServer) {
    host_.add_page("home.html", kNavigatingPage);
    auto options = tavrin::test::small_window("dashboard", fw::WebviewUrl::app("home.html"));
    options.on_navigation = [](const std::string& url) { return url.rfind("tavrin://localhost/", 0) == 0; };
    const int code = run([&] { open(options); },
                         [&] {
                             ASSERT_TRUE(host_.wait_report("loaded"));
                             expect_stays_home(*backend_, host_, "tavrin://localhost/home.html");
                         });
    EXPECT_EQ(code, 0);
}

// An HTTP server on loopback whose pages the test adds while it runs.
class LoopbackSite {
public:
    LoopbackSite() : port_(server_.bind_to_any_port("127.0.0.1")) {
        // One request per connection: the engine's idle connections would hold the stop up.
        server_.set_keep_alive_max_count(1);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        (void)tavrin::test::eventually([&] { return server_.is_running(); }, 5s, 10ms);
    }
    ~LoopbackSite() {
        server_.stop();
        thread_.join();
    }
    void page(const std::string& path, std::string html) {
        server_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& response) {
            response.set_content(html, "text/html; charset=utf-8");
        });
    }
    void handle(const std::string& path, std::function<void(httplib::Response&)> answer) {
        server_.Get(path, [answer = std::move(answer)](const httplib::Request&, httplib::Response& response) {
            answer(response);
        });
    }
    std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_;
    std::thread thread_;
};

fw::WindowOptions remote_window(const std::string& url, const std::string& allowed_prefix) {
    auto options = tavrin::test::small_window("main", fw::WebviewUrl::external(url));
    options.on_navigation = [allowed_prefix](const std::string& target) {
        return target.rfind(allowed_prefix, 0) == 0;
    };
    return options;
}

TEST_F(HostilePagesTest, ARemoteWindowRefusesAddressesWithoutAServerAtTheTopFrame) {
    LoopbackSite site;
    site.page("/home", kNavigatingPage);
    const int code = run([&] { open(remote_window(site.address("/home"), site.address("/"))); },
                         [&] {
                             ASSERT_TRUE(host_.wait_report("loaded"));
                             expect_stays_home(*backend_, host_, site.address("/home"));
                         });
    EXPECT_EQ(code, 0);
}

// What a window shows, read through its bridge; the retry page has the bridge like any page.
constexpr const char* kReadPage =
    "window.__TAVRIN__.invoke('report', { step: 'shown-@N@', text: document.body ? document.body.innerText : '',"
    " link: (document.getElementById('retry') || {}).href || null, address: location.href });";

// Reads the window's page until it is the retry page: what it says, where its link leads and
// which origin its bridge speaks for.
std::optional<SeenCall> wait_retry_page(fw::WindowBackend& window, HostilePagesHost& host) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!window.eval(tavrin::test::numbered(kReadPage, "@N@", attempt)).ok()) return std::nullopt;
        auto shown = host.wait_report("shown-" + std::to_string(attempt));
        if (shown && !shown->args["link"].is_null()) return shown;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

struct RetryCase {
    const char* name;
    // The window's first address, and the start of the addresses its gate allows.
    std::function<std::string(const LoopbackSite&)> start;
    std::function<std::string(const LoopbackSite&)> allowed;
    // Whether the site can show the page once the retry is asked for.
    bool recovers;
};

class RetryPages : public HostilePagesTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryPages, AWindowWhosePageFailedOrWasRefusedShowsARetryPageThatLoadsItAgain) {
    const auto& c = GetParam();
    LoopbackSite site;
    std::atomic<bool> refuse{true};
    site.handle("/start", [&](httplib::Response& response) {
        if (refuse) {
            response.set_redirect("http://localhost:9/elsewhere");
        } else {
            response.set_content(kNavigatingPage, "text/html; charset=utf-8");
        }
    });
    std::shared_ptr<fw::WindowBackend> window;
    const int code = run([&] { window = open(remote_window(c.start(site), c.allowed(site))); },
                         [&] {
                             auto shown = wait_retry_page(*window, host_);
                             ASSERT_TRUE(shown) << "the window shows no retry page";
                             EXPECT_NE(shown->args["text"].get<std::string>().find("This page could not be shown."),
                                       std::string::npos);
                             EXPECT_EQ(shown->args["link"], c.start(site));
                             EXPECT_EQ(shown->origin, "null") << "the retry page must not speak for the site";
                             if (!c.recovers) return;
                             refuse = false;
                             ASSERT_TRUE(window->eval("document.getElementById('retry').click();").ok());
                             EXPECT_TRUE(host_.wait_report("loaded")) << "the retry did not load the page";
                         });
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetryPages,
    ::testing::Values(RetryCase{"RedirectedOutOfTheAllowedSites",
                                [](const LoopbackSite& site) { return site.address("/start"); },
                                [](const LoopbackSite& site) { return site.address("/"); }, true}),
    tavrin::test_support::CaseName{});

}  // namespace
