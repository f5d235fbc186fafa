#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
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

// One sink for the facade, writing to every target: the level and filter decide for all of them,
// and the line is laid out here, so spdlog only adds the line break.
class TargetsSink final : public log::Sink {
public:
    TargetsSink(const LogConfig& config, std::shared_ptr<spdlog::logger> logger)
        : level_(config.level), filter_(config.filter), format_(config.format ? config.format : default_line),
          logger_(std::move(logger)) {}

    bool enabled(log::Level level, std::string_view target) const override {
        return level <= level_ && (!filter_ || filter_(target));
    }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        if (!enabled(level, target)) return;
        const std::string line = format_(level, target, message);
        logger_->log(spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
    }
    void flush() override { logger_->flush(); }

private:
    log::Level level_;
    std::function<bool(std::string_view)> filter_;
    std::function<std::string(log::Level, std::string_view, std::string_view)> format_;
    std::shared_ptr<spdlog::logger> logger_;
};

Status install(const LogConfig& config, const AppHandle& app) {
    std::vector<spdlog::sink_ptr> targets;
    if (config.to_stdout) targets.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());

    std::optional<std::string> rotation_problem;
    if (!config.file_name.empty()) {
        std::filesystem::path directory = config.directory;
        if (directory.empty()) {
            auto log_dir = app.paths().app_log_dir();
            if (!log_dir) return err(log_dir.error());
            directory = log_dir.value();
        }
        // Logs can hold what servers answered: the folder and the files are the user's alone.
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

        const std::filesystem::path file = directory / config.file_name;
        // A failed rotation only means the old file keeps growing: logging goes on.
        auto rotated = rotate_log_if_needed(file, config.max_file_size, std::chrono::system_clock::now());
        if (!rotated) rotation_problem = rotated.error();
        if (int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
            // A file left by an older version may be readable by others.
            (void)::fchmod(fd, 0600);
            ::close(fd);
        }
        try {
            targets.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false));
        } catch (const spdlog::spdlog_ex& e) {
            return err(e.what());
        }
    }

    auto logger = std::make_shared<spdlog::logger>("fw", targets.begin(), targets.end());
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    // Every record reaches the file at once, so a crash loses nothing already logged.
    logger->flush_on(spdlog::level::trace);
    log::set_sink(std::make_shared<TargetsSink>(config, std::move(logger)));

    if (rotation_problem) log::warn("fw", "log file not rotated: {}", *rotation_problem);
    return {};
}

}  // namespace

std::unique_ptr<Plugin> logging(LogConfig config) {
    return make_plugin("log", [config = std::move(config)](AppHandle& app) { return install(config, app); });
}

}  // namespace fw::plugins
