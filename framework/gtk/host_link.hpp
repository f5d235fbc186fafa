#pragma once
// The host the backend's desktop services report to. The application attaches and detaches it
// from whichever thread builds or ends it; events read it on the main thread.
#include <atomic>
#include <string>

#include "framework/backend.hpp"

namespace fw::gtk {

class HostLink {
public:
    void attach(BackendHost* host) { host_.store(host); }
    BackendHost* get() const { return host_.load(); }

    std::string app_identifier() const {
        BackendHost* host = get();
        return host ? host->app_identifier() : std::string();
    }
    // The name shown to the user; the identifier when the host gives none.
    std::string app_name() const {
        BackendHost* host = get();
        if (!host) return {};
        std::string name = host->app_name();
        return name.empty() ? host->app_identifier() : name;
    }

private:
    std::atomic<BackendHost*> host_{nullptr};
};

}  // namespace fw::gtk
