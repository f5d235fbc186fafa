/*
 * Lets pages check for, download and install a signed update of the running program. It also
 * settles at start-up what an earlier install or start left behind. At init, settle_this_start
 * reads that state and, when this version is on trial, confirms it once it has run confirm_after
 * past set-up. The check command fetches the manifest and keeps an acceptable one in UpdaterState
 * under a numeric handle. download_and_install takes that handle, fetches the package while
 * reporting progress on a channel, verifies it, unpacks it and replaces the executable, one
 * installation at a time.
 */
#include <atomic>
#include <map>
#include <mutex>

#include "framework/channel.hpp"
#include "framework/log.hpp"
#include "framework/plugins.hpp"
#include "framework/runtime.hpp"
#include "framework/update.hpp"
#include "framework/url.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {
namespace {

constexpr const char* kLogTarget = "fw::updater";
// Redirects followed per fetch: the loop makes at most kMaxRedirects + 1 requests, here six,
// counting the first.
constexpr int kMaxRedirects = 5;

// What a check found, kept for the download under the handle the page was given.
struct FoundUpdate {
    // The manifest exactly as check parsed it. The page passes only the handle, so the download's
    // url, signature and version come from here.
    update::UpdateManifest manifest;
};

// One instance is shared by both commands' tasks. The map of found updates and the handle counter
// are guarded by mutex_, while the install flag is atomic on its own.
class UpdaterState {
public:
    explicit UpdaterState(UpdaterConfig config) : config_(std::move(config)) {}
    const UpdaterConfig& config() const { return config_; }

    // Handles start at 1 and grow by one per kept update, so 0 is never a handle and each check
    // gets a new one. Entries are never removed.
    std::uint64_t keep(FoundUpdate found) {
        std::lock_guard lock(mutex_);
        const std::uint64_t rid = next_rid_++;
        found_.emplace(rid, std::make_shared<FoundUpdate>(std::move(found)));
        return rid;
    }
    // The shared_ptr keeps the found update alive for the install task after the lock is released;
    // an unknown handle gives null.
    std::shared_ptr<const FoundUpdate> find(std::uint64_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = found_.find(rid);
        return it == found_.end() ? nullptr : it->second;
    }
    // One installation at a time: false when one is already running.
    bool begin_install() { return !installing_.exchange(true); }
    // Called only from EndInstall's destructor, so the flag clears however the install ends.
    void end_install() { installing_ = false; }

private:
    UpdaterConfig config_;
    mutable std::mutex mutex_;
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, std::shared_ptr<FoundUpdate>> found_;
    std::atomic<bool> installing_{false};
};

struct Fetched {
    long status = 0;
    std::string body;
};

// Only these statuses have their Location followed; any other 3xx comes back as a final status.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GET with the updater's rules: the first address as configured, every redirect to https only, at most `cap` body bytes, and an announced
// length above that refused before any of the body comes. `on_chunk` hears each piece of the
// final body.
Result<Fetched> fetch(UpdateHttp& http, std::string url, bool allow_loopback_http, std::size_t cap,
                      const std::string& what, const std::function<void(std::size_t)>& on_chunk = nullptr) {
    const auto too_large = [&] {
        return err("the " + what + " is larger than the limit of " + std::to_string(cap) + " bytes");
    };
    // Hop 0 fetches the configured url and later hops follow redirects. The loopback allowance is
    // passed only at hop 0.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        if (auto allowed = update::check_update_address(url, hop == 0 && allow_loopback_http); !allowed)
            return err(hop == 0 ? allowed.error() : "redirect of the " + what + " refused: " + allowed.error());
        // Fresh for each hop, so a redirect's body never counts toward the final body or the cap.
        Fetched fetched;
        bool over_cap = false;
        // A redirect's announced length is ignored; any other reply whose length exceeds cap is
        // stopped before its body.
        const auto check_head = [&](const UpdateHttpHead& head) {
            over_cap = !is_redirect(head.status) && head.content_length && *head.content_length > cap;
            return !over_cap;
        };
        auto reply = http.get(url, check_head, [&](std::string_view chunk) {
            // Written as cap minus size so nothing underflows, since the body never exceeds cap.
            // For example, with cap 100, a body of 90 and a chunk of 20: 20 > 10, so the fetch
            // fails.
            if (chunk.size() > cap - fetched.body.size()) {
                over_cap = true;
                return false;
            }
            fetched.body.append(chunk);
            if (on_chunk) on_chunk(chunk.size());
            return true;
        });
        // Tested before reply, so a transfer stopped by either callback is reported as too large
        // rather than with the stopped get's error.
        if (over_cap) return too_large();
        if (!reply) return err("the " + what + " could not be fetched: " + reply.error());
        fetched.status = reply.value().status;
        if (is_redirect(fetched.status)) {
            const auto& location = reply.value().location;
            // A missing or unparsable Location ends the fetch; a parsable one becomes the next url
            // and is checked at the top of the loop.
            if (!location || !fw::url::parse(*location))
                return err("the " + what + " request was redirected without an address");
            log::info(kLogTarget, "{} redirected to {}", what, *location);
            url = *location;
            continue;
        }
        return fetched;
    }
    return err("the " + what + " request was redirected too often");
}

Result<std::shared_ptr<UpdateHttp>> transport_of(const AppHandle& app) {
    auto http = app.try_state<UpdateHttp>();
    if (!http) return err("the updater has no HTTP client");
    return http;
}

// Gives null when nothing is offered, or else an object carrying the handle. The key, transport
// and running version are checked before any request.
Result<Json> check(const AppHandle& app, UpdaterState& state) {
    const UpdaterConfig& config = state.config();
    // A build that could never install an update does not announce one either.
    auto key = update::MinisignPublicKey::parse(config.public_key);
    if (!key) return key.failure();
    auto http = transport_of(app);
    if (!http) return http.failure();
    auto current = update::SemanticVersion::parse(app.context().version);
    if (!current) return err("the running version " + current.error());

    auto fetched =
        fetch(*http.value(), config.endpoint, config.allow_loopback_http, config.max_manifest_bytes, "update manifest");
    if (!fetched) return fetched.failure();
    // 204 means nothing is offered and gives null, like an older or equal version. Any other
    // status, including an unfollowed 3xx, is an error.
    if (fetched.value().status == 204) return Json(nullptr);
    if (fetched.value().status != 200)
        return err("the update manifest request failed with HTTP status " + std::to_string(fetched.value().status));
    auto manifest = update::parse_manifest(fetched.value().body, update::current_platform());
    if (!manifest) return manifest.failure();
    // Equal and older versions both give null, so a downgrade from the server is never offered.
    if (!update::is_newer(manifest.value().version, current.value())) {
        log::info(kLogTarget, "no newer version: the manifest offers {}, this is {}", manifest.value().version.text,
                  current.value().text);
        return Json(nullptr);
    }
    // The package address is checked now, with the endpoint's loopback allowance, so a refused
    // address fails the check rather than the download.
    if (auto allowed = update::check_update_address(manifest.value().url, config.allow_loopback_http); !allowed)
        return allowed.failure();
    // What can be known now is checked now: an update that could never install is not offered,
    // and the user is not asked to download it again and again.
    if (auto signed_well = update::verify_signature_metadata(key.value(), manifest.value().signature,
                                                             manifest.value().version.text);
        !signed_well)
        return err("update " + manifest.value().version.text + " cannot be installed: " + signed_well.error());
    if (auto writable = update::check_replaceable(app.executable_path()); !writable)
        return err("update " + manifest.value().version.text + " cannot be installed: " + writable.error());

    log::info(kLogTarget, "update {} found (running {})", manifest.value().version.text, current.value().text);
    const update::UpdateManifest& offered = manifest.value();
    Json reply = Json::object();
    reply["rid"] = 0;
    reply["version"] = offered.version.text;
    reply["currentVersion"] = current.value().text;
    reply["date"] = offered.pub_date ? Json(*offered.pub_date) : Json(nullptr);
    reply["body"] = offered.notes ? Json(*offered.notes) : Json(nullptr);
    reply["rawJson"] = offered.raw;
    // keep runs last, after every check has passed, so only offered updates get a handle. It moves
    // the manifest, so offered must not be read after this line.
    reply["rid"] = state.keep(FoundUpdate{std::move(manifest.value())});
    return reply;
}

void send_progress(const std::optional<Channel>& channel, const Json& message) {
    if (!channel) return;
    // The page may have gone; the installation goes on without it.
    (void)channel->send(message);
}

// Re-parses the key instead of taking it from check. Events go Started, then one Progress per
// received chunk with its size, then Finished, all before verification; contentLength is always
// null.
Status download_and_install(const AppHandle& app, const UpdaterState& state, const FoundUpdate& found,
                            const std::optional<Channel>& channel) {
    const UpdaterConfig& config = state.config();
    auto key = update::MinisignPublicKey::parse(config.public_key);
    if (!key) return key.failure();
    auto http = transport_of(app);
    if (!http) return http.failure();
    const update::UpdateManifest& manifest = found.manifest;

    log::info(kLogTarget, "downloading update {} from {}", manifest.version.text, manifest.url);
    send_progress(channel, {{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
    auto fetched = fetch(*http.value(), manifest.url, config.allow_loopback_http, config.max_package_bytes,
                         "update package", [&](std::size_t bytes) {
                             send_progress(channel, {{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}});
                         });
    if (!fetched) return fetched.failure();
    // A non-200 final status fails before Finished is sent, so the page sees Started and Progress
    // but no Finished.
    if (fetched.value().status != 200)
        return err("the update download failed with HTTP status " + std::to_string(fetched.value().status));
    send_progress(channel, {{"event", "Finished"}});

    // Not the network's fault: said in words the user is shown.
    const auto not_installed = [](const std::string& why) { return err(kUpdateNotInstalled + why); };
    // The signature is checked over the exact downloaded bytes, with the manifest's version text,
    // before anything is unpacked.
    if (auto verified =
            update::verify_signature(key.value(), manifest.signature, fetched.value().body, manifest.version.text);
        !verified)
        return not_installed(verified.error());
    // Each step runs only if the previous one passed: unpack, check_runs_here, then
    // replace_executable.
    auto program = update::unpack_single_file(fetched.value().body, config.max_package_bytes);
    if (!program) return not_installed(program.error());
    if (auto runs = update::check_runs_here(program.value()); !runs) return not_installed(runs.error());
    if (auto replaced = update::replace_executable(app.executable_path(), program.value(), manifest.version.text); !replaced)
        return not_installed(replaced.error());
    log::info(kLogTarget, "update {} installed into {}", manifest.version.text, app.executable_path().string());
    return {};
}

// A missing key, non-object args, a non-integer or a negative rid is refused. For example, rid 3
// gives 3, while -1 or 2.5 is refused.
Result<std::uint64_t> rid_of(const Invoke& call) {
    if (!call.args.is_object() || !call.args.contains("rid"))
        return err(args::error_text(call, "rid", "missing required key rid"));
    const Json& rid = call.args["rid"];
    if (!rid.is_number_integer() || rid.get<std::int64_t>() < 0)
        return err(args::error_text(call, "rid", "expected an update handle"));
    return static_cast<std::uint64_t>(rid.get<std::int64_t>());
}

void tell_step(const UpdaterConfig& config, std::string_view step) {
    if (config.trial_step) config.trial_step(step);
}

// This start's trial, reached from the confirmation and from a clean end, one at a time.
class HeldTrial {
public:
    explicit HeldTrial(update::TrialStart trial) : trial_(std::move(trial)) {}
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(trial_);
    }

private:
    std::mutex mutex_;
    update::TrialStart trial_;
};

// The running version confirms itself once it has run its loop for a while after its set-up:
// only then does the old program go.
void confirm_later(const AppHandle& app, const UpdaterConfig& config, std::shared_ptr<HeldTrial> trial) {
    // The wait runs as a task, and the confirmation is posted back through app.post. The shared
    // trial stays alive for both that and the clean-end hook.
    app.spawn("update confirmation", [app, config, trial] {
        this_task::sleep(app.runtime(), config.confirm_after);
        app.post([app, config, trial] {
            const std::string& version = app.context().version;
            auto confirmed = trial->with([&](update::TrialStart& held) {
                return held.confirm(version, [&](std::string_view step) { tell_step(config, step); });
            });
            // A failed confirmation is only logged; the "confirmed" step is not told.
            if (!confirmed) {
                log::warn(kLogTarget, "version {} not confirmed: {}", version, confirmed.error());
                return;
            }
            log::info(kLogTarget, "version {} confirmed: the previous program is removed", version);
            tell_step(config, "confirmed");
        });
    });
}

// When a rollback notice is found it is logged at once and shown as a notification after set-up.
// An empty version in it reads as "an unknown version".
void tell_undone_update(AppHandle& app, const std::string& version) {
    const std::filesystem::path& executable = app.executable_path();
    auto notice = update::take_rollback_notice(executable);
    if (!notice) return;
    const std::string undone = notice->version.empty() ? std::string("an unknown version") : notice->version;
    log::warn(kLogTarget, "the update to version {} was undone and version {} runs again: {}", undone, version,
              notice->reason);
    const std::string body =
        "The update to version " + undone + " did not start properly and was undone. Version " + version + " runs again.";
    core_of(app).after_setup([app, body] {
        if (auto shown = app.notifications().show(app.context().product_name, body); !shown)
            log::warn(kLogTarget, "the undone update could not be told: {}", shown.error());
    });
}

// What an earlier start or installation left beside the program: a notice of an undone
// update to tell, and an update that this start may have to try.
void settle_this_start(AppHandle& app, const UpdaterConfig& config) {
    const std::filesystem::path& executable = app.executable_path();
    const std::string& version = app.context().version;
    tell_undone_update(app, version);
    // The program's main settled before anything ran; a program that did not settles here.
    auto early = update::take_settlement_at_start(executable);
    // Only OnTrial goes on to begin a trial below; every other verdict returns after its log line.
    const update::StartSettlement settled = early ? *early : update::settle_pending_update(executable, version);
    switch (settled.verdict) {
        case update::StartVerdict::Settled:
            return;
        case update::StartVerdict::AnotherStart:
            log::info(kLogTarget, "another start of version {} is on trial", settled.announced_version);
            return;
        case update::StartVerdict::Ended:
            log::warn(kLogTarget, "the trial of the update to version {} ends without a rollback: {}",
                      settled.announced_version.empty() ? std::string("(unknown)") : settled.announced_version,
                      settled.reason);
            return;
        case update::StartVerdict::RollbackFailed:
            log::error(kLogTarget, "the update to version {} should be undone but cannot be: {}; version {} keeps running",
                       settled.announced_version, settled.reason, version);
            return;
        case update::StartVerdict::RolledBack:
            // Rolled back here, after main: the next start runs the old program.
            log::error(kLogTarget, "the update to version {} is undone ({}); the previous version runs from the next start",
                       settled.announced_version, settled.reason);
            return;
        case update::StartVerdict::OnTrial:
            break;
    }
    // If begin fails, this version keeps running without a trial, and the failure is logged as an
    // error.
    auto trial = update::TrialStart::begin(executable, version);
    if (!trial) {
        log::error(kLogTarget, "version {} cannot go on trial, so it could not be rolled back should it fail: {}",
                   version, trial.error());
        return;
    }
    log::info(kLogTarget, "version {} is on trial: the previous program stays until it has run {} ms after its set-up",
              version, config.confirm_after.count());
    auto held = std::make_shared<HeldTrial>(std::move(trial.value()));
    // Steps are told in order: "marker written", "set-up done", then "confirmed" only when
    // confirmation succeeds.
    tell_step(config, "marker written");
    // A quit, a handled termination signal or a restart is no failure of this version: the
    // update stays on trial for the next start.
    core_of(app).at_clean_end([held] { held->with([](update::TrialStart& start) { start.ended_cleanly(); }); });
    // The confirmation timer starts only after set-up, so confirm_after counts from there rather
    // than from launch.
    core_of(app).after_setup([app, config, held] {
        tell_step(config, "set-up done");
        confirm_later(app, config, held);
    });
}

}  // namespace

// init settles this start first, then stores the config as app state and builds one UpdaterState
// that both commands capture.
std::unique_ptr<Plugin> updater(UpdaterConfig config) {
    return make_plugin("updater", [config = std::move(config)](AppHandle& app) -> Status {
        settle_this_start(app, config);
        app.manage(std::make_shared<UpdaterConfig>(config));
        auto state = std::make_shared<UpdaterState>(config);

        // Runs as a task because it makes network requests. A failure is logged and its Result is
        // still handed to the page.
        core_of(app).register_command("plugin:updater|check", [state](AppHandle& handle, Invoke& call) {
            run_as_task(handle, call, [state](AppHandle& task_app, const Invoke& task_call) {
                auto found = check(task_app, *state);
                if (!found) log::error(kLogTarget, "update check failed: {}", found.error());
                task_call.resolver.reply(std::move(found));
            });
        });

        // Handle, found update and channel are validated before begin_install claims the flag, so
        // a bad request never blocks another install.
        core_of(app).register_command("plugin:updater|download_and_install", [state](AppHandle& handle, Invoke& call) {
            auto rid = rid_of(call);
            if (!rid) {
                call.resolver.reject(rid.error());
                return;
            }
            auto found = state->find(rid.value());
            if (!found) {
                call.resolver.reject("no update with handle " + std::to_string(rid.value()) + " was found");
                return;
            }
            auto channel = Channel::from_arg(handle, call, "onEvent");
            if (!channel) {
                call.resolver.reject(channel.error());
                return;
            }
            if (!state->begin_install()) {
                call.resolver.reject("an update is already being installed");
                return;
            }
            run_as_task(
                handle, call,
                [state, found, channel = std::move(channel.value())](AppHandle& task_app, const Invoke& task_call) {
                    // Clears the install flag when the inner lambda's scope ends, whether it
                    // returns or throws.
                    struct EndInstall {
                        UpdaterState& state;
                        ~EndInstall() { state.end_install(); }
                    };
                    // The install has ended before its caller hears how: a caller that tries
                    // again at once after a failure is not told one is still running.
                    Status installed = [&] {
                        const EndInstall end{*state};
                        return download_and_install(task_app, *state, *found, channel);
                    }();
                    if (!installed) log::error(kLogTarget, "update not installed: {}", installed.error());
                    reply_status(task_call, installed);
                });
        });
        return {};
    });
}

}  // namespace fw::plugins
