#pragma once
// The pieces of the in-memory backend behind its public face: one window, the shortcut
// table, the tray icons and the small desktop services. Everything here is guarded by the
// backend's mutex; callbacks into the host run with no lock held.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "framework/headless/headless_backend.hpp"

namespace fw::headless {

// The address a window's page loads first.
std::string initial_page_url(const WebviewUrl& url, const std::string& app_origin);

class HeadlessBackend::Window final : public WindowBackend, public std::enable_shared_from_this<Window> {
public:
    Window(HeadlessBackend* owner, WindowOptions options, std::shared_ptr<HeadlessPage> page, PhysicalPosition position,
           std::uint64_t sequence);

    Status show() override;
    Status hide() override;
    Status close() override;
    Status set_focus() override;
    Status center() override;
    Status set_always_on_top(bool on_top) override;
    Status set_position(PhysicalPosition position) override;
    Status set_size(double width, double height) override;
    Result<PhysicalPosition> outer_position() override;
    Result<bool> is_visible() override;
    Result<bool> is_closable() override;
    Result<PhysicalSize> outer_size() override;
    Result<double> scale_factor() override;
    Result<std::optional<Monitor>> current_monitor() override;
    Status eval(const std::string& script) override;
    Status deliver_event(const std::string& event, const Json& payload) override;
    bool is_closed() const override { return closed_.load(); }

    const std::string& label() const { return label_; }
    std::uint64_t sequence() const { return sequence_; }
    const std::shared_ptr<HeadlessPage>& page() const { return page_; }
    // Fixed at creation, so readable without the lock.
    const NavigationHandler& navigation_handler() const { return record_.options.on_navigation; }
    // Callers hold the backend's mutex for these.
    const WindowRecord& record() const { return record_; }
    void mark_closed_locked();
    void unfocus_locked() { record_.focused = false; }

private:
    // One change: the window must be open and the fault injector must let it pass; `apply`
    // changes the record under the backend's lock and returns the operation log entry.
    Status change(const std::string& operation, const std::function<std::string(WindowRecord&)>& apply);
    // One query, logged as "<operation> <label>".
    template <class T>
    Result<T> query(const std::string& operation, const std::function<T(const WindowRecord&)>& read);
    std::optional<Monitor> monitor_locked() const;
    double scale_locked() const;

    HeadlessBackend* owner_;
    const std::string label_;
    const std::uint64_t sequence_;
    std::shared_ptr<HeadlessPage> page_;
    std::atomic<bool> closed_{false};
    WindowRecord record_;
};

class HeadlessBackend::Shortcuts final : public ShortcutBackend {
public:
    explicit Shortcuts(HeadlessBackend* owner) : owner_(owner) {}
    Status grab(const Shortcut& shortcut) override;
    Status release(const Shortcut& shortcut) override;

    std::vector<Shortcut> grabbed() const;
    bool is_grabbed(const Shortcut& shortcut) const;
    void occupy(const Shortcut& shortcut);

private:
    HeadlessBackend* owner_;
    std::vector<Shortcut> grabbed_;  // in grab order
    std::set<std::string> occupied_;
};

class HeadlessBackend::Tray final : public TrayBackend {
public:
    explicit Tray(HeadlessBackend* owner) : owner_(owner) {}
    Status create(const TrayIconOptions& options) override;
    bool exists(const std::string& id) const override;
    Status set_menu(const std::string& id, const Menu& menu) override;
    Status set_tooltip(const std::string& id, const std::string& tooltip) override;

    std::optional<TrayRecord> record(const std::string& id) const;
    // A click on an item: only an enabled item of the current menu can be clicked; a check
    // item flips its mark as a native menu does. False when nothing was clicked.
    bool click(const std::string& tray_id, const std::string& item_id);

private:
    HeadlessBackend* owner_;
    std::map<std::string, TrayRecord> icons_;
};

class HeadlessBackend::Desktop final : public NotificationBackend,
                                       public AutostartBackend,
                                       public DialogBackend,
                                       public UrlLauncher {
public:
    explicit Desktop(HeadlessBackend* owner) : owner_(owner) {}
    // NotificationBackend
    Status show(const std::string& title, const std::string& body) override;
    // AutostartBackend
    Result<bool> is_enabled() override;
    Status enable() override;
    Status disable() override;
    // DialogBackend
    using DialogBackend::ask;
    Result<bool> ask(const Question& question) override;
    // UrlLauncher
    Status launch(const std::string& url) override;

    std::vector<Notification> notifications() const;
    bool autostart() const;
    void set_autostart(bool enabled);
    void queue_answer(bool yes);
    std::vector<std::string> urls() const;
    std::vector<Question> questions() const;

private:
    HeadlessBackend* owner_;
    std::vector<Notification> notifications_;
    bool autostart_ = false;
    std::deque<bool> answers_;
    std::vector<Question> questions_;
    std::vector<std::string> urls_;
};

}  // namespace fw::headless
