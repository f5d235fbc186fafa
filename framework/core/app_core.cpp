/*
 * Implements the core that the backend reports to and that every handle drives. A page call flows
 * through page_invoke, then dispatch (access check, then admission into the window's call share),
 * then answer, which tries the core's own commands before the application's dispatcher. Calls the
 * share holds back are answered later through place_freed and answer_waiting. run marks the loop
 * started, lets on_loop_start run the set-up hook and the after-set-up jobs, and once the loop
 * returns runs the clean-end jobs on a zero code and shuts tasks and plug-ins down. One mutex
 * guards the maps and lists; handlers run outside it, inside catch_panic.
 */
#include "app_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <sstream>

#include "core_commands.hpp"
#include "own_command_line.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "framework/startup_timeline.hpp"
#include "framework/termination.hpp"
#include "framework/update.hpp"

namespace fw {
namespace {

constexpr const char* kLogTarget = "fw";
// How long a newly installed program has to answer that it starts (a slow disk, a busy machine).
constexpr std::chrono::milliseconds kRestartCheckWait{15000};

// Accepts what isalnum accepts plus four punctuation marks; the caller casts to unsigned char
// first, because isalnum is undefined for negative values other than EOF.
bool is_event_name_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; }

}  // namespace

Status validate_event_name(const std::string& event) {
    // For example "window:ready" and "app/save_done" pass, while "" and "a b" fail.
    if (event.empty() || !std::all_of(event.begin(), event.end(),
                                      [](char c) { return is_event_name_char(static_cast<unsigned char>(c)); })) {
        return err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    return {};
}

Result<std::shared_ptr<AppCore>> AppCore::create(Options options) {
    // An empty store directory means the app data folder derived from the identifier; if that
    // cannot be resolved, no core is constructed.
    if (!options.backend) return err("no backend given to the application");
    std::filesystem::path store_directory = options.store_directory;
    if (store_directory.empty()) {
        auto data_dir = Paths(options.context.identifier).app_data_dir();
        if (!data_dir) return data_dir.failure();
        store_directory = data_dir.value();
    }
    auto core = std::make_shared<AppCore>(Passkey{}, std::move(options), std::move(store_directory));
    std::weak_ptr<AppCore> weak = core;
    // The core owns the share, so the share's callback captures only a weak pointer: a strong one
    // would form a cycle that keeps the core alive. Once the core is gone, a freed place is
    // ignored.
    core->call_share_ = std::make_shared<detail::PageCallShare>(detail::PageCallLimits{}, [weak](const std::string& label) {
        if (auto self = weak.lock()) self->place_freed(label);
    });
    // The backend receives a raw pointer only once the core is fully built and shared; the
    // destructor sets it back to null.
    core->backend_->attach(core.get());
    register_core_commands(*core);
    return core;
}

// Members are initialised in declaration order, and this list relies on it: paths_ reads context_,
// and stores_, shortcuts_ and tray_ ask backend_, which are both set earlier. Without an injected
// clock, the runtime gets a SystemClock.
AppCore::AppCore(Passkey, Options options, std::filesystem::path store_directory)
    : backend_(std::move(options.backend)), context_(std::move(options.context)), paths_(context_.identifier),
      executable_(options.executable.empty() ? detail::own_executable() : std::move(options.executable)),
      launch_args_(detail::own_command_line()),
      runtime_(std::make_unique<Runtime>(options.clock ? options.clock : std::make_shared<SystemClock>())),
      stores_(backend_->make_stores(std::move(store_directory))), shortcuts_(backend_->shortcuts()),
      tray_(backend_->tray()), setup_(std::move(options.setup)), dispatcher_(std::move(options.dispatcher)),
      access_check_(std::move(options.access_check)), window_event_hook_(std::move(options.window_event_hook)),
      content_security_policy_(std::move(options.content_security_policy)) {}

AppCore::~AppCore() {
    // Plug-ins first: their threads may still post to the core and the backend.
    std::vector<std::unique_ptr<Plugin>> plugins;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock but destroyed outside it, so a plug-in destructor that calls
        // back into the core and takes mutex_ does not deadlock.
        plugins.swap(plugins_);
    }
    plugins.clear();
    // Then the tasks, before the stores and states they may still be using.
    runtime_.reset();
    // From here on the backend has no host to report to; backend_ itself, declared first, is the
    // last member destroyed.
    backend_->attach(nullptr);
}

AppHandle AppCore::handle() { return AppHandle(shared_from_this()); }

// ---------------------------------------------------------------- threads

bool AppCore::on_main_thread() const {
    if (!loop_started_ || loop_ended_) return true;
    return backend_->on_main_thread();
}

void AppCore::post(std::function<void()> job) { backend_->post(std::move(job)); }

void AppCore::on_main(std::function<void()> job) {
    if (on_main_thread()) {
        job();
        return;
    }
    std::weak_ptr<AppCore> weak = weak_from_this();
    // The posted job holds only a weak pointer, so if it runs after the core is gone it is dropped
    // instead of touching freed state.
    post([weak, job = std::move(job)] {
        if (auto self = weak.lock()) job();
    });
}

TaskHandle AppCore::spawn(std::string name, std::function<void()> body) {
    TaskHandle task = runtime_->spawn(std::move(name), std::move(body));
    std::lock_guard lock(mutex_);
    // Finished handles are pruned on each spawn, so tasks_ holds only tasks that shut_down may
    // still need to abort, instead of every task ever started.
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
    tasks_.push_back(task);
    return task;
}

// ---------------------------------------------------------------- state

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    // emplace never overwrites: the first value for a type stays, and a second manage for that
    // type returns false.
    return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::find_state(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(type);
    return found == states_.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------- windows

std::optional<Window> AppCore::get_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end() || found->second->is_closed()) return std::nullopt;
    return Window(label, found->second, weak_from_this());
}

std::vector<Window> AppCore::windows() {
    std::lock_guard lock(mutex_);
    std::vector<Window> live;
    for (const auto& [label, window] : windows_) {
        if (!window->is_closed()) live.emplace_back(label, window, weak_from_this());
    }
    return live;
}

Result<Window> AppCore::create_window(WindowOptions options) {
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(options.label);
        // A closed window with the same label does not block a new one; its entry is replaced
        // below.
        if (found != windows_.end() && !found->second->is_closed()) {
            return err("a window with label `" + options.label + "` already exists");
        }
    }
    const std::string label = options.label;
    // Starts as an error, so this message is what the caller gets if the future breaks because the
    // loop dropped the job.
    Result<std::shared_ptr<WindowBackend>> created = err("the event loop ended before the window was created");
    if (on_main_thread()) {
        created = backend_->create_window(options);
    } else {
        // Windows are made on the main thread; this caller waits for it.
        auto promise = std::make_shared<std::promise<Result<std::shared_ptr<WindowBackend>>>>();
        auto future = promise->get_future();
        // The job owns the only promise, so a dropped job breaks the future instead of hanging it.
        post([this, promise = std::move(promise), options = std::move(options)]() mutable {
            promise->set_value(backend_->create_window(options));
        });
        try {
            this_task::Waiting waiting;
            created = future.get();
        } catch (const std::future_error&) {
            // The loop dropped the job without running it: it has ended.
        }
    }
    if (!created) return created.failure();
    std::lock_guard lock(mutex_);
    windows_[label] = created.value();
    return Window(label, created.value(), weak_from_this());
}

// ---------------------------------------------------------------- events

Status AppCore::emit(const std::string& event, const Json& payload) {
    if (auto valid = validate_event_name(event); !valid) return valid;
    std::string serialised;
    try {
        // A payload that cannot be serialised comes back as an error status instead of an
        // exception escaping to the caller.
        serialised = payload.dump();
    } catch (const Json::exception& e) {
        return err(e.what());
    }
    backend_->deliver_event(event, serialised);
    return {};
}

// ---------------------------------------------------------------- backend host

void AppCore::page_invoke(Invoke call) {
    if (on_main_thread()) {
        dispatch(call);
        return;
    }
    std::weak_ptr<AppCore> weak = weak_from_this();
    // If the core is gone by the time the job runs, the call is still rejected, so the page is not
    // left waiting for an answer.
    post([weak, call = std::move(call)]() mutable {
        if (auto self = weak.lock()) {
            self->dispatch(call);
        } else {
            call.resolver.reject(command_not_found_text(call.command));
        }
    });
}

void AppCore::dispatch(Invoke& call) {
    const std::string command = call.command;
    bool allowed = true;
    if (access_check_) {
        // A check that panics counts as a denial, never as permission.
        Status checked = catch_panic([&] { allowed = access_check_(call); }, "main");
        if (!checked) allowed = false;
    }
    if (!allowed) {
        call.resolver.reject(command_not_allowed_text(command));
        return;
    }
    // Now means the call is answered at once. Later means the share keeps it, and answer_waiting
    // answers it when a place frees up. Refused means it is rejected here.
    switch (call_share_->arrive(call)) {
        case detail::PageCallShare::Admission::Now: answer(call); return;
        case detail::PageCallShare::Admission::Later: return;
        case detail::PageCallShare::Admission::Refused: call.resolver.reject(command_refused_text(command)); return;
    }
}

void AppCore::place_freed(const std::string& window_label) {
    // While the loop runs, posted even from the main thread: the reply that freed the place may
    // come from a handler running there right now. Without a loop, answered in place.
    if (!loop_started_ || loop_ended_) {
        answer_waiting(window_label);
        return;
    }
    std::weak_ptr<AppCore> weak = weak_from_this();
    post([weak, window_label] {
        if (auto self = weak.lock()) self->answer_waiting(window_label);
    });
}

void AppCore::answer_waiting(const std::string& window_label) {
    while (auto call = call_share_->take_next(window_label)) answer(*call);
}

void AppCore::answer(Invoke& call) {
    const std::string command = call.command;
    CoreCommand core_command;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied out under the lock and run after the lock is released, so a
        // command may register commands or manage state without deadlocking.
        if (auto found = commands_.find(command); found != commands_.end()) core_command = found->second;
    }
    AppHandle app = handle();
    bool handled = false;
    Status ran = catch_panic(
        [&] {
            // For the same key, a core command takes precedence over the application's dispatcher;
            // the dispatcher reports whether it knew the command.
            if (core_command) {
                core_command(app, call);
                handled = true;
            } else if (dispatcher_) {
                handled = dispatcher_(app, call);
            }
        },
        "main");
    // A command that panicked must still answer, or its page would wait for ever.
    if (!ran) {
        call.resolver.reject(ran.error());
        return;
    }
    // For example, a key with no core command and a dispatcher that returns false, or no
    // dispatcher at all, is rejected as not found.
    if (!handled) call.resolver.reject(command_not_found_text(command));
}

void AppCore::window_event(const std::string& label, WindowEvent& event) {
    // Called synchronously: a close request is answered by the hook before the backend acts.
    if (!window_event_hook_) return;
    std::shared_ptr<WindowBackend> backend;
    {
        std::lock_guard lock(mutex_);
        if (auto found = windows_.find(label); found != windows_.end()) backend = found->second;
    }
    // A panic in the hook is caught and dropped, and the backend goes on with the event.
    Window window(label, backend, weak_from_this());
    (void)catch_panic([&] { window_event_hook_(window, event); }, "main");
}

void AppCore::termination_requested() {
    detail::termination_taken();
    if (termination_taken_) return;
    termination_taken_ = true;
    log::info(kLogTarget, "termination requested by the desktop");
    auto handler = std::static_pointer_cast<TerminationHandler>(find_state(std::type_index(typeid(TerminationHandler))));
    // With no TerminationHandler managed, or one whose run is empty, the process quits with code
    // 0. A handler that returns normally decides for itself whether to exit.
    if (!handler || !handler->run) {
        exit(0);
        return;
    }
    AppHandle app = handle();
    Status ran = catch_panic([&] { handler->run(app); }, "main");
    // A handler that failed must not leave the process running against the desktop's wish.
    if (!ran) exit(0);
}

void AppCore::window_destroyed(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Erasing frees the label, so create_window can reuse it at once.
    windows_.erase(label);
}

void AppCore::shortcut_event(const Shortcut& shortcut, ShortcutState state) {
    on_main([this, shortcut, state] {
        // Looked up now: a combination unregistered since the key event is not handled.
        if (!shortcuts_.is_registered(shortcut)) return;
        ShortcutHandler handler = shortcuts_.handler();
        if (!handler) return;
        AppHandle app = handle();
        (void)catch_panic([&] { handler(app, shortcut, state); }, "main");
    });
}

void AppCore::tray_menu_event(const std::string& tray_id, const std::string& item_id) {
    on_main([this, tray_id, item_id] {
        // The handler is fetched when the job runs on the main thread, not when the event arrived;
        // a tray without a menu handler ignores the event.
        TrayMenuHandler handler = tray_.menu_handler(tray_id);
        if (!handler) return;
        AppHandle app = handle();
        (void)catch_panic([&] { handler(app, item_id); }, "main");
    });
}

void AppCore::tray_icon_event(const std::string& tray_id, const TrayEvent& event) {
    on_main([this, tray_id, event] {
        TrayEventHandler handler = tray_.icon_handler(tray_id);
        if (!handler) return;
        AppHandle app = handle();
        (void)catch_panic([&] { handler(app, event); }, "main");
    });
}

std::optional<Asset> AppCore::asset(const std::string& path) {
    if (!context_.assets) return std::nullopt;
    return context_.assets(path);
}

AssetResponse AppCore::serve_asset(const std::string& path) {
    return make_asset_response(asset(path), content_security_policy_);
}

// ---------------------------------------------------------------- plug-ins and commands

Status AppCore::init_plugin(std::unique_ptr<Plugin> plugin) {
    const std::string name = plugin->name();
    backend_->plugin_initialising(name);
    AppHandle app = handle();
    // The placeholder error is always replaced, either by init's own status or by the panic status
    // below.
    Status initialised = err("");
    Status ran = catch_panic([&] { initialised = plugin->init(app); }, "main");
    if (!ran) initialised = ran;
    {
        std::lock_guard lock(mutex_);
        // The plug-in is kept even when its init failed, so anything it started lives until
        // shut_down or the destructor releases it.
        plugins_.push_back(std::move(plugin));
    }
    if (!initialised) return err("failed to initialize plugin `" + name + "`: " + initialised.error());
    return {};
}

void AppCore::register_command(const std::string& key, CoreCommand handler) {
    std::lock_guard lock(mutex_);
    commands_[key] = std::move(handler);
}

// ---------------------------------------------------------------- loop

int AppCore::run() {
    // Set before the loop runs, so from here on on_main_thread asks the backend instead of
    // treating every caller as main.
    loop_started_ = true;
    std::weak_ptr<AppCore> weak = weak_from_this();
    // Heard off the main thread (the signal watcher): taken on it, after what runs there now.
    detail::set_termination_target([weak] {
        if (auto self = weak.lock()) self->on_main([weak] {
                if (auto core = weak.lock()) core->termination_requested();
            });
    });
    int code = backend_->run_loop([weak] {
        if (auto self = weak.lock()) self->on_loop_start();
    });
    // Cleared once the loop returns, so a late signal no longer reaches this core.
    detail::set_termination_target({});
    // From here on posted work would never run, so on_main, place_freed and window creation act in
    // place.
    loop_ended_ = true;
    // Only exit code 0 counts as a clean end; a failed set-up, for example, exits with 1 and skips
    // these jobs.
    if (code == 0) run_clean_end_jobs();
    shut_down();
    return code;
}

void AppCore::at_clean_end(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    at_clean_end_.push_back(std::move(job));
}

void AppCore::run_clean_end_jobs() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(at_clean_end_);
    }
    // Each job is guarded on its own, so one that panics does not stop the rest.
    for (auto& job : jobs) (void)catch_panic(job, "main");
}

void AppCore::after_setup(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    after_setup_.push_back(std::move(job));
}

void AppCore::on_loop_start() {
    // Asked to end while it was still starting: it ends now, without setting anything up.
    if (detail::take_noted_termination()) {
        termination_requested();
        return;
    }
    const auto set_up = [this] {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(after_setup_);
        }
        // The after-set-up jobs are taken out under the lock and each runs once, in the order it
        // was registered.
        for (auto& job : jobs) job();
    };
    if (!setup_) {
        set_up();
        return;
    }
    AppHandle app = handle();
    Status result = err("");
    startup::mark("set-up");
    Status ran = catch_panic([&] { result = setup_(app); }, "main");
    startup::mark("set-up done");
    if (!ran) result = ran;
    if (!result) {
        log::error(kLogTarget, "setup failed: {}", result.error());
        // A failed or panicking set-up ends the program with code 1, so neither the after-set-up
        // jobs nor the clean-end jobs run.
        exit(1);
        return;
    }
    set_up();
}

void AppCore::shut_down() {
    std::vector<TaskHandle> tasks;
    std::vector<std::unique_ptr<Plugin>> plugins;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        plugins.swap(plugins_);
    }
    // Every task is aborted first, and the plug-ins are destroyed only after the runtime has had
    // up to five seconds to go idle.
    for (const auto& task : tasks) task.abort();
    // Bounded: a task stuck outside any wait must not keep the process from ending.
    (void)runtime_->wait_idle(std::chrono::seconds(5));
    plugins.clear();
}

void AppCore::exit(int exit_code) {
    exit_code_ = exit_code;
    backend_->quit(exit_code);
}

void AppCore::restart() {
    // A backend that can restart in place handles everything, and nothing below runs.
    if (backend_->restart_in_place()) return;
    // A freshly installed program must show that it starts before this one gives way to it;
    // if it cannot, the old program is back in its place and this restart runs that.
    if (auto ready = update::prepare_restart(executable_, kRestartCheckWait); !ready)
        log::error(kLogTarget, "restart: {}", ready.error());
    // Restarting is the program's own decision: whatever waits for a clean end hears it now.
    run_clean_end_jobs();
    if (auto sink = log::sink()) sink->flush();
    // Logs and all C stdio streams are flushed here because execv replaces the process image
    // without running destructors or flushing buffers.
    std::fflush(nullptr);
    std::vector<std::string> args = launch_args_;
    // Without recorded launch arguments, argv holds only the executable path; otherwise the
    // recorded command line, with its own argv[0], is passed on.
    if (args.empty()) args.push_back(executable_.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    // execv needs a null-terminated array of mutable char pointers; they point into args, which
    // outlives the call.
    argv.push_back(nullptr);
    // Our descriptors are close-on-exec, the single-instance socket among them, so the new
    // program finds its socket free (a stale file it recovers from).
    ::execv(executable_.c_str(), argv.data());
    // execv returns only on failure, so reaching this line means the old process must end itself
    // with code 1.
    log::error(kLogTarget, "restart failed: exec of {} failed: {}", executable_.string(), std::strerror(errno));
    backend_->quit(1);
}

}  // namespace fw
