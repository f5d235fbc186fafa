/*
 * Lists a PulseAudio server's microphones and records from them. A Connection owns one threaded
 * main loop and one context. Its state and subscription callbacks run on the loop's thread, read
 * the server info and the source list afresh, and publish the result under a mutex; that wakes
 * callers blocked in connect and notifies listeners. PulseRecording opens a record stream on the
 * same context and passes each fragment of 16-bit samples to its callback on the loop's thread.
 * PulseSoundServer shares the Connection with every recording it makes, so the loop stays alive
 * while any recording holds it.
 */
#include "framework/gtk/pulse_sound_server.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/folder_watch.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kTarget = "fw::gtk::sound_server";
constexpr const char* kNoServer = "No sound server answers";
constexpr const char* kServerSilent = "The sound server does not answer";
constexpr const char* kServerGone = "the sound server went away";
constexpr const char* kSourceGone = "the microphone was removed";
// Joined with kServerGone or kSourceGone when a running stream ends.
constexpr const char* kStreamEndedText = "The microphone stopped: ";
// A server on this machine answers in milliseconds; one that takes longer is stuck.
constexpr auto kConnectLimit = std::chrono::seconds(2);
// Bounds wait_open, as kConnectLimit bounds connect's wait for the first listing.
constexpr auto kOpenLimit = std::chrono::seconds(3);
// Blocks of 20 ms: a stop loses at most that much of what was said last.
constexpr pa_usec_t kFragmentUsec = 20'000;
// A socket that has just appeared may not listen yet: a few tries, further apart each time.
constexpr std::chrono::milliseconds kReconnectTries[] = {std::chrono::milliseconds(50),
                                                         std::chrono::milliseconds(250),
                                                         std::chrono::milliseconds(1000)};

// Holds the threaded loop's lock for its scope, so the loop thread cannot run callbacks that touch
// the context or a stream meanwhile.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// A source none of whose ports is plugged in (a headset jack with nothing in it) is not shown
// by the desktop's settings either.
bool unplugged(const pa_source_info& info) {
    // A source that reports no ports counts as plugged. With two ports, one PA_PORT_AVAILABLE_NO
    // and one whose availability is unknown, the source is still plugged, because only ports
    // marked NO count against it.
    if (info.n_ports == 0 || !info.ports) return false;
    for (std::uint32_t i = 0; i < info.n_ports; ++i) {
        if (info.ports[i] && info.ports[i]->available != PA_PORT_AVAILABLE_NO) return false;
    }
    return true;
}

// "unix:/run/user/1000/pulse/native" and "/run/…/native" name a socket; a network server none.
std::optional<std::filesystem::path> socket_path_of(const char* server) {
    if (!server) return std::nullopt;
    std::string text = server;
    // A leading brace-delimited prefix is stripped, then a "unix:" prefix, leaving the socket's
    // absolute path.
    if (!text.empty() && text.front() == '{') {
        const auto end = text.find('}');
        if (end == std::string::npos) return std::nullopt;
        text.erase(0, end + 1);
    }
    if (text.rfind("unix:", 0) == 0) text.erase(0, 5);
    // Anything that is not an absolute path, such as a tcp: server, gives none, so no socket watch
    // is made.
    if (text.empty() || text.front() != '/') return std::nullopt;
    return std::filesystem::path(text);
}

// The connection and everything it lists, shared by the server object and its recordings.
class Connection {
public:
    // Nothing starts here: the loop thread and the context are made on the first connect.
    explicit Connection(std::string client_name) : client_name_(std::move(client_name)) {}

    ~Connection() {
        {
            std::lock_guard lock(mutex_);
            // Set first, so any connect running now, or started by the socket watch, fails instead
            // of starting a new attempt.
            ending_ = true;
        }
        // A loop that never started has no context, watch or thread to end.
        if (!loop_) return;
        {
            LoopLock lock(loop_);
            // The context is dropped under the loop's lock, so no callback reaches this object
            // once the destructor goes on.
            drop_context();
        }
        // Its reconnection gives up at once now; no callback can make another watch.
        watch_.reset();
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Three cases by link_. Down means this caller starts an attempt; Connecting means another
    // caller's attempt is under way and this one only waits; Up returns at once.
    Status connect() {
        if (auto started = start_loop(); !started) return started;
        std::unique_lock lock(mutex_);
        if (ending_) return err(kNoServer);
        if (link_ == Link::Up) return {};
        if (link_ == Link::Down) {
            link_ = Link::Connecting;
            // The mutex is released before the loop's lock is taken. publish and lost run with the
            // loop's lock and then take the mutex, so holding both in the other order could
            // deadlock.
            lock.unlock();
            std::string failure;
            {
                LoopLock pa(loop_);
                failure = begin_connect();
            }
            lock.lock();
            // A failed start sets Down and wakes any other caller waiting on that attempt, so they
            // do not wait out the limit.
            if (!failure.empty()) {
                link_ = Link::Down;
                changed_.notify_all();
                return err(std::string(kNoServer) + ": " + failure);
            }
        }
        // Up is set only by publish, after the first listing has arrived, so a successful connect
        // always has sources to read. lost sets Down and also ends the wait.
        if (!changed_.wait_for(lock, kConnectLimit, [this] { return link_ != Link::Connecting; })) {
            return err(kServerSilent);
        }
        if (link_ == Link::Up) return {};
        // Down after the wait: the failure text comes from the context error that lost recorded.
        return err(std::string(kNoServer) + (last_error_.empty() ? std::string() : ": " + last_error_));
    }

    Result<SoundSources> sources() {
        if (auto connected = connect(); !connected) return connected.failure();
        std::lock_guard lock(mutex_);
        // A copy of the last published lists; they are empty after the connection is lost.
        return sources_;
    }

    bool has_answered() const {
        std::lock_guard lock(mutex_);
        // Becomes true at the first published listing and is never reset, not even after the
        // server is lost.
        return answered_;
    }

    void on_sources_changed(std::function<void()> listener) {
        std::lock_guard lock(mutex_);
        // Listeners are never removed; they run on the loop's thread after each change publish or
        // lost reports.
        listeners_.push_back(std::move(listener));
    }

    // Null until a connect has started the loop.
    pa_threaded_mainloop* loop() const { return loop_; }
    // Under the loop's lock: the context when it is connected.
    pa_context* ready_context() const {
        // Null between a loss and the next successful connection, which makes record fail with
        // kNoServer.
        return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_ : nullptr;
    }

private:
    enum class Link { Down, Connecting, Up };

    Status start_loop() {
        // A failed start still marks the flag as done, so loop_ stays null and every later connect
        // fails with the same text.
        std::call_once(loop_started_, [this] {
            pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
            if (!loop) return;
            pa_threaded_mainloop_set_name(loop, "sound-server");
            if (pa_threaded_mainloop_start(loop) < 0) {
                pa_threaded_mainloop_free(loop);
                return;
            }
            loop_ = loop;
        });
        if (!loop_) return err("The sound server's client could not start");
        return {};
    }

    // Under the loop's lock. An empty text: the attempt is under way.
    std::string begin_connect() {
        // Any earlier context is dropped first, so each attempt has a fresh context and the old
        // one's callbacks are detached.
        drop_context();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name_.c_str());
        if (!context_) return "the client library failed";
        // Callbacks are set before pa_context_connect, so no state change is missed.
        pa_context_set_state_callback(context_, &Connection::state_changed, this);
        pa_context_set_subscribe_callback(context_, &Connection::server_event, this);
        // Never start a server of our own: the desktop runs one or there is none.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            // The error text is read before drop_context releases the context it comes from.
            std::string failure = pa_strerror(pa_context_errno(context_));
            drop_context();
            return failure;
        }
        return {};
    }

    // Under the loop's lock.
    void drop_context() {
        if (!context_) return;
        // Callbacks are cleared before disconnecting, so the disconnect's own state change never
        // reaches lost.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        // Answers to a listing on a dropped context never arrive; without this reset, listing_
        // would block every later list.
        listing_ = false;
        list_again_ = false;
    }

    static void state_changed(pa_context* context, void* self) {
        static_cast<Connection*>(self)->on_state(context);
    }

    void on_state(pa_context* context) {
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: {
                // With these subscriptions, every source or server change, such as a headset
                // plugged in or a new default source, calls list.
                const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                      PA_SUBSCRIPTION_MASK_SERVER);
                if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
                watch_socket_of(pa_context_get_server(context));
                list();
                return;
            }
            case PA_CONTEXT_FAILED:
            // FAILED and TERMINATED both count as a loss, with the context's last error as the
            // text.
            case PA_CONTEXT_TERMINATED: lost(pa_strerror(pa_context_errno(context))); return;
            default: return;
        }
    }

    static void server_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        // The event's kind is ignored: any change reads everything again.
        static_cast<Connection*>(self)->list();
    }

    // Under the loop's lock: the server and its sources asked for afresh; a change that comes
    // while they are being read reads them once more after.
    void list() {
        if (!context_) return;
        if (listing_) {
            list_again_ = true;
            return;
        }
        listing_ = true;
        // Two answers are expected: the server info once, and the source list once at its end
        // marker.
        pending_ = {};
        pending_answers_ = 2;
        pa_operation* server = pa_context_get_server_info(context_, &Connection::server_answered, this);
        pa_operation* sources = pa_context_get_source_info_list(context_, &Connection::source_answered, this);
        if (server) pa_operation_unref(server);
        if (sources) pa_operation_unref(sources);
        // The connection is failing; its state change says so.
        if (!server || !sources) listing_ = false;
    }

    static void server_answered(pa_context*, const pa_server_info* info, void* self) {
        auto* connection = static_cast<Connection*>(self);
        // Without a default source reported, the name stays empty from the reset in list.
        if (info && info->default_source_name) connection->pending_.default_source = info->default_source_name;
        connection->answered_one();
    }

    static void source_answered(pa_context*, const pa_source_info* info, int end, void* self) {
        auto* connection = static_cast<Connection*>(self);
        // A nonzero end closes the list, whether it finished or failed.
        if (end != 0) {
            connection->answered_one();
            return;
        }
        if (!info || !info->name || unplugged(*info)) return;
        SoundSource source;
        source.name = info->name;
        // The description falls back to the source's name when it is missing or empty.
        source.description = info->description && info->description[0] ? info->description : info->name;
        source.channels = info->sample_spec.channels;
        source.sample_rate = info->sample_spec.rate;
        // True for a source that captures a sink's output rather than a microphone.
        source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        connection->pending_.sources.push_back(std::move(source));
    }

    void answered_one() {
        // A cleared listing_ means a drop or a loss came in between, so late answers are ignored.
        // Example: pending_answers_ starts at 2; the server info makes it 1 and returns, and the
        // source list's end makes it 0 and publishes.
        if (!listing_ || --pending_answers_ > 0) return;
        listing_ = false;
        // A change that arrived during this listing discards the result and reads again, so what
        // is published is never older than the last event.
        if (std::exchange(list_again_, false)) {
            list();
            return;
        }
        publish(std::move(pending_));
    }

    void publish(SoundSources now) {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(mutex_);
            // Listeners hear of the first connection and of any list that differs, not of
            // identical rereads.
            const bool changed = link_ != Link::Up || now != sources_;
            if (link_ != Link::Up) fw::log::info(kTarget, "Connected to the sound server");
            sources_ = std::move(now);
            link_ = Link::Up;
            answered_ = true;
            last_error_.clear();
            changed_.notify_all();
            // Listeners are copied under the mutex and called after it is released, so a listener
            // may take the mutex itself, for example to register another listener.
            if (changed) listeners = listeners_;
        }
        tell(listeners);
    }

    void lost(const std::string& error) {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(mutex_);
            // A loss is reported to listeners only when the link had been up, so a failed attempt
            // is silent.
            const bool was_up = link_ == Link::Up;
            link_ = Link::Down;
            last_error_ = error;
            sources_ = {};
            changed_.notify_all();
            if (was_up) {
                fw::log::warn(kTarget, "The sound server went away: {}", error);
                listeners = listeners_;
            }
        }
        // These flags belong to the loop's lock, held by the caller, not to the mutex.
        listing_ = false;
        list_again_ = false;
        tell(listeners);
    }

    static void tell(const std::vector<std::function<void()>>& listeners) {
        // A listener that throws is reported, and the rest still run.
        for (const auto& listener : listeners) {
            try {
                listener();
            } catch (...) {
                report_panic(panic_info_from_current_exception("sound server listener"));
            }
        }
    }

    // Under the loop's lock. A server that goes away is connected again as soon as its socket is
    // made anew, so the lists come back by themselves. One watch for the connection's life: the
    // destructor ends it before anything it uses goes.
    void watch_socket_of(const char* server) {
        // One watch for the connection's life, made on the first ready context only.
        if (watch_) return;
        auto path = socket_path_of(server);
        if (!path) return;
        // The watch reacts only when a file with the socket's name is added to its folder. It then
        // tries connect after 50, 250 and 1000 ms and stops at the first success.
        const auto socket = [this, name = path->filename().string()](const std::vector<FolderChange>& changes) {
            const bool made = std::ranges::any_of(changes, [&](const FolderChange& change) {
                return change.kind == FolderChange::Kind::Added && change.name == name;
            });
            if (!made) return;
            for (const auto wait : kReconnectTries) {
                std::this_thread::sleep_for(wait);
                if (connect()) return;
            }
        };
        watch_ = std::make_unique<FolderWatch>(path->parent_path(), socket);
    }

    std::string client_name_;
    std::once_flag loop_started_;
    pa_threaded_mainloop* loop_ = nullptr;
    // Under the loop's lock.
    pa_context* context_ = nullptr;
    // True while a listing's two answers are outstanding.
    bool listing_ = false;
    // Set by a change that arrives during a listing.
    bool list_again_ = false;
    int pending_answers_ = 0;
    SoundSources pending_;
    std::unique_ptr<FolderWatch> watch_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Read by every thread that connects; guarded by mutex_.
    Link link_ = Link::Down;
    bool ending_ = false;
    bool answered_ = false;
    std::string last_error_;
    SoundSources sources_;
    std::vector<std::function<void()>> listeners_;
};

// Opened under the loop's lock, then waited on without it; samples and ends arrive on the loop's
// thread until close.
class PulseRecording final : public SoundRecording {
public:
    PulseRecording(std::shared_ptr<Connection> connection, SoundSamples on_samples, SoundStreamEnded on_ended)
        : connection_(std::move(connection)), on_samples_(std::move(on_samples)), on_ended_(std::move(on_ended)) {}
    ~PulseRecording() override { close(); }

    // Under the loop's lock; an empty text: the stream is on its way.
    std::string open(pa_context* context, const std::string& source, std::uint16_t channels, std::uint32_t rate) {
        // Native-endian 16-bit samples, matching the int16 span handed to on_samples.
        // pa_sample_spec_valid rejects a zero rate or channel count.
        pa_sample_spec spec{PA_SAMPLE_S16NE, rate, static_cast<std::uint8_t>(channels)};
        if (!pa_sample_spec_valid(&spec)) return "The stream format is not valid";
        // Once made, the stream is released by close even when a later step fails.
        stream_ = pa_stream_new(context, "Dictation", &spec, nullptr);
        if (!stream_) return pa_strerror(pa_context_errno(context));
        pa_stream_set_state_callback(stream_, &PulseRecording::state_changed, this);
        pa_stream_set_read_callback(stream_, &PulseRecording::readable, this);
        const std::uint32_t any = static_cast<std::uint32_t>(-1);
        // Only the fragment size is set; the server picks the rest. Example: 48000 Hz mono, where
        // 20 ms is 960 frames of 2 bytes, which makes 1920 bytes.
        pa_buffer_attr attributes{any, any, any, any, static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec))};
        // A stream that may not move ends with its source, rather than going on from another
        // microphone behind the user's back.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attributes, flags) < 0) {
            return pa_strerror(pa_context_errno(context));
        }
        return {};
    }

    // Until the stream runs or failed; the failure's text.
    std::optional<std::string> wait_open() {
        std::unique_lock lock(mutex_);
        // Ends at any settled state; only READY counts as open, and FAILED or TERMINATED give the
        // error recorded by on_state.
        if (!opened_.wait_for(lock, kOpenLimit, [this] { return state_ != PA_STREAM_CREATING && state_ != PA_STREAM_UNCONNECTED; })) {
            return std::string("The sound server did not open the microphone in time");
        }
        if (state_ == PA_STREAM_READY) return std::nullopt;
        return open_error_.empty() ? std::string("The sound server refused the stream") : open_error_;
    }

    void close() override {
        // close runs at most once: a second call, such as the destructor's, finds connection_
        // already cleared and returns.
        if (!connection_) return;
        {
            LoopLock lock(connection_->loop());
            if (stream_) {
                // What the server had already sent is heard too.
                if (pa_stream_get_state(stream_) == PA_STREAM_READY) read_available();
                // Callbacks are cleared before disconnecting, so the stream's own end never
                // reaches on_ended.
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        on_samples_ = nullptr;
        on_ended_ = nullptr;
        // Reset after the LoopLock's scope has closed: this may free the Connection, whose
        // destructor frees the loop the lock would otherwise unlock.
        connection_.reset();
    }

private:
    static void state_changed(pa_stream* stream, void* self) { static_cast<PulseRecording*>(self)->on_state(stream); }

    void on_state(pa_stream* stream) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        bool was_ready = false;
        {
            std::lock_guard lock(mutex_);
            // on_ended fires only for a stream that was READY, so a stream that fails while
            // opening is reported through wait_open instead.
            was_ready = state_ == PA_STREAM_READY;
            state_ = state;
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                pa_context* context = pa_stream_get_context(stream);
                open_error_ = pa_strerror(pa_context_errno(context));
            }
        }
        // Wakes wait_open on every change of state.
        opened_.notify_all();
        if (!was_ready || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
        pa_context* context = pa_stream_get_context(stream);
        // If the context is no longer good, the server went away; otherwise the source did, since
        // PA_STREAM_DONT_MOVE ends the stream along with its source.
        const bool server_gone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
        const std::string reason = std::string(kStreamEndedText) + (server_gone ? kServerGone : kSourceGone);
        try {
            if (on_ended_) on_ended_(reason);
        } catch (...) {
            report_panic(panic_info_from_current_exception("sound stream"));
        }
    }

    // Runs on the loop's thread, which holds the loop's lock during callbacks.
    static void readable(pa_stream*, std::size_t, void* self) { static_cast<PulseRecording*>(self)->read_available(); }

    // Under the loop's lock.
    void read_available() {
        // Drains everything readable, one fragment per peek. Example: a 1920-byte fragment is
        // handed on as 960 samples.
        while (stream_ && pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // A failed peek, or a peek with zero bytes, ends this round; the next read callback
            // picks up the rest.
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
            // No data with a size is a hole the server reports (an overrun): nothing to hand on.
            if (data && on_samples_) {
                try {
                    on_samples_(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data),
                                                              bytes / sizeof(std::int16_t)));
                } catch (...) {
                    report_panic(panic_info_from_current_exception("sound stream"));
                }
            }
            // Every peeked fragment is dropped, holes included, or the stream would not move past
            // it.
            pa_stream_drop(stream_);
        }
    }

    std::shared_ptr<Connection> connection_;
    SoundSamples on_samples_;
    SoundStreamEnded on_ended_;
    // Under the loop's lock.
    pa_stream* stream_ = nullptr;

    std::mutex mutex_;
    std::condition_variable opened_;
    // Guarded by mutex_, unlike stream_, because wait_open reads it from the calling thread.
    pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;
    std::string open_error_;
};

// Forwards listing to the shared Connection and builds recordings on it.
class PulseSoundServer final : public SoundServer {
public:
    explicit PulseSoundServer(std::string client_name)
        : connection_(std::make_shared<Connection>(std::move(client_name))) {}

    Result<SoundSources> sources() override { return connection_->sources(); }
    bool has_answered() const override { return connection_->has_answered(); }
    void on_sources_changed(std::function<void()> listener) override {
        connection_->on_sources_changed(std::move(listener));
    }

    Result<std::unique_ptr<SoundRecording>> record(const std::string& source, std::uint16_t channels,
                                                   std::uint32_t sample_rate, SoundSamples on_samples,
                                                   SoundStreamEnded on_ended) override {
        // A successful connect guarantees a running loop, so loop() is not null below.
        if (auto connected = connection_->connect(); !connected) return connected.failure();
        auto recording = std::make_unique<PulseRecording>(connection_, std::move(on_samples), std::move(on_ended));
        std::string failure;
        {
            LoopLock lock(connection_->loop());
            pa_context* context = connection_->ready_context();
            // The context may have gone between connect and taking the lock; the request then
            // fails with kNoServer.
            failure = context ? recording->open(context, source, channels, sample_rate)
                              : std::string(kNoServer);
        }
        // The wait runs after the loop's lock is released, since on_state can only run on the
        // loop's thread once that lock is free.
        if (failure.empty()) {
            if (auto refused = recording->wait_open()) failure = *refused;
        }
        if (!failure.empty()) {
            // Releases the half-opened stream before the failure is returned.
            recording->close();
            return err(failure);
        }
        return std::unique_ptr<SoundRecording>(std::move(recording));
    }

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace

// Nothing connects until the first call that needs the server.
std::shared_ptr<SoundServer> make_pulse_sound_server(std::string client_name) {
    return std::make_shared<PulseSoundServer>(std::move(client_name));
}

}  // namespace fw::gtk
