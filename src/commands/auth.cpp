/*
 * Keeps the signed-in user's credentials in two places that must agree: an in-memory AuthTokens
 * behind a read-write lock in AuthState, and the store "auth". Every change to both happens under
 * AuthState's writer mutex. The access token is passed through the token protector before it is
 * written and after it is read. A successful change then sends the two credential events with a
 * boolean payload and rebuilds the tray. Start-up calls load_stored_credentials, which loads under
 * the same mutex, then reads the result back to decide what to announce.
 */
#include "commands/auth.hpp"

#include <array>
#include <utility>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"
#include "services/token_protection.hpp"
#include "commands/tray_refresh.hpp"
#include "utils/logger.hpp"

namespace tavrin::commands {
namespace {

// No record of this module carries a credential value: only the operation or the error.
constexpr const char* kLogTarget = "tavrin_app_lib::commands::auth";
// Start-up messages go to the application's general target instead of this module's target.
constexpr const char* kStartupLogTarget = utils::logger::kAppTarget;

constexpr const char* kAccessTokenKey = "access_token";
constexpr const char* kUserIdKey = "user_id";
constexpr const char* kBusinessDomainKey = "business_domain";
constexpr const char* kBusinessIdKey = "business_id";
// All four store keys, in this order; clearing removes every one of them, whether or not it is
// set.
constexpr std::array<const char*, 4> kCredentialKeys{kAccessTokenKey, kUserIdKey, kBusinessDomainKey, kBusinessIdKey};

// A missing key and a value that is not a string both give nullopt, so a damaged entry reads as
// absent rather than as an error.
std::optional<std::string> stored_text(const fw::Store& store, const char* key) {
    auto value = store.get(key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

// An absent field becomes JSON null, so auth_tokens_to_json always writes all four keys.
fw::Json optional_json(const std::optional<std::string>& value) { return value ? fw::Json(*value) : fw::Json(nullptr); }

// The change of memory and store for both clears; the caller holds the writer mutex.
fw::Status clear_memory_and_store(fw::AppHandle& app, AuthState& auth) {
    // Memory is cleared first, so if opening or saving the store fails, the in-memory credentials
    // are already gone and the error is returned.
    auth.clear_credentials();
    auto opened = open_auth_store(app);
    if (!opened) return fw::err("Failed to open auth store: " + opened.error());
    auto& store = *opened.value();
    for (const char* key : kCredentialKeys) store.remove(key);
    if (auto saved = store.save(); !saved) return fw::err("Failed to save auth store: " + saved.error());
    return {};
}

// Both events carry the same boolean: true after credentials are set, false after they are
// cleared.
void emit_credentials_events(fw::AppHandle& app, bool present) {
    (void)app.emit(kMcpCredentialsChangedEvent, present);
    (void)app.emit(kAuthStatusChangedEvent, present);
}

}  // namespace

// Builds the page-facing form of the four fields, each a string or null.
fw::Json auth_tokens_to_json(const AuthTokens& tokens) {
    fw::Json out = fw::Json::object();
    out[kAccessTokenKey] = optional_json(tokens.access_token);
    out[kUserIdKey] = optional_json(tokens.user_id);
    out[kBusinessDomainKey] = optional_json(tokens.business_domain);
    out[kBusinessIdKey] = optional_json(tokens.business_id);
    return out;
}

// ---- AuthState -------------------------------------------------------------------------------

AuthState::AuthState() : tokens_(std::make_shared<fw::RwLock<AuthTokens>>()) {}

// Takes a ready-made protector, so token_protector never has to build one.
AuthState::AuthState(std::shared_ptr<services::TokenProtector> protector)
    : tokens_(std::make_shared<fw::RwLock<AuthTokens>>()), protector_(std::move(protector)) {}

// Returns a copy made under the read lock, so callers never hold the lock while they use the
// tokens.
AuthTokens AuthState::read_credentials() const {
    return tokens_->read([](const AuthTokens& held) { return held; });
}

void AuthState::replace_credentials(AuthTokens tokens) {
    // Replaces all four fields at once under the write lock, so a reader never sees a mix of old
    // and new fields.
    tokens_->write([&tokens](AuthTokens& held) { held = std::move(tokens); });
}

void AuthState::clear_credentials() {
    tokens_->write([](AuthTokens& held) { held = AuthTokens{}; });
}

// Built lazily on first call and kept afterwards. The separate mutex makes concurrent first calls
// share one protector instead of each building their own.
std::shared_ptr<services::TokenProtector> AuthState::token_protector(const fw::AppHandle& app) {
    std::lock_guard lock(protector_mutex_);
    if (!protector_) {
        // The key file, when it is needed, sits in the data folder beside the store files.
        protector_ = services::make_token_protector(app.stores().path_for(kAuthStoreName).parent_path());
    }
    return protector_;
}

// ---- store and start-up ----------------------------------------------------------------------

fw::Result<std::shared_ptr<fw::Store>> open_auth_store(const fw::AppHandle& app) {
    // The damaged-file policy and the private flag are set again before each open, so every path
    // that opens the store gets them.
    app.stores().set_policy(kAuthStoreName, fw::DamagedFilePolicy::OpenEmpty);
    // It holds the access token: its file and every set-aside copy are the user's alone.
    app.stores().keep_private(kAuthStoreName);
    return app.stores().open(kAuthStoreName);
}

// Runs under the writer mutex, so a load cannot interleave with set_mcp_credentials or a clear and
// put older data back into memory.
fw::Status load_credentials_from_store(fw::AppHandle& app) {
    auto found = app.state<AuthState>();
    if (!found) return found.failure();
    auto& auth = *found.value();
    std::lock_guard writer(auth.writer_mutex());

    auto opened = open_auth_store(app);
    if (!opened) return fw::err("Failed to open auth store: " + opened.error());
    const auto& store = *opened.value();

    AuthTokens tokens;
    if (auto stored = stored_text(store, kAccessTokenKey)) {
        // If unprotect fails, the token stays absent, so the tokens cannot be complete and memory
        // is left untouched.
        auto token = auth.token_protector(app)->unprotect(*stored);
        if (token) {
            tokens.access_token = std::move(token.value());
        } else {
            fw::log::warn(kLogTarget, "The stored access token cannot be unprotected ({}); it is ignored",
                          token.error());
        }
    }
    tokens.user_id = stored_text(store, kUserIdKey);
    tokens.business_domain = stored_text(store, kBusinessDomainKey);
    tokens.business_id = stored_text(store, kBusinessIdKey);

    // Incomplete tokens replace nothing. For example, a stored user id and domain with an
    // unreadable token leave whatever memory already held.
    if (tokens.is_complete()) {
        fw::log::info(kLogTarget, "Loaded MCP credentials from store");
        auth.replace_credentials(std::move(tokens));
    }
    return {};
}

// The order matters: load, then read memory back, then announce. The announced value is what
// memory holds after the load, not just whether the load succeeded.
void load_stored_credentials(fw::AppHandle& app) {
    if (auto loaded = load_credentials_from_store(app); !loaded) {
        fw::log::warn(kStartupLogTarget, "Failed to load auth tokens: {}", loaded.error());
        return;
    }
    const bool complete = read_initial_credentials(app);
    (void)app.emit(kMcpCredentialsChangedEvent, complete);
    // The tray is only rebuilt when complete credentials are held; an empty start keeps the tray
    // as it was built.
    if (!complete) return;

    fw::log::info(kStartupLogTarget, "Loaded stored MCP credentials, refreshing tray menu");
    if (auto rebuilt = rebuild_tray_menu(app); !rebuilt) {
        fw::log::warn(kStartupLogTarget, kTrayRefreshAfterTokensFailed, rebuilt.error());
    }
}

bool read_initial_credentials(fw::AppHandle& app) {
    auto auth = app.try_state<AuthState>();
    // A missing AuthState answers false instead of an error.
    return auth && auth->read_credentials().is_complete();
}

// Does the same memory-and-store clear as clear_auth under the same mutex, but sends no events and
// does not rebuild the tray.
fw::Status clear_credentials_and_store(fw::AppHandle& app) {
    auto found = app.state<AuthState>();
    if (!found) return found.failure();
    auto& auth = *found.value();
    std::lock_guard writer(auth.writer_mutex());

    if (auto cleared = clear_memory_and_store(app, auth); !cleared) return cleared;
    fw::log::info(kLogTarget, "[MCP] Credentials cleared (memory + store)");
    return {};
}

void announce_credentials_cleared(fw::AppHandle& app) {
    emit_credentials_events(app, false);
    if (auto rebuilt = rebuild_tray_menu(app); !rebuilt) {
        fw::log::warn(kLogTarget, "Failed to refresh tray after clearing MCP credentials: {}", rebuilt.error());
    }
}

// ---- commands --------------------------------------------------------------------------------

fw::Status set_mcp_credentials(fw::AppHandle& app, std::string access_token, std::string user_id,
                               std::string business_domain, std::string business_id) {
    auto found = app.state<AuthState>();
    if (!found) return found.failure();
    auto& auth = *found.value();
    // Held to the end, events and tray included, so overlapping changes cannot leave memory,
    // store and pages telling different stories.
    std::lock_guard writer(auth.writer_mutex());

    fw::log::info(kLogTarget, "[MCP] set_mcp_credentials invoked from Tavrin webapp");
    // Memory is replaced before the store is touched, so a failure opening, protecting or saving
    // below returns an error while memory already holds the new credentials.
    auth.replace_credentials(AuthTokens{access_token, user_id, business_domain, business_id});

    auto opened = open_auth_store(app);
    if (!opened) return fw::err("Failed to open auth store: " + opened.error());
    auto& store = *opened.value();

    // Nothing is set unless the token can be protected: it never reaches the file in clear.
    auto sealed = auth.token_protector(app)->protect(access_token);
    // If protection fails, nothing is set in the store, so the file keeps its previous contents.
    if (!sealed) return fw::err("Failed to save auth store: " + sealed.error());
    // The protected form of the token is stored; the other three values are stored as given.
    store.set(kAccessTokenKey, std::move(sealed.value()));
    store.set(kUserIdKey, std::move(user_id));
    store.set(kBusinessDomainKey, std::move(business_domain));
    store.set(kBusinessIdKey, std::move(business_id));
    // The four sets only reach the file through this save; if the save fails, an error is returned
    // and no events are sent.
    if (auto saved = store.save(); !saved) return fw::err("Failed to save auth store: " + saved.error());

    // The events and the tray rebuild run only after the save succeeded, and still under the
    // writer mutex.
    emit_credentials_events(app, true);
    if (auto rebuilt = rebuild_tray_menu(app); !rebuilt) {
        fw::log::warn(kLogTarget, "Failed to refresh tray after setting MCP credentials: {}", rebuilt.error());
    }
    fw::log::info(kLogTarget, "[MCP] Credentials stored successfully");
    return {};
}

fw::Status clear_auth(fw::AppHandle& app) {
    auto found = app.state<AuthState>();
    if (!found) return found.failure();
    auto& auth = *found.value();
    std::lock_guard writer(auth.writer_mutex());

    fw::log::info(kLogTarget, "[MCP] Clearing credentials");
    if (auto cleared = clear_memory_and_store(app, auth); !cleared) return cleared;

    // The same announcement that announce_credentials_cleared makes, but done here while the mutex
    // is still held.
    emit_credentials_events(app, false);
    if (auto rebuilt = rebuild_tray_menu(app); !rebuilt) {
        fw::log::warn(kLogTarget, "Failed to refresh tray after clearing MCP credentials: {}", rebuilt.error());
    }
    fw::log::info(kLogTarget, "[MCP] Credentials cleared");
    return {};
}

fw::Result<bool> get_auth_status(fw::AppHandle& app) {
    auto found = app.state<AuthState>();
    if (!found) return found.failure();
    auto tokens = found.value()->read_credentials();
    // Needs only the token and the user id, which is looser than is_complete. For example, a token
    // and user id with no business domain answer true here while is_complete is false.
    return tokens.access_token.has_value() && tokens.user_id.has_value();
}

fw::Result<AuthTokens> get_auth_tokens(fw::AppHandle& app) {
    auto found = app.state<AuthState>();
    if (!found) return found.failure();
    // Returns a copy of the held tokens, the access token in clear; the page receives the same
    // fields as the store without protection.
    return found.value()->read_credentials();
}

}  // namespace tavrin::commands
