#pragma once
// A speech-to-text service on loopback for tests and benchmarks: records every request it
// receives and answers each one as scripted (a reply, a delay, a stall, a cut-off body).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tavrin::test_support {

struct RecordedPart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    // The request target as sent, query included.
    std::string target;
    // Header names in lower case.
    std::multimap<std::string, std::string> headers;
    std::vector<RecordedPart> parts;
    // The raw body when it was not a multipart form.
    std::string body;
    // The client's port: equal ports mean a kept connection was used again.
    int remote_port = 0;
    // When the request line and headers had arrived, and when the whole body had (unset
    // when the script left the body unread).
    std::chrono::steady_clock::time_point headers_at{};
    std::optional<std::chrono::steady_clock::time_point> received_at;

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

// How the server answers one request.
struct FakeReply {
    enum class Mode {
        Respond,       // the status and body, after the delay
        Stall,         // reads the request, then never answers
        StallUnread,   // never reads the body and never answers: the upload itself stalls
        CloseMidBody,  // announces the whole body, sends its first half, closes the connection
        Held,          // reads the request, then answers the status and body once a release call comes after it
    };

    Mode mode = Mode::Respond;
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    // A body too large to hold: `body`, then `filler` repeated `filler_count` times, then
    // `suffix`, made as it is sent.
    std::string filler;
    std::size_t filler_count = 0;
    std::string suffix;

    static FakeReply json(int status, std::string body);
    static FakeReply text(int status, std::string body, std::string content_type);
    static FakeReply stall();
    static FakeReply stall_unread();
    static FakeReply close_mid_body(int status, std::string body);
    // The reply, held back until a release_held made after its request arrived: a test acts
    // while the upload is in flight.
    static FakeReply held(int status, std::string body);
    static FakeReply huge(int status, std::string prefix, std::string filler, std::size_t count, std::string suffix,
                          std::string content_type);
    FakeReply after(std::chrono::milliseconds wait) &&;
    std::size_t body_size() const { return body.size() + filler.size() * filler_count + suffix.size(); }
};

class FakeSttServer {
public:
    // Listens on 127.0.0.1 at a free port at once; every request gets the fallback reply
    // (a plain transcript) until a script says otherwise.
    FakeSttServer();
    // Listens on 127.0.0.1 at the given port, for a program built with that address.
    explicit FakeSttServer(int port);
    ~FakeSttServer();
    FakeSttServer(const FakeSttServer&) = delete;
    FakeSttServer& operator=(const FakeSttServer&) = delete;

    // Replies for the next requests, one each, in order; then the fallback again.
    void script(std::vector<FakeReply> replies);
    void set_fallback(FakeReply reply);

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    int port() const { return port_; }

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits (real time) until n requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Lets every stalled or delayed request go; each then gets an empty 503.
    void release_stalled();
    // Lets every request held so far answer as scripted; a held reply to a later request holds
    // again until the next call.
    void release_held();

private:
    FakeReply next_reply();
    // Returns how many times release_held had been called when the request was recorded.
    std::uint64_t record(RecordedRequest request);
    // Sleeps until `deadline` or until released; true when released.
    bool wait_released(std::optional<std::chrono::steady_clock::time_point> deadline);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<FakeReply> script_;
    FakeReply fallback_;
    std::vector<RecordedRequest> requests_;
    bool released_ = false;
    std::uint64_t held_releases_ = 0;
};

// "http://127.0.0.1:<port>" where nothing listens: connecting is refused.
std::string refused_base_url();

// Keeps the proxy variables of the environment away from loopback requests while it lives.
class LoopbackWithoutProxy {
public:
    LoopbackWithoutProxy();
    ~LoopbackWithoutProxy();
    LoopbackWithoutProxy(const LoopbackWithoutProxy&) = delete;
    LoopbackWithoutProxy& operator=(const LoopbackWithoutProxy&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrin::test_support
