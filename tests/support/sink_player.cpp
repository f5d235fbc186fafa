#include "support/sink_player.hpp"

#include <fcntl.h>

#include <csignal>

namespace tavrin::test {
namespace {

constexpr auto kChunk = std::chrono::milliseconds(10);
// What the stream's own start may cost it on a recorded null sink (seen up to 400 ms), on top of
// filling its buffer.
constexpr auto kPastItsStart = std::chrono::milliseconds(1000);

}  // namespace

// The default latency is enough for the feeding thread to be late under a busy machine without
// the stream running dry (a stream that ran dry starts again, and loses its opening again), and
// it is about as soon as a quick speaker starts once the pill shows.
SinkPlayer::SinkPlayer(const std::string& sink, int rate, const std::string& environment,
                       std::chrono::milliseconds latency)
    : rate_(rate), latency_(latency) {
    // A player that died must fail the test, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string command = environment + "pacat --playback --raw --format=s16le --channels=1 --rate=" +
                                std::to_string(rate) + " --latency-msec=" + std::to_string(latency_.count()) +
                                " --device=" + sink + " 2>/dev/null";
    pipe_ = ::popen(command.c_str(), "w");
    if (!pipe_) return;
    // The pipe's backlog is how late the words are played after play(): kept to a page.
    const int pipe_bytes = ::fcntl(::fileno(pipe_), F_SETPIPE_SZ, 4096);
    backlog_ = std::chrono::milliseconds(pipe_bytes > 0 ? pipe_bytes * 1000 / (2 * rate) : 1000);
    thread_ = std::thread([this] { run(); });
    std::this_thread::sleep_for(latency_ + kPastItsStart);
}

SinkPlayer::~SinkPlayer() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (pipe_) ::pclose(pipe_);
}

void SinkPlayer::play(const std::vector<std::int16_t>& mono) {
    std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), mono.begin(), mono.end());
}

bool SinkPlayer::wait_played(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return queued_.empty(); })) return false;
    lock.unlock();
    // What is in the pipe and in the stream's buffer still has to be played.
    std::this_thread::sleep_for(backlog_ + 3 * latency_);
    return true;
}

void SinkPlayer::run() {
    const std::size_t per_chunk = static_cast<std::size_t>(rate_) * kChunk.count() / 1000;
    std::vector<std::int16_t> chunk(per_chunk);
    auto next = std::chrono::steady_clock::now();
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (ending_) return;
            for (std::size_t i = 0; i < per_chunk; ++i) {
                if (queued_.empty()) {
                    chunk[i] = 0;
                } else {
                    chunk[i] = queued_.front();
                    queued_.pop_front();
                }
            }
        }
        changed_.notify_all();
        if (std::fwrite(chunk.data(), sizeof chunk[0], chunk.size(), pipe_) != chunk.size()) return;
        std::fflush(pipe_);
        next += kChunk;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace tavrin::test
