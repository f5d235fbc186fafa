#include "setup.hpp"

#include <chrono>
#include <cstdint>

#include "framework/env.hpp"
#include "framework/log.hpp"
#include "panic_hook.hpp"
#include "startup_tasks.hpp"
#include "utils/logger.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = "tavrin_app_lib";

using utils::logger::LogLevel;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

fw::Status setup_app(fw::AppHandle& app, const std::string& version) {
    const auto start = std::chrono::steady_clock::now();
    fw::log::info(kAppTarget, "🚀 App setup START - version: {}", version);

    if (auto loaded = fw::env::load_dotenv()) {
        fw::log::info(kAppTarget, "📝 Loaded .env configuration file");
    } else {
        fw::log::debug(kAppTarget, "No .env file found or error loading: {} (this is OK in production)",
                       loaded.error());
    }

    utils::logger::log_operation_start("PANIC_HANDLER_SETUP");
    utils::logger::log_with_context(LogLevel::Debug, "Setting up panic handler", {{"component", "panic_handler"}});
    install_panic_hook();
    fw::log::info(kAppTarget, "✅ Panic handler configured");

    utils::logger::log_operation_start("LOG_CLEANUP");
    utils::logger::log_with_context(LogLevel::Debug, "Cleaning up old logs",
                                    {{"retention_days", std::to_string(kLogRetentionDays)}});
    app.spawn("log_cleanup_task", [app] { log_cleanup_task(app); });
    app.spawn("startup_checks_task", [app] { startup_checks_task(app); });

    app.spawn("old_log_cleanup_task", [app] { old_log_cleanup_task(app); });

    utils::logger::log_performance("APP_SETUP_COMPLETE", elapsed_ms(start));
    fw::log::info(kAppTarget, "🎉 App setup COMPLETED - Total time: {}ms", elapsed_ms(start));
    return {};
}

}  // namespace tavrin
