#include "audio/recorder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/capture_provider.hpp"
#include "audio/mp3_encoder.hpp"
#include "audio/sample_chunks.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/panic.hpp"
#include "framework/pooled_thread.hpp"

namespace tavrin::audio {

const char* error_domain(RecorderErrc) { return "recorder"; }

const char* error_name(RecorderErrc code) {
    switch (code) {
        case RecorderErrc::AlreadyRecording: return "already recording";
        case RecorderErrc::NotRecording: return "not recording";
    }
    return "unknown";
}

namespace {

constexpr const char* kTarget = kRecorderTarget;
constexpr const char* kNoInputDevice = kNoInputDeviceError;
// Never reaches a user: only a stop that has already given up would read it.
constexpr const char* kAbandonedText = "Recording abandoned before its stream started";
constexpr const char* kDeviceBanner = "======================================";
constexpr const char* kCaptureThreadName = "audio-capture";

using StopSender = Sender<StopReason>;
using StopReceiver = Receiver<StopReason>;

// What the capture thread is given.
struct CaptureConfig {
    LevelSender level_sender;
    StopSender stop_sender;  // for the automatic stops
    StopReceiver stop_receiver;
    std::optional<std::string> device;
    fw::Clock::duration silence_limit = kSilenceLimit;
    bool fast_timeout = false;
};

struct CaptureResult {
    // Values accepted; `samples` holds them only when the recorder keeps samples.
    std::size_t kept = 0;
    std::vector<std::int16_t> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    StopReason reason = StopReason::User;
    // The MP3 of the samples, or the encoder's first failure; none when no MP3 is wanted (no
    // samples, no speech, or nobody waits for the result any more).
    std::optional<fw::Result<Mp3Bytes>> mp3;
    // The stream ended by itself, for this reason, and the capture with it.
    std::optional<std::string> stream_end;
};

// The cells one capture shares between its thread and the stream's callback.
struct CaptureCells {
    CaptureCells(LevelMeter level_meter, SilenceDetector silence_detector, bool keep_samples)
        : meter(std::move(level_meter)), detector(silence_detector), samples(!keep_samples) {}
    fw::Guarded<LevelMeter> meter;
    fw::Guarded<SilenceDetector> detector;
    // Written by the callback only and read by the capture thread while it grows: no lock, so
    // the callback never waits and never fails to keep a block.
    SampleChunks samples;
    fw::Guarded<std::uint64_t> byte_count;
    // Why the stream ended by itself, when it did (the microphone or the sound server went away).
    std::mutex stream_end_mutex;
    std::optional<std::string> stream_end;
};

// The state of the data callback.
struct CaptureContext {
    StopSender silence_stop;
    StopSender size_stop;
    std::shared_ptr<CaptureCells> cells;
    bool fast_timeout = false;
    std::shared_ptr<fw::Clock> clock;
    std::uint64_t max_sample_bytes = kMaxSampleBytes;
    // The callback's converted block; a stream calls back from one thread at a time.
    BlockViews converted;
};

// How the capture thread ended: set once, just before `finished` fires.
struct CaptureEnd {
    std::stop_source finished;
    std::mutex mutex;
    // None when the thread panicked.
    std::optional<fw::Result<CaptureResult>> result;
    // Nobody will read the result (a stop gave up waiting, or the recorder went): the thread
    // opens no stream any more and makes no MP3.
    std::atomic<bool> abandoned{false};
    // Under `mutex`: the running capture's samples, and how many of them were encoded; `progressed`
    // fires when the count moves and when the thread ends.
    std::shared_ptr<const CaptureCells> cells;
    std::size_t encoded = 0;
    std::condition_variable progressed;
};

// The capture thread's side of the MP3: opened with the first samples, fed whatever the callback
// kept since, finished when the capture ends. Its first failure is kept for the stop, which
// reports it where it would have encoded.
class RecordingEncoder {
public:
    RecordingEncoder(const Mp3Encoder& open, std::uint32_t sample_rate, std::uint16_t channels)
        : open_(open), sample_rate_(sample_rate), channels_(channels) {}

    // Returns the count of values encoded so far.
    std::size_t feed(SampleChunks& samples) {
        samples.read_new([this](std::span<const std::int16_t> values) {
            fed_ += values.size();
            if (failure_) return;
            if (!stream_) {
                auto opened = open_(sample_rate_, channels_);
                if (!opened) {
                    failure_ = opened.error();
                    return;
                }
                stream_ = std::move(opened).value();
            }
            if (auto encoded = stream_->encode(values); !encoded) failure_ = encoded.error();
        });
        return fed_;
    }

    fw::Result<Mp3Bytes> finish() {
        if (failure_) return fw::err(*failure_);
        if (!stream_) return fw::err("MP3 encoding failed: " + lame_encode_error_kind(-3));
        auto bytes = stream_->finish();
        stream_.reset();
        return bytes;
    }

private:
    const Mp3Encoder& open_;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
    std::unique_ptr<Mp3Stream> stream_;
    std::optional<std::string> failure_;
    std::size_t fed_ = 0;
};

// Mp3StreamEncoder as a recording's MP3 stream: times its own work for the "MP3 encoded" line.
class LameMp3Stream final : public Mp3Stream {
public:
    explicit LameMp3Stream(Mp3StreamEncoder encoder) : encoder_(std::move(encoder)) {}

    fw::Status encode(std::span<const std::int16_t> samples) override {
        const auto started = std::chrono::steady_clock::now();
        auto encoded = encoder_.encode(samples);
        busy_ += std::chrono::steady_clock::now() - started;
        return encoded;
    }

    fw::Result<Mp3Bytes> finish() override {
        const auto started = std::chrono::steady_clock::now();
        auto bytes = encoder_.finish();
        busy_ += std::chrono::steady_clock::now() - started;
        if (bytes) log_encoded(encoder_.values_fed(), bytes.value().size(), busy_);
        return bytes;
    }

private:
    Mp3StreamEncoder encoder_;
    std::chrono::nanoseconds busy_{0};
};

void process_audio_chunk(CaptureContext& context, std::span<const float> floats, std::span<const std::int16_t> pcm) {
    // An empty block has no RMS and nothing to keep.
    if (floats.empty()) return;
    const float rms = block_rms(floats);
    CaptureCells& cells = *context.cells;

    if (auto meter = cells.meter.lock()) meter.value()->process(floats);

    if (auto detector = cells.detector.lock()) {
        if (auto reason = detector.value()->observe(rms, context.clock->now(), context.fast_timeout)) {
            (void)context.silence_stop.send(*reason);
        }
    }

    if (auto count = cells.byte_count.lock()) {
        const std::uint64_t total = *count.value() + 2 * static_cast<std::uint64_t>(pcm.size());
        if (total > context.max_sample_bytes) {
            (void)context.size_stop.send(StopReason::User);
            return;
        }
        *count.value() = total;
    }

    cells.samples.append(pcm);
}

void on_input_data(CaptureContext& context, const InputBlock& block) {
    try {
        convert_block(block, context.converted);
        process_audio_chunk(context, context.converted.floats, context.converted.pcm);
    } catch (...) {
        fw::report_panic(fw::panic_info_from_current_exception("audio callback"));
    }
}

// A stream that fails has ended: the capture ends with it at once, keeping what it heard.
void on_stream_error(CaptureCells& cells, const StopSender& stop, const std::string& error) {
    fw::log::error(kTarget, "Stream error: {}", error);
    {
        std::lock_guard lock(cells.stream_end_mutex);
        if (!cells.stream_end) cells.stream_end = error;
    }
    (void)stop.send(StopReason::User);
}

std::shared_ptr<InputDevice> choose_device(AudioCapture& capture, const std::optional<std::string>& wanted,
                                           std::optional<std::string>& failure) {
    if (!wanted) {
        auto device = capture.default_input_device();
        if (!device) failure = kNoInputDevice;
        return device;
    }
    const auto find =
        [&](const fw::Result<std::vector<std::shared_ptr<InputDevice>>>& devices) -> std::shared_ptr<InputDevice> {
        if (!devices) return nullptr;
        for (const auto& device : devices.value()) {
            auto name = device->name();
            if (name && name.value() == *wanted) return device;
        }
        return nullptr;
    };
    auto devices = capture.input_devices();
    if (!devices) {
        failure = "Failed to enumerate input devices: " + devices.error();
        return nullptr;
    }
    if (auto device = find(devices)) return device;
    // The default device at once: a fresh read of the list could restart the library while the
    // user already speaks. The list is read afresh once this capture has let go of the library,
    // in case the device was plugged in since the library last looked.
    fw::log::warn(kTarget, "Specified device '{}' not found, falling back to default",
                  fw::log::outside_text(*wanted));
    capture.refresh_input_devices_later();
    auto device = capture.default_input_device();
    if (!device) failure = kNoInputDevice;
    return device;
}

void log_available_devices(AudioCapture& capture) {
    fw::log::info(kTarget, "Available input devices:");
    auto devices = capture.input_devices();
    if (!devices) return;
    std::size_t position = 0;
    for (const auto& device : devices.value()) {
        ++position;
        if (auto name = device->name()) {
            fw::log::info(kTarget, "  {}. {}", position, fw::log::outside_text(name.value()));
        }
    }
}

void note_encoded(CaptureEnd& end, std::size_t encoded) {
    {
        std::lock_guard lock(end.mutex);
        end.encoded = encoded;
    }
    end.progressed.notify_all();
}

fw::Result<CaptureResult> run_capture_thread(CaptureConfig config, AudioCapture& capture,
                                             const std::shared_ptr<fw::Clock>& clock, const RecorderOptions& options,
                                             const Mp3Encoder& open_mp3, CaptureEnd& end) {
    // Until the stream is closed, nothing restarts the library under this capture.
    const CaptureHold hold = capture.hold_for_capture();
    std::optional<std::string> failure;
    auto device = choose_device(capture, config.device, failure);
    if (!device) return fw::err(failure.value_or(kNoInputDevice));

    const auto name = device->name();
    fw::log::info(kTarget, "{}", kDeviceBanner);
    fw::log::info(kTarget, "🎤 AUDIO DEVICE SELECTED: {}",
                  name ? fw::log::outside_text(name.value()) : std::string("Unknown"));
    fw::log::info(kTarget, "{}", kDeviceBanner);

    auto input_config = device->default_input_config();
    if (!input_config) return input_config.failure();
    const InputConfig format = input_config.value();
    fw::log::info(kTarget, "Audio config: sample_rate={} Hz, channels={}, format={}", format.sample_rate,
                  format.channels, sample_format_name(format.format));

    log_available_devices(capture);

    auto cells =
        std::make_shared<CaptureCells>(LevelMeter(config.level_sender, format.sample_rate),
                                       SilenceDetector(clock->now(), config.silence_limit), options.keep_samples);

    if (format.format != SampleFormat::I16 && format.format != SampleFormat::U16 &&
        format.format != SampleFormat::F32) {
        return fw::err(std::string("Unsupported sample format: ") + sample_format_name(format.format));
    }
    // A stop that gave up on this thread while it looked for its device: the microphone is not
    // opened at all.
    if (end.abandoned.load()) {
        fw::log::info(kTarget, "Recording abandoned by its stop; the stream is not opened");
        return fw::err(kAbandonedText);
    }
    auto context = std::make_shared<CaptureContext>(CaptureContext{
        config.stop_sender, config.stop_sender, cells, config.fast_timeout, clock, options.max_sample_bytes, {}});
    auto stream = device->build_input_stream(
        StreamConfig{format.channels, format.sample_rate}, format.format,
        [context](const InputBlock& block) { on_input_data(*context, block); },
        [cells, stop = config.stop_sender](const std::string& error) { on_stream_error(*cells, stop, error); });
    // The stream's callback holds the context from here on.
    context.reset();
    if (!stream) return stream.failure();
    if (end.abandoned.load()) {
        fw::log::info(kTarget, "Recording abandoned by its stop; the stream is not started");
        return fw::err(kAbandonedText);
    }

    if (auto started = stream.value()->start(); !started) {
        fw::log::error(kTarget, "Failed to start audio stream: {}", started.error());
        return started.failure();
    }
    fw::log::info(kTarget, "Audio stream started successfully");
    {
        std::lock_guard lock(end.mutex);
        end.cells = cells;
    }

    // Encodes what the callback kept while waiting for the stop, so that the stop finds all but
    // the last moments encoded.
    RecordingEncoder encoder(open_mp3, format.sample_rate, format.channels);
    StopReason reason = StopReason::User;
    while (true) {
        const auto waited = config.stop_receiver.recv_for(kEncodeInterval, reason);
        if (waited != StopReceiver::Wait::TimedOut) {
            if (waited == StopReceiver::Wait::Closed) reason = StopReason::User;
            break;
        }
        if (end.abandoned.load()) continue;
        note_encoded(end, encoder.feed(cells->samples));
    }

    stream.value()->close();
    stream.value().reset();

    CaptureResult result{0, {}, format.sample_rate, format.channels, reason, std::nullopt, std::nullopt};
    {
        std::lock_guard lock(cells->stream_end_mutex);
        result.stream_end = cells->stream_end;
    }
    // No callback runs any more: the rest of the samples can be encoded and taken.
    const std::size_t kept = cells->samples.size();
    result.kept = kept;
    fw::log::info(kTarget, "Recording stopped: {} samples, reason: {}", kept, stop_reason_name(reason));
    if (end.abandoned.load()) return result;
    if (kept > 0 && reason != StopReason::NoSpeech) {
        note_encoded(end, encoder.feed(cells->samples));
        result.mp3 = encoder.finish();
        // The encoder's output grew by doubling; its slack would add to the peak of joining the
        // samples below.
        if (result.mp3->ok()) result.mp3->value().shrink_to_fit();
    }
    {
        std::lock_guard lock(end.mutex);
        end.cells.reset();
    }
    if (options.keep_samples) result.samples = cells->samples.take_all();
    return result;
}

}  // namespace

struct AudioRecorder::RecordingHandle {
    StopSender stop_sender;
    fw::PooledThread thread;
    std::shared_ptr<CaptureEnd> end;
};

const char* stop_reason_name(StopReason reason) {
    switch (reason) {
        case StopReason::User: return "User";
        case StopReason::Silence: return "Silence";
        case StopReason::NoSpeech: return "NoSpeech";
    }
    return "User";
}

std::int16_t float_to_pcm(float sample) {
    if (std::isnan(sample)) return 0;
    const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

BlockViews convert_block(const InputBlock& block) {
    BlockViews views;
    convert_block(block, views);
    return views;
}

void convert_block(const InputBlock& block, BlockViews& views) {
    std::visit(
        [&views](const auto& samples) {
            using Sample = typename std::decay_t<decltype(samples)>::value_type;
            views.floats.resize(samples.size());
            views.pcm.resize(samples.size());
            for (std::size_t index = 0; index < samples.size(); ++index) {
                const Sample sample = samples[index];
                if constexpr (std::is_same_v<Sample, std::int16_t>) {
                    views.floats[index] = static_cast<float>(sample) / 32767.0f;
                    views.pcm[index] = sample;
                } else if constexpr (std::is_same_v<Sample, std::uint16_t>) {
                    views.floats[index] = (static_cast<float>(sample) - 32768.0f) * (1.0f / 32768.0f);
                    views.pcm[index] = static_cast<std::int16_t>(static_cast<std::int32_t>(sample) - 32768);
                } else {
                    views.floats[index] = sample;
                    views.pcm[index] = float_to_pcm(sample);
                }
            }
        },
        block);
}

float block_rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float sample : samples) sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

SilenceDetector::SilenceDetector(fw::Clock::time_point start, fw::Clock::duration silence_limit)
    : start_(start), silence_limit_(silence_limit) {}

std::optional<StopReason> SilenceDetector::observe(float rms, fw::Clock::time_point now, bool fast_timeout) {
    if (rms > voice_threshold_) {
        speech_detected_ = true;
        last_voice_ = now;
        return std::nullopt;
    }
    if (speech_detected_) {
        if (last_voice_ && now - *last_voice_ > silence_limit_) return StopReason::Silence;
        return std::nullopt;
    }
    if (fast_timeout && now - start_ > no_speech_limit_) return StopReason::NoSpeech;
    return std::nullopt;
}

AudioRecorder::AudioRecorder(std::shared_ptr<AudioCapture> capture, Mp3Encoder encoder,
                             std::shared_ptr<fw::Clock> clock, RecorderOptions options)
    : capture_(std::move(capture)), encoder_(encoder ? std::move(encoder) : Mp3Encoder(&open_mp3_stream)),
      clock_(std::move(clock)), options_(options), handle_slot_(std::make_shared<HandleSlot>()),
      level_slot_(std::make_shared<LevelSlot>()), ended_listener_(std::make_shared<EndedListener>()) {}

AudioRecorder::AudioRecorder(AudioRecorder&&) noexcept = default;

void AudioRecorder::EndedListener::tell() {
    std::function<void()> told;
    {
        std::lock_guard lock(mutex);
        told = listener;
    }
    if (!told) return;
    try {
        told();
    } catch (...) {
        fw::report_panic(fw::panic_info_from_current_exception("audio capture"));
    }
}

void AudioRecorder::on_capture_failed(std::function<void()> listener) {
    std::lock_guard lock(ended_listener_->mutex);
    ended_listener_->listener = std::move(listener);
}

AudioRecorder::~AudioRecorder() {
    if (handle_slot_) {
        auto handle = handle_slot_->lock();
        if (!handle) {
            fw::log::error(kTarget, "Failed to acquire recording handle lock during drop");
        } else if (auto taken = std::exchange(*handle.value(), std::nullopt)) {
            if (!taken->stop_sender.send(StopReason::User)) {
                fw::log::warn(kTarget, "Failed to send stop signal during drop: {}", kChannelClosedText);
            }
            taken->end->abandoned.store(true);
            if (taken->thread.joinable()) taken->thread.detach();
        }
    }
    if (level_slot_) {
        auto level = level_slot_->lock();
        if (!level) {
            fw::log::error(kTarget, "Failed to acquire audio level receiver lock during drop");
        } else {
            level.value()->reset();
        }
    }
}

bool AudioRecorder::is_recording() const {
    auto handle = handle_slot_->lock();
    if (!handle) return false;
    const auto& held = *handle.value();
    return held.has_value() && !held->end->finished.stop_requested();
}

fw::Status AudioRecorder::start_recording(std::optional<std::string> device, bool fast_timeout) {
    fw::log::info(kTarget, "AudioRecorder::start_recording called (in-memory mode, fast_timeout={})", fast_timeout);

    auto handle = handle_slot_->lock();
    if (!handle) return fw::err("Failed to acquire lock: " + handle.error());
    if (handle.value()->has_value()) return fw::err(RecorderErrc::AlreadyRecording, kAlreadyRecordingError);

    if (auto level = level_slot_->lock()) level.value()->reset();

    auto stop_channel = make_channel<StopReason>();
    auto level_channel = make_channel<double>();
    CaptureConfig config{std::move(level_channel.first),
                         stop_channel.first,
                         std::move(stop_channel.second),
                         std::move(device),
                         kSilenceLimit,
                         fast_timeout};

    auto end = std::make_shared<CaptureEnd>();
    fw::PooledThread thread;
    try {
        thread = fw::PooledThread(kCaptureThreadName, [config = std::move(config), capture = capture_, clock = clock_,
                                                       options = options_, encoder = encoder_, end,
                                                       ended = ended_listener_]() mutable {
            std::optional<fw::Result<CaptureResult>> result;
            try {
                result.emplace(run_capture_thread(std::move(config), *capture, clock, options, encoder, *end));
            } catch (...) {
                fw::report_panic(fw::panic_info_from_current_exception("audio capture"));
            }
            const bool failed_by_itself = !result || !result->ok() || result->value().stream_end.has_value();
            {
                std::lock_guard lock(end->mutex);
                end->result = std::move(result);
            }
            end->finished.request_stop();
            {
                // A waiter between its check and its wait would miss the notification.
                std::lock_guard lock(end->mutex);
            }
            end->progressed.notify_all();
            if (failed_by_itself && !end->abandoned.load()) ended->tell();
        });
    } catch (const std::system_error& e) {
        return fw::err(std::string("Failed to spawn recording thread: ") + e.what());
    }
    *handle.value() = RecordingHandle{std::move(stop_channel.first), std::move(thread), end};

    auto level = level_slot_->lock();
    if (!level) return fw::err("Failed to acquire lock: " + level.error());
    *level.value() = std::move(level_channel.second);
    return {};
}

std::optional<LevelReceiver> AudioRecorder::take_level_receiver() {
    auto level = level_slot_->lock();
    if (!level) return std::nullopt;
    return std::exchange(*level.value(), std::nullopt);
}

fw::Result<RecordingOutcome> AudioRecorder::stop_recording() {
    std::optional<RecordingHandle> handle;
    {
        auto slot = handle_slot_->lock();
        if (!slot) return fw::err("Failed to acquire lock: " + slot.error());
        handle = std::exchange(*slot.value(), std::nullopt);
    }
    if (auto level = level_slot_->lock()) level.value()->reset();
    if (!handle) return fw::err(RecorderErrc::NotRecording, kNotRecordingError);

    (void)handle->stop_sender.send(StopReason::User);

    const auto sent_at = clock_->now();
    const auto finished = handle->end->finished.get_token();
    while (true) {
        if (std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - sent_at) >= kStopTimeLimit) {
            // The thread runs on by itself; it owns everything it still touches.
            handle->end->abandoned.store(true);
            handle->thread.detach();
            return fw::err("Recording thread failed to stop within timeout");
        }
        if (finished.stop_requested()) break;
        clock_->sleep_for(kStopPollInterval, finished);
    }

    handle->thread.join();
    std::optional<fw::Result<CaptureResult>> ended;
    {
        std::lock_guard lock(handle->end->mutex);
        ended = std::move(handle->end->result);
    }
    if (!ended) return fw::err("Recording thread panicked");
    if (!ended->ok()) return fw::err(ended->error());
    CaptureResult capture = std::move(*ended).value();

    RecordingOutcome outcome;
    outcome.stream_end = std::move(capture.stream_end);
    if (capture.reason == StopReason::NoSpeech) {
        fw::log::info(kTarget, kNoSpeechCancelledLine);
        outcome.kind = RecordingOutcome::Kind::NoSpeech;
        return outcome;
    }
    if (capture.kept == 0) {
        outcome.kind = RecordingOutcome::Kind::Empty;
        return outcome;
    }
    if (!capture.mp3) return fw::err("MP3 encoding failed: " + lame_encode_error_kind(-3));
    if (!capture.mp3->ok()) return fw::err(capture.mp3->error());
    outcome.kind = capture.reason == StopReason::Silence ? RecordingOutcome::Kind::SilenceStopped
                                                         : RecordingOutcome::Kind::Stopped;
    outcome.mp3 = std::move(*capture.mp3).value();
    outcome.samples = std::move(capture.samples);
    outcome.sample_rate = capture.sample_rate;
    outcome.channels = capture.channels;
    return outcome;
}

fw::Result<std::string> AudioRecorder::stop_and_discard() {
    auto outcome = stop_recording();
    if (!outcome) return outcome.failure();
    switch (outcome.value().kind) {
        case RecordingOutcome::Kind::Stopped: return std::string("Recording stopped by user");
        case RecordingOutcome::Kind::SilenceStopped: return std::string("Recording stopped due to silence");
        case RecordingOutcome::Kind::NoSpeech: return std::string("Recording cancelled: no speech detected");
        case RecordingOutcome::Kind::Empty: return std::string("Recording was empty");
    }
    return std::string("Recording was empty");
}

bool AudioRecorder::wait_encoded(std::chrono::milliseconds timeout) const {
    std::shared_ptr<CaptureEnd> end;
    {
        auto handle = handle_slot_->lock();
        if (!handle || !handle.value()->has_value()) return false;
        end = (*handle.value())->end;
    }
    std::unique_lock lock(end->mutex);
    bool caught_up = false;
    // The count moves at least every encode interval while the capture runs.
    end->progressed.wait_for(lock, timeout, [&] {
        caught_up = end->cells && end->encoded == end->cells->samples.size();
        return caught_up || end->finished.stop_requested();
    });
    return caught_up && !end->finished.stop_requested();
}

fw::Result<std::unique_ptr<Mp3Stream>> open_mp3_stream(std::uint32_t sample_rate, std::uint16_t channels) {
    auto encoder = Mp3StreamEncoder::create(sample_rate, channels);
    if (!encoder) return encoder.failure();
    return std::unique_ptr<Mp3Stream>(std::make_unique<LameMp3Stream>(std::move(encoder).value()));
}

std::shared_ptr<RecorderState> make_recorder_state(const fw::AppHandle& app, Mp3Encoder encoder) {
    if (!encoder) encoder = &open_mp3_stream;
    return std::make_shared<RecorderState>(AudioRecorder(capture_for(app), std::move(encoder),
                                                         app.runtime().clock_ptr(),
                                                         RecorderOptions{kMaxSampleBytes, /*keep_samples=*/false}));
}

}  // namespace tavrin::audio
