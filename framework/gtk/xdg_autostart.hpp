#pragma once
// Start at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop
// (~/.config when the variable is unset or not absolute) that runs this program's own file.
// Plain file work, so it runs on the calling thread; one call at a time.
#include <filesystem>
#include <mutex>
#include <string>

#include "framework/desktop.hpp"
#include "host_link.hpp"

namespace fw::gtk {

class XdgAutostart final : public AutostartBackend {
public:
    explicit XdgAutostart(const HostLink& host) : host_(host) {}

    // The entry exists and neither hides itself (Hidden=true) nor is switched off in the
    // desktop's start-up settings (X-GNOME-Autostart-enabled=false).
    Result<bool> is_enabled() override;
    // Writes the entry atomically, mode 0644.
    Status enable() override;
    // Removes the entry; none is fine.
    Status disable() override;

private:
    Result<std::filesystem::path> entry_path() const;
    const HostLink& host_;
    std::mutex mutex_;
};

// The Exec= value that runs `program` with no arguments, quoted by the Desktop Entry
// rules for Exec (and the string escapes of a key file applied on top).
std::string desktop_exec_value(const std::string& program);

}  // namespace fw::gtk
