#pragma once
// Spoken words into a sound server's sink through one playback stream that runs all along
// (pacat, fed silence in real time): a stream that starts anew on a null sink while its monitor
// records loses its opening to the server's rewind, which a test of what the microphone keeps
// must not blame on the program. play() hands the words to the stream at once; they sound
// a quick speaker's reaction later (the stream's buffer).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {

class SinkPlayer {
public:
    // `environment` goes before the command (e.g. "PULSE_SERVER=unix:/x "); mono at `rate`.
    // `latency` is the stream's buffer: how soon after play() the words sound, and how late
    // the feeding thread may be on a busy machine before the stream runs dry in mid-sentence.
    static constexpr std::chrono::milliseconds kQuickSpeaker{200};
    SinkPlayer(const std::string& sink, int rate, const std::string& environment = {},
               std::chrono::milliseconds latency = kQuickSpeaker);
    ~SinkPlayer();
    SinkPlayer(const SinkPlayer&) = delete;
    SinkPlayer& operator=(const SinkPlayer&) = delete;

    // The stream runs and has played long enough to be past its own start.
    bool ready() const { return pipe_ != nullptr; }
    void play(const std::vector<std::int16_t>& mono);
    // Until the words were handed over and the stream's latency has passed: they were heard.
    bool wait_played(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    void run();

    int rate_;
    std::chrono::milliseconds latency_;
    std::FILE* pipe_ = nullptr;
    std::chrono::milliseconds backlog_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::int16_t> queued_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace tavrin::test
