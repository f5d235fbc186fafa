#pragma once
// A running headless application for the settings, credential, tray and diagnostic tests:
// real store files in a temporary folder, AppState and AuthState managed (the token key in a
// key file there, no D-Bus), a "dashboard" page that hears every event, an optional tray
// icon "main", and a memory sink at trace level.
#include "support/file_text.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_test_env.hpp"
#include "support/test_app.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "commands/auth.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/log.hpp"
#include "services/token_protection.hpp"
#include "state/app_state.hpp"
#include "commands/tray_refresh.hpp"
#include "shell/tray_menu.hpp"

namespace tavrin::test {

class SettingsTempDir : public TempDir {
public:
    SettingsTempDir() : TempDir("tavrin-settings") {}
};

struct SettingsAppOptions {
    bool with_tray = true;
    std::vector<std::string> devices;
    // Files written into the store folder before the application starts.
    std::vector<std::pair<std::string, std::string>> files;
    // The token key file, relative to the store folder.
    std::string key_file = services::kTokenKeyFileName;

    SettingsAppOptions& file(std::string name, std::string bytes) {
        files.emplace_back(std::move(name), std::move(bytes));
        return *this;
    }
    SettingsAppOptions& device_names(std::vector<std::string> names) {
        devices = std::move(names);
        return *this;
    }
    SettingsAppOptions& without_tray() {
        with_tray = false;
        return *this;
    }
    SettingsAppOptions& key_at(std::string relative) {
        key_file = std::move(relative);
        return *this;
    }
};

class SettingsApp {
public:
    explicit SettingsApp(SettingsAppOptions options = {}) : app_(app_options(options)) {
        app_state_ = state::AppState::create();
        key_path_ = store_dir() / options.key_file;
        auto keys = std::make_shared<services::FileTokenKeySource>(key_path_);
        auth_ = std::make_shared<commands::AuthState>(std::make_shared<services::TokenProtector>(keys));
        devices_ = std::make_shared<InputDeviceNames>();
        auto names = options.devices;
        devices_->list = [names] { return names; };
        handle().manage(app_state_);
        handle().manage(auth_);
        handle().manage(std::make_shared<commands::TrayMenuRebuilder>(commands::TrayMenuRebuilder{update_tray_menu}));
        handle().manage(devices_);

        if (options.with_tray) {
            fw::TrayIconOptions tray;
            tray.id = kMainTrayId;
            tray.tooltip = "Tavrin";
            if (auto created = handle().tray().create(tray); !created) throw std::runtime_error(created.error());
        }
        backend().oplog().clear();
    }

    fw::AppHandle handle() const { return app_.handle(); }
    fw::headless::HeadlessBackend& backend() { return app_.backend(); }
    fw::headless::HeadlessRunner& runner() { return app_.runner(); }
    state::AppState& app_state() { return *app_state_; }
    commands::AuthState& auth() { return *auth_; }

    std::filesystem::path store_dir() const { return app_.store_dir(); }
    std::filesystem::path store_file(const std::string& name) const { return handle().stores().path_for(name); }
    const std::filesystem::path& key_path() const { return key_path_; }

    std::vector<std::string> oplog() { return backend().oplog().entries(); }
    // Every event the pages heard with this name, once the main queue has drained.
    std::vector<fw::Json> events(const std::string& name) { return app_.events("dashboard", name); }
    fw::Menu tray_menu() {
        auto icon = backend().tray_icon(kMainTrayId);
        return icon ? icon->menu : fw::Menu{};
    }

private:
    static TestAppOptions app_options(const SettingsAppOptions& options) {
        TestAppOptions app;
        app.folder_prefix = "tavrin-settings";
        app.identifier = "com.tavrin.settingstest";
        app.name = "Settings Test";
        app.windows = {"dashboard"};
        app.files = options.files;
        return app;
    }

    TestApp app_;
    std::filesystem::path key_path_;
    std::shared_ptr<state::AppState> app_state_;
    std::shared_ptr<commands::AuthState> auth_;
    std::shared_ptr<InputDeviceNames> devices_;
};

inline int count_of(const std::vector<std::string>& entries, const std::string& entry) {
    int n = 0;
    for (const auto& e : entries) n += e == entry ? 1 : 0;
    return n;
}

}  // namespace tavrin::test
