// One in-memory window: its record, its page, and the operations on it.
#include <cmath>

#include "headless_parts.hpp"

namespace fw::headless {

namespace {

// The rectangle is half-open: a monitor at x 0 with width 1920 contains x 1919 but not 1920. The
// edges are summed in 64 bits so that a large position plus a width cannot overflow.
bool contains(const Monitor& monitor, PhysicalPosition point) {
    const auto right = static_cast<std::int64_t>(monitor.position.x) + monitor.size.width;
    const auto bottom = static_cast<std::int64_t>(monitor.position.y) + monitor.size.height;
    return point.x >= monitor.position.x && point.x < right && point.y >= monitor.position.y && point.y < bottom;
}

// Negative logical sizes clamp to 0, and the result is rounded to the nearest integer: 800 at
// scale 1.25 gives 1000, and 100.3 at 1.5 gives 150.45, which rounds to 150.
std::uint32_t scaled(double logical, double scale) {
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical) * scale));
}

}  // namespace

HeadlessBackend::Window::Window(HeadlessBackend* owner, WindowOptions options, std::shared_ptr<HeadlessPage> page,
                                PhysicalPosition position, std::uint64_t sequence)
    : owner_(owner), label_(options.label), sequence_(sequence), page_(std::move(page)) {
    record_.visible = options.visible;
    // Only a shown window can hold the keyboard focus.
    record_.focused = options.visible && options.focused && options.focusable;
    record_.always_on_top = options.always_on_top;
    record_.position = position;
    // Pages do not run scripts here; what would have run is kept for the tests.
    record_.evaluated_scripts = options.initialization_scripts;
    // Moved last, because the lines above still read from options.
    record_.options = std::move(options);
}

// The caller holds the backend's mutex. The atomic closed_ is set too, so checks made without the
// lock see it.
void HeadlessBackend::Window::mark_closed_locked() {
    closed_ = true;
    record_.closed = true;
    record_.visible = false;
    record_.focused = false;
}

Status HeadlessBackend::Window::change(const std::string& operation,
                                       const std::function<std::string(WindowRecord&)>& apply) {
    // The first check keeps a closed window from using up an injected fault. The second, under the
    // lock, catches a close that happened in between.
    if (closed_) return err(kWindowNotFound);
    if (auto injected = owner_->faults_.take(operation, label_)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    if (closed_) return err(kWindowNotFound);
    owner_->oplog_.record(apply(record_));
    return {};
}

template <class T>
Result<T> HeadlessBackend::Window::query(const std::string& operation,
                                         const std::function<T(const WindowRecord&)>& read) {
    // When queries must run on the main thread, a call from any other thread is re-run there and
    // waited for. The nested call sees on_main_thread as true and takes the direct path,
    // overwriting the default kWindowNotFound.
    if (owner_->window_queries_on_main() && !owner_->on_main_thread()) {
        Result<T> answer = err(kWindowNotFound);
        owner_->run_on_main([&] { answer = query(operation, read); });
        return answer;
    }
    if (closed_) return err(kWindowNotFound);
    if (auto injected = owner_->faults_.take(operation, label_)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    if (closed_) return err(kWindowNotFound);
    owner_->oplog_.record(operation + " " + label_);
    return read(record_);
}

// Chooses the first monitor that contains the window's top-left corner, or else the first monitor.
// It returns nullopt only when there are no monitors. The caller holds the backend's mutex, since
// monitors_ belongs to the backend.
std::optional<Monitor> HeadlessBackend::Window::monitor_locked() const {
    const auto& monitors = owner_->monitors_;
    for (const auto& monitor : monitors) {
        if (contains(monitor, record_.position)) return monitor;
    }
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

// With no monitors the scale is 1.0.
double HeadlessBackend::Window::scale_locked() const {
    auto monitor = monitor_locked();
    return monitor ? monitor->scale_factor : 1.0;
}

Status HeadlessBackend::Window::show() {
    return change("window.show", [&](WindowRecord& record) {
        record.visible = true;
        return "window.show " + label_;
    });
}

Status HeadlessBackend::Window::hide() {
    return change("window.hide", [&](WindowRecord& record) {
        // Hiding also drops the focus; show does not give it back.
        record.visible = false;
        record.focused = false;
        return "window.hide " + label_;
    });
}

Status HeadlessBackend::Window::close() {
    // The table may hold the last reference; keep this window alive to the end of the call.
    auto self = shared_from_this();
    if (closed_) return err(kWindowNotFound);
    if (auto injected = owner_->faults_.take("window.close", label_)) return err(*injected);
    {
        std::lock_guard lock(owner_->mutex_);
        if (closed_) return err(kWindowNotFound);
        mark_closed_locked();
        auto it = owner_->windows_.find(label_);
        // The entry is erased only if it is this window, so a newer window under the same label
        // stays in the table.
        if (it != owner_->windows_.end() && it->second.get() == this) owner_->windows_.erase(it);
        owner_->oplog_.record("window.close " + label_);
    }
    // The host is told after the lock is released.
    if (owner_->host_) owner_->host_->window_destroyed(label_);
    return {};
}

Status HeadlessBackend::Window::set_focus() {
    return change("window.focus", [&](WindowRecord& record) {
        // As on a desktop: a window that never takes the focus leaves it where it is.
        if (!record.options.focusable) return "window.focus " + label_ + " refused";
        // Only windows in the table are unfocused; closed windows have already been removed from
        // it.
        for (auto& [label, other] : owner_->windows_) {
            if (other.get() != this) other->unfocus_locked();
        }
        record.focused = true;
        return "window.focus " + label_;
    });
}

Status HeadlessBackend::Window::center() {
    return change("window.center", [&](WindowRecord& record) {
        // With a monitor at 0,0 of 1920x1080 at scale 1 and a window of 800x600, the position
        // becomes (560, 240). With no monitor the position is unchanged, but the call is still
        // logged.
        if (auto monitor = monitor_locked()) {
            const double scale = monitor->scale_factor;
            const auto width = static_cast<std::int64_t>(scaled(record.options.width, scale));
            const auto height = static_cast<std::int64_t>(scaled(record.options.height, scale));
            record.position = {
                static_cast<std::int32_t>(monitor->position.x +
                                          (static_cast<std::int64_t>(monitor->size.width) - width) / 2),
                static_cast<std::int32_t>(monitor->position.y +
                                          (static_cast<std::int64_t>(monitor->size.height) - height) / 2)};
        }
        return "window.center " + label_;
    });
}

Status HeadlessBackend::Window::set_always_on_top(bool on_top) {
    return change("window.set_always_on_top", [&](WindowRecord& record) {
        record.always_on_top = on_top;
        return "window.set_always_on_top " + label_ + (on_top ? " true" : " false");
    });
}

Status HeadlessBackend::Window::set_position(PhysicalPosition position) {
    return change("window.set_position", [&](WindowRecord& record) {
        record.position = position;
        return "window.set_position " + label_ + " " + std::to_string(position.x) + "," + std::to_string(position.y);
    });
}

Status HeadlessBackend::Window::set_size(double width, double height) {
    return change("window.set_size", [&](WindowRecord& record) {
        // Sizes are stored as logical values in the options; outer_size scales them by the current
        // monitor's scale. The log rounds them, so 800.4 by 600 is logged as "800x600".
        record.options.width = width;
        record.options.height = height;
        return "window.set_size " + label_ + " " + std::to_string(std::lround(width)) + "x" +
               std::to_string(std::lround(height));
    });
}

Result<PhysicalPosition> HeadlessBackend::Window::outer_position() {
    return query<PhysicalPosition>("window.outer_position", [](const WindowRecord& record) { return record.position; });
}

Result<bool> HeadlessBackend::Window::is_visible() {
    return query<bool>("window.is_visible", [](const WindowRecord& record) { return record.visible; });
}

Result<bool> HeadlessBackend::Window::is_closable() {
    return query<bool>("window.is_closable", [](const WindowRecord& record) { return record.options.closable; });
}

Result<PhysicalSize> HeadlessBackend::Window::outer_size() {
    return query<PhysicalSize>("window.outer_size", [&](const WindowRecord& record) {
        const double scale = scale_locked();
        // 800x600 on a monitor with scale 2 gives 1600x1200, and moving the window to another
        // monitor can change the result.
        return PhysicalSize{scaled(record.options.width, scale), scaled(record.options.height, scale)};
    });
}

Result<double> HeadlessBackend::Window::scale_factor() {
    return query<double>("window.scale_factor", [&](const WindowRecord&) { return scale_locked(); });
}

Result<std::optional<Monitor>> HeadlessBackend::Window::current_monitor() {
    return query<std::optional<Monitor>>("window.current_monitor",
                                         [&](const WindowRecord&) { return monitor_locked(); });
}

Status HeadlessBackend::Window::eval(const std::string& script) {
    return change("window.eval", [&](WindowRecord& record) {
        // Scripts are appended after the initialization scripts copied at creation; nothing runs
        // them.
        record.evaluated_scripts.push_back(script);
        return "window.eval " + label_;
    });
}

Status HeadlessBackend::Window::deliver_event(const std::string& event, const Json& payload) {
    // Delivery asks no fault injector, writes nothing to the operation log and does not take the
    // backend's mutex; only a closed window is refused.
    if (closed_.load()) return err(kWindowNotFound);
    page_->deliver(event, payload);
    return {};
}

}  // namespace fw::headless
