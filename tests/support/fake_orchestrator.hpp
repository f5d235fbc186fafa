#pragma once
// An orchestrator service on loopback for tests and benchmarks: records every request and
// answers each as scripted — status, headers, stream pieces with delays, a stall or a close
// mid-stream. Replies go out through cpp-httplib (chunked transfer) at base_url(), or as exact
// bytes on a raw socket at raw_base_url(), one send per piece, for byte-exact splits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tavrin::test_support {

struct StreamPiece {
    std::string bytes;
    // Waited before the piece is sent.
    std::chrono::milliseconds delay{0};
    // Sent this many times, each after its delay: a long stream without holding it in memory.
    std::size_t repeat = 1;
};

struct OrchestratorReply {
    enum class End {
        Finish,          // the stream ends normally
        Stall,           // the connection stays open and silent until released
        CloseMidStream,  // the connection closes before the announced end of the body
        Reset,           // the connection is reset after the pieces (raw socket; chunked: closed early)
    };

    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<StreamPiece> pieces;
    End end = End::Finish;
    // No status line until released (or the given delay has passed).
    bool hold_head = false;
    std::chrono::milliseconds head_delay{0};
    // The body is the request's own body (a server echoing what it was sent), after the pieces.
    bool echo_request = false;

    // One "data: <json>\n\n" piece per event, each 5 ms after the one before.
    static OrchestratorReply events(const std::vector<std::string>& json_events);
    // The status with a plain-text body.
    static OrchestratorReply error(int status, std::string body);
    // The pieces, sent as they are.
    static OrchestratorReply raw_pieces(std::vector<std::string> pieces,
                                        std::chrono::milliseconds gap = std::chrono::milliseconds(30));
    // `piece` sent `times` times, `gap` apart.
    static OrchestratorReply repeated(std::string piece, std::size_t times,
                                      std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    OrchestratorReply&& ending(End how) &&;
    // The reply with these pieces after its own.
    OrchestratorReply&& then(std::vector<StreamPiece> more) &&;
};

struct OrchestratorRequestSeen {
    std::string method;
    std::string path;
    // Header names in lower case.
    std::multimap<std::string, std::string> headers;
    std::string body;

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

class FakeOrchestrator {
public:
    // Both listeners on 127.0.0.1 at free ports, at once. Unscripted requests get a short
    // successful stream.
    FakeOrchestrator();
    // The streaming listener at this port (a program built with a fixed address); 0: any.
    explicit FakeOrchestrator(int port);
    ~FakeOrchestrator();
    FakeOrchestrator(const FakeOrchestrator&) = delete;
    FakeOrchestrator& operator=(const FakeOrchestrator&) = delete;

    // Replies for the next requests, one each, in order, whichever listener they reach.
    void script(std::vector<OrchestratorReply> replies);

    std::string base_url() const;
    std::string raw_base_url() const;

    std::vector<OrchestratorRequestSeen> requests() const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The number of replies whose pieces have all been sent.
    std::size_t replies_sent() const;
    bool wait_for_replies_sent(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // When the last piece of the latest reply went out.
    std::chrono::steady_clock::time_point last_sent_at() const;

    // Lets every held head and stalled stream go on.
    void release();

private:
    OrchestratorReply next_reply();
    void record(OrchestratorRequestSeen request);
    void mark_sent();
    // Sleeps until the deadline or until released; true when released.
    bool wait_released(std::optional<std::chrono::steady_clock::time_point> deadline);
    void serve_raw();
    void answer_raw(int fd);
    // Sends the reply's pieces through `send` (false: the peer is gone); false when cut short.
    template <class Send>
    bool send_pieces(const OrchestratorReply& reply, const std::string& request_body, Send&& send);

    std::unique_ptr<httplib::Server> server_;
    std::thread server_thread_;
    int port_ = 0;

    int raw_listener_ = -1;
    int raw_port_ = 0;
    std::thread raw_thread_;
    std::vector<std::thread> raw_connections_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<OrchestratorReply> script_;
    std::vector<OrchestratorRequestSeen> requests_;
    std::size_t sent_ = 0;
    std::chrono::steady_clock::time_point last_sent_at_{};
    bool released_ = false;
    std::atomic<bool> stopping_{false};
};

// One event as the service writes it: {"type": type} plus the given members.
std::string sse_event(const std::string& type, const std::string& members_json = "");

}  // namespace tavrin::test_support
