#pragma once
// The application's folders, kept disjoint so a reset of caches never touches the data:
// data $XDG_DATA_HOME/<id>, logs $XDG_STATE_HOME/<id>/logs, cache $XDG_CACHE_HOME/<id>,
// temp $TMPDIR. A folder that cannot be resolved is the error "unknown path".
#include <filesystem>
#include <string>

#include "framework/result.hpp"

namespace fw {

class Paths {
public:
    explicit Paths(std::string identifier) : identifier_(std::move(identifier)) {}

    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_log_dir() const;
    Result<std::filesystem::path> app_cache_dir() const;
    Result<std::filesystem::path> temp_dir() const;
    Result<std::filesystem::path> home_dir() const;
    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

}  // namespace fw
