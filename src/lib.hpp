#pragma once
// The program's start: the plug-ins in their fixed order, the set-up step, the command
// dispatcher and the window-close rule, then the framework's event loop.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/result.hpp"
#include "framework/window.hpp"

namespace tavrin {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;

// Adjusts the builder after the standard registration and before the build.
using BuilderTweak = std::function<void(fw::AppBuilder& builder)>;

// Builds the application on `backend` and runs its event loop. Once the loop runs this never
// returns: the process ends with the loop's exit code. It returns only when the build fails,
// with the framework's error. The backend is a parameter and the builder can be tweaked so that
// tests can run the whole start on the headless backend (main passes the GTK backend).
[[nodiscard]] fw::Error run(std::unique_ptr<fw::Backend> backend, BuilderTweak tweak = {});

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. A thread that
// cannot be created stops the program; an exception inside ends the process with code 101.
fw::AppContext build_context_on_large_stack(const std::function<fw::AppContext()>& build);

// A second launch: the running instance shows and focuses "main".
void on_second_instance(fw::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// Closing "main" or "dashboard" only hides it, so the program keeps running in the tray.
void on_window_event(const fw::Window& window, fw::WindowEvent& event);

}  // namespace tavrin
