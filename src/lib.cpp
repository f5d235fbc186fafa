#include "lib.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "app_context.hpp"
#include "capability_table.hpp"
#include "content_security_policy.hpp"
#include "commands/mod.hpp"
#include "env_file.hpp"
#include "config/build_config.hpp"
#include "framework/log.hpp"
#include "framework/plugins.hpp"
#include "framework/private_files.hpp"
#include "framework/termination.hpp"
#include "shell/hotkey_handler.hpp"
#include "shell/tray_events.hpp"
#include "utils/log_config.hpp"
#include "setup.hpp"
#include "utils/logger.hpp"
#include "utils/elapsed.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;
constexpr const char* kContextThreadName = "app-context";
constexpr int kPanicExitCode = 101;

using utils::logger::LogLevel;

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

struct ContextJob {
    const std::function<fw::AppContext()>* build;
    std::optional<fw::AppContext> context;
};

void* run_context_job(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    pthread_setname_np(pthread_self(), kContextThreadName);
    try {
        job->context = (*job->build)();
    } catch (...) {
        write_stderr("thread '" + std::string(kContextThreadName) +
                     "' panicked: creating the generated application context failed\n");
        std::_Exit(kPanicExitCode);
    }
    return nullptr;
}

[[noreturn]] void stop_without_thread(int error) {
    write_stderr("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)) + "\n");
    std::_Exit(kPanicExitCode);
}

fw::plugins::UpdaterConfig update_config() {
    fw::plugins::UpdaterConfig updates;
    updates.endpoint = config::kUpdateEndpoint;
    updates.public_key = config::kUpdatePublicKey;
    updates.allow_loopback_http = config::kUpdateAllowLoopbackHttp;
    return updates;
}

// The records and the line of a start that failed while the application was being built
// (set-up included); the error goes back to the main function, which says so as well.
fw::Error build_failed(const std::string& error, std::chrono::steady_clock::time_point start) {
    const std::string failure = "error while building the desktop application: " + error;
    utils::logger::log_operation_failed("APPLICATION_BUILD", failure);
    utils::logger::log_with_context(
        LogLevel::Error, "Application build failed",
        {{"stage", "application_build"}, {"total_startup_time_ms", std::to_string(utils::elapsed_ms(start))}});
    if (auto sink = fw::log::sink()) sink->flush();
    write_stderr("Tavrin failed to build: " + error + "\n");
    return fw::err(error);
}

}  // namespace

fw::AppContext build_context_on_large_stack(const std::function<fw::AppContext()>& build) {
    ContextJob job{&build, std::nullopt};
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) stop_without_thread(error);
    if (int error = pthread_attr_setstacksize(&attributes, kContextThreadStackSize); error != 0) {
        pthread_attr_destroy(&attributes);
        stop_without_thread(error);
    }
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, run_context_job, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) stop_without_thread(created);
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

fw::Error run(std::unique_ptr<fw::Backend> backend, BuilderTweak tweak) {
    const auto start = std::chrono::steady_clock::now();
    // Stores, logs and the web engine's data hold credentials and server replies.
    fw::private_files::keep_new_files_private();

    // No logger exists yet, so these records go nowhere; the stdout lines of the .env step do.
    utils::logger::log_lifecycle("APPLICATION_START", config::kPackageVersion);
    utils::logger::log_operation_start("ENV_FILE_LOAD");
    load_env_file();

    fw::AppBuilder builder(std::move(backend));
    builder.plugin(fw::plugins::os_info())
        .plugin(fw::plugins::logging(make_log_config()))
        .plugin(fw::plugins::store())
        .plugin(fw::plugins::shell())
        .plugin(fw::plugins::dialog())
        .plugin(fw::plugins::single_instance(on_second_instance))
        .plugin(fw::plugins::autostart())
        .plugin(fw::plugins::updater(update_config()))
        .plugin(fw::plugins::process())
        .plugin(fw::plugins::notification())
        // No shortcut is registered here; set-up registers the stored hotkeys.
        .plugin(fw::plugins::global_shortcut(handle_global_shortcut));
    // Set-up runs on the loop, after the build proper: its failure is kept for the end of `run`.
    std::optional<std::string> setup_failure;
    builder.setup([&setup_failure](fw::AppHandle& app) {
               // The desktop's request to end (logout, Ctrl+C) takes the tray's Quit.
               app.manage(std::make_shared<fw::TerminationHandler>(fw::TerminationHandler{quit_app}));
               fw::Status done = setup_app(app, config::kPackageVersion);
               if (!done) setup_failure = done.error();
               return done;
           })
        .invoke_handler(commands::invoke_handler)
        .on_window_event(on_window_event)
        .content_security_policy(content_security_policy());
    // No page reaches a handler unless the capability table grants it the command.
    install_access_check(builder);
    if (tweak) tweak(builder);

    // The table is parsed with the context, so a broken one ends the start like a broken context.
    fw::AppContext context = build_context_on_large_stack([] {
        (void)capability_table();
        return build_app_context();
    });

    auto built = builder.build(std::move(context));
    if (!built) return build_failed(built.error(), start);

    const int exit_code = built.value().run();
    // The set-up step belongs to the build: its failure ends the start the same way.
    if (setup_failure) return build_failed(*setup_failure, start);
    if (auto sink = fw::log::sink()) sink->flush();
    std::cout.flush();
    std::exit(exit_code);
}

void on_second_instance(fw::AppHandle& app, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
    auto main_window = app.get_window("main");
    if (!main_window) return;
    (void)main_window->show();
    (void)main_window->set_focus();
}

void on_window_event(const fw::Window& window, fw::WindowEvent& event) {
    if (event.kind() != fw::WindowEventKind::CloseRequested) return;
    const std::string& label = window.label();
    if (label != "main" && label != "dashboard") return;
    event.prevent_close();
    if (auto hidden = window.hide()) {
        fw::log::info(kAppTarget, "{} window hidden instead of closed", label);
    } else {
        fw::log::error(kAppTarget, "Failed to hide {} window: {}", label, hidden.error());
    }
}

}  // namespace tavrin
