// The shared HTTP client against real loopback servers: requests and forms, streamed bodies,
// kept connections, time-outs, the proxy from the environment and task aborts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "framework/runtime.hpp"
#include "services/http_client.hpp"
#include "support/eventually.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using services::HttpClient;
using services::HttpRequest;

// A cpp-httplib server on a free loopback port, run on its own thread.
class LoopbackServer {
public:
    LoopbackServer() = default;
    ~LoopbackServer() { stop(); }
    httplib::Server& server() { return server_; }
    // Binds to any free loopback port first, so the port is known before listening starts, then
    // serves on a separate thread. It waits for the server to report running before returning, so
    // a request sent right after start does not race listen_after_bind.
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        // ASSERT_GT returns from start on failure, so no thread is started for a port that failed
        // to bind.
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        (void)tavrin::test::eventually([&] { return server_.is_running(); }, 5s, 10ms);
    }
    // Called by the destructor as well, so a test that fails or leaves scope early still ends the
    // listening thread. Joining after stop means the port is closed once this returns, which the
    // failure tests use to get a refusing port.
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Has no trailing path, in the host:port form that idle_connections is keyed by in these
    // tests.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Keeps proxy variables out of the way (or sets one) for the lifetime of the object.
class ProxyEnvironment {
public:
    // Each variable that is set is copied into saved_ before it is unset, because the pointer from
    // getenv is not usable after unsetenv. Only the lowercase http_proxy is set, and only when a
    // value is given.
    explicit ProxyEnvironment(std::optional<std::string> http_proxy = std::nullopt) {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::unsetenv(name);
        }
        if (http_proxy) ::setenv("http_proxy", http_proxy->c_str(), 1);
    }
    // Clears all the names first, so a proxy set by the constructor does not outlive the object,
    // then restores exactly the values that were present before.
    ~ProxyEnvironment() {
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    // Both spellings of each variable are listed so that no proxy setting from the host
    // environment reaches the client under test.
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

HttpRequest make_request(std::string method, std::string url, std::string body = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    return request;
}

// Uses EXPECT rather than ASSERT because ASSERT can only return from a function returning void.
std::shared_ptr<HttpClient> shared_client() {
    auto built = HttpClient::build(HttpClient::shared_client_options());
    EXPECT_TRUE(built.ok());
    return built.value();
}

// The shared options give a 10 s connect limit, a 30 s whole-request limit and at most 5 idle
// connections per host. A negative time-out makes build fail with a text error, while
// with_defaults gives zero for both limits.
TEST(HttpClientBuild, SharedOptionsAndRefusedOptions) {
    const auto options = HttpClient::shared_client_options();
    EXPECT_EQ(options.connect_timeout, 10s);
    EXPECT_EQ(options.request_timeout, 30s);
    EXPECT_EQ(options.max_idle_per_host, 5u);

    auto bad_connect = options;
    bad_connect.connect_timeout = -1ms;
    auto refused = HttpClient::build(bad_connect);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "connect time-out must not be negative");

    auto bad_total = options;
    bad_total.request_timeout = -5ms;
    ASSERT_FALSE(HttpClient::build(bad_total).ok());

    auto defaults = HttpClient::with_defaults();
    EXPECT_EQ(defaults->options().connect_timeout, 0ms);
    EXPECT_EQ(defaults->options().request_timeout, 0ms);
}

// The host is lower-cased and the scheme's default port is appended when none is given, 80 for
// http and 443 for https. An explicit port such as 8123 is kept as written.
TEST(HttpClientOrigin, SchemeHostAndDefaultPort) {
    EXPECT_EQ(services::origin_of("http://Example.COM/a?b"), "http://example.com:80");
    EXPECT_EQ(services::origin_of("https://api.example.com/x"), "https://api.example.com:443");
    EXPECT_EQ(services::origin_of("http://127.0.0.1:8123/"), "http://127.0.0.1:8123");
}

TEST(HttpClientRequests, JsonPostHeadersStatusAndBody) {
    ProxyEnvironment no_proxy;
    LoopbackServer fake;
    std::string seen_body, seen_type, seen_custom, seen_expect;
    // The handler records what arrived so the test can check the headers that the client actually
    // sent.
    fake.server().Post("/aiComplete", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        seen_type = req.get_header_value("Content-Type");
        seen_custom = req.get_header_value("X-Trace");
        seen_expect = req.get_header_value("Expect");
        res.status = 201;
        res.set_header("X-Reply", "yes");
        res.set_content(R"({"ok":true})", "application/json");
    });
    fake.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    fake.start();
    auto client = shared_client();

    HttpRequest post;
    post.method = "POST";
    post.url = fake.url("/aiComplete");
    post.headers = {{"Content-Type", "application/json"}, {"X-Trace", "abc"}};
    post.body = std::string(2'000'000, 'x');  // large enough that curl would wait for "100 Continue"
    auto reply = client->send(post);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().status, 201);
    EXPECT_TRUE(reply.value().is_success());
    EXPECT_EQ(reply.value().body, R"({"ok":true})");
    // Header lookup ignores case: the server set "X-Reply" and it is found as "x-reply".
    EXPECT_EQ(reply.value().header("x-reply"), "yes");
    EXPECT_EQ(reply.value().header("content-type"), "application/json");
    EXPECT_EQ(seen_body.size(), 2'000'000u);
    EXPECT_EQ(seen_type, "application/json");
    EXPECT_EQ(seen_custom, "abc");
    // An empty Expect header shows that the client sent the 2 MB body without asking for "100
    // Continue".
    EXPECT_EQ(seen_expect, "");

    // A 404 is still ok(): HTTP error statuses come back as responses, and only is_success tells
    // them apart.
    auto missing = client->send(make_request("GET", fake.url("/missing")));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value().status, 404);
    EXPECT_FALSE(missing.value().is_success());
    EXPECT_EQ(missing.value().body, "nope");
}

TEST(HttpClientRequests, MultipartFormCarriesNamedPartsWithFileNameAndType) {
    ProxyEnvironment no_proxy;
    LoopbackServer fake;
    std::optional<httplib::MultipartFormData> audio;
    fake.server().Post("/api/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_file("audio")) audio = req.get_file_value("audio");
        res.set_content(R"({"text":"hello"})", "application/json");
    });
    fake.start();

    HttpRequest upload;
    upload.method = "POST";
    upload.url = fake.url("/api/transcribe");
    // The explicit length of 9 keeps the bytes after the embedded zero byte, which the C-string
    // constructor would cut off after "ID3".
    const std::string mp3("ID3\x00\x01\x02mp3", 9);
    // The fields are the part name, its content, its file name and its content type, and the
    // server checks each one.
    upload.multipart = {{"audio", mp3, "recording.mp3", "audio/mpeg"}};
    auto reply = shared_client()->send(upload);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().body, R"({"text":"hello"})");
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->content, mp3);
    EXPECT_EQ(audio->filename, "recording.mp3");
    EXPECT_EQ(audio->content_type, "audio/mpeg");
}

TEST(HttpClientRequests, StreamedBodyArrivesInPiecesAndTheReaderCanStopIt) {
    ProxyEnvironment no_proxy;
    LoopbackServer fake;
    fake.server().Get("/events", [](const httplib::Request&, httplib::Response& res) {
        // Writes three events of the form "data: {...}" and then ends the chunked body.
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 3; ++i) {
                const std::string line = "data: {\"n\":" + std::to_string(i) + "}\n\n";
                sink.write(line.data(), line.size());
            }
            sink.done();
            return true;
        });
    });
    fake.start();
    auto client = shared_client();

    std::string streamed;
    auto reply = client->send_streaming(make_request("GET", fake.url("/events")), [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
    });
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().status, 200);
    // When the body goes to the reader it is not also collected into the reply.
    EXPECT_TRUE(reply.value().body.empty());
    EXPECT_EQ(streamed, "data: {\"n\":0}\n\ndata: {\"n\":1}\n\ndata: {\"n\":2}\n\n");

    // A reader that returns false ends the transfer, and the call reports it as an error with a
    // fixed text.
    auto stopped =
        client->send_streaming(make_request("GET", fake.url("/events")), [](std::string_view) { return false; });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "response stream stopped by its reader");

    // An exception of the reader comes out of the call, not out of the library.
    EXPECT_THROW((void)client->send_streaming(make_request("GET", fake.url("/events")),
                                              [](std::string_view) -> bool { throw std::runtime_error("reader"); }),
                 std::runtime_error);
}

TEST(HttpClientConnections, SequentialRequestsReuseOneConnection) {
    ProxyEnvironment no_proxy;
    LoopbackServer fake;
    std::mutex mutex;
    // Each distinct client port stands for one TCP connection. The mutex guards the set because
    // handlers may run on the server's pool threads.
    std::set<int> client_ports;
    fake.server().Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        client_ports.insert(req.remote_port);
        res.set_content("pong", "text/plain");
    });
    fake.start();
    auto client = shared_client();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->send(make_request("GET", fake.url("/ping"))).ok());
    // Four sequential requests used a single port, and afterwards that one connection sits idle
    // for the origin.
    EXPECT_EQ(client_ports.size(), 1u);
    EXPECT_EQ(client->idle_connections(fake.origin()), 1u);
}

TEST(HttpClientConnections, AtMostFiveIdleConnectionsStayPerHost) {
    ProxyEnvironment no_proxy;
    LoopbackServer fake;
    constexpr int kParallel = 8;
    std::mutex mutex;
    std::condition_variable all_arrived;
    int arrived = 0;
    // Sixteen worker threads let all eight handlers block at the same time. With fewer workers,
    // later requests would wait in the queue and the handlers would hit the 10 s wait.
    fake.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
    fake.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // Hold every request until all of them are in, so they need connections of their own.
        std::unique_lock lock(mutex);
        ++arrived;
        all_arrived.notify_all();
        // Each handler waits until all eight are inside, or until 10 s pass. Eight requests held
        // open at once need eight separate connections.
        all_arrived.wait_for(lock, 10s, [&] { return arrived >= kParallel; });
        res.set_content("ok", "text/plain");
    });
    fake.start();
    auto client = shared_client();
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < kParallel; ++i) {
        callers.emplace_back([&] {
            if (client->send(make_request("GET", fake.url("/slow"))).ok()) ++succeeded;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(succeeded.load(), kParallel);
    EXPECT_EQ(arrived, kParallel);
    // Eight connections are released when the callers finish, but only five are kept, which is
    // max_idle_per_host from the shared options.
    EXPECT_EQ(client->idle_connections(fake.origin()), 5u);
}

TEST(HttpClientFailures, RefusedConnectionAndWholeRequestTimeOutAreErrors) {
    ProxyEnvironment no_proxy;
    int closed_port = 0;
    {
        // The server is started and then destroyed at the end of this block, leaving a port on
        // which nothing listens.
        LoopbackServer gone;
        gone.start();
        closed_port = gone.port();
    }
    auto refused = shared_client()->send(make_request("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    ASSERT_FALSE(refused.ok());
    // The error text carries curl's message for a refused connection.
    EXPECT_NE(refused.error().find("Couldn't connect to server"), std::string::npos) << refused.error();

    LoopbackServer slow;
    std::atomic<bool> release{false};
    // Holds the reply for up to 2 s, much longer than the 100 ms limit set below.
    slow.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
        (void)tavrin::test::eventually([&] { return release.load(); }, 2s, 10ms);
        res.set_content("late", "text/plain");
    });
    slow.start();
    auto options = HttpClient::shared_client_options();
    options.request_timeout = 100ms;
    auto impatient = HttpClient::build(options).value();
    auto timed_out = impatient->send(make_request("GET", slow.url("/hang")));
    // Set after the failed send so the hanging handler returns and slow's destructor can join its
    // thread without waiting out the full 2 s.
    release = true;
    ASSERT_FALSE(timed_out.ok());
    // rfind with position 0 checks that the error text starts with the prefix.
    EXPECT_EQ(timed_out.error().rfind("Timeout was reached", 0), 0u) << timed_out.error();
}

TEST(HttpClientProxy, TheProxyFromTheEnvironmentCarriesTheRequest) {
    LoopbackServer proxy;
    std::string requested_target;
    std::string requested_host;
    // The pattern matches every path, because a request sent through a proxy carries the full
    // target URL rather than just a path.
    proxy.server().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
        requested_target = req.target;
        requested_host = req.get_header_value("Host");
        res.set_content("via proxy", "text/plain");
    });
    proxy.start();
    // Created after proxy.start because the proxy URL needs the bound port. An empty path gives
    // just the origin.
    ProxyEnvironment with_proxy(proxy.url(""));

    // The .invalid domain never resolves, so the only way this request can succeed is through the
    // proxy.
    auto reply = shared_client()->send(make_request("GET", "http://tavrin.invalid/api/ping"));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().body, "via proxy");
    // The proxy saw the real host in the Host header and in the request target, not its own
    // address.
    EXPECT_EQ(requested_host, "tavrin.invalid");
    EXPECT_NE(requested_target.find("tavrin.invalid"), std::string::npos) << requested_target;
}

TEST(HttpClientAbort, AnAbortedTaskEndsItsRequest) {
    ProxyEnvironment no_proxy;
    LoopbackServer slow;
    std::atomic<bool> release{false};
    std::atomic<bool> arrived{false};
    slow.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
        arrived = true;
        (void)tavrin::test::eventually([&] { return release.load(); }, 10s, 10ms);
        res.set_content("late", "text/plain");
    });
    slow.start();
    auto client = shared_client();
    // The task runs on a runtime driven by the system clock, so abort and join act on a real
    // thread.
    fw::Runtime runtime(std::make_shared<fw::SystemClock>());
    std::atomic<bool> returned{false};
    auto task = runtime.spawn("http-abort", [&] {
        (void)client->send(make_request("GET", slow.url("/hang")));
        returned = true;
    });
    (void)tavrin::test::eventually([&] { return arrived.load(); }, 5s, 10ms);
    ASSERT_TRUE(arrived);
    // Aborting while the request is blocked on the server must end the task within the 5 s join,
    // far sooner than the 10 s the handler holds the reply.
    task.abort();
    EXPECT_TRUE(task.join(5s));
    release = true;
    // The line after send never ran, so the abort ended the task inside the call instead of
    // letting the request finish.
    EXPECT_FALSE(returned);
}

// ---- the exchange as streaming readers need it

TEST(HttpClientExchange, StatusAndHeadersArriveBeforeTheFirstBodyChunk) {
    // The server sends a 503 with a header and then two one-byte chunks 50 ms apart, so the head
    // should be reported well before any body data.
    ProxyEnvironment no_proxy;
    LoopbackServer fake;
    fake.server().Post("/stream", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_header("X-Reason", "busy");
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(50ms);
            sink.write("a", 1);
            std::this_thread::sleep_for(50ms);
            sink.write("b", 1);
            sink.done();
            return true;
        });
    });
    fake.start();
    std::vector<std::string> seen;
    // The body "x" makes this a POST with content.
    HttpRequest request = make_request("POST", fake.url("/stream"), "x");
    // The callbacks are given in order: head, then body chunks, with the third left empty. The
    // head callback formats status and header so that the order of events can be checked from the
    // seen list.
    auto done = shared_client()->exchange(request, {[&](const services::HttpResponse& head) {
                                                        seen.push_back("head " + std::to_string(head.status) + " " +
                                                                       head.header("x-reason").value_or("?"));
                                                    },
                                                    [&](std::string_view chunk) {
                                                        seen.push_back("chunk " + std::string(chunk));
                                                        return true;
                                                    },
                                                    {}});
    EXPECT_FALSE(done.error.has_value());
    EXPECT_TRUE(done.head_received);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "head 503 busy");
    std::string body;
    // Chunks may arrive split or merged, so the body is rebuilt by dropping the six-character
    // "chunk " prefix from each entry after the head, giving "ab".
    for (std::size_t i = 1; i < seen.size(); ++i) body += seen[i].substr(6);
    EXPECT_EQ(body, "ab");
}

// Errors carry a kind: a refused connection is Connect with no head received, and both the
// whole-request limit and the inactivity limit are Timeout.
TEST(HttpClientExchange, ErrorKindsTellTimeOutsAndConnectFailuresFromTheRest) {
    ProxyEnvironment no_proxy;
    int closed_port = 0;
    {
        LoopbackServer gone;
        gone.start();
        closed_port = gone.port();
    }
    auto refused =
        shared_client()->exchange(make_request("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/"), {});
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->kind, services::HttpErrorKind::Connect);
    EXPECT_FALSE(refused.head_received);

    LoopbackServer fake;
    std::atomic<bool> release{false};
    fake.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
        (void)tavrin::test::eventually([&] { return release.load(); }, 3s, 10ms);
        res.set_content("late", "text/plain");
    });
    fake.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            sink.write("first part", 10);
            return false;  // the connection closes without the last chunk
        });
    });
    fake.start();
    // total_timeout is set on the request itself, overriding the client's 30 s limit for this one
    // call.
    HttpRequest hang = make_request("GET", fake.url("/hang"));
    hang.total_timeout = 100ms;
    auto timed_out = shared_client()->exchange(hang, {});
    ASSERT_TRUE(timed_out.error.has_value());
    EXPECT_EQ(timed_out.error->kind, services::HttpErrorKind::Timeout);

    // inactivity_timeout fails the call when no data arrives for 100 ms, and the text reports that
    // gap in milliseconds.
    HttpRequest silent = make_request("GET", fake.url("/hang"));
    silent.inactivity_timeout = 100ms;
    auto inactive = shared_client()->exchange(silent, {});
    // Set after both /hang calls have returned, so both handlers end before fake stops.
    release = true;
    ASSERT_TRUE(inactive.error.has_value());
    EXPECT_EQ(inactive.error->kind, services::HttpErrorKind::Timeout);
    EXPECT_EQ(inactive.error->text, "Timeout was reached: no data received for 100 ms");

    // A failure after the body started comes back as that failure, the bytes before it delivered.
    std::string delivered;
    // A null head callback is allowed. The /cut provider writes 10 bytes, "first part", then
    // returns false, so the connection closes after the head and some body have arrived.
    auto cut = shared_client()->exchange(make_request("GET", fake.url("/cut")), {nullptr, [&](std::string_view chunk) {
                                                                                     delivered.append(chunk);
                                                                                     return true;
                                                                                 },
                                                                                 {}});
    ASSERT_TRUE(cut.error.has_value());
    EXPECT_TRUE(cut.head_received);
    EXPECT_EQ(cut.response.status, 200);
    EXPECT_EQ(cut.error->kind, services::HttpErrorKind::Other) << cut.error->text;
    // Body bytes that arrived before the failure were still passed to the reader, and the error
    // kind is Other, not Timeout or Connect.
    EXPECT_EQ(delivered, "first part");
}

TEST(HttpClientExchange, ACancelWakesAWaitingRequestAtOnce) {
    ProxyEnvironment no_proxy;
    LoopbackServer fake;
    std::atomic<bool> arrived{false};
    std::atomic<bool> release{false};
    fake.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
        arrived = true;
        (void)tavrin::test::eventually([&] { return release.load(); }, 10s, 10ms);
        res.set_content("late", "text/plain");
    });
    fake.start();
    // The request carries the token from this source, and request_stop from another thread is
    // expected to interrupt the wait.
    std::stop_source cancel;
    HttpRequest request = make_request("GET", fake.url("/hang"));
    request.cancel = cancel.get_token();
    std::optional<services::HttpExchange> done;
    // The exchange runs on its own thread because it blocks until cancelled. done is optional so
    // the test can check that the thread stored a result.
    std::thread caller([&] { done = shared_client()->exchange(request, {}); });
    (void)tavrin::test::eventually([&] { return arrived.load(); }, 5s, 10ms);
    ASSERT_TRUE(arrived);
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.request_stop();
    caller.join();
    const auto reaction = std::chrono::steady_clock::now() - cancelled_at;
    release = true;
    ASSERT_TRUE(done && done->error);
    EXPECT_EQ(done->error->kind, services::HttpErrorKind::Cancelled);
    // The cancel took effect in under 500 ms, while the handler would have held the reply for up
    // to 10 s.
    EXPECT_LT(reaction, 500ms);
}

// kMaxReplyBodyBytes is an inclusive limit: a body of exactly that size succeeds through send, and
// one byte more fails.
TEST(HttpClientExchange, ABodyLargerThanTheCapIsAnErrorWithAClearText) {
    ProxyEnvironment no_proxy;
    LoopbackServer fake;
    fake.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(services::kMaxReplyBodyBytes + 1, 'x'), "text/plain");
    });
    fake.server().Get("/fits", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(services::kMaxReplyBodyBytes, 'x'), "text/plain");
    });
    fake.start();
    auto client = shared_client();
    // A body that is too large is reported as TooLarge, with text naming the limit.
    auto big = client->exchange(make_request("GET", fake.url("/big")), {});
    ASSERT_TRUE(big.error.has_value());
    EXPECT_EQ(big.error->kind, services::HttpErrorKind::TooLarge);
    EXPECT_EQ(big.error->text, "Response body exceeds the 4 MiB limit");
    // Reading stops at the limit, so the partial body kept in the response never exceeds it.
    EXPECT_LE(big.response.body.size(), services::kMaxReplyBodyBytes);
    auto fits = client->send(make_request("GET", fake.url("/fits")));
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits.value().body.size(), services::kMaxReplyBodyBytes);
}

}  // namespace
}  // namespace tavrin
