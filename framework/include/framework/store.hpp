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

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace fw {

enum class DamagedFilePolicy {
    FailToOpen,  // a damaged file (see store.cpp) is moved aside and fails every open of the run
    OpenEmpty,   // a damaged file is moved aside and the store opens empty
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

private:
    std::string name_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    Json entries_;
};

class StoreManager {
public:
    explicit StoreManager(std::filesystem::path directory);
    virtual ~StoreManager() = default;

    void set_policy(const std::string& name, DamagedFilePolicy policy);
    // The shared instance of the store `name`, loading its file on first open.
    virtual Result<std::shared_ptr<Store>> open(const std::string& name);
    // Drops the cached instances and damage, so the next open reads the files again.
    void forget_all();
    std::filesystem::path path_for(const std::string& name) const;

protected:
    // The instance a first open makes (called under the manager's lock).
    virtual std::shared_ptr<Store> make_store(std::string name, std::filesystem::path path, Json::object_t entries);

private:
    std::filesystem::path directory_;
    std::mutex mutex_;
    std::map<std::string, DamagedFilePolicy> policies_;
    std::map<std::string, std::shared_ptr<Store>> open_;
};

// Writes a file whole or not at all: temp file beside it, fsync, rename.
Status write_file_atomically(const std::filesystem::path& path, const std::string& contents,
                             std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);

}  // namespace fw
