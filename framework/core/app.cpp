/*
 * Gives the application its public face: AppHandle forwards each call to a shared AppCore, and
 * App::run hands control to the core's loop. AppBuilder gathers settings into a Pending record.
 * build consumes that record, so a builder builds once. It then initialises the plug-ins in the
 * order they were added and afterwards creates the windows declared in the context, stopping at
 * the first failure.
 */
#include "framework/app.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "app_core.hpp"
#include "framework/startup_timeline.hpp"

namespace fw {
namespace {

// Falls back to the mangled text when demangling fails (a non-zero status or a null result), so an
// error message always carries some type name.
std::string readable_type_name(const std::string& mangled) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !demangled) return mangled;
    std::string name(demangled);
    // Given a null buffer, __cxa_demangle allocates its result with malloc, so it is released with
    // free rather than delete.
    std::free(demangled);
    return name;
}

}  // namespace

// ---------------------------------------------------------------- AppHandle

std::string AppHandle::missing_state_text(const std::string& type_name) {
    // The name is demangled here, so a mangled name as typeid reports it reads as the C++ type in
    // the message.
    return "state not managed for type `" + readable_type_name(type_name) +
           "`. You must call `manage()` before using this state";
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    // Returns false when that type already has a value: the core's map keeps the first one and
    // drops the new one.
    return core_->manage(type, std::move(value));
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const { return core_->find_state(type); }

std::optional<Window> AppHandle::get_window(const std::string& label) const { return core_->get_window(label); }
std::vector<Window> AppHandle::windows() const { return core_->windows(); }
Result<Window> AppHandle::create_window(WindowOptions options) const {
    return core_->create_window(std::move(options));
}

Status AppHandle::emit(const std::string& event, const Json& payload) const { return core_->emit(event, payload); }

void AppHandle::post(std::function<void()> job) const { core_->post(std::move(job)); }
bool AppHandle::on_main_thread() const { return core_->on_main_thread(); }

Runtime& AppHandle::runtime() const { return core_->runtime(); }
TaskHandle AppHandle::spawn(std::string name, std::function<void()> body) const {
    return core_->spawn(std::move(name), std::move(body));
}

GlobalShortcuts& AppHandle::global_shortcuts() const { return core_->global_shortcuts(); }
TrayBackend& AppHandle::tray() const { return core_->tray(); }
NotificationBackend& AppHandle::notifications() const { return core_->backend().notifications(); }
AutostartBackend& AppHandle::autostart() const { return core_->backend().autostart(); }
DialogBackend& AppHandle::dialogs() const { return core_->backend().dialogs(); }
Clipboard& AppHandle::clipboard() const { return core_->backend().clipboard(); }
KeySimulator& AppHandle::key_simulator() const { return core_->backend().key_simulator(); }

Status AppHandle::open_url(const std::string& url) const {
    // A URL that fails check_openable_url is refused with that status before the backend's
    // launcher sees it.
    if (auto openable = check_openable_url(url); !openable) return openable;
    return core_->backend().url_launcher().launch(url);
}

std::vector<Monitor> AppHandle::monitors() const { return core_->backend().monitors(); }
std::optional<Monitor> AppHandle::primary_monitor() const { return core_->backend().primary_monitor(); }

StoreManager& AppHandle::stores() const { return core_->stores(); }
const Paths& AppHandle::paths() const { return core_->paths(); }
const AppContext& AppHandle::context() const { return core_->context(); }

void AppHandle::exit(int exit_code) const { core_->exit(exit_code); }
void AppHandle::restart() const { core_->restart(); }
const std::filesystem::path& AppHandle::executable_path() const { return core_->executable_path(); }

// ---------------------------------------------------------------- App

int App::run() { return core_->run(); }

// ---------------------------------------------------------------- AppBuilder

struct AppBuilder::Pending {
    // Filled by the builder's setters. Each setter replaces the previous value, except for
    // plugins, which accumulate in call order.
    std::unique_ptr<Backend> backend;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    CommandDispatcher dispatcher;
    AccessCheck access_check;
    WindowEventHook window_event_hook;
    ContentSecurityPolicy content_security_policy;
    std::shared_ptr<Clock> clock;
    std::filesystem::path store_directory;
    std::filesystem::path executable;
};

// The backend is stored now but only reaches the core in build; a null pending_ is how build
// recognises a builder that was already used.
AppBuilder::AppBuilder(std::unique_ptr<Backend> backend) : pending_(std::make_unique<Pending>()) {
    pending_->backend = std::move(backend);
}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    // Order matters: build initialises the plug-ins in exactly this order.
    pending_->plugins.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    pending_->setup = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandDispatcher dispatcher) {
    pending_->dispatcher = std::move(dispatcher);
    return *this;
}
AppBuilder& AppBuilder::access_check(AccessCheck check) {
    pending_->access_check = std::move(check);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
    pending_->window_event_hook = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::content_security_policy(ContentSecurityPolicy policy) {
    pending_->content_security_policy = std::move(policy);
    return *this;
}
AppBuilder& AppBuilder::clock(std::shared_ptr<Clock> clock) {
    pending_->clock = std::move(clock);
    return *this;
}
AppBuilder& AppBuilder::store_directory(std::filesystem::path directory) {
    pending_->store_directory = std::move(directory);
    return *this;
}

AppBuilder& AppBuilder::executable_path(std::filesystem::path path) {
    pending_->executable = std::move(path);
    return *this;
}

Result<App> AppBuilder::build(AppContext context) {
    // Moving pending_ out leaves it null, so a second build call returns this error instead of
    // reusing moved-from settings.
    if (!pending_) return err("the application was already built");
    std::unique_ptr<Pending> pending = std::move(pending_);

    AppCore::Options options;
    options.backend = std::move(pending->backend);
    options.context = std::move(context);
    options.clock = std::move(pending->clock);
    options.store_directory = std::move(pending->store_directory);
    options.executable = std::move(pending->executable);
    options.setup = std::move(pending->setup);
    options.dispatcher = std::move(pending->dispatcher);
    options.access_check = std::move(pending->access_check);
    options.window_event_hook = std::move(pending->window_event_hook);
    options.content_security_policy = std::move(pending->content_security_policy);
    // create fails when no backend was given or no data folder can be found for an empty store
    // directory; that failure is returned unchanged.
    auto created = AppCore::create(std::move(options));
    if (!created) return created.failure();
    std::shared_ptr<AppCore> core = created.value();

    startup::mark("building the application");
    for (auto& plugin : pending->plugins) {
        // The first plug-in whose init fails ends the build, and later plug-ins are never
        // initialised; the failed one is still kept by the core, which this build no longer
        // returns.
        if (auto initialised = core->init_plugin(std::move(plugin)); !initialised) return initialised.failure();
    }
    // Declared windows come after the plug-ins, so they may already use what those set up.
    for (const auto& window : core->context().windows) {
        // The core's loop cannot have started yet, so the calling thread counts as the main thread
        // and each window is created in place rather than posted.
        if (auto made = core->create_window(window); !made) return made.failure();
    }
    startup::mark("application built");
    // The App shares ownership of the core with any handles that plug-ins or the set-up already
    // hold.
    return App(core);
}

}  // namespace fw
