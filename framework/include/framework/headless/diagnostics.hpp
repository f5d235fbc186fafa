#pragma once
// The headless backend's operation log and failure injection: tests read what was done, in
// order, and make any named operation fail.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace fw::headless {

class OperationLog {
public:
    void record(std::string entry);
    std::vector<std::string> entries() const;
    bool contains(const std::string& entry) const;
    // Position of the first entry equal to `entry` at or after `from`, or none.
    std::optional<std::size_t> index_of(const std::string& entry, std::size_t from = 0) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class FaultInjector {
public:
    static constexpr int kAlways = -1;
    // Makes `operation` fail with `error`; with a subject (a window label, a store name …)
    // only for that subject. `times` failures, then it succeeds again.
    void fail(const std::string& operation, std::string error, int times = kAlways, const std::string& subject = {});
    void clear(const std::string& operation);
    void clear_all();
    // The injected error for this operation on this subject, consuming one failure.
    std::optional<std::string> take(const std::string& operation, const std::string& subject = {});
    // Convenience: the injected failure as a Status.
    Status check(const std::string& operation, const std::string& subject = {});

private:
    struct Rule {
        std::string error;
        int remaining;
    };
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Rule> rules_;
};

}  // namespace fw::headless
