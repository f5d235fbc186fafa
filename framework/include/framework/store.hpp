#pragma once
// Named JSON key-value stores, one shared instance per name per process, written
// atomically (temp file, fsync, rename) with mode 0600.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/diagnostics.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace fw {

enum class DamagedFilePolicy {
    FailToOpen,  // a file that is not a JSON object makes open fail; the file is left as it is
    OpenEmpty,   // such a file opens as an empty store (the next save replaces it)
};

class Store {
public:
    Store(std::string name, std::filesystem::path path, Json::object_t entries, FaultInjector* faults);

    std::optional<Json> get(const std::string& key) const;
    bool has(const std::string& key) const;
    void set(const std::string& key, Json value);
    bool remove(const std::string& key);
    void clear();
    std::vector<std::string> keys() const;
    Json entries() const;
    Status save();

    const std::string& name() const { return name_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::string name_;
    std::filesystem::path path_;
    FaultInjector* faults_;
    mutable std::mutex mutex_;
    Json entries_;
};

class StoreManager {
public:
    StoreManager(std::filesystem::path directory, FaultInjector* faults = nullptr);

    void set_policy(const std::string& name, DamagedFilePolicy policy);
    // The shared instance of the store `name`, loading its file on first open.
    Result<std::shared_ptr<Store>> open(const std::string& name);
    // Drops the cached instances so the next open reads the files again.
    void forget_all();
    std::filesystem::path path_for(const std::string& name) const;

private:
    std::filesystem::path directory_;
    FaultInjector* faults_;
    std::mutex mutex_;
    std::map<std::string, DamagedFilePolicy> policies_;
    std::map<std::string, std::shared_ptr<Store>> open_;
};

// Writes a file whole or not at all: temp file beside it, fsync, rename.
Status write_file_atomically(const std::filesystem::path& path, const std::string& contents,
                             std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);

}  // namespace fw
