/*
 * Fake HTTP server on loopback that answers every POST with scripted replies, on two ports: an
 * httplib server for well-formed chunked replies, and a hand-written raw listener whose replies
 * can be cut short, stalled or reset. Both paths record the request, take the next scripted reply,
 * send its pieces with their delays, and count the replies sent in full. One mutex guards the
 * script, the recorded requests, the counters and released_; changed_ wakes waiters when a request
 * arrives, a reply completes or release is called. Holds, stalls and delays wait on released_,
 * which the destructor also sets so no thread stays blocked.
 */
#include "support/fake_orchestrator.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "services/stt_api.hpp"
#include "support/eventually.hpp"

namespace tavrin::test_support {
namespace {

std::string to_lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An empty script answers with one text delta "ok" and then a completed event.
OrchestratorReply fallback_reply() {
    return OrchestratorReply::events(
        {sse_event("response.output_text.delta", R"("delta":"ok")"), sse_event("response.completed")});
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away an error return rather than a SIGPIPE to
        // the test process; partial sends continue from the offset.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Far more than any request the program sends; a longer one is refused, not collected.
constexpr std::size_t kLongestHead = 64 * 1024;
constexpr std::size_t kLargestBody = 16 * 1024 * 1024;

// The request line, headers and Content-Length body of one raw request.
std::optional<OrchestratorRequestSeen> read_raw_request(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    // Reads until the blank line that ends the head; the size check before each recv refuses a
    // head past 64 KiB.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kLongestHead) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    OrchestratorRequestSeen seen;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    // For "POST /v1/x HTTP/1.1" the method is "POST" and the path "/v1/x".
    const auto second_space = request_line.find(' ', first_space + 1);
    seen.method = request_line.substr(0, first_space);
    seen.path = request_line.substr(first_space + 1, second_space - first_space - 1);
    std::size_t content_length = 0;
    // line_end points at the line break before each header; the last header has no break after it
    // and runs to the end of the head.
    while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line =
            head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = to_lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            // Leading spaces after the colon are dropped from the value.
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-length") content_length = std::stoul(value);
            seen.headers.emplace(std::move(name), std::move(value));
        }
        line_end = next;
    }
    if (content_length > kLargestBody) return std::nullopt;
    // Bytes received past the blank line already belong to the body.
    seen.body = data.substr(head_end + 4);
    // Reads until Content-Length bytes are present; with no Content-Length the body is whatever
    // arrived with the head.
    while (seen.body.size() < content_length) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return std::nullopt;
        seen.body.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

}  // namespace

std::string sse_event(const std::string& type, const std::string& members_json) {
    // sse_event("response.completed") gives {"type":"response.completed"}; the members are
    // inserted as given, not escaped.
    std::string json = R"({"type":")" + type + "\"";
    if (!members_json.empty()) json += "," + members_json;
    return json + "}";
}

OrchestratorReply OrchestratorReply::events(const std::vector<std::string>& json_events) {
    OrchestratorReply reply;
    for (const auto& event : json_events)
        reply.pieces.push_back({"data: " + event + "\n\n", std::chrono::milliseconds(5)});
    return reply;
}

OrchestratorReply OrchestratorReply::error(int status, std::string body) {
    OrchestratorReply reply;
    reply.status = status;
    reply.content_type = "text/plain";
    // An error reply is plain text, sent in one piece without delay.
    reply.pieces.push_back({std::move(body), {}});
    return reply;
}

OrchestratorReply OrchestratorReply::raw_pieces(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    OrchestratorReply reply;
    for (auto& piece : pieces) reply.pieces.push_back({std::move(piece), gap});
    return reply;
}

OrchestratorReply OrchestratorReply::repeated(std::string piece, std::size_t times, std::chrono::milliseconds gap) {
    OrchestratorReply reply;
    // One piece sent `times` times, each send after `gap`: 3 and 5 ms send it three times over
    // about 15 ms.
    reply.pieces.push_back({std::move(piece), gap, times});
    return reply;
}

// Rvalue-qualified so a temporary can be chained, as in events(...).ending(End::Stall).
OrchestratorReply&& OrchestratorReply::then(std::vector<StreamPiece> more) && {
    for (auto& piece : more) pieces.push_back(std::move(piece));
    return std::move(*this);
}

OrchestratorReply&& OrchestratorReply::ending(End how) && {
    end = how;
    return std::move(*this);
}

std::optional<std::string> OrchestratorRequestSeen::header(const std::string& lower_case_name) const {
    // Names are stored in lower case, so the lookup must use lower case too.
    auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

FakeOrchestrator::FakeOrchestrator() : FakeOrchestrator(0) {}

FakeOrchestrator::FakeOrchestrator(int port) : server_(std::make_unique<httplib::Server>()) {
    // Records the request before choosing the reply, so wait_for_requests sees a request whose
    // reply is still held.
    server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        OrchestratorRequestSeen seen;
        seen.method = req.method;
        seen.path = req.path;
        seen.body = req.body;
        for (const auto& [name, value] : req.headers) seen.headers.emplace(to_lower(name), value);
        record(std::move(seen));

        const OrchestratorReply reply = next_reply();
        // hold_head waits for release without limit; head_delay waits until its time or release,
        // whichever comes first.
        if (reply.hold_head) wait_released(std::nullopt);
        if (reply.head_delay.count() > 0) wait_released(std::chrono::steady_clock::now() + reply.head_delay);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        // The provider sends every piece in one call; returning false aborts the connection
        // without the terminating chunk.
        res.set_chunked_content_provider(
            reply.content_type, [this, reply, body = req.body](size_t, httplib::DataSink& sink) {
                const bool whole = send_pieces(
                    reply, body, [&](const std::string& bytes) { return sink.write(bytes.data(), bytes.size()); });
                if (!whole) return false;
                // Counted only after every piece went out, so a reply cut off by a failed write is
                // not counted.
                mark_sent();
                if (reply.end == OrchestratorReply::End::Stall) wait_released(std::nullopt);
                // Without the last chunk the client sees the body end early.
                if (reply.end == OrchestratorReply::End::CloseMidStream || reply.end == OrchestratorReply::End::Reset)
                    return false;
                sink.done();
                return true;
            });
    });
    // Each held or stalled reply occupies a worker thread of this pool of 8.
    server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
    // A client on a loaded machine may leave a long stream unread for seconds; the library's 5 s
    // would cut the stream and fail the case for the machine's load.
    server_->set_write_timeout(std::chrono::seconds(60));
    // A fixed port that cannot be bound becomes -1, and bind_to_any_port also gives -1 on failure,
    // so both reach the throw.
    if (port > 0) {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) throw std::runtime_error("fake orchestrator: cannot listen on loopback");
    // The wait for the server to run is bounded at 5 s and its result is ignored.
    server_thread_ = std::thread([this] { server_->listen_after_bind(); });
    (void)tavrin::test::eventually([&] { return server_->is_running(); }, std::chrono::seconds(5),
                                   std::chrono::milliseconds(10));

    // The zeroed address asks for any free loopback port; getsockname reads back the port the
    // kernel chose.
    raw_listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (raw_listener_ < 0) throw std::runtime_error("fake orchestrator: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(raw_listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(raw_listener_, 16) != 0 ||
        ::getsockname(raw_listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("fake orchestrator: raw listener failed");
    }
    raw_port_ = ntohs(address.sin_port);
    raw_thread_ = std::thread([this] { serve_raw(); });
}

// Setting stopping_ and released_ first wakes every handler in wait_released and lets serve_raw
// leave at its next poll.
FakeOrchestrator::~FakeOrchestrator() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        released_ = true;
        changed_.notify_all();
    }
    server_->stop();
    if (server_thread_.joinable()) server_thread_.join();
    ::shutdown(raw_listener_, SHUT_RDWR);
    if (raw_thread_.joinable()) raw_thread_.join();
    ::close(raw_listener_);
    // Only the raw thread adds to raw_connections_, and it has been joined already, so the list no
    // longer changes.
    for (auto& connection : raw_connections_) {
        if (connection.joinable()) connection.join();
    }
}

void FakeOrchestrator::serve_raw() {
    while (true) {
        pollfd waiting{raw_listener_, POLLIN, 0};
        // The 100 ms poll limit bounds how long serve_raw takes to notice stopping_.
        const int ready = ::poll(&waiting, 1, 100);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (ready <= 0) continue;
        const int fd = ::accept(raw_listener_, nullptr, nullptr);
        if (fd < 0) continue;
        // One thread per accepted connection; the destructor joins them all.
        raw_connections_.emplace_back([this, fd] {
            answer_raw(fd);
            ::close(fd);
        });
    }
}

void FakeOrchestrator::answer_raw(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto seen = read_raw_request(fd);
    if (!seen) return;
    // Copied before the request is moved into the record, for a reply that echoes it.
    const std::string request_body = seen->body;
    record(std::move(*seen));
    const OrchestratorReply reply = next_reply();
    if (reply.hold_head) wait_released(std::nullopt);
    if (reply.head_delay.count() > 0) wait_released(std::chrono::steady_clock::now() + reply.head_delay);

    std::string head = "HTTP/1.1 " + services::status_with_reason(reply.status) + "\r\n";
    head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // A body cut short is one that announced more than it sent; otherwise the close ends it.
    if (reply.end == OrchestratorReply::End::CloseMidStream) head += "Content-Length: 1000000\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) return;
    if (!send_pieces(reply, request_body, [fd](const std::string& bytes) { return send_all(fd, bytes); })) return;
    mark_sent();
    if (reply.end == OrchestratorReply::End::Stall) wait_released(std::nullopt);
    if (reply.end == OrchestratorReply::End::Reset) {
        // Time for the reader to take what was sent; then a close with no linger is a reset.
        wait_released(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
        // Linger on with a time of zero makes the close after return send a reset instead of an
        // orderly end.
        const linger abort_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
        return;
    }
    ::shutdown(fd, SHUT_WR);
}

template <class Send>
bool FakeOrchestrator::send_pieces(const OrchestratorReply& reply, const std::string& request_body, Send&& send) {
    for (const auto& piece : reply.pieces) {
        // A piece is sent `repeat` times, each send after its delay.
        for (std::size_t i = 0; i < piece.repeat; ++i) {
            // A delay ends early on release; if the server is also stopping, sending stops. After
            // release, every later delay passes at once because released_ stays true.
            if (piece.delay.count() > 0 && wait_released(std::chrono::steady_clock::now() + piece.delay) && stopping_)
                return false;
            if (!send(piece.bytes)) return false;
        }
    }
    // With echo_request the request body follows the last piece.
    return !reply.echo_request || send(request_body);
}

void FakeOrchestrator::script(std::vector<OrchestratorReply> replies) {
    std::lock_guard lock(mutex_);
    // Appended in order; each request takes one reply from the front.
    for (auto& reply : replies) script_.push_back(std::move(reply));
}

std::string FakeOrchestrator::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeOrchestrator::raw_base_url() const { return "http://127.0.0.1:" + std::to_string(raw_port_); }

std::vector<OrchestratorRequestSeen> FakeOrchestrator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeOrchestrator::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // True as soon as n requests have been recorded, false if the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakeOrchestrator::replies_sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool FakeOrchestrator::wait_for_replies_sent(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_ >= n; });
}

void FakeOrchestrator::release() {
    std::lock_guard lock(mutex_);
    // Frees every held head, stall and pending delay at once.
    released_ = true;
    changed_.notify_all();
}

OrchestratorReply FakeOrchestrator::next_reply() {
    std::lock_guard lock(mutex_);
    if (script_.empty()) return fallback_reply();
    OrchestratorReply reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

void FakeOrchestrator::record(OrchestratorRequestSeen request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
}

std::chrono::steady_clock::time_point FakeOrchestrator::last_sent_at() const {
    std::lock_guard lock(mutex_);
    return last_sent_at_;
}

void FakeOrchestrator::mark_sent() {
    std::lock_guard lock(mutex_);
    ++sent_;
    // The time at which the latest reply finished sending.
    last_sent_at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
}

bool FakeOrchestrator::wait_released(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // Without a deadline it waits until release and returns true; with one it returns false when
    // the deadline passes first.
    if (!deadline) {
        changed_.wait(lock, [&] { return released_; });
        return true;
    }
    return changed_.wait_until(lock, *deadline, [&] { return released_; });
}

}  // namespace tavrin::test_support
