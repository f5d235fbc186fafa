#include "audio/sound_server_capture.hpp"

#include <algorithm>
#include <set>
#include <mutex>
#include <span>
#include <utility>

namespace tavrin::audio {
namespace {

// A voice needs one or two channels; the server mixes the rest down.
constexpr std::uint16_t kMaxChannels = 2;
constexpr const char* kNotSixteenBit = "The sound server's streams are opened as I16 only";
constexpr const char* kStreamClosed = "The stream is closed";

class SourceStream final : public InputStream {
public:
    SourceStream(std::shared_ptr<fw::SoundServer> server, std::string source, StreamConfig config,
                 DataCallback on_data, ErrorCallback on_error)
        : server_(std::move(server)), source_(std::move(source)), config_(config), on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}
    ~SourceStream() override { close(); }

    fw::Status start() override {
        // A closed stream can never be started again; starting a running one changes nothing.
        if (closed_) return fw::err(kStreamClosed);
        if (recording_) return {};
        // Each lambda holds its own copy of the callback, so clearing the members in close does
        // not touch what the recording calls.
        auto recording = server_->record(
            source_, config_.channels, config_.sample_rate,
            [on_data = on_data_](std::span<const std::int16_t> samples) { on_data(InputBlock(samples)); },
            [on_error = on_error_](const std::string& reason) { on_error(reason); });
        // On failure recording_ stays empty, so start may be tried again.
        if (!recording) return recording.failure();
        recording_ = std::move(recording).value();
        return {};
    }

    // Also run by the destructor; a second call finds no recording and only clears the callbacks
    // again.
    void close() override {
        closed_ = true;
        if (recording_) recording_->close();
        recording_.reset();
        on_data_ = nullptr;
        on_error_ = nullptr;
    }

private:
    std::shared_ptr<fw::SoundServer> server_;
    std::string source_;
    StreamConfig config_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::unique_ptr<fw::SoundRecording> recording_;
    bool closed_ = false;
};

class SourceDevice final : public InputDevice {
public:
    SourceDevice(std::shared_ptr<fw::SoundServer> server, fw::SoundSource source, std::string name)
        : server_(std::move(server)), source_(std::move(source)), name_(std::move(name)) {}

    fw::Result<std::string> name() const override { return name_; }

    fw::Result<InputConfig> default_input_config() const override {
        InputConfig config;
        // A six-channel source is opened as 2 channels, and a source reporting 0 channels is
        // opened as 1.
        config.channels = std::clamp<std::uint16_t>(source_.channels, 1, kMaxChannels);
        config.sample_rate = source_.sample_rate;
        config.format = SampleFormat::I16;
        return config;
    }

    fw::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                DataCallback on_data,
                                                                ErrorCallback on_error) const override {
        // The server's streams deliver int16 samples, so any other format is refused before a
        // stream exists.
        if (format != SampleFormat::I16) return fw::err(kNotSixteenBit);
        return std::unique_ptr<InputStream>(
            std::make_unique<SourceStream>(server_, source_.name, config, std::move(on_data), std::move(on_error)));
    }

private:
    std::shared_ptr<fw::SoundServer> server_;
    fw::SoundSource source_;
    std::string name_;
};

class SoundServerCapture final : public AudioCapture {
public:
    SoundServerCapture(std::shared_ptr<fw::SoundServer> server, std::shared_ptr<AudioCapture> without_server)
        : server_(std::move(server)), without_server_(std::move(without_server)) {}

    fw::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
        auto sources = server_->sources();
        if (!sources) {
            if (auto other = stand_in()) return other->input_devices();
            return std::vector<std::shared_ptr<InputDevice>>();
        }
        std::vector<std::shared_ptr<InputDevice>> devices;
        for (auto& listed : inputs_of(sources.value())) devices.push_back(std::move(listed.device));
        return devices;
    }

    std::shared_ptr<InputDevice> default_input_device() override {
        auto sources = server_->sources();
        if (!sources) {
            if (auto other = stand_in()) return other->default_input_device();
            return nullptr;
        }
        const fw::SoundSources& all = sources.value();
        const auto& wanted = all.default_source;
        // A server without a default source gives no default device, even when sources exist.
        if (wanted.empty()) return nullptr;
        // Listed under its own name, so that a choice of it and the default agree.
        for (const auto& device : inputs_of(all)) {
            if (device.source->name == wanted) return device.device;
        }
        // The server's default may hear an output (its monitor): it is still what the server records.
        for (const auto& source : all.sources) {
            if (source.name == wanted) return std::make_shared<SourceDevice>(server_, source, source.description);
        }
        return nullptr;
    }

    CaptureHold hold_for_capture() override {
        if (auto other = stand_in_in_use()) return other->hold_for_capture();
        return {};
    }

    void refresh_input_devices_later() override {
        // The server's list is always current; only the stand-in reads its list afresh.
        if (auto other = stand_in_in_use()) other->refresh_input_devices_later();
    }

    void on_input_devices_changed(std::function<void()> listener) override {
        server_->on_sources_changed(listener);
        std::shared_ptr<AudioCapture> other;
        {
            std::lock_guard lock(mutex_);
            listeners_.push_back(listener);
            if (stand_in_used_) other = without_server_;
        }
        if (other) other->on_input_devices_changed(std::move(listener));
    }

private:
    struct Listed {
        std::shared_ptr<InputDevice> device;
        const fw::SoundSource* source;
    };

    // Non-monitors are named together, so number suffixes count only listed inputs. The origins
    // point into `all`, so each Listed source pointer is valid only while `all` lives.
    std::vector<Listed> inputs_of(const fw::SoundSources& all) const {
        std::vector<fw::SoundSource> inputs;
        std::vector<const fw::SoundSource*> origins;
        for (const auto& source : all.sources) {
            if (source.monitor) continue;
            inputs.push_back(source);
            origins.push_back(&source);
        }
        const auto names = source_names(inputs);
        std::vector<Listed> listed;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            listed.push_back({std::make_shared<SourceDevice>(server_, inputs[i], names[i]), origins[i]});
        }
        return listed;
    }

    // The other library while no sound server has ever answered; from its first use it also
    // tells of its device changes.
    std::shared_ptr<AudioCapture> stand_in() {
        if (!without_server_ || server_->has_answered()) return nullptr;
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(mutex_);
            if (!std::exchange(stand_in_used_, true)) listeners = listeners_;
        }
        for (auto& listener : listeners) without_server_->on_input_devices_changed(std::move(listener));
        return without_server_;
    }

    std::shared_ptr<AudioCapture> stand_in_in_use() {
        std::lock_guard lock(mutex_);
        return stand_in_used_ ? without_server_ : nullptr;
    }

    std::shared_ptr<fw::SoundServer> server_;
    std::shared_ptr<AudioCapture> without_server_;
    std::mutex mutex_;
    bool stand_in_used_ = false;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace

// Mic, Mic, Mic gives Mic, Mic (2), Mic (3). The counter restarts at 2 for each source and skips
// names already taken: Mic (2), Mic, Mic gives Mic (2), Mic, Mic (3).
std::vector<std::string> source_names(const std::vector<fw::SoundSource>& sources) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const auto& source : sources) {
        std::string name = source.description;
        for (int number = 2; taken.count(name) > 0; ++number) {
            name = source.description + " (" + std::to_string(number) + ")";
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

std::shared_ptr<AudioCapture> make_sound_server_capture(std::shared_ptr<fw::SoundServer> server,
                                                        std::shared_ptr<AudioCapture> without_server) {
    return std::make_shared<SoundServerCapture>(std::move(server), std::move(without_server));
}

}  // namespace tavrin::audio
