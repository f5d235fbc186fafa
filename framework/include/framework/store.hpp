#pragma once
// Named JSON key-value stores, one shared instance per name per process, written
// atomically (temp file, fsync, rename) with mode 0600. Only regular files are read, and never
// with a wait: anything else under a store's name is damaged.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace fw {

// The kinds of store failure a caller tells apart (see result.hpp).
enum class StoreErrc {
    // The file is there but cannot be read (its permissions): it is no first launch.
    Unreadable = 1,
};
constexpr const char* error_domain(StoreErrc) { return "fw::store"; }
constexpr const char* error_name(StoreErrc code) {
    return code == StoreErrc::Unreadable ? "unreadable" : "unknown";
}
inline std::error_code make_error_code(StoreErrc code) noexcept { return error_code_of(code); }

}  // namespace fw

template <>
struct std::is_error_code_enum<fw::StoreErrc> : std::true_type {};

namespace fw {

enum class DamagedFilePolicy {
    FailToOpen,  // the open that finds a damaged file (see store.cpp) fails; once the file is set
                 // aside the store opens as a missing file does (one that cannot be moved aside
                 // fails every open of the run)
    OpenEmpty,   // a damaged file is moved aside and the store opens empty
};

// A store file that is there but cannot be read: told once per store and run.
struct UnreadableStore {
    std::string name;
    std::filesystem::path path;
    std::string reason;
};

// Saving (and StoreManager::open) is virtual so that the headless backend, which stands for a
// whole desktop in tests, can make it fail on demand.
class Store {
public:
    Store(std::string name, std::filesystem::path path, Json::object_t entries);
    virtual ~Store() = default;

    std::optional<Json> get(const std::string& key) const;
    bool has(const std::string& key) const;
    void set(const std::string& key, Json value);
    bool remove(const std::string& key);
    void clear();
    std::vector<std::string> keys() const;
    Json entries() const;
    virtual Status save();

    const std::string& name() const { return name_; }
    const std::filesystem::path& path() const { return path_; }
    // A store opened empty from a file it could not read never writes over that file: every
    // save fails with this reason.
    void keep_file_untouched(std::string reason);

private:
    std::string name_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    Json entries_;
    std::optional<std::string> untouched_file_;
};

class StoreManager {
public:
    explicit StoreManager(std::filesystem::path directory);
    virtual ~StoreManager() = default;

    void set_policy(const std::string& name, DamagedFilePolicy policy);
    // The store's file and its set-aside copies are the user's alone (0600): a file found
    // with wider permissions is narrowed when it is opened.
    void keep_private(const std::string& name);
    // Hears each store whose file cannot be read, once per store; the ones found before it was
    // set are told at once. Called with no lock of the manager's held.
    void on_unreadable(std::function<void(const UnreadableStore&)> listener);
    // The shared instance of the store `name`, loading its file on first open. A file that is
    // there but cannot be read fails a FailToOpen store with Errc::StoreUnreadable (each open
    // tries again) and opens an OpenEmpty store empty, never to be saved over.
    virtual Result<std::shared_ptr<Store>> open(const std::string& name);
    // Drops the cached instances and damage, so the next open reads the files again.
    void forget_all();
    std::filesystem::path path_for(const std::string& name) const;

protected:
    // The instance a first open makes (called under the manager's lock).
    virtual std::shared_ptr<Store> make_store(std::string name, std::filesystem::path path, Json::object_t entries);

private:
    Result<std::shared_ptr<Store>> open_under_lock(const std::string& name, std::optional<UnreadableStore>& unreadable);
    void tell_unreadable(const UnreadableStore& found);

    std::filesystem::path directory_;
    std::mutex mutex_;
    std::map<std::string, DamagedFilePolicy> policies_;
    std::set<std::string> private_;
    std::map<std::string, std::shared_ptr<Store>> open_;
    std::mutex unreadable_mutex_;
    std::function<void(const UnreadableStore&)> unreadable_listener_;
    std::map<std::string, UnreadableStore> unreadable_told_;
};

// How many set-aside copies of a store's damaged file are kept (the newest).
inline constexpr std::size_t kKeptDamagedCopies = 3;

// Writes a file whole or not at all: temp file beside it, fsync, rename.
Status write_file_atomically(const std::filesystem::path& path, const std::string& contents,
                             std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);

}  // namespace fw
