// Stands for a version of the program in restart and update tests: a headless application
// with the updater and process plug-ins. It prints its version and arguments like
// update_probe, restarts through its page's `plugin:process|restart` when a line "restart"
// arrives on standard input, and answers "told" with the notifications it has shown.
// Built once per version; HOST_CRASHES_IN_SETUP makes one that crashes during its set-up,
// HOST_CRASHES_AFTER_SETUP one that crashes TAVRIN_TEST_CRASH_AFTER_MS (5000 unless set)
// after it, HOST_HANGS_IN_SETUP one whose set-up never ends (it prints "setting up" and holds
// the single-instance socket). A line "quit" asks for the end as the tray's Quit does.
// The trial's steps are printed as "step: <name>"; TAVRIN_TEST_STOP_AT names one to stop at
// for ever (the test then kills it there), TAVRIN_TEST_CONFIRM_MS how long a trial runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "framework/headless/headless_backend.hpp"
#include "framework/plugins.hpp"
#include "framework/termination.hpp"
#include "framework/update.hpp"

namespace {

fw::plugins::UpdaterConfig updater_config() {
    fw::plugins::UpdaterConfig config;
    if (const char* ms = std::getenv("TAVRIN_TEST_CONFIRM_MS")) config.confirm_after = std::chrono::milliseconds(std::atol(ms));
    config.trial_step = [](std::string_view step) {
        std::printf("step: %.*s\n", static_cast<int>(step.size()), step.data());
        std::fflush(stdout);
        const char* stop = std::getenv("TAVRIN_TEST_STOP_AT");
        if (stop && step == stop)
            for (;;) ::pause();
    };
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    fw::note_termination_signals();
    fw::update::answer_start_check(HOST_VERSION);
    fw::update::settle_update_at_start(HOST_VERSION);
    std::printf("%s", HOST_VERSION);
    for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
    std::printf("\n");
    std::fflush(stdout);

    auto backend = std::make_unique<fw::headless::HeadlessBackend>();
    auto* headless = backend.get();
    headless->exec_on_restart(true);
    fw::AppBuilder builder(std::move(backend));
    builder.store_directory(std::filesystem::temp_directory_path())
        .plugin(fw::plugins::updater(updater_config()))
        .plugin(fw::plugins::process())
#ifdef HOST_HANGS_IN_SETUP
        .plugin(fw::plugins::single_instance(nullptr))
#endif
        .setup([](fw::AppHandle&) -> fw::Status {
#ifdef HOST_CRASHES_IN_SETUP
            std::abort();
#endif
#ifdef HOST_CRASHES_AFTER_SETUP
            const char* after = std::getenv("TAVRIN_TEST_CRASH_AFTER_MS");
            const long ms = after ? std::atol(after) : 5000;
            std::thread([ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                std::abort();
            }).detach();
#endif
#ifdef HOST_HANGS_IN_SETUP
            std::printf("setting up\n");
            std::fflush(stdout);
            for (;;) ::pause();
#endif
            return {};
        });
    fw::WindowOptions dashboard;
    dashboard.label = "dashboard";
    dashboard.url = fw::WebviewUrl::app("index.html");
    auto app = builder.build(
        fw::AppContext{"com.example.restarthost", "Restart Host", HOST_VERSION, {dashboard}, {}, fw::PageNames{}});
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 2;
    }
    fw::headless::HeadlessRunner runner(std::move(app.value()), headless);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "told") {
            std::string told;
            for (const auto& shown : headless->notifications_shown()) told += " [" + shown.body + "]";
            std::printf("told:%s\n", told.empty() ? " nothing" : told.c_str());
            std::fflush(stdout);
            continue;
        }
        if (line == "quit") {
            (void)headless->page("dashboard")->invoke("plugin:process|exit");
            if (!runner.wait_exit(std::chrono::seconds(10))) return 4;
            std::printf("ended\n");
            std::fflush(stdout);
            return 0;
        }
        if (line != "restart") continue;
        auto reply = headless->page("dashboard")->invoke("plugin:process|restart");
        (void)reply;
        // A restart that works never comes back here.
        runner.wait_exit(std::chrono::seconds(10));
        std::printf("restart did not exec\n");
        return 3;
    }
    return 0;
}
