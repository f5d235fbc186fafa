#include "commands/reset.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands/auth.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/plugins.hpp"
#include "framework/store.hpp"
#include "services/system_tool.hpp"
#include "utils/web_view_folders.hpp"

namespace tavrin::commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "tavrin_app_lib::commands::reset";
constexpr const char* kRegistryTool = "reg";
constexpr const char* kRegistryKeyPrefix = "HKCU\\Software\\";

// The identifier names folders and the registry key below which everything is deleted, so it
// must be one plain name: an empty one (or "..") would widen the deletion to the parent.
bool is_plain_name(const std::string& identifier) {
    if (identifier.empty() || identifier == "." || identifier == "..") return false;
    return identifier.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    return !error && fs::exists(status);
}

fs::path resolved_form(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// True when `outer` is `inner` or one of the folders above it.
bool contains_or_equals(const fs::path& outer, const fs::path& inner) {
    const fs::path a = resolved_form(outer);
    const fs::path b = resolved_form(inner);
    auto a_end = a.end();
    if (a_end != a.begin() && std::prev(a_end)->empty()) --a_end;  // a trailing "/"
    return std::mismatch(a.begin(), a_end, b.begin(), b.end()).first == a_end;
}

class ResetSteps {
public:
    ResetSteps(fw::AppHandle& app, services::SystemTool& tool)
        : app_(app), tool_(tool), identifier_(app.context().identifier), usable_(is_plain_name(identifier_)) {
        // The credentials live in the store folder; no removal may reach it, whatever the
        // environment makes of the other folders.
        kept_.push_back(app_.stores().path_for(kAuthStoreName).parent_path());
        if (auto data = app_.paths().app_data_dir()) kept_.push_back(data.value());
    }

    ResetResult run() {
        bool settings_cleared = false;
        {
            SettingsWriteGuard guard(app_);
            settings_cleared = clear_store(kSettingsStoreName, open_settings_store(app_), "Settings store",
                                           "Failed to save cleared settings store: ");
        }
        (void)clear_store(kTranscriptionsStoreName, app_.stores().open(kTranscriptionsStoreName),
                          "Transcriptions store", "Failed to save cleared transcriptions store: ");
        remove_folder(in_folder(app_.paths().app_data_dir(), "stores"), "Stores directory",
                      "Failed to delete stores directory: ");
        remove_folder(in_folder(app_.paths().app_data_dir(), "recordings"), "Audio recordings",
                      "Failed to delete recordings directory: ");
        remove_file(in_folder(app_.paths().app_data_dir(), "secure.dat"), "Secure storage (API keys)",
                    "Failed to remove secure storage: ");
        remove_folder(folder(app_.paths().app_cache_dir()), "Cache directory", "Failed to clear cache: ");
        delete_registry_key();
        remove_folder(folder(app_.paths().app_log_dir()), "Application logs", "Failed to clear logs: ");
        // The logger still holds the removed day's file: it starts a fresh one, so the records
        // of the rest of the run, this reset's own included, are kept.
        fw::plugins::reopen_log_files();
        // The web views' own stored data (local storage); their cache went with the cache folder.
        remove_folder(folder(utils::web_view_data_dir(app_.paths())), "WebView2 cache",
                      "Failed to clear WebView2 cache: ");
        result_.cleared_items.emplace_back("System permissions (N/A on Windows)");
        result_.cleared_items.emplace_back("Runtime state");
        // The pages' copies of the record would otherwise bring the cleared settings back.
        if (settings_cleared) announce_settings_changed(app_);
        if (auto emitted = app_.emit(kAppResetEvent, nullptr); !emitted) {
            result_.errors.push_back("Failed to emit reset event: " + emitted.error());
        }
        result_.success = result_.errors.empty();
        return std::move(result_);
    }

private:
    // A folder that cannot be resolved (or an identifier unfit for a path) skips its step.
    std::optional<fs::path> folder(const fw::Result<fs::path>& resolved) const {
        if (!usable_ || !resolved) return std::nullopt;
        return resolved.value();
    }
    std::optional<fs::path> in_folder(const fw::Result<fs::path>& base, const std::string& name) const {
        auto resolved = folder(base);
        if (!resolved) return std::nullopt;
        return *resolved / name;
    }

    // True when the store's content may have changed: cleared (saved or not), or its damaged
    // file removed.
    bool clear_store(const std::string& name, const fw::Result<std::shared_ptr<fw::Store>>& opened, const char* label,
                     const std::string& failure) {
        if (!opened) {
            // A damaged file is set aside at its first open, and its store then fails for the rest
            // of the run from memory: with the file gone, fresh caches open it empty.
            const fs::path path = app_.stores().path_for(name);
            if (!path_exists(path)) {
                app_.stores().forget_all();
                result_.cleared_items.emplace_back(label);
                return true;
            }
            return remove_damaged_store(path, opened.error(), label, failure);
        }
        auto& store = *opened.value();
        store.clear();
        if (auto saved = store.save(); !saved) {
            result_.errors.push_back(failure + saved.error());
            return true;
        }
        result_.cleared_items.emplace_back(label);
        return true;
    }

    bool remove_damaged_store(const fs::path& path, const std::string& open_error, const char* label,
                              const std::string& failure) {
        fw::log::warn(kLogTarget, "Removing store file that cannot be opened: {} ({})", path.string(), open_error);
        std::error_code error;
        if (!fs::remove(path, error) || error) {
            result_.errors.push_back(failure + (error ? error.message() : std::string("not removed")));
            return false;
        }
        result_.cleared_items.emplace_back(label);
        return true;
    }

    bool holds_kept_data(const fs::path& path) const {
        return std::any_of(kept_.begin(), kept_.end(),
                           [&](const fs::path& kept) { return contains_or_equals(path, kept); });
    }

    void remove_folder(const std::optional<fs::path>& path, const char* label, const std::string& failure) {
        if (!path || holds_kept_data(*path) || !path_exists(*path)) return;
        std::error_code error;
        fs::remove_all(*path, error);
        if (error) {
            result_.errors.push_back(failure + error.message());
            return;
        }
        result_.cleared_items.emplace_back(label);
    }

    // A file only: unlike remove, unlink refuses a folder of that name.
    void remove_file(const std::optional<fs::path>& path, const char* label, const std::string& failure) {
        if (!path || !path_exists(*path)) return;
        if (::unlink(path->c_str()) != 0) {
            result_.errors.push_back(failure + std::error_code(errno, std::system_category()).message());
            return;
        }
        result_.cleared_items.emplace_back(label);
    }

    // Where the tool does not exist (or cannot start), or the key is already gone, nothing
    // is reported either way.
    void delete_registry_key() {
        if (!usable_) return;
        auto ran = tool_.run(kRegistryTool, {"delete", kRegistryKeyPrefix + identifier_, "/f"});
        if (ran && ran.value() == 0) result_.cleared_items.emplace_back("Registry settings");
    }

    fw::AppHandle& app_;
    services::SystemTool& tool_;
    const std::string identifier_;
    const bool usable_;
    std::vector<fs::path> kept_;
    ResetResult result_;
};

}  // namespace

fw::Json reset_result_to_json(const ResetResult& result) {
    fw::Json json = fw::Json::object();
    json["success"] = result.success;
    json["errors"] = result.errors;
    json["cleared_items"] = result.cleared_items;
    return json;
}

ResetResult reset_app_data(fw::AppHandle& app) {
    services::ProcessSystemTool tool;
    return reset_app_data(app, tool);
}

ResetResult reset_app_data(fw::AppHandle& app, services::SystemTool& tool) {
    fw::log::info(kLogTarget, "Starting app data reset");
    ResetResult result = ResetSteps(app, tool).run();
    if (!result.errors.empty()) {
        fw::log::warn(kLogTarget, "App data reset completed with {} errors", result.errors.size());
    } else {
        fw::log::info(kLogTarget, "App data reset completed successfully");
    }
    return result;
}

}  // namespace tavrin::commands
