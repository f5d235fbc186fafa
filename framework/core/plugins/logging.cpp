#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <vector>
#include <system_error>

#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {
namespace {

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message", in UTC: the layout when none is given.
std::string default_line(log::Level level, std::string_view target, std::string_view message) {
    const std::time_t seconds = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
    return fmt::format("{}[{}][{}] {}", stamp, log::level_name(level), target, message);
}

spdlog::level::level_enum spdlog_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return spdlog::level::err;
        case log::Level::Warn: return spdlog::level::warn;
        case log::Level::Info: return spdlog::level::info;
        case log::Level::Debug: return spdlog::level::debug;
        case log::Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// Logs can hold what servers answered: the folder (and those made above it) and the file are
// the user's alone.
Status make_private_folder(const std::filesystem::path& directory) {
    std::error_code ec;
    std::vector<std::filesystem::path> missing;
    for (auto folder = directory; !folder.empty() && !std::filesystem::exists(folder, ec);
         folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path()) break;
    }
    std::filesystem::create_directories(directory, ec);
    if (ec) return err("cannot create the log folder " + directory.string() + ": " + ec.message());
    for (const auto& folder : missing) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ec);
    return {};
}

Result<spdlog::sink_ptr> open_file_target(const std::filesystem::path& file) {
    if (auto made = make_private_folder(file.parent_path()); !made) return made.failure();
    if (int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
        // A file left by an older version may be readable by others.
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    try {
        return spdlog::sink_ptr(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false));
    } catch (const spdlog::spdlog_ex& e) {
        return err(e.what());
    }
}

std::shared_ptr<spdlog::logger> make_logger(const std::vector<spdlog::sink_ptr>& targets) {
    auto logger = std::make_shared<spdlog::logger>("fw", targets.begin(), targets.end());
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    // Every record reaches the file at once, so a crash loses nothing already logged.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// One sink for the facade, writing to every target: the level and filter decide for all of them,
// and the line is laid out here, so spdlog only adds the line break.
class TargetsSink final : public log::Sink {
public:
    TargetsSink(const LogConfig& config, spdlog::sink_ptr console, std::optional<std::filesystem::path> file,
                spdlog::sink_ptr file_target)
        : level_(config.level), filter_(config.filter), format_(config.format ? config.format : default_line),
          console_(std::move(console)), file_(std::move(file)), logger_(make_logger(targets(file_target))) {}

    bool enabled(log::Level level, std::string_view target) const override {
        return level <= level_ && (!filter_ || filter_(target));
    }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        if (!enabled(level, target)) return;
        const std::string line = format_(level, target, message);
        current()->log(spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
    }
    void flush() override { current()->flush(); }

    // A file whose folder was removed takes every later record with it; a new one in a new
    // folder under the same name keeps them. The records of the swap go to the new file.
    void reopen() {
        if (!file_) return;
        auto opened = open_file_target(*file_);
        if (!opened) {
            log::warn("fw", "log file not reopened: {}", opened.error());
            return;
        }
        auto logger = make_logger(targets(opened.value()));
        std::lock_guard lock(mutex_);
        logger_ = std::move(logger);
    }

private:
    std::vector<spdlog::sink_ptr> targets(const spdlog::sink_ptr& file_target) const {
        std::vector<spdlog::sink_ptr> all;
        if (console_) all.push_back(console_);
        if (file_target) all.push_back(file_target);
        return all;
    }
    std::shared_ptr<spdlog::logger> current() const {
        std::lock_guard lock(mutex_);
        return logger_;
    }

    log::Level level_;
    std::function<bool(std::string_view)> filter_;
    std::function<std::string(log::Level, std::string_view, std::string_view)> format_;
    const spdlog::sink_ptr console_;
    const std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_;
};

Status install(const LogConfig& config, const AppHandle& app) {
    spdlog::sink_ptr console;
    if (config.to_stdout) console = std::make_shared<spdlog::sinks::stdout_sink_mt>();

    std::optional<std::string> rotation_problem;
    std::optional<std::filesystem::path> file;
    spdlog::sink_ptr file_target;
    if (!config.file_name.empty()) {
        std::filesystem::path directory = config.directory;
        if (directory.empty()) {
            auto log_dir = app.paths().app_log_dir();
            if (!log_dir) return log_dir.failure();
            directory = log_dir.value();
        }
        if (auto made = make_private_folder(directory); !made) return made;
        file = directory / config.file_name;
        // A failed rotation only means the old file keeps growing: logging goes on.
        auto rotated = rotate_log_if_needed(*file, config.max_file_size, std::chrono::system_clock::now());
        if (!rotated) rotation_problem = rotated.error();
        auto opened = open_file_target(*file);
        if (!opened) return opened.failure();
        file_target = opened.value();
    }

    log::set_sink(std::make_shared<TargetsSink>(config, std::move(console), std::move(file), std::move(file_target)));

    if (rotation_problem) log::warn("fw", "log file not rotated: {}", *rotation_problem);
    return {};
}

}  // namespace

void reopen_log_files() {
    if (auto targets = std::dynamic_pointer_cast<TargetsSink>(log::sink())) targets->reopen();
}

std::unique_ptr<Plugin> logging(LogConfig config) {
    return make_plugin("log", [config = std::move(config)](AppHandle& app) { return install(config, app); });
}

}  // namespace fw::plugins
