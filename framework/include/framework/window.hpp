#pragma once
// Windows by label. A `Window` is a reference: once its window is closed every operation
// on it fails with "window not found" and `exists` answers false.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace fw {

inline constexpr const char* kWindowNotFound = "window not found";

struct LogicalPosition {
    double x = 0;
    double y = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

// What a web view shows: a page of the embedded assets, or an outside address.
struct WebviewUrl {
    enum class Kind { App, External };
    Kind kind = Kind::App;
    std::string value;  // asset path ("index.html") or absolute URL
    static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
    static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// Answers whether the web view may navigate to the URL; also gates the first load.
using NavigationHandler = std::function<bool(const std::string& url)>;
// Asked about a navigation the user started (a click, not a script or a redirect) that the
// window does not take: a refused top-level navigation or a link to a new window. True
// opens the URL with the desktop's handler instead.
using ExternalLinkHandler = std::function<bool(const std::string& url)>;

struct WindowOptions {
    std::string label;
    WebviewUrl url;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<LogicalPosition> position;
    bool center = false;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool visible = true;
    bool focused = true;
    // False: the window never takes the keyboard focus, neither when shown nor when clicked
    // (a floating widget over the application the user types in).
    bool focusable = true;
    // Shown on every workspace (sticky).
    bool visible_on_all_workspaces = false;
    bool shadow = true;
    // Excluded from screen capture where the platform can do that; X11 cannot, so there it
    // has no effect.
    bool content_protected = false;
    std::vector<std::string> initialization_scripts;
    NavigationHandler on_navigation;
    ExternalLinkHandler open_externally;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

// What a backend implements per window. Calls may come from any thread; the backend
// posts them to its main thread as needed.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status close() = 0;
    virtual Status set_focus() = 0;
    virtual Status center() = 0;
    virtual Status set_always_on_top(bool on_top) = 0;
    virtual Status set_position(PhysicalPosition position) = 0;
    // The inner size in logical pixels; a window the user may not resize keeps the new size.
    virtual Status set_size(double width, double height) = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_closable() = 0;
    virtual Result<PhysicalSize> outer_size() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    virtual Status eval(const std::string& script) = 0;
    // Hands an event to this window's page alone (a page's channel).
    virtual Status deliver_event(const std::string& event, const Json& payload) = 0;
    virtual bool is_closed() const = 0;
};

class AppCore;

class Window {
public:
    Window() = default;
    Window(std::string label, std::weak_ptr<WindowBackend> backend, std::weak_ptr<AppCore> app)
        : label_(std::move(label)), backend_(std::move(backend)), app_(std::move(app)) {}

    const std::string& label() const { return label_; }
    // Two references to the same window (not merely the same label: a re-created window with
    // that label is another one).
    bool same_window(const Window& other) const {
        return !backend_.owner_before(other.backend_) && !other.backend_.owner_before(backend_);
    }
    // False once the window was closed: the reference is stale.
    bool exists() const;

    Status show() const;
    Status hide() const;
    Status close() const;
    Status set_focus() const;
    Status center() const;
    Status set_always_on_top(bool on_top) const;
    Status set_position(PhysicalPosition position) const;
    Status set_position(LogicalPosition position) const;
    Status set_size(double width, double height) const;
    Result<PhysicalPosition> outer_position() const;
    Result<bool> is_visible() const;
    Result<bool> is_closable() const;
    Result<PhysicalSize> outer_size() const;
    Result<double> scale_factor() const;
    Result<std::optional<Monitor>> current_monitor() const;
    Status eval(const std::string& script) const;
    // Emits through this window: the window must exist; the event reaches every page.
    Status emit(const std::string& event, const Json& payload) const;
    // Delivers to this window's page only; no other page hears it.
    Status emit_to_page(const std::string& event, const Json& payload) const;

private:
    std::shared_ptr<WindowBackend> live() const;
    std::string label_;
    std::weak_ptr<WindowBackend> backend_;
    std::weak_ptr<AppCore> app_;
};

}  // namespace fw
