// The access token sealed at rest, and where its key is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "services/token_protection.hpp"
#include "settings_fixture.hpp"

namespace {

using tavrin::services::FileTokenKeySource;
using tavrin::services::kProtectedTokenPrefix;
using tavrin::services::TokenProtector;
using tavrin::test::CapturedLog;
using tavrin::test::read_file;
using tavrin::test::SettingsTempDir;
using tavrin::test::write_bytes;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kToken = "tok_live_7f3a9c2e";

// Each test that builds a protector through this helper gets a key file at the given path. Two
// protectors on the same path share a key only through that file, which is how these tests stand
// in for a later start of the program.
TokenProtector protector_at(const std::filesystem::path& key) {
    return TokenProtector(std::make_shared<FileTokenKeySource>(key));
}

// Returns only the permission bits, for example 0600 for owner read and write. A failed stat
// records a test failure and then yields the bits of the zeroed struct, which is 0.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

// Two seals of the same token must differ, yet each opens back to the token. The empty string also
// survives a round trip.
TEST(TokenProtection, SealsWithAFreshNonceAndOpensAgain) {
    SettingsTempDir dir;
    auto protector = protector_at(dir.path() / "token.key");
    auto first = protector.protect(kToken);
    auto second = protector.protect(kToken);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_THAT(first.value(), StartsWith(std::string(kProtectedTokenPrefix)));
    EXPECT_THAT(first.value(), Not(HasSubstr(kToken)));
    EXPECT_NE(first.value(), second.value());
    EXPECT_EQ(protector.unprotect(first.value()).value(), kToken);
    EXPECT_EQ(protector.unprotect(second.value()).value(), kToken);
    EXPECT_EQ(protector.unprotect(protector.protect("").value()).value(), "");

    // A later run with the same key file opens it too.
    auto later = protector_at(dir.path() / "token.key");
    EXPECT_EQ(later.unprotect(first.value()).value(), kToken);
}

// The key's parent directory does not exist beforehand, so the first seal has to create it. The
// key file must come out at exactly kTokenKeySize bytes with mode 0600.
TEST(TokenProtection, FileKeyIsCreatedPrivateAndTightenedWhenLoosened) {
    SettingsTempDir dir;
    const auto key = dir.path() / "data" / "token.key";
    auto protector = protector_at(key);
    ASSERT_TRUE(protector.protect(kToken).ok());
    ASSERT_TRUE(std::filesystem::exists(key));
    EXPECT_EQ(std::filesystem::file_size(key), tavrin::services::kTokenKeySize);
    EXPECT_EQ(mode_of(key), 0600U);

    ::chmod(key.c_str(), 0644);
    FileTokenKeySource source(key);
    ASSERT_TRUE(source.load().ok());
    EXPECT_EQ(mode_of(key), 0600U);
}

// One stored value that unprotect must refuse; name labels the failing case in assertion output.
struct Unopenable {
    std::string name;
    std::string stored;
};

TEST(TokenProtection, PlainValuesPassAndBrokenSealedOnesAreErrors) {
    SettingsTempDir dir;
    auto protector = protector_at(dir.path() / "token.key");
    const std::string sealed = protector.protect(kToken).value();
    std::string tampered = sealed;
    // Changes a character near the end of the sealed text. It becomes 'B' when it was 'A' and 'A'
    // otherwise, so the value always differs from the original.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';

    // A value without the sealed prefix comes back unchanged, and so does the empty string.
    EXPECT_EQ(protector.unprotect("plain-token").value(), "plain-token");
    EXPECT_EQ(protector.unprotect("").value(), "");

    // Each case keeps a sealed-looking prefix, or for the last one a different version tag. That
    // way it is treated as sealed, and refused, rather than passed through as a plain value.
    const std::vector<Unopenable> cases = {
        {"tampered", tampered},
        {"not base64", std::string(kProtectedTokenPrefix) + "***"},
        {"too short", std::string(kProtectedTokenPrefix) + "AAAA"},
        {"unknown version", "tavrin-sealed:v9:" + sealed.substr(kProtectedTokenPrefix.size())},
    };
    for (const auto& c : cases) {
        auto opened = protector.unprotect(c.stored);
        ASSERT_FALSE(opened.ok()) << c.name;
        // A refusal's error text must never contain the token.
        EXPECT_THAT(opened.error(), Not(HasSubstr(kToken))) << c.name;
    }
    // Sealed under another key.
    SettingsTempDir other;
    // A protector with its own fresh key file cannot open a value sealed under the first key.
    auto stranger = protector_at(other.path() / "token.key");
    EXPECT_FALSE(stranger.unprotect(sealed).ok());
}

// A value names the key it was sealed under, so a later start opens it with that key and no
// other; values from before that (version 1, no name) still open.
TEST(TokenProtection, AValueNamesItsKeyAndOlderValuesWithoutANameStillOpen) {
    SettingsTempDir dir;
    auto protector = protector_at(dir.path() / "token.key");
    const std::string sealed = protector.protect(kToken).value();
    // A current seal from the file key starts with the versioned prefix, then the key file's tag,
    // then a colon.
    const std::string named = std::string(kProtectedTokenPrefix) + tavrin::services::kKeyFileTag + ":";
    ASSERT_THAT(sealed, StartsWith(named));

    // The same payload under the older prefix, which names no key, must still open with the same
    // key file.
    const std::string legacy = std::string(tavrin::services::kLegacyProtectedTokenPrefix) + sealed.substr(named.size());
    EXPECT_EQ(protector_at(dir.path() / "token.key").unprotect(legacy).value(), kToken);

    // The same payload, but naming the secret-service key. The file-backed protector refuses it
    // instead of trying its own key.
    const std::string elsewhere = std::string(kProtectedTokenPrefix) + tavrin::services::kSecretServiceKeyTag + ":" +
                                  sealed.substr(named.size());
    auto refused = protector_at(dir.path() / "token.key").unprotect(elsewhere);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), HasSubstr("a key this program does not use"));
}

TEST(TokenProtection, OpeningNeverCreatesAKeyAndADamagedKeyIsReplacedOnSave) {
    SettingsTempDir dir;
    const auto key = dir.path() / "token.key";
    // The value is sealed under a different key file, so nothing at the reader's path could open
    // it.
    const std::string sealed = protector_at(dir.path() / "elsewhere.key").protect(kToken).value();

    auto reader = protector_at(key);
    // A failed open must leave no key file behind.
    EXPECT_FALSE(reader.unprotect(sealed).ok());
    EXPECT_FALSE(std::filesystem::exists(key));

    // A key file of the wrong length cannot open anything.
    write_bytes(key, "short");
    auto damaged = protector_at(key);
    EXPECT_FALSE(damaged.unprotect(sealed).ok());
    CapturedLog log;
    // Sealing over the damaged key succeeds, and the file comes back at full key size. A new
    // protector on that file opens the result, so the damaged key was replaced.
    auto resealed = protector_at(key).protect(kToken);
    ASSERT_TRUE(resealed.ok()) << resealed.error();
    EXPECT_EQ(std::filesystem::file_size(key), tavrin::services::kTokenKeySize);
    EXPECT_EQ(protector_at(key).unprotect(resealed.value()).value(), kToken);
}

// Sets an environment variable for the object's lifetime; on destruction it restores the earlier
// value, or unsets the variable if there was none. name_ keeps the caller's pointer, so that
// string must outlive the object.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, since the pointer getenv returned may not
        // stay valid after the environment changes.
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvironmentOverride() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(TokenProtection, WithoutASecretServiceTheKeyGoesToAPrivateFileWithAWarning) {
    SettingsTempDir dir;
    // Points the session bus at a socket path that does not exist. The test then expects
    // make_token_protector to fall back to a key file inside the given directory.
    EnvironmentOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavrin-test-bus");
    CapturedLog log;
    auto protector = tavrin::services::make_token_protector(dir.path());
    ASSERT_TRUE(protector);
    EXPECT_EQ(protector->key_source().description(), "key file " + (dir.path() / "token.key").string());
    bool warned = false;
    for (const auto& record : log.records()) {
        // Only a record at Warn level whose message mentions token.key counts as the warning.
        warned |= record.level == fw::log::Level::Warn && record.message.find("token.key") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    auto sealed = protector->protect(kToken);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(mode_of(dir.path() / "token.key"), 0600U);
    // The key file must not contain the token in readable form.
    EXPECT_THAT(read_file(dir.path() / "token.key"), Not(HasSubstr(kToken)));
    EXPECT_EQ(protector->unprotect(sealed.value()).value(), kToken);
}

}  // namespace
