// The main window's injected scripts in a real WebKit page served from loopback: the
// navigation handler keeps the web application's links in the window and sends the others to
// the system browser, and the notification bridge turns web notifications into command calls.
// The pill's context-menu blocker is checked the same way.
#include <gtest/gtest.h>
#include <httplib.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "page_test_harness.hpp"
#include "support/eventually.hpp"
#include "x11_test_desktop.hpp"
#include "shell/main_window_scripts.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;

// Every wait in RecordingHost gives up after this long and returns an empty result or false, so a
// page that never answers fails its test instead of hanging the run.
constexpr auto kDeadline = 20s;

// One page call, with its command name and arguments copied out under the lock so that waiters can
// still read it after the lock is released.
struct PageCall {
    std::string command;
    Json args;
};

// Answers the pages' calls at once and records them, and every question of the navigation gate.
class RecordingHost final : public tavrin::test::PageOnlyHost {
public:
    // Each call is recorded and the waiters are woken before the call is answered, so a waiter
    // already sees the call when the page gets its answer.
    void page_invoke(fw::Invoke call) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({call.command, call.args});
        }
        // The notify comes after the lock scope closes, so woken waiters do not block straight
        // away on a mutex that is still held.
        changed_.notify_all();
        // Only a show_notification titled "refused" is rejected, so the bridge meets one failing
        // command; the notification test's third notification takes this path. A call with no
        // title falls back to "" and is resolved.
        if (call.command == "show_notification" && call.args.value("title", "") == "refused") {
            call.resolver.reject("notifications are off");
        } else {
            call.resolver.resolve(nullptr);
        }
    }
    // Serves only the "pill" asset. Its page answers a delivered "right-click" event by sending a
    // cancelable contextmenu to the body, and reports prevented as true when some listener
    // cancelled it.
    std::optional<fw::Asset> asset(const std::string& path) override {
        if (path != "pill") return std::nullopt;
        return fw::Asset{"text/html", R"(<!doctype html><title>pill</title><script>
window.__TAVRIN__.listen("right-click", () => {
  const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
  const notCancelled = document.body.dispatchEvent(event);
  window.__TAVRIN__.invoke("report", { step: "contextmenu", prevented: !notCancelled });
});
window.__TAVRIN__.invoke("report", { step: "loaded", page: "pill" });
</script>)"};
    }

    // Records every URL the window asks about, then allows it only when it starts with one of the
    // loadable prefixes (rfind at position 0 is a prefix test).
    bool navigation(const std::string& url, const std::vector<std::string>& loadable) {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(url);
        }
        changed_.notify_all();
        for (const auto& prefix : loadable) {
            if (url.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    // The first call that `match` accepts, waiting up to the deadline.
    std::optional<PageCall> wait_call(const std::function<bool(const PageCall&)>& match) const {
        // The predicate scans the whole list on every wake, so a call that arrived before the wait
        // began still matches. The earliest matching call wins, and nullopt means the deadline
        // passed.
        std::optional<PageCall> found;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kDeadline, [&] {
            for (const auto& call : calls_) {
                if (match(call)) {
                    found = call;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Matches a "report" call whose step and one further key both equal the given strings, as in
    // wait_report("loaded", "page", "start").
    std::optional<PageCall> wait_report(const std::string& step, const std::string& key,
                                        const std::string& value) const {
        return wait_call([&](const PageCall& call) {
            return call.command == "report" && call.args.value("step", "") == step && call.args.value(key, "") == value;
        });
    }
    // Compares URLs exactly, so callers must give the form the web engine hands to the gate.
    bool wait_asked(const std::string& url) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline,
                                 [&] { return std::find(asked_.begin(), asked_.end(), url) != asked_.end(); });
    }
    // Returns a copy filtered under the lock, so the caller can iterate over it while the page
    // goes on calling.
    std::vector<PageCall> calls(const std::string& command) const {
        std::lock_guard lock(mutex_);
        std::vector<PageCall> out;
        for (const auto& call : calls_) {
            if (call.command == command) out.push_back(call);
        }
        return out;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // The window's question whether a link goes to the system browser (answered no, so the
    // test's desktop opens nothing).
    bool offer(const std::string& url) {
        {
            std::lock_guard lock(mutex_);
            offered_.push_back(url);
        }
        changed_.notify_all();
        // The false answer also lets the page stay loaded, so the next case clicks on the same
        // page.
        return false;
    }
    std::vector<std::string> offered() const {
        std::lock_guard lock(mutex_);
        return offered_;
    }
    // Waits on a count rather than a URL, so callers pass the count before their click plus one.
    bool wait_offered(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return offered_.size() >= count; });
    }

private:
    // Mutable so the const wait and snapshot methods can lock.
    mutable std::mutex mutex_;
    // One condition variable serves all three lists; each waiter re-checks its own predicate on
    // every notify.
    mutable std::condition_variable changed_;
    std::vector<PageCall> calls_;
    std::vector<std::string> asked_;
    std::vector<std::string> offered_;
};

// An HTTP server on loopback, serving one page per path.
class PageServer {
public:
    // port_ is declared after server_, so the server already exists when the initializer list
    // binds it.
    PageServer() : port_(server_.bind_to_any_port("127.0.0.1")) {
        // One request per connection: the web engine keeps its idle connections open, and the
        // stop would first wait out their keep-alive (seconds).
        server_.set_keep_alive_max_count(1);
        // listen_after_bind runs the accept loop on this thread until stop() is called.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Stopping a server whose loop has not started yet would leave the loop running.
        (void)tavrin::test::eventually([&] { return server_.is_running(); }, 5s, 10ms);
    }
    // stop() ends the loop in listen_after_bind, so the join can return.
    ~PageServer() {
        server_.stop();
        thread_.join();
    }
    // Registers a GET handler for this exact path. The html is moved into the handler and served
    // on every request.
    void page(const std::string& path, std::string html) {
        server_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& response) {
            response.set_content(html, "text/html; charset=utf-8");
        });
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_;
    std::thread thread_;
};

// The test's stand-ins for the two domains, both on loopback so that their pages really load:
// "localhost" (every name under it resolves to loopback too) and "127.0.0.1".
constexpr std::string_view kTestDomains[] = {"localhost", "127.0.0.1"};

// Reports loads, and clicks a link by id when told, reporting whether the page's own handler
// (on the bubble phase) saw the click and whether it arrived already cancelled.
constexpr const char* kPageScript = R"(<script>
const bridge = window.__TAVRIN__;
// Run by the test as a script of the window: scripts the native side runs count as the user's
// own gesture, as a click would.
window.clickLink = (payload) => {
  const event = { payload };
  const { id, button } = event.payload;
  const type = button === 0 ? "click" : "auxclick";
  let seen = null;
  const pageHandler = (e) => {
    seen = { cancelled: e.defaultPrevented };
    // The page keeps its own links here so the test page stays loaded; "follow" lets one go.
    if (!event.payload.follow) e.preventDefault();
  };
  document.addEventListener(type, pageHandler);
  const click = new MouseEvent(type, { bubbles: true, cancelable: true, button });
  const notCancelled = document.getElementById(id).dispatchEvent(click);
  document.removeEventListener(type, pageHandler);
  bridge.invoke("report", { step: "clicked", id, button,
    reachedPage: seen !== null, cancelledBeforePage: seen ? seen.cancelled : null,
    cancelled: !notCancelled && seen === null });
};
bridge.invoke("report", { step: "loaded", page: document.title, origin: location.origin });
</script>)";

// Each test builds a GTK backend whose page calls and asset lookups go to host_.
class MainWindowScriptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
        backend_ = fw::gtk::make_backend();
        // Attached before any window exists, so the first page's calls already reach the host.
        backend_->attach(&host_);
    }

    // The loop runs on this thread; `scenario` on another one, and the loop ends with it.
    void run(const fw::WindowOptions& options, std::function<void()> scenario) {
        // The driver thread runs the scenario because its waits block, and the loop must keep
        // running on this thread to deliver the page's calls.
        std::thread driver;
        backend_->run_loop([&] {
            auto created = backend_->create_window(options);
            // A failed ASSERT here only returns from this callback, so no driver thread starts;
            // that is why the join below checks joinable.
            ASSERT_TRUE(created.ok()) << created.error();
            window_ = created.value();
            driver = std::thread([&] {
                scenario();
                // Runs even when an ASSERT inside the scenario returned early, since such an
                // ASSERT leaves only the scenario lambda.
                backend_->quit(0);
            });
        });
        if (driver.joinable()) driver.join();
    }

    fw::WindowOptions main_window(const std::string& url, std::vector<std::string> loadable) {
        fw::WindowOptions options;
        options.label = "main";
        options.url = fw::WebviewUrl::external(url);
        options.title = "Tavrin";
        options.width = 800;
        options.height = 600;
        // Both scripts go in as one initialization script, with the navigation handler first, and
        // both are built from the two loopback test domains.
        options.initialization_scripts = {tavrin::navigation_handler_script(kTestDomains) + "\n" +
                                          tavrin::notification_bridge_script()};
        // loadable is captured by value, because the options and their callbacks outlive this
        // call.
        options.on_navigation = [this, loadable](const std::string& target) {
            return host_.navigation(target, loadable);
        };
        options.open_externally = [this](const std::string& target) { return host_.offer(target); };
        return options;
    }

    // Evaluates window.clickLink with an {id, button, follow} payload. The ok() only says the
    // script was submitted; the click's outcome comes back through the "clicked" report.
    void click(const std::string& id, int button = 0, bool follow = false) {
        ASSERT_TRUE(window_);
        ASSERT_TRUE(
            window_->eval("window.clickLink(" + Json{{"id", id}, {"button", button}, {"follow", follow}}.dump() + ");")
                .ok());
    }

    // host_ is declared before backend_, so backend_ is destroyed first; host_'s address was given
    // to backend_ in attach.
    RecordingHost host_;
    std::unique_ptr<fw::Backend> backend_;
    // Set inside the loop callback and read by click() from the driver thread.
    std::shared_ptr<fw::WindowBackend> window_;
};

TEST_F(MainWindowScriptsTest, LinksStayInTheWindowOnlyForTheWebApplicationsHosts) {
    // Two servers give two origins that differ only in port, both on localhost.
    PageServer start;
    PageServer other;
    const std::string start_origin = "http://localhost:" + std::to_string(start.port());
    const std::string other_origin = "http://localhost:" + std::to_string(other.port());
    const std::string foreign = "http://example.test/landing";
    // The second test domain on the other server's port; it is not in the loadable list, so the
    // gate refuses it.
    const std::string staging = "http://127.0.0.1:" + std::to_string(other.port());
    // Lowercase, while the page's href is "App.Sub.Localhost". The gate is asked for this
    // lowercase form, because the engine lowers the host before asking.
    const std::string subdomain = "http://app.sub.localhost:" + std::to_string(other.port());
    std::string page = R"HTML(<!doctype html><meta charset="utf-8"><title>start</title>
<a id="same" href="/next">same origin</a>
<a id="cross" href="OTHER/landing">other origin, web application host</a>
<a id="staging" href="STAGING/landing">second domain</a>
<a id="sub" href="SUBDOMAIN/landing">subdomain</a>
<a id="foreign" href="FOREIGN">foreign host</a>
<a id="glued" href="http://evil-localhost/">glued look-alike</a>
<a id="suffix" href="http://localhost.evil.com/">suffix look-alike</a>
<a id="userinfo" href="http://localhost@evil.com/">user info trick</a>
<a id="blank" target="_blank" href="OTHER/landing">new window</a>
<a id="hash" href="#section">fragment</a>
<a id="script" href="javascript:void(0)">script</a>
<a id="mail" href="mailto:someone@example.com">mail</a>
<a id="nested" href="https://example.com/docs"><b id="inner">nested</b></a>
<span id="plain">not a link</span>)HTML";
    // Each placeholder is replaced wherever it occurs, searching again from the start each time.
    // This ends only because no replacement text contains a placeholder word.
    for (auto [word, value] : {std::pair{std::string("OTHER"), other_origin},
                               std::pair{std::string("FOREIGN"), foreign}, std::pair{std::string("STAGING"), staging},
                               std::pair{std::string("SUBDOMAIN"),
                                         std::string("http://App.Sub.Localhost:") + std::to_string(other.port())}}) {
        for (auto at = page.find(word); at != std::string::npos; at = page.find(word))
            page.replace(at, word.size(), value);
    }
    // kPageScript comes after the markup, so the "loaded" report is sent once the links exist.
    start.page("/start", page + kPageScript);
    start.page("/next", std::string("<!doctype html><title>next</title>") + kPageScript);
    other.page("/landing", std::string("<!doctype html><title>landing</title>") + kPageScript);

    // browser is the URL the window should hand to the system browser, or nullopt for none.
    // reaches_page tells whether the page's own bubble-phase handler should see the click.
    struct Case {
        std::string id;
        int button;
        std::optional<std::string> browser;  // what the system browser is asked to open
        bool reaches_page;
    };
    // The first eight are cancelled before the page and handed to the browser. They are foreign
    // hosts, the three look-alikes, target _blank and a middle click even on allowed hosts, and a
    // click on an element inside a link, which hands over the enclosing anchor's href. The last
    // six reach the page untouched.
    const std::vector<Case> cases = {
        {"foreign", 0, foreign, false},
        {"glued", 0, "http://evil-localhost/", false},
        {"suffix", 0, "http://localhost.evil.com/", false},
        {"userinfo", 0, "http://localhost@evil.com/", false},
        {"blank", 0, other_origin + "/landing", false},
        {"cross", 1, other_origin + "/landing", false},  // middle button
        {"same", 1, start_origin + "/next", false},
        {"inner", 0, "https://example.com/docs", false},
        {"foreign", 2, std::nullopt, true},  // right button: not this handler's business
        {"same", 0, std::nullopt, true},
        {"hash", 0, std::nullopt, true},
        {"script", 0, std::nullopt, true},
        {"mail", 0, std::nullopt, true},
        {"plain", 0, std::nullopt, true},
    };

    run(main_window(start_origin + "/start", {start_origin, other_origin}), [&] {
        ASSERT_TRUE(host_.wait_report("loaded", "page", "start")) << "the first page never loaded";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.id + " button " + std::to_string(c.button));
            // Taken per case, so each case checks for exactly one new offer or none.
            const auto opened_before = host_.offered().size();
            click(c.id, c.button);
            // reachedPage falls back to the opposite of the expected value, so a report without it
            // never matches. For reaches_page true, a missing key gives false, which is not true.
            auto clicked = host_.wait_call([&](const PageCall& call) {
                return call.command == "report" && call.args.value("step", "") == "clicked" &&
                       call.args.value("id", "") == c.id && call.args.value("button", -1) == c.button &&
                       call.args.value("reachedPage", !c.reaches_page) == c.reaches_page;
            });
            ASSERT_TRUE(clicked) << "the click went the wrong way";
            if (c.reaches_page) {
                // Shows that the navigation handler left the event alone, so the page's default
                // action was still possible.
                EXPECT_EQ(clicked->args["cancelledBeforePage"], false);
            }
            if (c.browser) {
                ASSERT_TRUE(host_.wait_offered(opened_before + 1)) << "the link was not handed to the browser";
                const auto opened = host_.offered();
                ASSERT_EQ(opened.size(), opened_before + 1);
                EXPECT_EQ(opened.back(), *c.browser);
            } else {
                // Checked without waiting; a late offer from this case would show up at the next
                // case's size check.
                EXPECT_EQ(host_.offered().size(), opened_before);
            }
        }

        // A web application host on another origin: the window itself goes there (this gate
        // refuses these two addresses, so the page stays for the next click).
        click("staging");
        // These clicks reach the navigation gate rather than the browser. Staging and sub are
        // asked and refused, and cross is allowed because other_origin is loadable, so "landing"
        // then loads.
        ASSERT_TRUE(host_.wait_asked(staging + "/landing"));
        click("sub");
        ASSERT_TRUE(host_.wait_asked(subdomain + "/landing"));
        click("cross");
        ASSERT_TRUE(host_.wait_asked(other_origin + "/landing"));
        ASSERT_TRUE(host_.wait_report("loaded", "page", "landing")) << "the window did not go to the other origin";
    });

    // Checks every URL the gate was asked about over the whole run. "evil" covers the look-alikes,
    // and "example" covers both example.test and example.com.
    for (const auto& url : host_.asked()) {
        EXPECT_EQ(url.find("evil"), std::string::npos) << "a foreign link reached the window: " << url;
        EXPECT_EQ(url.find("example"), std::string::npos) << "a foreign link reached the window: " << url;
    }
}

// With follow set, the page's handler does not prevent the default, so the relative href
// "next?x=1" navigates within the window and nothing is offered.
TEST_F(MainWindowScriptsTest, ASameOriginLinkKeepsItsDefaultNavigation) {
    PageServer start;
    const std::string origin = "http://localhost:" + std::to_string(start.port());
    start.page("/start", std::string(R"(<!doctype html><title>start</title><a id="same" href="next?x=1">next</a>)") +
                             kPageScript);
    start.page("/next", std::string("<!doctype html><title>next</title>") + kPageScript);
    run(main_window(origin + "/start", {origin}), [&] {
        ASSERT_TRUE(host_.wait_report("loaded", "page", "start"));
        click("same", 0, /*follow=*/true);
        EXPECT_TRUE(host_.wait_report("loaded", "page", "next")) << "the link's own navigation did not happen";
    });
    EXPECT_TRUE(host_.offered().empty());
}

// A real click on a foreign link: the handler's new window reaches the window's question
// whether to open it in the system browser, and the page stays.
TEST_F(MainWindowScriptsTest, ARealClickOnAForeignLinkIsHandedToTheSystemBrowser) {
    PageServer start;
    const std::string origin = "http://localhost:" + std::to_string(start.port());
    start.page("/start", std::string(R"(<!doctype html><meta charset="utf-8"><title>start</title>
<style>body { margin: 0 } a { position: fixed; inset: 0 }</style>
<a id="docs" href="https://example.com/docs">docs</a>)") +
                             kPageScript);
    // With no decorations, the window at 0,0, and the anchor fixed over the whole viewport, a
    // pointer click at 200,200 lands on the link.
    auto options = main_window(origin + "/start", {origin});
    options.decorations = false;
    options.position = fw::LogicalPosition{0, 0};
    run(options, [&] {
        ASSERT_TRUE(host_.wait_report("loaded", "page", "start"));
        // A pointer click on the display rather than a scripted event, so the handler sees a click
        // the user could make.
        fw::gtk::testing::click_at(200, 200);
        ASSERT_TRUE(host_.wait_offered(1)) << "the click was not handed to the system browser";
        EXPECT_EQ(host_.offered(), std::vector<std::string>{"https://example.com/docs"});
    });
    // The foreign URL reaches only the browser offer; it is never asked of the navigation gate.
    for (const auto& url : host_.asked()) EXPECT_EQ(url.find("example.com"), std::string::npos) << url;
}

TEST_F(MainWindowScriptsTest, WebNotificationsBecomeShowNotificationCalls) {
    PageServer server;
    const std::string origin = "http://localhost:" + std::to_string(server.port());
    server.page("/app", R"HTML(<!doctype html><title>app</title><script>
const bridge = window.__TAVRIN__;
const plain = new Notification("Build finished");
const full = new Notification("Hi", { body: "There", tag: "t1", icon: "i.png", data: { n: 1 }, silent: true });
new Notification("refused");
const shown = new Promise((resolve) => { full.onshow = (event) => resolve(event.target === full); });
let callbackGot = null;
Notification.requestPermission((value) => { callbackGot = value; }).then(async (promised) => {
  bridge.invoke("report", {
    step: "notifications",
    permission: Notification.permission,
    maxActions: Notification.maxActions,
    callbackGot, promised,
    onshowTarget: await shown,
    plain: { title: plain.title, body: plain.body, icon: plain.icon, tag: plain.tag, data: plain.data,
             requireInteraction: plain.requireInteraction, silent: plain.silent, onclick: plain.onclick,
             closeIsFunction: typeof plain.close === "function" },
    full: { body: full.body, tag: full.tag, icon: full.icon, data: full.data, silent: full.silent },
  });
});
</script>)HTML");
    // The report is awaited with permission "granted", which requestPermission gives through both
    // its callback and its promise.
    run(main_window(origin + "/app", {origin}), [&] {
        auto report = host_.wait_report("notifications", "permission", "granted");
        ASSERT_TRUE(report) << "the page never reported";
        EXPECT_EQ(report->args["maxActions"], 2);
        EXPECT_EQ(report->args["callbackGot"], "granted");
        EXPECT_EQ(report->args["promised"], "granted");
        EXPECT_EQ(report->args["onshowTarget"], true);
        EXPECT_EQ(report->args["plain"], Json({{"title", "Build finished"},
                                               {"body", ""},
                                               {"icon", ""},
                                               {"tag", ""},
                                               {"data", nullptr},
                                               {"requireInteraction", false},
                                               {"silent", false},
                                               {"onclick", nullptr},
                                               {"closeIsFunction", true}}));
        EXPECT_EQ(report->args["full"],
                  Json({{"body", "There"}, {"tag", "t1"}, {"icon", "i.png"}, {"data", {{"n", 1}}}, {"silent", true}}));
    });
    // The page creates three notifications, and the calls arrive in that order.
    const auto shown = host_.calls("show_notification");
    ASSERT_EQ(shown.size(), 3u);
    // Only title and body cross the bridge; tag, icon, data and silent stay on the page's
    // Notification object, as the "full" report shows.
    EXPECT_EQ(shown[0].args, Json({{"title", "Build finished"}, {"body", ""}}));
    EXPECT_EQ(shown[1].args, Json({{"title", "Hi"}, {"body", "There"}}));
    // Recorded even though the host rejects it, and the page still sends its report afterwards.
    EXPECT_EQ(shown[2].args, Json({{"title", "refused"}, {"body", ""}}));
}

TEST_F(MainWindowScriptsTest, ThePillOpensNoContextMenu) {
    fw::WindowOptions pill;
    pill.label = "pill";
    pill.url = fw::WebviewUrl::app("pill");
    pill.width = 120;
    pill.height = 50;
    // Only the blocker script is injected here; there is no navigation handler or notification
    // bridge.
    pill.initialization_scripts = {tavrin::kContextMenuBlockerScript};
    run(pill, [&] {
        ASSERT_TRUE(host_.wait_report("loaded", "page", "pill"));
        // Sets off the pill page's "right-click" listener. A prevented value of true means the
        // blocker cancelled the contextmenu event.
        backend_->deliver_event("right-click", "null");
        auto report = host_.wait_call([](const PageCall& call) {
            return call.command == "report" && call.args.value("step", "") == "contextmenu";
        });
        ASSERT_TRUE(report);
        EXPECT_EQ(report->args["prevented"], true);
    });
}

}  // namespace
