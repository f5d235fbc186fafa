/*
 * A loopback HTTP server, built on cpp-httplib, that answers every POST by taking the next
 * scripted reply (or the fallback once the script is empty), recording the request, then acting
 * out the reply's mode. Handlers run on the server's threads and share the script, the recorded
 * requests and the release flags with the test thread through mutex_. The condition variable
 * changed_ wakes both kinds of waiter: tests waiting for requests, and handlers stalled or held
 * until a release. The file also holds two helpers: an address that refuses connections, and a
 * guard that sets the no-proxy variables.
 */
#include "support/eventually.hpp"
#include "support/fake_stt_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace tavrin::test_support {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127; lowering every name
// lets header() match whatever case the client sent.
std::string to_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

constexpr const char* kFallbackTranscript = R"({"text":"hello world","format_type":"plain","confidence":0.9})";

}  // namespace

// Keys were lowered when recorded, so the name must already be lower case; for a repeated header,
// multimap::find returns one of its values.
std::optional<std::string> RecordedRequest::header(const std::string& lower_case_name) const {
    auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

FakeReply FakeReply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

FakeReply FakeReply::stall() {
    FakeReply reply;
    reply.mode = Mode::Stall;
    return reply;
}

FakeReply FakeReply::stall_unread() {
    FakeReply reply;
    reply.mode = Mode::StallUnread;
    return reply;
}

FakeReply FakeReply::close_mid_body(int status, std::string body) {
    FakeReply reply = json(status, std::move(body));
    reply.mode = Mode::CloseMidBody;
    return reply;
}

FakeReply FakeReply::held(int status, std::string body) {
    FakeReply reply = json(status, std::move(body));
    reply.mode = Mode::Held;
    return reply;
}

// The prefix becomes `body`, so body_size() counts prefix, filler and suffix: prefix "ab", filler
// "xyz" twice and suffix "!" give 2 + 6 + 1 = 9 bytes.
FakeReply FakeReply::huge(int status, std::string prefix, std::string filler, std::size_t count, std::string suffix,
                          std::string content_type) {
    FakeReply reply = text(status, std::move(prefix), std::move(content_type));
    reply.filler = std::move(filler);
    reply.filler_count = count;
    reply.suffix = std::move(suffix);
    return reply;
}

// Rvalue-qualified so it chains onto a temporary, as in FakeReply::json(...).after(wait).
FakeReply FakeReply::after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
}

FakeSttServer::FakeSttServer() : FakeSttServer(0) {}

FakeSttServer::FakeSttServer(int port)
    : server_(std::make_unique<httplib::Server>()), fallback_(FakeReply::json(200, kFallbackTranscript)) {
    // The pattern matches every path. Taking a ContentReader leaves reading the body to the
    // handler, which lets StallUnread skip it.
    server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& read) {
        RecordedRequest recorded;
        recorded.headers_at = std::chrono::steady_clock::now();
        recorded.method = req.method;
        recorded.path = req.path;
        recorded.target = req.target;
        recorded.remote_port = req.remote_port;
        for (const auto& [name, value] : req.headers) recorded.headers.emplace(to_lower(name), value);

        // The reply is taken before the body is read, so scripted replies pair with requests in
        // the order their headers arrived.
        const FakeReply reply = next_reply();
        // Recorded with received_at unset; only release_stalled ends this wait, and the answer is
        // an empty 503.
        if (reply.mode == FakeReply::Mode::StallUnread) {
            record(std::move(recorded));
            wait_released(std::nullopt);
            res.status = 503;
            return;
        }

        // Each part header opens a new entry and data is appended to the latest one; data arriving
        // before any header is dropped.
        if (req.is_multipart_form_data()) {
            auto& parts = recorded.parts;
            read(
                [&](const httplib::MultipartFormData& header) {
                    parts.push_back({header.name, header.filename, header.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t length) {
                    if (!parts.empty()) parts.back().content.append(data, length);
                    return true;
                });
        } else {
            read([&](const char* data, size_t length) {
                recorded.body.append(data, length);
                return true;
            });
        }
        recorded.received_at = std::chrono::steady_clock::now();
        record(std::move(recorded));

        if (reply.mode == FakeReply::Mode::Stall) {
            wait_released(std::nullopt);
            res.status = 503;
            return;
        }
        // No deadline here. held_released_ stays true until the next script() call, so after
        // release_held every Held reply passes straight through until then.
        if (reply.mode == FakeReply::Mode::Held) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return held_released_ || released_; });
        }
        // The delay also applies after a Held wait; a release_stalled during it ends the wait
        // early and turns the answer into an empty 503.
        if (reply.delay.count() > 0 && wait_released(std::chrono::steady_clock::now() + reply.delay)) {
            res.status = 503;
            return;
        }
        res.status = reply.status;
        if (reply.mode == FakeReply::Mode::CloseMidBody) {
            // Copied into the lambda because `reply` is local and the provider runs after the
            // handler has returned. The full size is announced, but only half is written: a
            // 10-byte body sends 5 bytes.
            const std::string body = reply.body;
            res.set_content_provider(body.size(), reply.content_type,
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset != 0) return false;  // the rest never comes: the connection closes
                                         sink.write(body.data(), body.size() / 2);
                                         return true;
                                     });
            return;
        }
        // The body is produced on demand, at most 64 KiB per call. With "ab", "xyz" x2 and "!",
        // filler_end is 8: offset 4 maps to filler[(4-2)%3] = 'z', and offset 8 maps to suffix[0]
        // = '!'.
        if (reply.filler_count > 0 && !reply.filler.empty()) {
            res.set_content_provider(
                reply.body_size(), reply.content_type, [reply](size_t offset, size_t length, httplib::DataSink& sink) {
                    std::string piece;
                    const std::size_t want = std::min<std::size_t>(length, 64 * 1024);
                    const std::size_t filler_end = reply.body.size() + reply.filler.size() * reply.filler_count;
                    for (std::size_t at = offset; piece.size() < want && at < reply.body_size(); ++at) {
                        if (at < reply.body.size()) {
                            piece += reply.body[at];
                        } else if (at < filler_end) {
                            piece += reply.filler[(at - reply.body.size()) % reply.filler.size()];
                        } else {
                            piece += reply.suffix[at - filler_end];
                        }
                    }
                    // Returning the write result stops the provider once the peer is gone.
                    return sink.write(piece.data(), piece.size());
                });
            return;
        }
        res.set_content(reply.body, reply.content_type.c_str());
    });

    // Binding happens here, not on the server thread, so port_ and base_url() are valid as soon as
    // the constructor returns.
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("fake STT server: no free loopback port");
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) {
            throw std::runtime_error("fake STT server: loopback port " + std::to_string(port) + " is taken");
        }
        port_ = port;
    }
    // The result of eventually is ignored: if the server is not running within 5 s, construction
    // still goes on.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // bookworm's cpp-httplib has no wait_until_ready.
    (void)tavrin::test::eventually([&] { return server_->is_running(); }, std::chrono::seconds(5),
                                   std::chrono::milliseconds(10));
}

FakeSttServer::~FakeSttServer() {
    // Releasing first wakes handlers blocked in wait_released or in a Held wait (its predicate
    // also checks released_), so stop() and join() are not stuck behind them.
    release_stalled();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Appends to any replies still queued rather than replacing them.
void FakeSttServer::script(std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    // A release is for the replies held until then: a held reply scripted after it waits again.
    held_released_ = false;
    for (auto& reply : replies) script_.push_back(std::move(reply));
}

// Copied out on every unscripted request, so the same fallback answers any number of requests.
void FakeSttServer::set_fallback(FakeReply reply) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(reply);
}

std::string FakeSttServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeSttServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeSttServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeSttServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked first, so requests already recorded count; this returns false when
    // the timeout passes with fewer than n.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeSttServer::release_stalled() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void FakeSttServer::release_held() {
    std::lock_guard lock(mutex_);
    held_released_ = true;
    changed_.notify_all();
}

FakeReply FakeSttServer::next_reply() {
    std::lock_guard lock(mutex_);
    // Returns a copy, leaving the fallback in place for later requests.
    if (script_.empty()) return fallback_;
    FakeReply reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

void FakeSttServer::record(RecordedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    // Notifying here wakes wait_for_requests callers.
    changed_.notify_all();
}

// released_ is never cleared, so after one release_stalled every later stall or delay ends at
// once.
bool FakeSttServer::wait_released(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (!deadline) {
        changed_.wait(lock, [&] { return released_; });
        return true;
    }
    // wait_until with a predicate returns the predicate's value, so this is true only when the
    // release came before the deadline.
    return changed_.wait_until(lock, *deadline, [&] { return released_; });
}

std::string refused_base_url() {
    // A port that was just free and is closed again: nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("fake STT server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("fake STT server: no free port");
    }
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Both spellings are set because clients differ in which one they read; each earlier value, or its
// absence, is saved first.
LoopbackWithoutProxy::LoopbackWithoutProxy() {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        ::setenv(name, "127.0.0.1,localhost", 1);
    }
}

// A variable that was unset before is unset again instead of being left empty.
LoopbackWithoutProxy::~LoopbackWithoutProxy() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

}  // namespace tavrin::test_support
