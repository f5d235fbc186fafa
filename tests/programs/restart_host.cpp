// Stands for the running program in restart tests: a headless application with the process
// plug-in that prints its version and arguments like update_probe, then restarts through
// its page's `plugin:process|restart` when a line "restart" arrives on standard input.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "framework/headless/headless_backend.hpp"
#include "framework/plugins.hpp"

int main(int argc, char** argv) {
    std::printf("%s", HOST_VERSION);
    for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
    std::printf("\n");
    std::fflush(stdout);

    auto backend = std::make_unique<fw::headless::HeadlessBackend>();
    auto* headless = backend.get();
    headless->exec_on_restart(true);
    fw::AppBuilder builder(std::move(backend));
    builder.store_directory(std::filesystem::temp_directory_path()).plugin(fw::plugins::process());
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
