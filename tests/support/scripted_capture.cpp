/*
 * Fakes an audio capture library for tests. One Shared block, owned jointly by the library, its
 * devices and its streams, holds device lists, failure switches and counters under one mutex and
 * one condition variable that each change notifies. Building a stream counts it and records how it
 * was opened; starting it replays the script on a pooled thread paced by the clock. A DeviceUpkeep
 * gets three callbacks: a check whether the system's devices differ from the listed ones, a
 * restart that copies them over and leaves the library cold, and a warm-up that waits out the deaf
 * spell.
 */
#include "support/scripted_capture.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "framework/panic.hpp"
#include "framework/pooled_thread.hpp"

namespace tavrin::audio {

struct ScriptedCapture::Shared {
    std::shared_ptr<fw::Clock> clock;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    // As the library lists them, and as the system has them now.
    std::vector<ScriptedDevice> devices;
    // An index into `devices`; an empty or out-of-range index means there is no default device.
    std::optional<std::size_t> default_index;
    std::vector<ScriptedDevice> system_devices;
    std::optional<std::size_t> system_default_index;
    fw::Clock::duration restart_cost{0};
    fw::Clock::duration first_stream_deaf{0};
    // Set by a restart, taken by the next stream (or a warm-up).
    bool cold = false;
    std::size_t restarts = 0;
    // When set, every stream's timeline starts here instead of at its own start, so a late start
    // loses the blocks already past.
    std::optional<fw::Clock::time_point> spoken_from;
    // Blocks skipped because they began before their stream listened; speak_from_now sets it back
    // to zero.
    std::size_t missed = 0;
    // Ends the restart's and the warm-up's waits when the library goes.
    std::stop_source ending;
    std::optional<std::string> enumeration_error;
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    // Starts empty, so a stream started with no script sets script_done at once.
    std::shared_ptr<const std::vector<ScriptedBlock>> script = std::make_shared<std::vector<ScriptedBlock>>();
    std::optional<std::pair<std::size_t, std::string>> error_after;
    // Devices unplugged while the library still had them: their streams fall silent.
    std::set<std::string> unplugged;
    bool hang_close = false;
    // Counts closes that reached the hang and never goes down, so wait_close_hanging stays true
    // once it saw one.
    std::size_t hanging_closes = 0;
    bool hang_enumeration = false;

    std::size_t built = 0;
    std::size_t open_streams = 0;
    // Reset by each start, so it counts only the current or last started stream.
    std::size_t delivered = 0;
    // Started and not yet closed: a late close of an older stream leaves a newer one counted.
    std::size_t streaming = 0;
    bool script_done = false;
    std::optional<OpenedStream> last;
};

namespace {

using Shared = ScriptedCapture::Shared;

class ScriptedStream final : public InputStream {
public:
    ScriptedStream(std::shared_ptr<Shared> shared, std::string device, StreamConfig config, DataCallback on_data,
                   ErrorCallback on_error)
        : shared_(std::move(shared)), device_(std::move(device)), config_(config), on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}
    // Closing here joins the delivery thread and settles the counters even for a stream dropped
    // without close.
    ~ScriptedStream() override { close(); }

    fw::Status start() override {
        std::lock_guard lock(shared_->mutex);
        // The start error is checked first, so a failing start also fails for a stream that is
        // already started or closed.
        if (shared_->start_error) return fw::err(*shared_->start_error);
        // A repeated start, or a start after close, succeeds and does nothing.
        if (closed_ || started_) return {};
        started_ = true;
        ++shared_->streaming;
        shared_->delivered = 0;
        shared_->script_done = false;
        shared_->changed.notify_all();
        // Time starts now, not whenever the thread gets going: a test may move the clock at once.
        const auto now = shared_->clock->now();
        // exchange clears the flag, so only the first stream after a restart is deaf; if a warm-up
        // cleared it first, the stream hears from its start.
        const auto listens_from = now + (std::exchange(shared_->cold, false) ? shared_->first_stream_deaf
                                                                              : fw::Clock::duration{0});
        // Origin, script and error are copied at start: a later set_script or stream_error_after
        // changes only streams started afterwards.
        delivery_ = fw::PooledThread("scripted-audio", [this, stop = stop_.get_token(),
                                                        origin = shared_->spoken_from.value_or(now), listens_from,
                                                        script = shared_->script, error_after = shared_->error_after] {
            deliver(stop, origin, listens_from, *script, error_after);
        });
        return {};
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        // The thread is stopped and joined before the mutex is taken, because deliver takes that
        // mutex itself and joining while holding it could deadlock.
        if (delivery_.joinable()) {
            stop_.request_stop();
            delivery_.join();
        }
        std::unique_lock lock(shared_->mutex);
        // Only a started stream was counted in streaming, so a built but never started stream
        // leaves it untouched.
        if (started_) --shared_->streaming;
        if (shared_->hang_close) ++shared_->hanging_closes;
        shared_->changed.notify_all();
        // The wait releases the mutex, so wait_close_hanging can see the count and release_close
        // can clear the flag while this close is stuck.
        shared_->changed.wait(lock, [this] { return !shared_->hang_close; });
        on_data_ = nullptr;
        on_error_ = nullptr;
        // Decremented last, after any hang, so wait_closed reports zero only once each close has
        // fully returned.
        --shared_->open_streams;
        shared_->changed.notify_all();
    }

private:
    void deliver(const std::stop_token& stop, fw::Clock::time_point start, fw::Clock::time_point listens_from,
                 const std::vector<ScriptedBlock>& script,
                 const std::optional<std::pair<std::size_t, std::string>>& error_after) {
        // A channel count of 0 is taken as 1, keeping the frame division below from dividing by
        // zero.
        const std::uint64_t channels = config_.channels == 0 ? 1 : config_.channels;
        std::uint64_t frames = 0;
        // Turns a frame count into time since the start: 1600 frames at 16000 Hz give
        // 1600·10⁹/16000 ns = 100 ms; a rate of 0 puts every block at the start.
        const auto at = [this](std::uint64_t frame) {
            return config_.sample_rate == 0 ? std::chrono::nanoseconds(0)
                                            : std::chrono::nanoseconds(frame * 1'000'000'000ull / config_.sample_rate);
        };
        for (std::size_t index = 0; index < script.size(); ++index) {
            const auto& block = script[index];
            const std::uint64_t first_frame = frames;
            // Counts frames, not samples: a block of 3200 samples at 2 channels adds 1600 frames.
            frames += std::visit([](const auto& samples) { return samples.size(); }, block) / channels;
            // A block is due when its last frame would have been captured: at 16000 Hz a first
            // block of 1600 frames arrives 100 ms after the start.
            const auto offset = at(frames);
            // Spoken before the stream listened: gone.
            if (start + at(first_frame) < listens_from) {
                std::lock_guard lock(shared_->mutex);
                ++shared_->missed;
                continue;
            }
            // On a false return the thread leaves without setting script_done; close requests the
            // stop behind the token passed here.
            if (!shared_->clock->sleep_until(start + offset, stop)) return;
            // Checked after each sleep, so an unplug takes effect at the next block that comes
            // due.
            if (unplugged()) {
                // The library tells once, as a read from a vanished device fails; then silence.
                try {
                    on_error_(ScriptedCapture::kDeviceGoneText);
                } catch (...) {
                    // A throwing callback is reported as a panic instead of ending the thread with
                    // an exception.
                    fw::report_panic(fw::panic_info_from_current_exception("scripted audio callback"));
                }
                return;
            }
            try {
                std::visit(
                    [this](const auto& samples) {
                        using Sample = typename std::decay_t<decltype(samples)>::value_type;
                        on_data_(InputBlock(std::span<const Sample>(samples)));
                    },
                    block);
                // The stream error fires right after that block's data, in the same try, so a
                // throw from either is reported the same way.
                if (error_after && error_after->first == index) on_error_(error_after->second);
            } catch (...) {
                fw::report_panic(fw::panic_info_from_current_exception("scripted audio callback"));
            }
            // Counted even when a callback threw, since the block was handed over.
            std::lock_guard lock(shared_->mutex);
            ++shared_->delivered;
            shared_->changed.notify_all();
            // A stream that reported its end delivers nothing more.
            if (error_after && error_after->first == index) break;
        }
        // Reached when the script ran out or stopped at the scripted error, but not when stopped
        // or unplugged.
        std::lock_guard lock(shared_->mutex);
        shared_->script_done = true;
        shared_->changed.notify_all();
    }

    bool unplugged() const {
        std::lock_guard lock(shared_->mutex);
        // Matched by name, so every stream on any device of that name falls silent.
        return shared_->unplugged.count(device_) > 0;
    }

    std::shared_ptr<Shared> shared_;
    std::string device_;
    StreamConfig config_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    bool started_ = false;
    bool closed_ = false;
    std::stop_source stop_;
    fw::PooledThread delivery_;
};

class ScriptedInputDevice final : public InputDevice {
public:
    ScriptedInputDevice(std::shared_ptr<Shared> shared, ScriptedDevice device)
        : shared_(std::move(shared)), device_(std::move(device)) {}

    fw::Result<std::string> name() const override {
        if (device_.name_fails) return fw::err(ScriptedCapture::kDeviceGoneText);
        return device_.name;
    }

    fw::Result<InputConfig> default_input_config() const override {
        if (device_.config_error) return fw::err(*device_.config_error);
        return device_.config;
    }

    fw::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                DataCallback on_data,
                                                                ErrorCallback on_error) const override {
        // Throws before anything is locked or counted, so streams_built and last_stream do not see
        // this attempt.
        if (device_.build_throws) throw std::runtime_error("scripted library failure while building a stream");
        std::lock_guard lock(shared_->mutex);
        if (shared_->build_error) return fw::err(*shared_->build_error);
        // Only the three formats a ScriptedBlock can hold are accepted; any other fails before
        // counting.
        if (format != SampleFormat::I16 && format != SampleFormat::U16 && format != SampleFormat::F32) {
            return fw::err(std::string("The sample format ") + sample_format_name(format) + " is not supported");
        }
        ++shared_->built;
        ++shared_->open_streams;
        // Recorded at build time, so last_stream reports a stream even if it never starts.
        shared_->last = OpenedStream{device_.name, config, format};
        shared_->changed.notify_all();
        return std::unique_ptr<InputStream>(
            std::make_unique<ScriptedStream>(shared_, device_.name, config, std::move(on_data), std::move(on_error)));
    }

private:
    std::shared_ptr<Shared> shared_;
    ScriptedDevice device_;
};

}  // namespace

namespace {

// Compares names in order only; a change of configuration alone does not call for a restart.
bool same_devices(const std::vector<ScriptedDevice>& a, const std::vector<ScriptedDevice>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name) return false;
    }
    return true;
}

}  // namespace

ScriptedCapture::ScriptedCapture(std::shared_ptr<fw::Clock> clock) : shared_(std::make_shared<Shared>()) {
    shared_->clock = std::move(clock);
    // The callbacks capture the shared state by value and keep it alive for as long as the upkeep
    // holds them.
    upkeep_ = std::make_unique<DeviceUpkeep>(DeviceUpkeep::Library{
        [shared = shared_] {
            std::lock_guard lock(shared->mutex);
            // A restart is due when the listed names differ from the system's, in count or order,
            // or the default index differs.
            return !same_devices(shared->devices, shared->system_devices) ||
                   shared->default_index != shared->system_default_index;
        },
        [shared = shared_]() -> fw::Status {
            fw::Clock::duration cost;
            {
                std::lock_guard lock(shared->mutex);
                cost = shared->restart_cost;
            }
            // The sleep runs without the mutex so the test can move the clock meanwhile; the
            // ending token cuts it short on destruction, and the lists are copied over even then.
            shared->clock->sleep_for(cost, shared->ending.get_token());
            std::lock_guard lock(shared->mutex);
            shared->devices = shared->system_devices;
            shared->default_index = shared->system_default_index;
            // The next stream or warm-up pays the deaf period.
            shared->cold = true;
            ++shared->restarts;
            shared->changed.notify_all();
            return {};
        },
        [shared = shared_] {
            fw::Clock::duration deaf;
            {
                std::lock_guard lock(shared->mutex);
                // No restart since the last stream or warm-up took the flag: nothing to warm up.
                if (!shared->cold) return;
                deaf = shared->first_stream_deaf;
            }
            // A stream of its own that listens until the deaf spell is over.
            shared->clock->sleep_for(deaf, shared->ending.get_token());
            std::lock_guard lock(shared->mutex);
            // Cleared only after the wait, so a stream started during the warm-up still finds cold
            // set and is deaf itself.
            shared->cold = false;
        }});
}

// Order matters: hangs are released and the ending waits stopped before the upkeep goes, so its
// restart or warm-up can finish and any stream thread still closing can return.
ScriptedCapture::~ScriptedCapture() {
    // A stream still open (a detached capture thread) must not hang on a close that nobody
    // will release any more.
    release_close();
    release_enumeration();
    shared_->ending.request_stop();
    upkeep_.reset();
}

CaptureHold ScriptedCapture::hold_for_capture() { return upkeep_->hold(); }

void ScriptedCapture::refresh_input_devices_later() { upkeep_->request_refresh(); }

void ScriptedCapture::on_input_devices_changed(std::function<void()> listener) {
    upkeep_->on_changed(std::move(listener));
}

// Changes only what the system has: neither list check nor refresh is started here, so the
// library's list stays until a refresh restarts it.
void ScriptedCapture::change_system_devices(std::vector<ScriptedDevice> devices,
                                            std::optional<std::size_t> default_index) {
    std::lock_guard lock(shared_->mutex);
    shared_->system_devices = std::move(devices);
    shared_->system_default_index = default_index;
}

void ScriptedCapture::announce_device_change() { upkeep_->request_refresh(); }

void ScriptedCapture::set_restart_cost(fw::Clock::duration restart, fw::Clock::duration first_stream_deaf) {
    std::lock_guard lock(shared_->mutex);
    shared_->restart_cost = restart;
    shared_->first_stream_deaf = first_stream_deaf;
}

void ScriptedCapture::speak_from_now() {
    std::lock_guard lock(shared_->mutex);
    shared_->spoken_from = shared_->clock->now();
    shared_->missed = 0;
}

std::size_t ScriptedCapture::missed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->missed;
}

std::size_t ScriptedCapture::restarts() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->restarts;
}

bool ScriptedCapture::wait_devices_settled(std::chrono::milliseconds timeout) const {
    return upkeep_->wait_settled(timeout);
}

fw::Result<std::vector<std::shared_ptr<InputDevice>>> ScriptedCapture::input_devices() {
    std::unique_lock lock(shared_->mutex);
    // The wait holds no lock while hung; after release_enumeration a set enumeration error still
    // takes effect.
    shared_->changed.wait(lock, [this] { return !shared_->hang_enumeration; });
    if (shared_->enumeration_error) return fw::err(*shared_->enumeration_error);
    std::vector<std::shared_ptr<InputDevice>> devices;
    for (const auto& device : shared_->devices)
        devices.push_back(std::make_shared<ScriptedInputDevice>(shared_, device));
    return devices;
}

std::shared_ptr<InputDevice> ScriptedCapture::default_input_device() {
    std::lock_guard lock(shared_->mutex);
    // An out-of-range default index yields no device rather than failing.
    if (!shared_->default_index || *shared_->default_index >= shared_->devices.size()) return nullptr;
    return std::make_shared<ScriptedInputDevice>(shared_, shared_->devices[*shared_->default_index]);
}

void ScriptedCapture::unplug_streaming_device() {
    std::lock_guard lock(shared_->mutex);
    std::optional<std::string> gone;
    // A running stream's device is taken from the last built stream; with none running the listed
    // default is taken, and with neither nothing is unplugged.
    if (shared_->streaming > 0 && shared_->last) {
        gone = shared_->last->device;
    } else if (shared_->default_index && *shared_->default_index < shared_->devices.size()) {
        gone = shared_->devices[*shared_->default_index].name;
    }
    if (!gone) return;
    // Recorded before the lists shrink, so streams on that device report it gone at their next
    // block.
    shared_->unplugged.insert(*gone);
    const auto without = [&](std::vector<ScriptedDevice>& devices, std::optional<std::size_t>& default_index) {
        std::erase_if(devices, [&](const ScriptedDevice& device) { return device.name == *gone; });
        // The default moves to the first remaining device, or to none when the list is empty.
        default_index = devices.empty() ? std::nullopt : std::optional<std::size_t>(0);
    };
    // Both lists lose it, so a later restart does not list the device again.
    without(shared_->system_devices, shared_->system_default_index);
    without(shared_->devices, shared_->default_index);
}

void ScriptedCapture::set_devices(std::vector<ScriptedDevice> devices, std::optional<std::size_t> default_index) {
    std::lock_guard lock(shared_->mutex);
    // Clears unplugs and sets both lists alike, so after this no restart is due.
    shared_->unplugged.clear();
    shared_->system_devices = devices;
    shared_->system_default_index = default_index;
    shared_->devices = std::move(devices);
    shared_->default_index = default_index;
}

void ScriptedCapture::fail_enumeration(std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->enumeration_error = std::move(text);
}

void ScriptedCapture::fail_build(std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->build_error = std::move(text);
}

void ScriptedCapture::fail_start(std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->start_error = std::move(text);
}

void ScriptedCapture::set_script(std::vector<ScriptedBlock> blocks) {
    set_script(std::make_shared<const std::vector<ScriptedBlock>>(std::move(blocks)));
}

void ScriptedCapture::set_script(std::shared_ptr<const std::vector<ScriptedBlock>> blocks) {
    std::lock_guard lock(shared_->mutex);
    // Streams already started keep the script they copied; only the next start plays this one.
    shared_->script = std::move(blocks);
}

void ScriptedCapture::stream_error_after(std::size_t block_index, std::string text) {
    std::lock_guard lock(shared_->mutex);
    // Replaces any earlier setting; nothing here clears it, so every later start carries it.
    shared_->error_after = std::make_pair(block_index, std::move(text));
}

void ScriptedCapture::hang_enumeration() {
    std::lock_guard lock(shared_->mutex);
    shared_->hang_enumeration = true;
}

void ScriptedCapture::release_enumeration() {
    std::lock_guard lock(shared_->mutex);
    shared_->hang_enumeration = false;
    shared_->changed.notify_all();
}

void ScriptedCapture::hang_close() {
    std::lock_guard lock(shared_->mutex);
    shared_->hang_close = true;
}

bool ScriptedCapture::wait_close_hanging(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [this] { return shared_->hanging_closes > 0; });
}

void ScriptedCapture::release_close() {
    std::lock_guard lock(shared_->mutex);
    shared_->hang_close = false;
    shared_->changed.notify_all();
}

std::size_t ScriptedCapture::streams_built() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->built;
}

std::optional<OpenedStream> ScriptedCapture::last_stream() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->last;
}

std::size_t ScriptedCapture::delivered() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->delivered;
}

bool ScriptedCapture::wait_streaming(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [this] { return shared_->streaming > 0; });
}

bool ScriptedCapture::wait_delivered(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(
        lock, timeout, [&] { return shared_->delivered >= count || shared_->streaming == 0 || shared_->script_done; });
    return shared_->delivered >= count;
}

bool ScriptedCapture::wait_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // Counts builds not yet fully closed, so a stream built but never started keeps this waiting
    // until it is closed or dropped.
    return shared_->changed.wait_for(lock, timeout, [this] { return shared_->open_streams == 0; });
}

}  // namespace tavrin::audio
