#pragma once
// The access token protected at rest: sealed with XSalsa20-Poly1305 (libsodium secretbox)
// under a per-user key, with a fresh random nonce per save, and stored as versioned base64
// text that names the key it was sealed under. The key lives in the Secret Service, or, when
// none answers at the save, in a private key file.
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace tavrin::services {

inline constexpr std::size_t kTokenKeySize = 32;
inline constexpr const char* kTokenKeyFileName = "token.key";
inline constexpr const char* kTokenKeySchemaName = "com.tavrin.desktop.TokenKey";
// What every protected value starts with; the version names the sealing scheme. Version 2
// goes on with the key's tag and a colon; version 1 values (no tag) are still read.
inline constexpr std::string_view kProtectedTokenPrefix = "tavrin-sealed:v2:";
inline constexpr std::string_view kLegacyProtectedTokenPrefix = "tavrin-sealed:v1:";
inline constexpr const char* kSecretServiceKeyTag = "secret-service";
inline constexpr const char* kKeyFileTag = "key-file";

// How long opening a token sealed under the Secret Service waits for one that does not answer
// yet (at login the keyring may come up after the program), and how often it asks meanwhile.
struct KeyringWait {
    std::chrono::milliseconds limit{10000};
    std::chrono::milliseconds interval{250};
};

// Wipes itself when it goes away.
class TokenKey {
public:
    TokenKey() = default;
    TokenKey(const TokenKey& other) = default;
    TokenKey& operator=(const TokenKey& other) = default;
    ~TokenKey();
    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return kTokenKeySize; }

private:
    std::array<unsigned char, kTokenKeySize> bytes_{};
};

// Where the key is kept. `load` answers none when no key exists yet.
class TokenKeySource {
public:
    virtual ~TokenKeySource() = default;
    virtual std::string description() const = 0;
    // What a sealed value names this key by.
    virtual std::string tag() const = 0;
    // Whether the source can be asked at all right now.
    virtual fw::Status answers() { return {}; }
    virtual fw::Result<std::optional<TokenKey>> load() = 0;
    virtual fw::Result<TokenKey> load_or_create() = 0;
};

// A random key in a file readable by the user only (0600). A file of the wrong size holds no
// usable key and is replaced when a new key is needed.
class FileTokenKeySource final : public TokenKeySource {
public:
    explicit FileTokenKeySource(std::filesystem::path path) : path_(std::move(path)) {}
    std::string description() const override;
    std::string tag() const override { return kKeyFileTag; }
    fw::Result<std::optional<TokenKey>> load() override;
    fw::Result<TokenKey> load_or_create() override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The key in the desktop's Secret Service (libsecret), under the schema kTokenKeySchemaName.
class SecretServiceTokenKeySource final : public TokenKeySource {
public:
    // Whether a Secret Service answers a lookup at all (the key need not exist yet).
    fw::Status answers() override;
    std::string description() const override;
    std::string tag() const override { return kSecretServiceKeyTag; }
    fw::Result<std::optional<TokenKey>> load() override;
    fw::Result<TokenKey> load_or_create() override;
};

class TokenProtector {
public:
    // One key source for sealing and opening.
    explicit TokenProtector(std::shared_ptr<TokenKeySource> keys);
    // Seals under `keyring` when it answers at that moment, else under `file`; opens a value
    // with the key it names, waiting (bounded) for a keyring that does not answer yet.
    TokenProtector(std::shared_ptr<TokenKeySource> keyring, std::shared_ptr<TokenKeySource> file, KeyringWait wait);

    // The protected text, or why the token cannot be protected (never a clear fallback).
    fw::Result<std::string> protect(std::string_view token);
    // A value not in the protected form comes back unchanged; a protected value that cannot
    // be opened is an error naming why (the value itself is never part of it). May block for
    // the keyring's wait; an aborted task ends at it.
    fw::Result<std::string> unprotect(std::string_view stored);
    static bool is_protected(std::string_view stored);

    // Where a token saved now would be sealed.
    const TokenKeySource& key_source();

private:
    TokenKeySource& sealing_source();
    TokenKeySource* source_tagged(const std::string& tag) const;
    fw::Result<TokenKey> key(TokenKeySource& source, bool create);
    fw::Result<std::string> open_with(TokenKeySource& source, std::string_view sealed_base64);

    // Asked first, and waited for when a value names it; none with a single source.
    std::shared_ptr<TokenKeySource> preferred_;
    std::shared_ptr<TokenKeySource> fallback_;
    KeyringWait wait_;
    std::mutex mutex_;
    std::map<std::string, TokenKey> cached_;
    bool fallback_told_ = false;
};

// The Secret Service, with the key file `token.key` in `data_dir` for saves made while no
// Secret Service answers.
std::shared_ptr<TokenProtector> make_token_protector(const std::filesystem::path& data_dir, KeyringWait wait = {});

}  // namespace tavrin::services
