/*
 * Gives the program a text clipboard on X11, driven by one event thread with its own display
 * connection and a hidden 1x1 window. Callers' set and get requests are queued under the mutex,
 * the thread is woken through an eventfd, and each caller blocks on a promise until the thread
 * answers it. The thread takes the CLIPBOARD selection for text it is given and serves other
 * programs' requests for it. It reads the selection by asking for UTF8_STRING and then STRING,
 * accepting transfers sent in pieces. Every wait on another program is bounded by kAnswerTimeout,
 * and other events keep being served during it.
 */
#include "x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's macro would shadow fw::Status.
#undef Status

namespace fw::gtk {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long another program may take to answer one step of a transfer.
constexpr auto kAnswerTimeout = std::chrono::seconds(2);

// STRING is ISO Latin-1: text outside it cannot be offered under that target.
std::optional<std::string> utf8_to_latin1(const std::string& text) {
    // Only ASCII and two-byte sequences led by 0xC2 or 0xC3 (U+0080 to U+00FF) map to one byte;
    // anything else makes the whole text unofferable as STRING. Example: C3 A9 gives (0x03 << 6) |
    // 0x29 = 0xE9.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
        } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string latin1_to_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // Bytes 0x80 to 0xFF become two UTF-8 bytes; for example, 0xE9 gives 0xC3 then 0xA9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// Server times wrap at 32 bits; `later` is at or after `earlier` within half the range.
bool at_or_after(Time later, Time earlier) {
    // The unsigned difference read as signed is non-negative when `later` is up to 2^31 - 1 ahead,
    // so 5 counts as after 0xFFFFFFF0 across the wrap (the difference is 21).
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(later) - static_cast<std::uint32_t>(earlier)) >= 0;
}

void wake(int fd) {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    if (::write(fd, &one, sizeof one) < 0) return;
}

}  // namespace

struct X11Clipboard::Impl {
    // One caller's job, either a set with its text or a read; the promise carries back the text
    // read, or an empty string after a successful set.
    struct Request {
        bool set = false;
        std::string text;
        std::promise<Result<std::string>> answer;
    };

    // ---- shared with callers, under the mutex
    std::mutex mutex;
    // Kept in arrival order, and taken by the event thread as a whole batch.
    std::deque<Request> requests;
    // `started` turns true only after start_locked succeeds; `stopping`, once set by the
    // destructor, makes submit refuse new work.
    bool started = false;
    bool stopping = false;
    int wake_fd = -1;
    std::thread thread;

    // ---- the event thread's own (set up before it starts)
    std::unique_ptr<x11::Connection> connection;
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, text_target = 0, incr = 0;
    Atom transfer = 0;  // where the owner puts what we asked for
    Atom stamp = 0;     // touched to learn the server's time
    std::size_t max_bytes = 0;
    std::optional<std::string> owned;  // our text while we hold the selection
    // The server time the selection was taken at; serve refuses requests stamped earlier.
    Time owned_since = CurrentTime;

    // `stopping` is set under the lock before the wake, so the thread sees it on its next pass and
    // answers any queued request with an error before it returns. The window, connection and
    // descriptor are released only after the join, since the thread uses them.
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (thread.joinable()) {
            wake(wake_fd);
            thread.join();
        }
        if (display && window) XDestroyWindow(display, window);
        connection.reset();
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Blocks the calling thread until the event thread sets the promise. The wake is written after
    // the lock is released.
    Result<std::string> submit(bool set, std::string text) {
        std::future<Result<std::string>> answer;
        {
            std::lock_guard lock(mutex);
            if (stopping) return err("the clipboard is closing");
            if (!started) {
                if (auto ready = start_locked(); !ready) return ready.failure();
            }
            Request request;
            request.set = set;
            request.text = std::move(text);
            answer = request.answer.get_future();
            requests.push_back(std::move(request));
        }
        wake(wake_fd);
        // No timeout of its own here; each wait of the event thread on another program is bounded
        // by kAnswerTimeout.
        return answer.get();
    }

    // The connection, the hidden window and the thread, on first use.
    Status start_locked() {
        // Runs with the mutex held, so only one caller can start the thread. If a step fails,
        // `started` stays false and the next submit tries again.
        auto opened = x11::Connection::open();
        if (!opened) return opened.failure();
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return err("cannot create the clipboard's wake-up descriptor");
        connection = std::move(opened.value());
        display = connection->display();
        wake_fd = fd;

        // Placed off-screen and not mapped here; it only owns the selection and receives the
        // transfers and property changes.
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        // PropertyChangeMask delivers the PropertyNotify events that server_time and piecewise
        // reading wait for.
        XSelectInput(display, window, PropertyChangeMask);
        clipboard = XInternAtom(display, "CLIPBOARD", False);
        targets = XInternAtom(display, "TARGETS", False);
        timestamp = XInternAtom(display, "TIMESTAMP", False);
        utf8 = XInternAtom(display, "UTF8_STRING", False);
        text_target = XInternAtom(display, "TEXT", False);
        incr = XInternAtom(display, "INCR", False);
        transfer = XInternAtom(display, "FW_CLIPBOARD_TRANSFER", False);
        stamp = XInternAtom(display, "FW_CLIPBOARD_TIMESTAMP", False);
        long units = XExtendedMaxRequestSize(display);
        if (units == 0) units = XMaxRequestSize(display);
        // Room for the request's own header.
        max_bytes = static_cast<std::size_t>(units - 100) * 4;
        XFlush(display);

        // The thread starts only after every field it reads has been set.
        thread = std::thread([this] { run(); });
        started = true;
        return {};
    }

    void run() {
        const int x_fd = ConnectionNumber(display);
        for (;;) {
            // Queued X events are drained before any requests, so other programs' selection
            // requests are served first.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                dispatch(event);
            }
            std::deque<Request> batch;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                // The swap takes all queued requests at once, so the X work runs outside the lock.
                batch.swap(requests);
                stop = stopping;
            }
            // Requests taken in the same pass as the stop are answered with an error, so no caller
            // is left waiting on its future.
            if (stop) {
                for (auto& request : batch) request.answer.set_value(err("the clipboard is closing"));
                return;
            }
            for (auto& request : batch) {
                if (request.set) {
                    auto done = set(request.text);
                    request.answer.set_value(done ? Result<std::string>(std::string()) : done.failure());
                } else {
                    request.answer.set_value(get());
                }
            }
            // After doing work, the loop goes round again without polling, so events and requests
            // that came meanwhile are handled before it sleeps.
            if (!batch.empty()) continue;

            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            // Blocks with no timeout until X data or a wake arrives; a failed poll, such as an
            // interrupted one, just loops.
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                // Reading resets the eventfd counter, so the next poll blocks again.
                if (::read(wake_fd, &count, sizeof count) < 0) continue;
            }
        }
    }

    // Waits for the event that `wanted` accepts, serving every other one meanwhile; none
    // when the deadline passes first.
    std::optional<XEvent> await(const std::function<bool(const XEvent&)>& wanted, SteadyClock::time_point deadline) {
        // Unwanted events are dispatched as usual, so our own selection keeps being served while
        // we wait on another program.
        const int x_fd = ConnectionNumber(display);
        for (;;) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (wanted(event)) return event;
                dispatch(event);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{x_fd, POLLIN, 0};
            (void)::poll(&fd, 1, static_cast<int>(left.count()) + 1);
        }
    }

    void dispatch(const XEvent& event) {
        // Only SelectionRequest, and a SelectionClear for our window's CLIPBOARD, are acted on;
        // every other event is dropped.
        if (event.type == SelectionRequest) {
            serve(event.xselectionrequest);
        } else if (event.type == SelectionClear && event.xselectionclear.window == window &&
                   event.xselectionclear.selection == clipboard) {
            // Another program took the clipboard.
            owned.reset();
        }
    }

    // ---- owning

    // The server's current time, from a property change on our own window.
    std::optional<Time> server_time() {
        // Appending zero bytes changes nothing, but it still produces a PropertyNotify carrying
        // the server's timestamp, which is used to take the selection instead of CurrentTime.
        XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(display);
        auto changed = await(
            [&](const XEvent& event) {
                return event.type == PropertyNotify && event.xproperty.window == window &&
                       event.xproperty.atom == stamp;
            },
            SteadyClock::now() + kAnswerTimeout);
        if (!changed) return std::nullopt;
        return changed->xproperty.time;
    }

    Status set(const std::string& text) {
        // Text larger than one request can carry is refused up front, because answer writes it in
        // a single XChangeProperty.
        if (text.size() > max_bytes) {
            return err("the text is too large for the clipboard (" + std::to_string(text.size()) + " bytes, at most " +
                       std::to_string(max_bytes) + ")");
        }
        const auto now = server_time();
        if (!now) return err("the X server did not answer");
        XSetSelectionOwner(display, clipboard, window, *now);
        // Reading the owner back tells whether the server let us take the selection.
        if (XGetSelectionOwner(display, clipboard) != window) return err("another program kept the clipboard");
        owned = text;
        owned_since = *now;
        return {};
    }

    // Writes what the requestor asked for into its property; false to refuse.
    bool answer(Window requestor, Atom property, Atom target) {
        // Reached only while `owned` holds text, since serve checks it first.
        const auto& text = *owned;
        if (target == targets) {
            // Five atoms in format 32, listing every target answered below.
            Atom offered[] = {targets, timestamp, utf8, XA_STRING, text_target};
            XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 5);
            return true;
        }
        if (target == timestamp) {
            // Format-32 property data is passed as longs, hence the copy into a long.
            long since = static_cast<long>(owned_since);
            XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&since), 1);
            return true;
        }
        // TEXT is answered with the UTF-8 bytes, typed as UTF8_STRING.
        if (target == utf8 || target == text_target) {
            XChangeProperty(display, requestor, property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            return true;
        }
        if (target == XA_STRING) {
            const auto latin1 = utf8_to_latin1(text);
            // Text outside Latin-1 refuses STRING, and the requestor sees a None property.
            if (!latin1) return false;
            XChangeProperty(display, requestor, property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(latin1->data()), static_cast<int>(latin1->size()));
            return true;
        }
        return false;
    }

    void serve(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        // Obsolete requestors name no property: the target then serves as one.
        const Atom property = request.property == None ? request.target : request.property;
        // Refused when the request is for another selection, arrives after we lost the clipboard,
        // or is stamped before we took it; CurrentTime is accepted.
        const bool ours = request.selection == clipboard && owned &&
                          (request.time == CurrentTime || at_or_after(request.time, owned_since));
        if (ours && answer(request.requestor, property, request.target)) reply.xselection.property = property;
        // A SelectionNotify is sent back in every case, with property None when refused, so the
        // requestor is not left waiting.
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
        XFlush(display);
        // A requestor that went away meanwhile is not our error.
        (void)connection->take_error();
    }

    // ---- reading

    struct Chunk {
        Atom type = None;
        std::string bytes;
    };

    // Reads the whole property and deletes it (the True argument); the deletion is what lets a
    // piecewise sender put the next piece. A failed read returns type None, and data in a format
    // other than 8 keeps its type but gives no bytes.
    Chunk take_transfer() {
        Chunk chunk;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, transfer, 0, LONG_MAX / 4, True, AnyPropertyType, &chunk.type, &format,
                               &count, &after, &data) != Success) {
            return chunk;
        }
        if (data && format == 8) chunk.bytes.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        return chunk;
    }

    // The owner's answer for one target: none when it refused it.
    Result<std::optional<Chunk>> convert(Atom target) {
        // Clearing the property first keeps an old value from being taken as this answer.
        XDeleteProperty(display, window, transfer);
        XConvertSelection(display, clipboard, target, transfer, window, CurrentTime);
        XFlush(display);
        auto notified = await(
            [&](const XEvent& event) {
                // Matched on requestor and selection only, not on the target.
                return event.type == SelectionNotify && event.xselection.requestor == window &&
                       event.xselection.selection == clipboard;
            },
            SteadyClock::now() + kAnswerTimeout);
        if (!notified) return err("the clipboard's owner did not answer");
        // A None property means the owner refused this target, which is not an error; get then
        // tries the next target.
        if (notified->xselection.property == None) return std::optional<Chunk>();

        Chunk first = take_transfer();
        // An INCR type means the first value only announced the transfer. Taking it deleted the
        // property, and that starts the piece-by-piece sending.
        if (first.type != incr) return std::optional<Chunk>(std::move(first));

        // Large data comes in pieces: each one is a new value of the property, until an empty one.
        Chunk whole;
        for (;;) {
            auto arrived = await(
                [&](const XEvent& event) {
                    return event.type == PropertyNotify && event.xproperty.window == window &&
                           event.xproperty.atom == transfer && event.xproperty.state == PropertyNewValue;
                },
                SteadyClock::now() + kAnswerTimeout);
            if (!arrived) return err("the clipboard's owner stopped sending");
            Chunk piece = take_transfer();
            // An empty piece ends the transfer.
            if (piece.bytes.empty()) break;
            whole.type = piece.type;
            whole.bytes += piece.bytes;
        }
        return std::optional<Chunk>(std::move(whole));
    }

    Result<std::string> get() {
        // With no owner at all, the answer comes at once, without a conversion round.
        if (XGetSelectionOwner(display, clipboard) == None) return err("the clipboard is empty");
        auto as_utf8 = convert(utf8);
        if (!as_utf8) return as_utf8.failure();
        // The answer counts only when typed UTF8_STRING; a refusal or any other type falls through
        // to STRING.
        if (as_utf8.value() && as_utf8.value()->type == utf8) return std::move(as_utf8.value()->bytes);
        auto as_latin1 = convert(XA_STRING);
        if (!as_latin1) return as_latin1.failure();
        // A Latin-1 answer is turned into UTF-8, so callers always receive UTF-8.
        if (as_latin1.value() && as_latin1.value()->type == XA_STRING) return latin1_to_utf8(as_latin1.value()->bytes);
        return err("the clipboard holds no text");
    }
};

X11Clipboard::X11Clipboard() : impl_(std::make_unique<Impl>()) {}
X11Clipboard::~X11Clipboard() = default;

Status X11Clipboard::set_text(const std::string& text) {
    // The empty string a set returns is dropped, leaving only success or the failure.
    auto done = impl_->submit(true, text);
    if (!done) return done.failure();
    return {};
}

Result<std::string> X11Clipboard::get_text() { return impl_->submit(false, {}); }

}  // namespace fw::gtk
