#pragma once
// The signed-in user's credentials: held in memory by AuthState, kept in the store "auth"
// (the access token only in protected form), loaded back at start-up, and the commands that
// the pages call to hand them over, clear them and ask for them.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/json.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace fw {
class AppHandle;
class Store;
}  // namespace fw

namespace tavrin::services {
class TokenProtector;
}

namespace tavrin::commands {

inline constexpr const char* kAuthStoreName = "auth";
inline constexpr const char* kMcpCredentialsChangedEvent = "mcp-credentials-changed";
// Logged with the rebuild's error when the tray could not show credentials found at start.
inline constexpr const char* kTrayRefreshAfterTokensFailed = "Failed to refresh tray after loading tokens: {}";
inline constexpr const char* kAuthStatusChangedEvent = "auth-status-changed";

struct AuthTokens {
    std::optional<std::string> access_token;
    std::optional<std::string> user_id;
    std::optional<std::string> business_domain;
    std::optional<std::string> business_id;

    // Token, user id and business domain present (empty texts count); the business id may lack.
    bool is_complete() const { return access_token && user_id && business_domain; }
    bool operator==(const AuthTokens&) const = default;
};

// {"access_token", "user_id", "business_domain", "business_id"}, each a string or null.
fw::Json auth_tokens_to_json(const AuthTokens& tokens);

class AuthState {
public:
    // The token protector is made on first use: Secret Service, else a key file beside the
    // stores.
    AuthState();
    explicit AuthState(std::shared_ptr<services::TokenProtector> protector);

    AuthTokens read_credentials() const;
    void replace_credentials(AuthTokens tokens);
    void clear_credentials();

    // Held by every change that touches memory and the store, for the whole change, so the
    // two always end in the same order.
    std::mutex& writer_mutex() { return writer_; }
    std::shared_ptr<services::TokenProtector> token_protector(const fw::AppHandle& app);

private:
    std::shared_ptr<fw::RwLock<AuthTokens>> tokens_;
    std::mutex writer_;
    std::mutex protector_mutex_;
    std::shared_ptr<services::TokenProtector> protector_;
};

// The store "auth"; a damaged file opens as an empty store.
fw::Result<std::shared_ptr<fw::Store>> open_auth_store(const fw::AppHandle& app);

fw::Status load_credentials_from_store(fw::AppHandle& app);
// The start-up task: load, announce, and rebuild the tray when complete credentials came back.
void load_stored_credentials(fw::AppHandle& app);
// Whether complete credentials are held now; does not wait for the start-up load.
bool read_initial_credentials(fw::AppHandle& app);
// After the orchestrator refused the credentials; sends no event.
fw::Status clear_credentials_and_store(fw::AppHandle& app);
// Tells the pages and the tray that the credentials are gone, as clear_auth does:
// "mcp-credentials-changed" and "auth-status-changed" false, the tray rebuilt signed out.
void announce_credentials_cleared(fw::AppHandle& app);

// Commands.
fw::Status set_mcp_credentials(fw::AppHandle& app, std::string access_token, std::string user_id,
                               std::string business_domain, std::string business_id);
fw::Status clear_auth(fw::AppHandle& app);
fw::Result<bool> get_auth_status(fw::AppHandle& app);
fw::Result<AuthTokens> get_auth_tokens(fw::AppHandle& app);

}  // namespace tavrin::commands
