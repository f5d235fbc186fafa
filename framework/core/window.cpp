/*
 * Window is a handle holding weak references to its backend and to the app, so between calls it
 * keeps neither alive. Each operation resolves the backend through live(), which treats an expired
 * or closed backend as gone. It then forwards the call, or returns kWindowNotFound. The logical
 * set_position converts with the backend's current scale factor, and emit goes through the app,
 * while emit_to_page delivers to this window's page only.
 */
#include "framework/window.hpp"

#include <cmath>

#include "app_core.hpp"

namespace fw {

// The returned shared_ptr keeps the backend object alive for the rest of the calling method.
std::shared_ptr<WindowBackend> Window::live() const {
    auto backend = backend_.lock();
    if (!backend || backend->is_closed()) return nullptr;
    return backend;
}

bool Window::exists() const { return live() != nullptr; }

Status Window::show() const {
    auto w = live();
    return w ? w->show() : err(kWindowNotFound);
}

Status Window::hide() const {
    auto w = live();
    return w ? w->hide() : err(kWindowNotFound);
}

Status Window::close() const {
    auto w = live();
    return w ? w->close() : err(kWindowNotFound);
}

Status Window::set_focus() const {
    auto w = live();
    return w ? w->set_focus() : err(kWindowNotFound);
}

Status Window::center() const {
    auto w = live();
    return w ? w->center() : err(kWindowNotFound);
}

Status Window::set_always_on_top(bool on_top) const {
    auto w = live();
    return w ? w->set_always_on_top(on_top) : err(kWindowNotFound);
}

Status Window::set_position(PhysicalPosition position) const {
    auto w = live();
    return w ? w->set_position(position) : err(kWindowNotFound);
}

Status Window::set_position(LogicalPosition position) const {
    auto w = live();
    if (!w) return err(kWindowNotFound);
    auto scale = w->scale_factor();
    if (!scale) return scale.failure();
    const double factor = scale.value();
    return w->set_position(PhysicalPosition{static_cast<std::int32_t>(std::lround(position.x * factor)),
                                            static_cast<std::int32_t>(std::lround(position.y * factor))});
}

Status Window::set_size(double width, double height) const {
    auto w = live();
    return w ? w->set_size(width, height) : err(kWindowNotFound);
}

Result<PhysicalPosition> Window::outer_position() const {
    auto w = live();
    if (!w) return err(kWindowNotFound);
    return w->outer_position();
}

Result<bool> Window::is_visible() const {
    auto w = live();
    if (!w) return err(kWindowNotFound);
    return w->is_visible();
}

Result<bool> Window::is_closable() const {
    auto w = live();
    if (!w) return err(kWindowNotFound);
    return w->is_closable();
}

Result<PhysicalSize> Window::outer_size() const {
    auto w = live();
    if (!w) return err(kWindowNotFound);
    return w->outer_size();
}

Result<double> Window::scale_factor() const {
    auto w = live();
    if (!w) return err(kWindowNotFound);
    return w->scale_factor();
}

Result<std::optional<Monitor>> Window::current_monitor() const {
    auto w = live();
    if (!w) return err(kWindowNotFound);
    return w->current_monitor();
}

Status Window::eval(const std::string& script) const {
    auto w = live();
    return w ? w->eval(script) : err(kWindowNotFound);
}

// Needs both the window to be live and the app to still exist; the event goes to the app's emit,
// not to this window's page as it does in emit_to_page.
Status Window::emit(const std::string& event, const Json& payload) const {
    auto app = app_.lock();
    if (!live() || !app) return err(kWindowNotFound);
    return app->emit(event, payload);
}

Status Window::emit_to_page(const std::string& event, const Json& payload) const {
    auto w = live();
    return w ? w->deliver_event(event, payload) : err(kWindowNotFound);
}

}  // namespace fw
