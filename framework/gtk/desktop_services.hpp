#pragma once
// The desktop services of the gtk backend that are not windows.
#include <memory>
#include <string>

#include "framework/desktop.hpp"
#include "framework/shortcut.hpp"
#include "framework/tray.hpp"
#include "main_thread.hpp"

namespace fw::gtk {

inline constexpr const char* kNotSupportedYet = "not supported by this backend yet";

class UnsupportedShortcuts final : public ShortcutBackend {
public:
    Status grab(const Shortcut&) override { return err(kNotSupportedYet); }
    Status release(const Shortcut&) override { return err(kNotSupportedYet); }
};

class UnsupportedTray final : public TrayBackend {
public:
    Status create(const TrayIconOptions&) override { return err(kNotSupportedYet); }
    bool exists(const std::string&) const override { return false; }
    Status set_menu(const std::string&, const Menu&) override { return err(kNotSupportedYet); }
    Status set_tooltip(const std::string&, const std::string&) override { return err(kNotSupportedYet); }
};

class UnsupportedNotifications final : public NotificationBackend {
public:
    Status show(const std::string&, const std::string&) override { return err(kNotSupportedYet); }
};

class UnsupportedAutostart final : public AutostartBackend {
public:
    Result<bool> is_enabled() override { return err(kNotSupportedYet); }
    Status enable() override { return err(kNotSupportedYet); }
    Status disable() override { return err(kNotSupportedYet); }
};

// A modal yes/no message dialog, on the main thread; callers elsewhere wait for the answer.
class QuestionDialogs final : public DialogBackend {
public:
    QuestionDialogs(std::shared_ptr<MainThread> main, bool display) : main_(std::move(main)), display_(display) {}
    Result<bool> ask(const std::string& title, const std::string& message) override;

private:
    std::shared_ptr<MainThread> main_;
    bool display_;
};

// Hands an address to xdg-open as an argument vector; no shell is involved.
class XdgUrlLauncher final : public UrlLauncher {
public:
    Status launch(const std::string& url) override;
};

}  // namespace fw::gtk
