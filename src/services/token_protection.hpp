#pragma once
// The access token protected at rest: sealed with XSalsa20-Poly1305 (libsodium secretbox)
// under a per-user key, with a fresh random nonce per save, and stored as versioned base64
// text. The key lives in the Secret Service, or, when none answers, in a private key file.
#include <array>
#include <filesystem>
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
// What every protected value starts with; the version names the sealing scheme.
inline constexpr std::string_view kProtectedTokenPrefix = "tavrin-sealed:v1:";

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
    virtual fw::Result<std::optional<TokenKey>> load() = 0;
    virtual fw::Result<TokenKey> load_or_create() = 0;
};

// A random key in a file readable by the user only (0600). A file of the wrong size holds no
// usable key and is replaced when a new key is needed.
class FileTokenKeySource final : public TokenKeySource {
public:
    explicit FileTokenKeySource(std::filesystem::path path) : path_(std::move(path)) {}
    std::string description() const override;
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
    static fw::Status answers();
    std::string description() const override;
    fw::Result<std::optional<TokenKey>> load() override;
    fw::Result<TokenKey> load_or_create() override;
};

class TokenProtector {
public:
    explicit TokenProtector(std::shared_ptr<TokenKeySource> keys);

    // The protected text, or why the token cannot be protected (never a clear fallback).
    fw::Result<std::string> protect(std::string_view token);
    // A value not in the protected form comes back unchanged; a protected value that cannot
    // be opened is an error naming why (the value itself is never part of it).
    fw::Result<std::string> unprotect(std::string_view stored);
    static bool is_protected(std::string_view stored);

    const TokenKeySource& key_source() const { return *keys_; }

private:
    fw::Result<TokenKey> key(bool create);

    std::shared_ptr<TokenKeySource> keys_;
    std::mutex mutex_;
    std::optional<TokenKey> cached_;
};

// The Secret Service when one answers; otherwise the key file `token.key` in `data_dir`,
// with a warning line.
std::shared_ptr<TokenProtector> make_token_protector(const std::filesystem::path& data_dir);

}  // namespace tavrin::services
